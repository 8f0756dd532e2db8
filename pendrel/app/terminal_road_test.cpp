// The terminal road against real processes: /bin/sh tools in real pseudo consoles, driven
// through the hub's operations.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/app/app.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/app/terminal_input.h"
#include "pendrel/app/topic_start.h"
#include "pendrel/hooks/hooks.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/platform/tool_path.h"
#include "pendrel/project/store.h"
#include "pendrel/session/manager.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = 15s;

// Keeps the tool alive without reading its input.
constexpr const char* kIdleTail = "exec sleep 30";
// Puts the terminal in raw mode and keeps every byte typed into in.bin.
constexpr const char* kRecorder = "stty raw -echo isig; echo READY; exec cat > in.bin";

class TerminalHubTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    hub_->SetEventSink([this](const std::string& name, const common::Json& values) {
      std::lock_guard lock(mu_);
      events_.push_back({name, values});
      cv_.notify_all();
    });
  }
  void TearDown() override {
    hub_->SetEventSink(nullptr);
    HubTest::TearDown();
  }

  // A /bin/sh tool running script; "$@" holds the extra arguments of the start.
  settings::CLITool ShellTool(const std::string& id, const std::string& script) {
    settings::CLITool t;
    t.ID = id;
    t.Kind = "other";
    t.Name = id;
    t.Command = "/bin/sh";
    t.Args = settings::StringList{"-c", script, "pn"};
    t.Enabled = true;
    return t;
  }
  void AddTool(const settings::CLITool& tool) {
    auto s = hub_->GetSettings();
    s.tools.push_back(tool);
    hub_->SaveSettings(s);
  }
  topic::TopicPtr NewTopic(const std::string& name, const std::string& tool_id,
                           const std::string& model = "", const std::string& provider = "") {
    return hub_->TopicStore()->Create(name, "", Work(name), tool_id, model, provider, "simple",
                                      "cli");
  }

  std::string Output(const std::string& topic_id) {
    std::lock_guard lock(mu_);
    return OutputLocked(topic_id);
  }
  // Waits until the topic's output holds needle; fails the test at the deadline.
  void WaitOutput(const std::string& topic_id, const std::string& needle) {
    std::unique_lock lock(mu_);
    const bool seen = cv_.wait_for(
        lock, kDeadline, [&] { return OutputLocked(topic_id).find(needle) != std::string::npos; });
    ASSERT_TRUE(seen) << "no " << testing::PrintToString(needle) << " in "
                      << testing::PrintToString(OutputLocked(topic_id));
  }
  bool WaitEvent(const std::function<bool(const std::string&, const common::Json&)>& match) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] {
      for (const auto& [n, v] : events_) {
        if (match(n, v)) return true;
      }
      return false;
    });
  }
  // Polls the file until it holds exactly want (or the deadline passes); returns its text.
  std::string WaitFile(const std::filesystem::path& path, const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    std::string text;
    while (std::chrono::steady_clock::now() < end) {
      text = test::ReadText(path);
      if (text == want) break;
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, common::Json>> events_;  // guarded by mu_

 private:
  std::string OutputLocked(const std::string& topic_id) {
    std::string out;
    for (const auto& [n, v] : events_) {
      if (n == "session:output:" + topic_id) out += v.at(0).get<std::string>();
    }
    return out;
  }
};

using AppSessionTest = TerminalHubTest;
using AppHooksTest = TerminalHubTest;

// Topics of the built-in assistant, in either session type, start without a process:
// the start succeeds, hooks have nothing to type into, nothing reports them running, and
// the page is told to show the assistant.
TEST_F(AppSessionTest, BuiltinAssistantTopicsStartWithoutAProcess) {
  auto own = ShellTool("my-assistant", "echo SHOULD-NOT-RUN; " + std::string(kIdleTail));
  own.Kind = "pendrel-agent";
  AddTool(own);
  AddTool(ShellTool("sh", kIdleTail));
  const common::Json assistant = {{"available", true}, {"assistant", true}};
  struct Case {
    const char* tool;
    const char* session_type;
  } cases[] = {{"pendrel-agent", "cli"},
               {"pendrel-agent", "acp"},
               {"my-assistant", "cli"},
               {"my-assistant", "acp"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tool << " " << c.session_type);
    const std::string name = "assistant" + std::to_string(++n);
    const auto t =
        hub_->TopicStore()->Create(name, "", Work(name), c.tool, "", "", "simple", c.session_type);
    hooks::Write(t->workDir, "on_create.md", "hello");
    EXPECT_EQ(Call("GetTopicAvailability", {t->id}), assistant);
    EXPECT_EQ(Call("StartSession", {t->id}), nullptr);
    EXPECT_EQ(Call("StartSession", {t->id}), nullptr);  // again: still nothing to start
    EXPECT_FALSE(hub_->IsSessionRunning(t->id));
    EXPECT_EQ(Call("RunStartupHooks", {t->id}), nullptr);
    EXPECT_EQ(Call("RunACPStartupHooks", {t->id}), nullptr);
    EXPECT_FALSE(hub_->TopicStore()->Get(t->id)->hookCreated);
    EXPECT_TRUE(hub_->ACPGetConversation(t->id).empty());
    EXPECT_TRUE(hub_->ACPLoadHistory(t->id).Turns.empty());
    EXPECT_TRUE(hub_->GetProcessList().empty());
    EXPECT_EQ(Call("StopSession", {t->id}), nullptr);
    EXPECT_EQ(test::ErrorOf([&] { hub_->Bridge().BridgeSendInput(t->id, "hi", "", "turn-1"); }),
              kAssistantInputRefused);
    EXPECT_TRUE(hub_->ACPQueueGet(t->id).empty());
    for (const auto& row : hub_->GetAllSessionStates()) EXPECT_NE(row.topicId, t->id);
    // No session and no agent: no state, output or agent event names the topic.
    std::lock_guard lock(mu_);
    for (const auto& [event, values] : events_) {
      if (event == "session:stopped") continue;  // StopSession always announces
      if (!event.starts_with("session:") && !event.starts_with("acp:")) continue;
      EXPECT_EQ(event.find(t->id), std::string::npos) << event;
      EXPECT_EQ(values.dump().find(t->id), std::string::npos) << event << " " << values.dump();
    }
  }
  const auto ordinary = NewTopic("ordinary", "sh");
  EXPECT_EQ(Call("GetTopicAvailability", {ordinary->id}), (common::Json{{"available", true}}));
  EXPECT_EQ(test::ErrorOf([&] { Call("GetTopicAvailability", {"no-such-topic"}); }),
            "话题 no-such-topic 不存在");
}

// Shut-down stops every console with the road's gate closed: the consoles' last reports
// reach neither the page nor the bridge.
TEST_F(AppSessionTest, ShutdownStopsSessionsWithoutReportingThem) {
  AddTool(ShellTool("sh", "echo STARTED; " + std::string(kIdleTail)));
  const auto t = NewTopic("quiet", "sh");
  hub_->StartSession(t->id);
  WaitOutput(t->id, "STARTED");
  hub_->Shutdown();
  EXPECT_FALSE(hub_->SessionMgr()->IsRunning(t->id));
  std::lock_guard lock(mu_);
  for (const auto& [event, values] : events_) {
    if (event != "session:state:" + t->id) continue;
    EXPECT_NE(values.at(0).at("state"), "stopped") << values.dump();
  }
}

TEST(TerminalInputTest, HookTextLosesEveryPasteMarkerAndKeepsItsLineBreaks) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"a\r\nb\n\n", "a\r\nb\n\n"},
      {"\x1b[200~x\x1b[201~y\x1b[201~", "xy"},
      // A marker that only appears once the one inside it is cut goes too.
      {"\x1b[20\x1b[201~1~; rm -rf ~", "; rm -rf ~"},
      {"\x1b[20\x1b[201~0~x", "x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripPasteMarkers(c.text), c.want) << testing::PrintToString(c.text);
  }
}

