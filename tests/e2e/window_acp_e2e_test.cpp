// An agent-protocol topic in the real window, its agent the SDK's example agent: the
// topic is opened from the sidebar, a prompt typed into the composer, the agent's
// permission request granted in place, the streamed answer read; after a reload of the
// page the same turn comes back from the stored history. A stored answer carrying an
// image handler and a script element shows as text and runs nothing. The agent numbers
// its tool calls per turn, so a second prompt brings tools of the same ids: they show as
// cards of their own turn, live, while the sidebar tells the topic waits for permission.
// A refused permission leaves its tool "failed", live and after the reload. A skill chosen
// in the composer's picker goes out to the agent as part of the prompt.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kTopicId = "5d7e9f10-2a3b-4c5d-8e9f-0a1b2c3d4e5f";
constexpr const char* kTopicName = "SDK 对话";
constexpr const char* kPrompt = "Please update the configuration";
constexpr const char* kAnswerEnd =
    "Perfect! I've successfully updated the configuration. The changes have been applied.";
constexpr const char* kPermissionTitle = "Modifying critical configuration file";
constexpr const char* kSkipped = "I'll skip the configuration update.";
constexpr const char* kHostile =
    "stored <img src=x onerror=\"window.__pwned = 1\"> and <script>window.__pwned = 2</script>";
constexpr auto kAgentTimeout = 40s;  // agent start under sanitizers plus its 1 s pauses

// The text of the conversation list, "" while it is not shown.
constexpr const char* kListText =
    "const l = document.querySelector('.conversation-view .conv-list');"
    "return l ? l.textContent : '';";

