// The built-in assistant and the one-shot model calls in the real window, against the
// local model server. A topic of the built-in tool shows the assistant: one answer has a
// command run and answers with its output, one echoes hostile markup (shown as text),
// one streams until it is stopped; all of them show again after a reload. Every other
// topic has the assistant beside its view. "智能分析" fills the create dialog, and script
// generation fills the SSH start-up script and a tool's set-up script. Neither the provider
// key nor the search key is in a file in clear or in a log.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"
#include "tests/support/model_server.h"

namespace pendrel::e2e {
namespace {

// Written into the provider record and later picked as the option value in the one-shot dialogs,
// so both uses have to stay the same string.
constexpr const char* kProviderId = "local-models";
// Looked for in two opposite ways: it must arrive at the server behind "Bearer ", and must not
// occur as plain text in the files the test leaves. A short or common string would give false
// matches in the second check.
constexpr const char* kKey = "sk-window-assistant-73b2e018";
// Typed into the assistant's settings by the first test, then read back through the hub and
// searched for in the files.
constexpr const char* kSearchKey = "tvly-window-assistant-5d1e90";
// Named because the tests pass it to hub calls. The other two topics are only reached by their
// shown name, so their ids stay inline.
constexpr const char* kAssistantTopic = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kAssistantName = "助手话题";
constexpr const char* kTerminalName = "终端话题";
constexpr const char* kRemoteName = "远程话题";
// Two traps that set the same global: the image's error handler would set 1, the script element 2.
// A script element inserted through innerHTML does not run, which is why the image is needed too.
// Either one leaves window.__pwned defined.
constexpr const char* kHostile =
    "<img src=x onerror=\"window.__pwned=1\"> <script>window.__pwned=2</script> 看看";
// Compared whole with the three script fields, so quotes, dollar signs and the trailing comment
// have to come through generation unchanged.
constexpr const char* kScript = "export PATH=\"$HOME/.local/bin:$PATH\" # generated-by-model";
constexpr auto kAnswerTimeout = 30s;  // several model calls per answer under sanitizers


// Setup goes through files and hub calls, while the checks read the page's DOM and the requests
// the local server recorded. The helpers assert inside void functions, where a failure only
// returns from the helper, so callers wrap them in ASSERT_NO_FATAL_FAILURE to stop the test as
// well.
class WindowAssistantE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    fs::create_directories(DataDir());
    Json assistant = {{"id", "pendrel-agent"},
                      {"kind", "pendrel-agent"},
                      {"name", "内置Agent"},
                      {"enabled", true}};
    // Both tools are needed: the assistant topic refers to the id "pendrel-agent", the other two
    // topics to "bash", and the tools page is later searched for the bash row.
    WriteSettings(Json::array({BashTool(), assistant}));
    // Only the two local topics get a folder; the remote one has an ssh URL as its work folder.
    // ExpectNoKeyInFiles walks these same two names, so a renamed folder has to change there too.
    for (const char* dir : {"assistant", "terminal"}) fs::create_directories(temp_.Path() / dir);
    Json topics = Json::array(
        {TopicRecord(kAssistantTopic, kAssistantName, temp_.Path() / "assistant", "pendrel-agent",
                     "cli"),
         TopicRecord("1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e", kTerminalName,
                     temp_.Path() / "terminal", "bash", "cli"),
         TopicRecord("2c3d4e5f-6a7b-4c8d-8e9f-1a2b3c4d5e6f", kRemoteName, "ssh://me@127.0.0.1:22/srv",
                     "bash", "cli")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  // The provider on the local server, with its models and the key, saved through the hub
  // (the provider page has its own window test).
  void AddProvider(const std::vector<std::string>& models) {
    // The ids are the model names that UseModel and the dialogs select later, so a test has to
    // list here each model it is going to use.
    Json list = Json::array();
    for (const auto& id : models) {
      list.push_back({{"id", id}, {"contextLen", 0}, {"outputLen", 0}, {"tags", nullptr}});
    }
    Json provider = {{"id", kProviderId},   {"name", "本地模型服务"},
                     {"description", ""},   {"icon", "🔌"},
                     {"color", "#888888"},  {"defaultHost", server_.Base() + "/v1"},
                     {"docsUrl", ""},       {"apiType", "openai"},
                     {"models", list},      {"isCustom", true}};
    // The definition goes first and carries no key. The key follows in the separate user
    // configuration, tied to the definition by providerId.
    ASSERT_EQ(CallHub("AddCustomProvider", Json::array({provider})), nullptr);
    Json user = {{"providerId", kProviderId}, {"apiKey", kKey},  {"host", ""},
                 {"apiType", ""},             {"models", nullptr}, {"hasModels", false}};
    ASSERT_EQ(CallHub("SaveProviderConfig", Json::array({user})), nullptr);
  }
  void OpenTopic(const std::string& name) {
    // An expression without "return", so that it serves both the wait and the click. It gives
    // undefined while the topic is not listed, and clicking that would throw, hence the wait
    // first. The name must match exactly.
    const std::string find = "[...document.querySelectorAll('.sidebar .topic-name')].find((e) => "
                             "e.textContent === " + Quoted(name) + ")";
    ASSERT_TRUE(WaitForScript("return " + find + " !== undefined", true, kWindowTimeout))
        << PageText();
    Execute(find + ".click()");
  }
  // The model bar: the model added (its option chosen), then made the answering one.
  void UseModel(const std::string& model) {
    // Works from any starting state: a model not yet in the bar is added, one that is there but
    // not answering is switched to, and one already active is left alone. In each case it ends by
    // waiting for the active mark, so a following Send goes to this model.
    const std::string chip = ".assistant-model[data-model=" + Quoted(model) + "]";
    if (Script("return document.querySelector(" + Quoted(chip) + ") !== null") != true) {
      // Matching on "/ " plus the name keeps apart models that share an ending: "/ gpt-4o+run"
      // does not match an option ending in "/ my-gpt-4o+run".
      ASSERT_TRUE(WaitForScript("return [...document.querySelectorAll('.assistant-model-add option')]"
                                ".some((o) => o.textContent.endsWith(" + Quoted("/ " + model) + "))",
                                true, kStepTimeout))
          << PageText();
      // Setting a select's value from script fires no event, so the change event is sent by hand,
      // bubbling so that a listener higher up in the page gets it too.
      Execute("const s = document.querySelector('.assistant-model-add');"
              "const o = [...s.options].find((o) => o.textContent.endsWith(" +
              Quoted("/ " + model) +
              ")); s.value = o.value; s.dispatchEvent(new Event('change', {bubbles: true}));");
      ASSERT_TRUE(WaitForElement(chip, kStepTimeout)) << PageText();
    }
    if (Script("return document.querySelector(" + Quoted(chip + ".active") + ") !== null") != true) {
      ASSERT_NO_FATAL_FAILURE(ClickCss(chip + " .assistant-model-use"));
    }
    ASSERT_TRUE(WaitForElement(chip + ".active", kStepTimeout)) << PageText();
  }
  // Returns as soon as the button is clicked. The caller waits for the answer, which lets the
  // streaming case look at it before it is complete.
  void Send(const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(TypeField("textarea[name=assistantInput]", text));
    ASSERT_NO_FATAL_FAILURE(ClickCss(".assistant-send"));
  }
  // The answers' texts as shown, oldest first.
  Json Answers() {
    // Uses textContent, so Markdown formatting is flattened and markup shown as text comes back as
    // its characters.
    return Script("return [...document.querySelectorAll('.assistant-list .assistant-answer "
                  ".assistant-md')].map((e) => e.textContent.trim())");
  }
  // n is the total shown in the topic, not the number of new answers, and must match exactly. The
  // live element has to be gone as well (the script then gives null), so an answer still streaming
  // does not count as finished.
  bool WaitForAnswers(std::size_t n) {
    return WaitUntil(
        [&] {
          const Json a = Answers();
          return a.is_array() && a.size() == n &&
                 Script("return document.querySelector('[data-testid=assistant-live]')") == nullptr;
        },
        kAnswerTimeout);
  }
  // Looks for the keys as plain bytes, so an encrypted or encoded copy passes, as intended. The
  // checks are EXPECT, so one run reports every file that holds a key.
  void ExpectNoKeyInFiles() {
    for (const char* dir : {"appdata", "tmp", "home", "assistant", "terminal"}) {
      // Not each test run has all these folders, and iterating over a missing one would throw.
      if (!fs::exists(temp_.Path() / dir)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(temp_.Path() / dir)) {
        if (!entry.is_regular_file()) continue;
        const std::string text = ReadText(entry.path());
        EXPECT_EQ(text.find(kKey), std::string::npos) << entry.path();
        EXPECT_EQ(text.find(kSearchKey), std::string::npos) << entry.path();
      }
    }
  }

  // GoogleTest builds a new fixture object for each test, so the requests counted at the end of a
  // test come from that test's own server object.
  test::ModelServer server_;
};

// One conversation runs through the whole test, so the steps depend on their order: the waits for
// 1, 2 and 3 answers count everything sent so far, and the reload expects the same three again.
TEST_F(WindowAssistantE2eTest, AnswersRunACommandAreStoppedAndShowAfterAReload) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(AddProvider({"gpt-4o+run", "gpt-4o+echo", "gpt-4o+endless"}));

  // The built-in tool's topic starts nothing: its view is the assistant.
  EXPECT_EQ(CallHub("StartSession", Json::array({kAssistantTopic})), nullptr);
  // Read together with the call above: starting is accepted without an error, yet no session is
  // running afterwards.
  EXPECT_EQ(CallHub("IsSessionRunning", Json::array({kAssistantTopic})), false);
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kAssistantName));
  ASSERT_TRUE(WaitForElement("[data-testid=assistant-panel]", kStepTimeout)) << PageText();
  EXPECT_EQ(Script("return document.querySelector('.terminal-view, .conversation-view, "
                   "[data-testid=topic-unavailable]') === null"),
            true);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("assistant-empty.png"));

  // An answer that has a command run in the topic's folder and answers with its output.
  ASSERT_NO_FATAL_FAILURE(UseModel("gpt-4o+run"));
  ASSERT_NO_FATAL_FAILURE(Send("运行一个命令"));
  ASSERT_TRUE(WaitForAnswers(1)) << PageText();
  EXPECT_EQ(Answers()[0], "命令已运行，输出 ran-by-assistant");
  // The text comparison above cannot see formatting, so this shows that the answer's Markdown was
  // really rendered, with the output in bold.
  EXPECT_EQ(Script("return document.querySelector('.assistant-answer strong').textContent"),
            "ran-by-assistant");
  EXPECT_EQ(Script("const t = document.querySelector('.assistant-tool');"
                   "return [t.dataset.tool, t.dataset.state,"
                   " t.querySelector('.assistant-tool-args').textContent,"
                   " t.querySelector('.assistant-tool-snippet').textContent]"),
            Json::array({"shell_execute", "ok", "echo ran-by-assistant", "ran-by-assistant"}));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("assistant-command.png"));

  // Markup in a question and in its answer is text: nothing is loaded or run.
  ASSERT_NO_FATAL_FAILURE(UseModel("gpt-4o+echo"));
  ASSERT_NO_FATAL_FAILURE(Send(kHostile));
  ASSERT_TRUE(WaitForAnswers(2)) << PageText();
  // Returns four values: the number of img and script elements, whether the global is still unset,
  // the last question and the last answer. The count catches an element that is present but has
  // not run; the global catches one that ran and was removed.
  const std::string markup_check =
      "const list = document.querySelector('.assistant-list');"
      "return [list.querySelectorAll('img, script').length, window.__pwned === undefined,"
      " [...list.querySelectorAll('.assistant-user-text')].map((e) => e.textContent).at(-1),"
      " [...list.querySelectorAll('.assistant-answer .assistant-md')].at(-1).textContent.trim()]";
  EXPECT_EQ(Script(markup_check), Json::array({0, true, kHostile, kHostile}));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("assistant-markup.png"));

  // Without tools the answer streams; it is stopped part way and keeps its text.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".assistant-settings-toggle"));
  ASSERT_TRUE(WaitForElement(".assistant-settings", kStepTimeout));
  Execute("document.querySelector('.assistant-settings [name=enableSearch]').click()");
  Choose(".assistant-settings [name=execMode]", "disabled");
  EXPECT_EQ(Script("return document.querySelector('.assistant-settings [name=searchApiKey]').type"),
            "password");
  ASSERT_NO_FATAL_FAILURE(TypeField(".assistant-settings [name=searchApiKey]", kSearchKey));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".assistant-settings-save"));
  ASSERT_TRUE(WaitForScript("return document.querySelector('.assistant-settings') === null", true,
                            kStepTimeout));
  // The defaults given to value() differ from the expected values, for instance true where false
  // is wanted, so a setting missing from the reply fails the check and does not pass by accident.
  const Json config = CallHub("AgentGetConfig", Json::array({kAssistantTopic}));
  EXPECT_EQ(config.value("enableSearch", true), false);
  EXPECT_EQ(config.value("execMode", ""), "disabled");
  EXPECT_EQ(config.value("searchApiKey", ""), kSearchKey);
  // Shows that the search key's entry did reach the file. Without this, the final search for the
  // clear key would also pass if nothing had been saved.
  const std::string stored = ReadText(temp_.Path() / "assistant" / ".pendrel" / "agent_config.json");
  EXPECT_NE(stored.find("searchApiKey"), std::string::npos) << stored;
  ASSERT_NO_FATAL_FAILURE(UseModel("gpt-4o+endless"));
  ASSERT_NO_FATAL_FAILURE(Send("一直说下去"));
  // The space after "e3" means that piece has arrived whole, so the stopped text can be required
  // to start with "e0 e1 e2 e3".
  ASSERT_TRUE(WaitForScript("const l = document.querySelector('[data-testid=assistant-live] "
                            ".assistant-md'); return l !== null && l.textContent.includes('e3 ')",
                            true, kAnswerTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("assistant-streaming.png"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".assistant-stop"));
  ASSERT_TRUE(WaitForAnswers(3)) << PageText();
  // Where the stream is cut varies from run to run, so only the start is fixed. The full text is
  // kept to compare with what the reload shows.
  const std::string stopped = Answers()[2].get<std::string>();
  EXPECT_TRUE(stopped.starts_with("e0 e1 e2 e3")) << stopped;
  ASSERT_TRUE(WaitForElement(".assistant-send", kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("assistant-stopped.png"));

  // After a reload the stored history shows the same.
  ASSERT_TRUE(WaitUntil([&] { return CallHub("AgentGetHistory", Json::array({kAssistantTopic})).size() == 6; },
                        kStepTimeout));
  // Done only once the history holds 6 entries, three questions and three answers, so the stopped
  // answer is stored before the page drops its own state.
  Execute("location.reload()");
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kAssistantName));
  ASSERT_TRUE(WaitForAnswers(3)) << PageText();
  const Json after = Answers();
  EXPECT_EQ(after[0], "命令已运行，输出 ran-by-assistant");
  EXPECT_EQ(after[1], kHostile);
  EXPECT_EQ(after[2], stopped);
  // The reload gave the page a new global object, so this tests the restored history by itself:
  // the value is set only if the stored markup ran this time.
  EXPECT_EQ(Script("return [document.querySelectorAll('.assistant-list img, .assistant-list "
                   "script').length, window.__pwned === undefined]"),
            Json::array({0, true}));
  EXPECT_EQ(Script("return [...document.querySelectorAll('.assistant-user-text')].map((e) => "
                   "e.textContent)"),
            Json::array({"运行一个命令", kHostile, "一直说下去"}));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("assistant-reloaded.png"));

  // Every other topic has the assistant beside its own view.
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kTerminalName));
  ASSERT_TRUE(WaitForElement("[data-testid=terminal-view]", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(ClickCss("[data-testid=assistant-dock-toggle]"));
  ASSERT_TRUE(WaitForElement("[data-testid=assistant-dock] [data-testid=assistant-panel]",
                             kStepTimeout));
  EXPECT_EQ(Script("return document.querySelector('[data-testid=terminal-view]') !== null"), true);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("assistant-docked.png"));

  // The server got the key as the provider's bearer key; no file holds it in clear.
  int keyed = 0;
  for (const Json& r : server_.Requests()) {
    if (r.value("headers", Json::object()).value("authorization", "") ==
        std::string("Bearer ") + kKey) {
      ++keyed;
    }
  }
  // Three questions need at least three calls. It is a lower bound because the answer that runs a
  // command takes more than one.
  EXPECT_GE(keyed, 3);
  ExpectNoKeyInFiles();
}