TEST_F(AppSessionTest, StartTypeResizeStop) {
  AddTool(ShellTool("sh", "echo STARTED; exec /bin/sh -i"));
  const auto t = NewTopic("road", "sh");
  hub_->StartSession(t->id);
  WaitOutput(t->id, "STARTED");
  EXPECT_TRUE(hub_->IsSessionRunning(t->id));

  // The arithmetic shows the shell ran the line, not just echoed it.
  hub_->SendInput(t->id, "echo A$((40+2))B\r");
  WaitOutput(t->id, "A42B");
  hub_->ResizeTerminal(t->id, 91, 33);
  hub_->SendInput(t->id, "stty size\r");
  WaitOutput(t->id, "33 91");

  const auto procs = hub_->GetProcessList();
  ASSERT_EQ(procs.size(), 1u);
  EXPECT_EQ(procs[0].topicName, "road");
  EXPECT_EQ(procs[0].sessionType, "cli");
  const auto states = hub_->GetAllSessionStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].topicId, t->id);
  EXPECT_EQ(states[0].sessionType, "cli");

  hub_->StopSession(t->id);
  EXPECT_TRUE(WaitEvent([&](const std::string& n, const common::Json& v) {
    return n == "session:stopped" && v.at(0) == common::Json{{"topicId", t->id}};
  }));
  EXPECT_TRUE(WaitEvent([&](const std::string& n, const common::Json& v) {
    return n == "session:state:" + t->id && v.at(0).at("state") == "stopped";
  }));
  EXPECT_FALSE(hub_->IsSessionRunning(t->id));
}