class WindowAcpE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    node_ = platform::FindExecutable("node");
    ASSERT_FALSE(node_.empty()) << "node is not installed (scripts/deps.sh installs it)";
    fs::create_directories(DataDir());
    fs::create_directories(WorkDir());
    WriteSettings(Json::array({SdkAgentTool(node_)}));
    Json topics = Json::array({TopicRecord(kTopicId, kTopicName, WorkDir(), "sdk-agent", "acp")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  fs::path WorkDir() const { return temp_.Path() / "work"; }

  std::string Find(const std::string& css, std::chrono::milliseconds timeout = kStepTimeout) {
    std::string id;
    WaitUntil(
        [&] {
          try {
            Json found = driver_client_->Request("POST", "/session/" + session_ + "/element",
                                                 {{"using", "css selector"}, {"value", css}});
            id = found.value(kElementKey, "");
          } catch (const std::exception&) {
          }
          return !id.empty();
        },
        timeout);
    return id;
  }

  void Click(const std::string& css, std::chrono::milliseconds timeout = kStepTimeout) {
    const std::string id = Find(css, timeout);
    ASSERT_FALSE(id.empty()) << "no element " << css;
    driver_client_->Request("POST", "/session/" + session_ + "/element/" + id + "/click",
                            Json::object());
  }

  void Type(const std::string& css, const std::string& text) {
    const std::string id = Find(css);
    ASSERT_FALSE(id.empty()) << "no element " << css;
    driver_client_->Request("POST", "/session/" + session_ + "/element/" + id + "/value",
                            {{"text", text}});
  }

  // The sidebar's row of the topic, clicked as the user does.
  void OpenTopic() {
    ASSERT_TRUE(
        WaitForScript(std::string("return [...document.querySelectorAll('.sidebar .topic-name')]"
                                  ".some((e) => e.textContent === '") +
                          kTopicName + "')",
                      true, kWindowTimeout))
        << "the sidebar does not list the topic";
    Execute(std::string("[...document.querySelectorAll('.sidebar .topic-name')]"
                        ".find((e) => e.textContent === '") +
            kTopicName + "').click()");
    ASSERT_FALSE(Find(".conversation-view .conv-input").empty()) << "no conversation view";
  }

  bool ListContains(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitUntil(
        [&] {
          try {
            Json t = Execute(kListText);
            return t.is_string() && t.get<std::string>().find(text) != std::string::npos;
          } catch (const std::exception&) {
            return false;
          }
        },
        timeout);
  }

  std::string ListText() {
    Json t = Execute(kListText);
    return t.is_string() ? t.get<std::string>() : "";
  }

  // Waits until the topic's state badge in the sidebar reads label.
  bool SidebarBadgeIs(const std::string& label, std::chrono::milliseconds timeout) {
    return WaitForScript(std::string("const b = document.querySelector("
                                     "'.sidebar [data-topic-id=\"") +
                             kTopicId + "\"] .state-badge'); return b ? b.textContent : '';",
                         label, timeout);
  }

  // One prompt of the example agent: sent, its permission request shown and, while it
  // waits, the sidebar's badge; then granted and the answer read to the end of the turn.
  void PromptAndGrant(const std::string& prompt, const std::string& shot) {
    ASSERT_NO_FATAL_FAILURE(Type(".conv-input", prompt));
    ASSERT_NO_FATAL_FAILURE(Click(".conv-send"));
    ASSERT_FALSE(Find(".conv-permission [data-option='allow']", kAgentTimeout).empty())
        << "no permission request: " << ListText();
    EXPECT_TRUE(SidebarBadgeIs("等待授权", kStepTimeout)) << "the sidebar shows no waiting state";
    if (!shot.empty()) ASSERT_NO_FATAL_FAILURE(SaveScreenshot(shot));
    ASSERT_NO_FATAL_FAILURE(Click(".conv-permission [data-option='allow']"));
    ASSERT_TRUE(
        WaitForScript("return document.querySelector('.conv-cancel') === null"
                      " && document.querySelector('.conv-permission') === null",
                      true, kAgentTimeout))
        << "the turn did not end: " << ListText();
    EXPECT_TRUE(SidebarBadgeIs("空闲", kStepTimeout)) << "the sidebar still shows the request";
  }

  // Elements that would run code if the answer had been inserted as HTML.
  int ActiveElements() {
    return Execute(
               "return document.querySelectorAll('.conv-list img, .conv-list script,"
               " .conv-list [onerror]').length")
        .get<int>();
  }

  // Once the page has loaded: opens the topic and waits for its agent to be idle.
  void OpenTopicWithIdleAgent() {
    ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
    ASSERT_NO_FATAL_FAILURE(OpenTopic());
    ASSERT_TRUE(WaitForScript("return document.querySelector('.conv-state').textContent", "空闲",
                              kAgentTimeout))
        << "the agent did not start: " << ReadText(RunLog());
  }

  // Reloads the page and waits until the new one is there, with no topic open.
  void ReloadPage() {
    try {
      Execute("location.reload()");
    } catch (const std::exception&) {
      // The driver may report the navigation that ends the script.
    }
    ASSERT_TRUE(
        WaitForScript("return document.readyState === 'complete'"
                      " && document.querySelector('.conversation-view') === null",
                      true, kWindowTimeout));
  }

  // The classes of the conversation's tool cards, in order.
  bool ToolClassesAre(const std::string& want, std::chrono::milliseconds timeout) {
    return WaitForScript(
        "return [...document.querySelectorAll('.conv-tool')].map((t) => t.className).join(' ')",
        want, timeout);
  }

  std::string node_;
};

TEST_F(WindowAcpE2eTest, PromptPermissionAnswerAndHistoryAfterReload) {
  ASSERT_NO_FATAL_FAILURE(OpenTopicWithIdleAgent());

  ASSERT_NO_FATAL_FAILURE(Type(".conv-input", kPrompt));
  ASSERT_NO_FATAL_FAILURE(Click(".conv-send"));
  ASSERT_TRUE(ListContains("I'll help you with that.", kAgentTimeout)) << ListText();

  // The second tool call waits for the user's answer, shown in place.
  ASSERT_NO_FATAL_FAILURE(Click(".conv-permission [data-option='allow']", kAgentTimeout));
  ASSERT_TRUE(ListContains(kAnswerEnd, kAgentTimeout)) << ListText();
  EXPECT_TRUE(
      WaitForScript("return document.querySelector('.conv-cancel') === null"
                    " && document.querySelector('.conv-permission') === null",
                    true, kAgentTimeout))
      << "the turn did not end";
  EXPECT_TRUE(WaitForScript(
      "return [...document.querySelectorAll('.conv-tool')].map((t) => t.className).join(' ')",
      "conv-tool status-completed conv-tool status-completed", kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("conversation.png"));

  // An answer stored by a client of the hub, to be shown from the history.
  Json turn = {{"id", "turn-1767300000000"},
               {"question", "hostile answer"},
               {"timestamp", "2026-01-02T04:40:00Z"},
               {"responses",
                {{{"id", "turn-1767300000000.res.1"}, {"type", "text"}, {"content", kHostile}}}},
               {"toolCalls", nullptr}};
  Json saved = ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "window.pendrel.call('ACPSaveTurn', ['" +
      std::string(kTopicId) + "', " + common::DumpCompact(turn) +
      "]).then(() => done('ok'), (e) => done(String(e)));");
  ASSERT_EQ(saved, "ok");

  ASSERT_NO_FATAL_FAILURE(ReloadPage());
  ASSERT_NO_FATAL_FAILURE(OpenTopic());
  ASSERT_TRUE(ListContains(kAnswerEnd, kStepTimeout)) << ListText();
  const std::string history = ListText();
  EXPECT_NE(history.find(kPrompt), std::string::npos) << history;
  EXPECT_NE(history.find("Reading project files"), std::string::npos) << history;
  EXPECT_NE(history.find(kPermissionTitle), std::string::npos) << history;

  // The stored answer's markup is text; nothing of it ran.
  EXPECT_NE(history.find("<img src=x onerror=\"window.__pwned = 1\">"), std::string::npos)
      << history;
  EXPECT_NE(history.find("<script>window.__pwned = 2</script>"), std::string::npos) << history;
  std::this_thread::sleep_for(500ms);  // an error handler would have fired by now
  EXPECT_EQ(ActiveElements(), 0);
  EXPECT_EQ(Execute("return typeof window.__pwned"), "undefined");
}

// Both turns use "call_1" and "call_2": each turn's cards fill in live, and the first
// turn's finished cards stay as they were.
TEST_F(WindowAcpE2eTest, ToolCardsOfEachTurnAndTheWaitingBadge) {
  ASSERT_NO_FATAL_FAILURE(OpenTopicWithIdleAgent());

  ASSERT_NO_FATAL_FAILURE(PromptAndGrant("first question", "sidebar-waiting.png"));
  ASSERT_NO_FATAL_FAILURE(PromptAndGrant("second question", ""));
  // Per card: the turn it belongs to (the question above it), its title and status.
  constexpr const char* kCards =
      "let q = ''; const out = [];"
      "const list = document.querySelector('.conv-list');"
      "for (const e of list.querySelectorAll('.conv-user-text, .conv-tool')) {"
      "  if (e.classList.contains('conv-user-text')) { q = e.textContent; continue; }"
      "  const title = e.querySelector('.conv-tool-title').textContent;"
      "  out.push(q + ' | ' + title + ' | ' + e.className);"
      "}"
      "return out;";
  const Json want = {
      "first question | Reading project files | conv-tool status-completed",
      "first question | Modifying critical configuration file | conv-tool status-completed",
      "second question | Reading project files | conv-tool status-completed",
      "second question | Modifying critical configuration file | conv-tool status-completed"};
  EXPECT_TRUE(WaitForScript(kCards, want, kStepTimeout)) << common::DumpCompact(Execute(kCards));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("two-turns-tools.png"));

  // After a reload the sidebar reads the states back from the hub.
  ASSERT_NO_FATAL_FAILURE(ReloadPage());
  EXPECT_TRUE(SidebarBadgeIs("空闲", kStepTimeout)) << "the state was not read back";
  ASSERT_NO_FATAL_FAILURE(OpenTopic());
  EXPECT_TRUE(WaitForScript(kCards, want, kStepTimeout)) << common::DumpCompact(Execute(kCards));
}