// The four generations run in a fixed order, create dialog twice, edit dialog, then tool page, and
// the prompt checks at the end index the requests by that order. A step added in between shifts
// those indexes.
TEST_F(WindowAssistantE2eTest, AnalysisAndScriptGenerationFillTheirForms) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(AddProvider({"gpt-4o+oneshot"}));

  // "智能分析" in the create dialog fills name, description, folder and mode.
  Click(Find("xpath", "//button[normalize-space()='新建话题']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss("form.create-form .smart-analyze-open"));
  // The provider was saved only a moment ago, so the test waits until the list offers it before
  // choosing it.
  ASSERT_TRUE(WaitForScript("return [...document.querySelectorAll('.smart-analyze "
                            "select[name=oneshotProviderId] option')].some((o) => o.value === " +
                                Quoted(kProviderId) + ")",
                            true, kStepTimeout))
      << PageText();
  Choose(".smart-analyze select[name=oneshotProviderId]", kProviderId);
  Choose(".smart-analyze select[name=oneshotModelId]", "gpt-4o+oneshot");
  ASSERT_NO_FATAL_FAILURE(
      TypeField(".smart-analyze textarea[name=smart-analyze-text]", "一个管理待办事项的小应用"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".smart-analyze-run"));
  const std::string work = (temp_.Path() / "home" / "todo-list").string();
  const std::string form_values =
      "const f = document.querySelector('form.create-form');"
      "return ['name', 'description', 'workDir', 'mode'].map((n) => f.elements[n].value)";
  // All four fields are compared as one array, so the wait ends only when the last of them is
  // filled.
  EXPECT_TRUE(WaitForScript(form_values,
                            Json::array({"待办清单", "一个简单的待办事项管理应用", work, "project"}),
                            kAnswerTimeout))
      << common::DumpCompact(Script(form_values)) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("oneshot-analysis.png"));

  // A remote folder's start-up script, written by the model.
  Execute("const w = document.querySelector('form.create-form input[name=workDir]'); w.value = '';"
          "w.dispatchEvent(new Event('input', {bubbles: true}));");
  ASSERT_NO_FATAL_FAILURE(TypeField("form.create-form input[name=workDir]", "ssh://me@127.0.0.1:22/srv"));
  ASSERT_NO_FATAL_FAILURE(ClickCss("form.create-form .script-gen-open"));
  Choose("form.create-form .script-gen select[name=oneshotProviderId]", kProviderId);
  Choose("form.create-form .script-gen select[name=oneshotModelId]", "gpt-4o+oneshot");
  // The Enter key at the end of the text starts the generation here; the later two cases click the
  // run button.
  ASSERT_NO_FATAL_FAILURE(
      TypeField("form.create-form input[name=script-gen-text]", std::string("用 Node 20") + kEnterKey));
  EXPECT_TRUE(WaitForScript("return document.querySelector('textarea[name=sshStartupScript]').value",
                            kScript, kAnswerTimeout))
      << PageText();
  // Enter ran the generation, not the create form.
  EXPECT_EQ(Script("return document.querySelector('form.create-form') !== null"), true);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("oneshot-ssh-script.png"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".dialog .actions button[type=button]"));
  ASSERT_TRUE(WaitForScript("return document.querySelector('.dialog') === null", true, kStepTimeout));
  // Still the three topics from PrepareData, so neither Enter nor closing the dialog created one.
  EXPECT_EQ(CallHub("ListTopics", Json::array()).size(), 3u);

  // The same in the remote topic's edit dialog.
  Execute("[...document.querySelectorAll('.sidebar .topic-name')].find((e) => e.textContent === " +
          Quoted(kRemoteName) + ").closest('li').querySelector('.topic-menu-button').click()");
  Click(Find("xpath", "//*[@role='menuitem'][normalize-space()='编辑']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".ssh-section .script-gen-open"));
  Choose(".ssh-section .script-gen select[name=oneshotProviderId]", kProviderId);
  Choose(".ssh-section .script-gen select[name=oneshotModelId]", "gpt-4o+oneshot");
  ASSERT_NO_FATAL_FAILURE(TypeField(".ssh-section input[name=script-gen-text]", "准备 Node"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".ssh-section .script-gen-run"));
  EXPECT_TRUE(WaitForScript("return document.querySelector('.ssh-section "
                            "textarea[name=sshStartupScript]').value",
                            kScript, kAnswerTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("oneshot-ssh-edit.png"));
  PerformKeys(Json::array({{{"type", "keyDown"}, {"value", kEscapeKey}},
                           {{"type", "keyUp"}, {"value", kEscapeKey}}}));
  ASSERT_TRUE(WaitForScript("return document.querySelector('.dialog') === null", true, kStepTimeout));

  // A tool's set-up script.
  ASSERT_NO_FATAL_FAILURE(ClickCss("button[aria-label='设置']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='tools']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss("tr[data-tool=bash] .tool-script-open"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".tool-script .script-gen-open"));
  Choose(".tool-script .script-gen select[name=oneshotProviderId]", kProviderId);
  Choose(".tool-script .script-gen select[name=oneshotModelId]", "gpt-4o+oneshot");
  ASSERT_NO_FATAL_FAILURE(TypeField(".tool-script input[name=script-gen-text]", "写入模型配置"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".tool-script .script-gen-run"));
  EXPECT_TRUE(WaitForScript("return document.querySelector('.tool-script textarea.script-text').value",
                            kScript, kAnswerTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("oneshot-tool-script.png"));

  // Each call asked for its kind: a project proposal, two remote snippets, a POSIX script.
  std::vector<std::string> prompts;
  // Requests to other paths are skipped, and of each chat call only the first message is kept,
  // since that is where the instructions checked below are expected.
  for (const Json& r : server_.Requests()) {
    if (!r.value("path", "").ends_with("/chat/completions")) continue;
    prompts.push_back(common::ParseJson(r.value("body", "{}"))["messages"][0].value("content", ""));
  }
  // An exact count, so a generation that was sent twice, by Enter for example, fails here before
  // the indexes are used.
  ASSERT_EQ(prompts.size(), 4u);
  EXPECT_NE(prompts[0].find("dirName"), std::string::npos) << prompts[0];
  EXPECT_NE(prompts[1].find("用 Node 20"), std::string::npos) << prompts[1];
  EXPECT_NE(prompts[1].find("ssh://me@127.0.0.1:22/srv"), std::string::npos) << prompts[1];
  EXPECT_NE(prompts[2].find("准备 Node"), std::string::npos) << prompts[2];
  // PN_WORK_DIR tells the two kinds of script prompt apart: it must be missing from the remote
  // snippet's prompt and present in the tool script's.
  EXPECT_EQ(prompts[1].find("PN_WORK_DIR"), std::string::npos) << prompts[1];
  EXPECT_NE(prompts[3].find("PN_WORK_DIR"), std::string::npos) << prompts[3];
  EXPECT_NE(prompts[3].find("/bin/sh"), std::string::npos) << prompts[3];
  EXPECT_NE(prompts[3].find("写入模型配置"), std::string::npos) << prompts[3];
  ExpectNoKeyInFiles();
}

}  // namespace
}  // namespace pendrel::e2e