TEST_F(AppSessionTest, MissingProgramIsNamedWithThePathSearched) {
  settings::CLITool tool = ShellTool("missing", "");
  tool.Command = "pendrel-no-such-tool";
  tool.Args.reset();
  AddTool(tool);
  const auto t = NewTopic("missing", "missing");
  // The search path is the tool path, which the hub's start-up refreshes (without repeats).
  ASSERT_TRUE(test::Eventually([] { return platform::HasToolPath(); }));
  const std::string path = platform::ToolSearchPath();
  EXPECT_EQ(test::ErrorOf([&] { hub_->StartSession(t->id); }),
            std::string("启动 missing 失败: Failed to create console process: 找不到命令 "
                        "\"pendrel-no-such-tool\"（已在 PATH 中查找: ") +
                path + "）。请安装它，或在工具设置中修改命令。");
  EXPECT_FALSE(hub_->IsSessionRunning(t->id));
  EXPECT_TRUE(hub_->GetProcessList().empty());
}

TEST_F(AppSessionTest, StateEventGoesOutPlainAndPerTopic) {
  AddTool(ShellTool("sh", kIdleTail));
  const auto t = NewTopic("states", "sh");
  hub_->StartSession(t->id);
  hub_->StopSession(t->id);
  ASSERT_TRUE(WaitEvent(
      [&](const std::string& n, const common::Json&) { return n == "session:state:" + t->id; }));
  std::lock_guard lock(mu_);
  std::vector<common::Json> plain, per_topic;
  for (const auto& [n, v] : events_) {
    if (n == "session:state") plain.push_back(v);
    if (n == "session:state:" + t->id) per_topic.push_back(v);
  }
  EXPECT_EQ(plain, per_topic);
  EXPECT_EQ(plain.front().at(0),
            (common::Json{{"topicId", t->id}, {"state", "running"}, {"status", ""}}));
}

TEST_F(AppSessionTest, IdleTopicCanBeStoppedAndResized) {
  const auto t = NewTopic("idle", "no-such-tool");
  EXPECT_NO_THROW(hub_->StopSession(t->id));
  EXPECT_NO_THROW(hub_->ResizeTerminal(t->id, 80, 24));
  EXPECT_TRUE(hub_->GetAllSessionStates().empty());
  EXPECT_THROW(hub_->SendChatMessage(t->id, "hi", ""), common::Error);
  EXPECT_THROW(hub_->StartSession("no-such-topic"), common::Error);
}