TEST_F(WindowAcpE2eTest, RefusedPermissionLeavesItsToolFailed) {
  ASSERT_NO_FATAL_FAILURE(OpenTopicWithIdleAgent());
  ASSERT_NO_FATAL_FAILURE(Type(".conv-input", kPrompt));
  ASSERT_NO_FATAL_FAILURE(Click(".conv-send"));
  ASSERT_NO_FATAL_FAILURE(Click(".conv-permission [data-option='reject']", kAgentTimeout));
  ASSERT_TRUE(ListContains(kSkipped, kAgentTimeout)) << ListText();
  EXPECT_TRUE(WaitForScript("return document.querySelector('.conv-cancel') === null", true,
                            kAgentTimeout))
      << "the turn did not end";
  const std::string failed_after_completed =
      "conv-tool status-completed conv-tool status-failed";
  EXPECT_TRUE(ToolClassesAre(failed_after_completed, kStepTimeout));
  EXPECT_EQ(Execute("return document.querySelector('.conv-tool.status-failed .conv-badge')"
                    ".textContent"),
            "失败");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("conversation-refused.png"));

  // What the hub stored shows the same after a reload.
  ASSERT_NO_FATAL_FAILURE(ReloadPage());
  ASSERT_NO_FATAL_FAILURE(OpenTopic());
  ASSERT_TRUE(ListContains(kSkipped, kStepTimeout)) << ListText();
  EXPECT_TRUE(ToolClassesAre(failed_after_completed, kStepTimeout));
}