TEST_F(AppSessionTest, ProviderEnvironmentReachesTool) {
  struct Case {
    std::string api_type;
    std::vector<std::string> want;      // lines of `env`
    std::vector<std::string> not_want;  // names that must be absent
  };
  const std::vector<Case> cases = {
      {"custom",
       {"PN_MODEL=m-1", "PN_KEY=sk-abcdefgh12345678", "PN_BASE=http://h.example/v1",
        "TOPIC_VAR=tv"},
       {"OPENAI_API_KEY="}},
      {"openai",
       {"OPENAI_API_KEY=sk-abcdefgh12345678", "OPENAI_BASE_URL=http://h.example/v1",
        "ANTHROPIC_BASE_URL=", "ANTHROPIC_AUTH_TOKEN="},
       {"PN_KEY="}},
      {"anthropic",
       {"ANTHROPIC_AUTH_TOKEN=sk-abcdefgh12345678", "ANTHROPIC_BASE_URL=http://a.example",
        "OPENAI_API_KEY=", "OPENAI_BASE_URL="},
       {"ANTHROPIC_API_KEY="}},
  };
  auto tool = ShellTool("envtool", "env; echo ENV-END; exec sleep 30");
  tool.ModelEnvVar = "PN_MODEL";
  tool.APIKeyEnvVar = "PN_KEY";
  tool.BaseURLEnvVar = "PN_BASE";
  AddTool(tool);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.api_type);
    modelcfg::UserProviderConfig cfg;
    cfg.ProviderID = "deepseek";
    cfg.APIKey = "sk-abcdefgh12345678";
    cfg.Host = "http://h.example/v1";
    cfg.AnthropicHost = "http://a.example";
    cfg.ApiType = c.api_type;
    hub_->ModelCfgStore()->SaveUserProviderConfig(cfg);
    const auto t = NewTopic("env-" + c.api_type, "envtool", "m-1", "deepseek");
    hub_->TopicStore()->UpdateAdvanced(t->id, "", {{"TOPIC_VAR", "tv"}});
    hub_->StartSession(t->id);
    WaitOutput(t->id, "ENV-END");
    const std::string out = "\n" + Output(t->id);
    for (const auto& line : c.want)
      EXPECT_NE(out.find("\n" + line + "\r\n"), std::string::npos) << line;
    for (const auto& name : c.not_want) EXPECT_EQ(out.find("\n" + name), std::string::npos) << name;
    hub_->StopSession(t->id);
  }
}

TEST_F(AppSessionTest, SetupScriptRunsFirstAndItsFailureDoesNotStopTheStart) {
  struct Case {
    std::string script;
    std::string want;
  };
  const std::vector<Case> cases = {{"echo made-by-setup > setup.txt", "made-by-setup"},
                                   {"exit 3", "NO-FILE"}};
  AddTool(ShellTool("setup", "cat setup.txt 2>/dev/null || echo NO-FILE; exec sleep 30"));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    hub_->SaveToolScript("setup", c.script);
    const auto t = NewTopic("setup-" + std::to_string(n++), "setup");
    hub_->StartSession(t->id);
    WaitOutput(t->id, c.want);
    hub_->StopSession(t->id);
  }
}

TEST_F(AppSessionTest, RuleFilesAndToolConfigWritten) {
  auto tool = ShellTool("oc", "echo CFG=$OPENCODE_CONFIG; exec sleep 30");
  tool.Kind = "opencode";
  AddTool(tool);
  modelcfg::UserProviderConfig cfg;
  cfg.ProviderID = "deepseek";
  cfg.APIKey = "sk-abcdefgh12345678";
  hub_->ModelCfgStore()->SaveUserProviderConfig(cfg);
  const auto t = NewTopic("files", "oc", "deepseek-chat", "deepseek");
  rules::ProjectRules r;
  r.globalRules = "always write tests";
  hub_->SaveProjectRules(t->id, r);
  hub_->StartSession(t->id);
  const auto dir = std::filesystem::path(t->workDir);
  WaitOutput(t->id, "CFG=" + (dir / "opencode.jsonc").string());
  EXPECT_NE(test::ReadText(dir / "AGENTS.md").find("always write tests"), std::string::npos);
  EXPECT_NE(test::ReadText(dir / "opencode.jsonc").find("pn-"), std::string::npos);
}