// The same agent behind a tee of its standard input, so the test reads the prompts it got;
// and a project skill in the work directory.
class WindowAcpSkillE2eTest : public WindowAcpE2eTest {
 protected:
  void PrepareData() override {
    ASSERT_NO_FATAL_FAILURE(WindowAcpE2eTest::PrepareData());
    Json tool = SdkAgentTool(node_);
    Json agent_args = tool["acpArgs"];
    agent_args.insert(agent_args.begin(), node_);
    std::string pipeline = "tee -a \"$0\" | exec";
    for (const Json& a : agent_args) pipeline += " '" + a.get<std::string>() + "'";
    tool["acpCommand"] = "/bin/sh";
    tool["acpArgs"] = Json::array({"-c", pipeline, AgentInput().string()});
    WriteSettings(Json::array({tool}));
    fs::create_directories(WorkDir() / ".pendrel" / "skills");
    std::ofstream(WorkDir() / ".pendrel" / "skills" / "审查清单.md") << "逐条检查改动，列出问题。";
  }
  fs::path AgentInput() const { return temp_.Path() / "agent-input.jsonl"; }

  // The text of every session/prompt request the agent read, oldest first.
  std::vector<std::string> PromptsSeen() const {
    std::vector<std::string> out;
    std::ifstream in(AgentInput());
    for (std::string line; std::getline(in, line);) {
      const Json msg = Json::parse(line, nullptr, false);
      if (!msg.is_object() || msg.value("method", "") != "session/prompt") continue;
      std::string text;
      for (const Json& block : msg["params"].value("prompt", Json::array())) {
        if (block.value("type", "") == "text") text += block.value("text", "");
      }
      out.push_back(text);
    }
    return out;
  }
};

TEST_F(WindowAcpSkillE2eTest, PickedSkillSentenceGoesOutWithThePrompt) {
  ASSERT_NO_FATAL_FAILURE(OpenTopicWithIdleAgent());
  ASSERT_NO_FATAL_FAILURE(Type(".conv-input", "先看看"));
  ASSERT_NO_FATAL_FAILURE(Click(".conversation-view .conv-composer-actions .skill-picker"));
  ASSERT_FALSE(Find(".skill-menu").empty()) << "no skill menu";
  // The global skills first, then the project's own after a separator.
  const Json labels = Execute(
      "return [...document.querySelectorAll('.skill-menu [role=menuitem]')].map((e) => e.textContent.trim())");
  ASSERT_TRUE(labels.is_array() && !labels.empty()) << labels;
  EXPECT_EQ(labels.back(), "📄 审查清单") << labels;
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("acp-skill-picker.png"));
  WindowE2eTest::Click(WindowE2eTest::Find("xpath", "//*[@role='menuitem'][contains(normalize-space(),'审查清单')]"));

  const std::string prompt = "先看看\n审查清单技能，详细请查阅 `.pendrel/skills/审查清单.md`。"
                             "如果本轮对话已经读过该文件，直接按既有规则执行，不要重复读取。";
  ASSERT_TRUE(WaitForScript("return document.querySelector('.conv-input').value", prompt, kStepTimeout))
      << Execute("return document.querySelector('.conv-input').value");
  ASSERT_NO_FATAL_FAILURE(Click(".conv-send"));
  ASSERT_NO_FATAL_FAILURE(Click(".conv-permission [data-option='allow']", kAgentTimeout));
  ASSERT_TRUE(ListContains(kAnswerEnd, kAgentTimeout)) << ListText();
  EXPECT_TRUE(ListContains("审查清单技能，详细请查阅", kStepTimeout)) << ListText();
  EXPECT_EQ(PromptsSeen(), std::vector<std::string>{prompt});
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("acp-skill-sent.png"));
}

}  // namespace
}  // namespace pendrel::e2e