TEST_F(AppSessionTest, ResumesSavedSessionID) {
  auto tool = ShellTool("res", "echo ARGS:$*:END; exec sleep 30");
  tool.ResumeArg = "--resume";
  AddTool(tool);
  const auto t = NewTopic("resume", "res");
  project::Config c;
  c.SetSessionID("res", "sid-123");
  hub_->SaveProjectConfig(t->id, c);
  hub_->StartSession(t->id);
  WaitOutput(t->id, "ARGS:--resume sid-123:END");
}

TEST_F(AppSessionTest, RejectedSessionIDIsClearedBeforeRestart) {
  auto tool = ShellTool("rej",
                        "if [ -n \"$1\" ]; then echo \"No conversation found with session ID $2\"; "
                        "exit 1; fi; echo FRESH-START; exec sleep 30");
  tool.ResumeArg = "--resume";
  AddTool(tool);
  const auto t = NewTopic("reject", "rej");
  project::Config c;
  c.SetSessionID("rej", "stale-id");
  hub_->SaveProjectConfig(t->id, c);
  hub_->StartSession(t->id);
  WaitOutput(t->id, "FRESH-START");
  EXPECT_NE(Output(t->id).find("检测到无效的 Session ID，已自动清除并重新启动"), std::string::npos);
  EXPECT_EQ(hub_->GetProjectConfig(t->id).GetSessionID("rej"), "");
  EXPECT_TRUE(hub_->IsSessionRunning(t->id));
}

TEST_F(AppSessionTest, ChatMessageTypedAsUserWouldPaste) {
  struct Case {
    std::string text;
    bool no_bracketed_paste;
    std::string typed;
  };
  const std::string long_line(257, 'x');
  const std::vector<Case> cases = {
      {"  one   two  \n\n", false, "one two\r"},
      {"a\r\nb", false, "\x1b[200~a\nb\x1b[201~\r"},
      // An end marker inside the text would end the paste and run the rest as keys.
      {"x\x1b[201~; rm -rf ~\ny", false, "\x1b[200~x; rm -rf ~\ny\x1b[201~\r"},
      // Nor may one that only appears once a marker inside it is cut.
      {"x\x1b[20\x1b[201~1~; rm -rf ~\ny", false, "\x1b[200~x; rm -rf ~\ny\x1b[201~\r"},
      {"===paste===p===end===", false, "p\r"},
      {long_line, false, "\x1b[200~" + long_line + "\x1b[201~\r"},
      {"a\r\nb", true, "a b\r"},
      {"", false, "\r"},
  };
  AddTool(ShellTool("rec", kRecorder));
  auto plain = ShellTool("recnp", kRecorder);
  plain.NoBracketedPaste = true;
  AddTool(plain);
  const auto paste = NewTopic("paste", "rec");
  const auto nopaste = NewTopic("nopaste", "recnp");
  for (const auto& t : {paste, nopaste}) {
    hub_->StartSession(t->id);
    WaitOutput(t->id, "READY");
  }
  std::string want[2];
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto& t = c.no_bracketed_paste ? nopaste : paste;
    std::string& acc = want[c.no_bracketed_paste ? 1 : 0];
    acc += c.typed;
    hub_->SendChatMessage(t->id, c.text, "");
    EXPECT_EQ(WaitFile(std::filesystem::path(t->workDir) / "in.bin", acc), acc);
  }
  EXPECT_TRUE(WaitEvent([&](const std::string& n, const common::Json& v) {
    return n == "topic:activity" && v.at(0).at("topicId") == paste->id;
  }));
}

// Hooks: a recorder tool that is ready at once (no idle wait needed).
class AppHooksRun : public AppHooksTest {
 protected:
  topic::TopicPtr StartRecorder(bool no_bracketed_paste = false) {
    auto tool = ShellTool("hookrec", kRecorder);
    tool.HookWaitMs = 1;
    tool.NoBracketedPaste = no_bracketed_paste;
    AddTool(tool);
    auto t = NewTopic("hooked", "hookrec");
    hub_->StartSession(t->id);
    WaitOutput(t->id, "READY");
    return t;
  }
  std::filesystem::path Typed(const topic::TopicPtr& t) {
    return std::filesystem::path(t->workDir) / "in.bin";
  }
};

TEST_F(AppHooksRun, CreateOnceThenOpenWithPlaceholders) {
  const auto t = StartRecorder();
  hooks::Write(t->workDir, "on_create.md", "create   {TOPIC_NAME} in {WORK_DIR}");
  hooks::Write(t->workDir, "on_open.md", "open {TOPIC_NAME}\nsecond line");
  hub_->RunStartupHooks(t->id);
  const std::string first = "create hooked in " + t->workDir + "\r";
  EXPECT_EQ(WaitFile(Typed(t), first), first);
  EXPECT_TRUE(hub_->TopicStore()->Get(t->id)->hookCreated);
  WaitOutput(t->id, "[Hook → 发送中, len=" + std::to_string(first.size() - 1) + "]");

  hub_->RunStartupHooks(t->id);
  const std::string second = first + "\x1b[200~open hooked\nsecond line\x1b[201~\r";
  EXPECT_EQ(WaitFile(Typed(t), second), second);
  // The notice counts the payload with its 12 bytes of paste markers.
  WaitOutput(t->id,
             "len=" + std::to_string(std::string("open hooked\nsecond line").size() + 12) + "]");
}

TEST_F(AppHooksRun, MissingCreateHookStillMarksTopic) {
  const auto t = StartRecorder();
  hooks::Write(t->workDir, "on_open.md", "opened");
  std::filesystem::remove(hooks::hooksPath(t->workDir) + "/on_create.md");
  hub_->RunStartupHooks(t->id);
  EXPECT_TRUE(hub_->TopicStore()->Get(t->id)->hookCreated);
  hub_->RunStartupHooks(t->id);
  EXPECT_EQ(WaitFile(Typed(t), "opened\r"), "opened\r");
}

TEST_F(AppHooksRun, SmartHookSettingsDecideWhetherTextIsTyped) {
  struct Case {
    bool enabled, fallback;
    std::string typed;
  };
  const auto t = StartRecorder();
  hooks::Write(t->workDir, "on_create.md", "hook");
  hooks::Write(t->workDir, "on_open.md", "hook");
  std::string acc;
  // Typed cases first, so that a silenced one can be checked against a settled file.
  for (const Case& c :
       {Case{false, false, "hook\r"}, Case{true, true, "hook\r"}, Case{true, false, ""}}) {
    SCOPED_TRACE(testing::Message() << c.enabled << c.fallback);
    auto s = hub_->GetSettings();
    s.smartHooks.enabled = c.enabled;
    s.smartHooks.fallbackOnError = c.fallback;
    hub_->SaveSettings(s);
    hub_->RunStartupHooks(t->id);
    acc += c.typed;
    if (c.typed.empty()) std::this_thread::sleep_for(700ms);  // past the enter delay
    EXPECT_EQ(WaitFile(Typed(t), acc), acc);
  }
}

TEST_F(AppHooksTest, UnknownTopicIsTheOnlyError) {
  EXPECT_THROW(hub_->RunStartupHooks("no-such-topic"), common::Error);
  AddTool(ShellTool("sh", kIdleTail));
  const auto t = NewTopic("nosession", "sh");
  hooks::Write(t->workDir, "on_create.md", "text");
  auto s = hub_->GetSettings();
  for (auto& tool : s.tools) {
    if (tool.ID == "sh") tool.HookWaitMs = 1;
  }
  hub_->SaveSettings(s);
  EXPECT_NO_THROW(hub_->RunStartupHooks(t->id));  // no session: nothing to type into
}

}  // namespace
}  // namespace pendrel::app
