// The desktop launchers from the real window, with fake xdg-open, x-terminal-emulator and
// code first on the driver's PATH (each records its folder and argv) and a file manager
// on a private session bus: a panel file in a folder whose name a shell would misread is
// opened by every entry of "打开方式…" (the desktop's own file menu among them), with a
// tool and an executor added on their settings pages; a code block of an answer runs in a new terminal in the topic's folder
// and a path and a link in it open; the run button's menu and editor launch run configurations
// silently and in a console, each leaving its marker in its folder; and on a real sshd a
// remote file opened from the panel, edited in its local copy, shows in "待上传" and its
// push changes the remote file. No launch runs anything but what it was asked to.
#include <string>

#include <gtest/gtest.h>

#include "pendrel/platform/fake_desktop_test.h"
#include "tests/e2e/window_fixture.h"
#include "tests/e2e/x11_desktop.h"
#include "tests/support/sshd_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kTopic = "7d0c2c4e-3333-4a4a-9b9b-000000000003";
constexpr const char* kAgentTopic = "7d0c2c4e-4444-4a4a-9b9b-000000000004";
constexpr const char* kRemoteTopic = "7d0c2c4e-5555-4a4a-9b9b-000000000005";
// A folder and a file named to break any command text they were spliced into.
constexpr const char* kOddDir = "d ir 'q' \"d\" $(touch CANARY); x\ny";
constexpr const char* kOddFile = "a b 'q' $(touch CANARY);.py";
// The hub scans the local copies every 5 s; the list follows within one more second.
constexpr auto kPendingLatency = 6s;
constexpr auto kAgentTimeout = 40s;  // agent start under sanitizers

using Strings = std::vector<std::string>;

Json Topic(const std::string& id, const std::string& name, const std::string& work_dir,
           const std::string& tool = "bash", const std::string& type = "cli") {
  return {{"id", id},           {"name", name},         {"description", ""},
          {"workDir", work_dir}, {"toolId", tool},       {"mode", "simple"},
          {"sessionType", type}, {"hookCreated", true}, {"createdAt", "2026-01-02T15:04:05+08:00"},
          {"updatedAt", "2026-01-02T15:04:05+08:00"}};
}

class WindowLaunchE2eTest : public WindowE2eTest {
 protected:
  void SetUp() override {
    bus_ = std::make_unique<test::FakeFileManagerBus>(temp_.Path() / "bus");
    WindowE2eTest::SetUp();
  }
  void TearDown() override {
    WindowE2eTest::TearDown();
    bus_.reset();
  }
  std::vector<std::string> ExtraEnv() const override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return {std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : "")};
  }

  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(RunDir());
    test::WriteText(Odd() / kOddFile, "print(1)\n");
    test::WriteText(Odd() / "src" / "app.py", "x = 1\n");
    Json tools = Json::array({BashTool(true)});
    Json topics = Json::array({Topic(kTopic, "launch", Odd().string())});
    if (!node_.empty()) {
      tools.push_back(SdkAgentTool(node_));
      topics.push_back(Topic(kAgentTopic, "agent", Odd().string(), "sdk-agent", "acp"));
    }
    if (!remote_url_.empty()) topics.push_back(Topic(kRemoteTopic, "remote", remote_url_));
    Json terminals = Json::array({{{"id", "xt"}, {"name", "XT"}, {"command", "x-terminal-emulator"},
                                   {"args", {"--working-directory", "{DIR}"}}}});
    WriteSettings(tools, {{"terminals", terminals}});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  fs::path Odd() const { return temp_.Path() / "work" / kOddDir; }
  // A run folder typed into a one-line field: the same traps but the line end.
  fs::path RunDir() const { return temp_.Path() / "work" / "srv 'q' $(touch CANARY); x"; }
  bool Canary() const {
    for (const fs::path& dir : {Odd(), RunDir(), Odd().parent_path(), temp_.Path(), fs::current_path()}) {
      if (fs::exists(dir / "CANARY")) return true;
    }
    return false;
  }

  // Rows are found by name in the page: a name holding a newline has no CSS form.
  void ClickRow(const std::string& name) {
    const std::string script =
        "const r = [...document.querySelectorAll('.fx-row')].find((r) => r.dataset.name === " +
        Quoted(name) + "); if (!r) return false; r.click(); return true;";
    ASSERT_TRUE(WaitForScript(script, true, kWindowTimeout)) << "no row " << name << "\n" << PageText();
  }
  // Sets a field as typing does: its value, then the input event.
  void SetField(const std::string& css, const std::string& value, int index = 0) {
    const std::string script = "const el = document.querySelectorAll(" + Quoted(css) + ")[" +
                               std::to_string(index) +
                               "]; if (!el) return false; el.value = " + Quoted(value) +
                               "; el.dispatchEvent(new Event('input', {bubbles: true})); return true;";
    ASSERT_TRUE(WaitForScript(script, true, kStepTimeout)) << "no field " << css;
  }
  void OpenTopic(const std::string& id) {
    ClickInPage("[data-topic-id='" + id + "']");
  }
  // One entry of the selected file's "打开方式…" menu; the call it makes, recorded.
  std::optional<test::LaunchCall> OpenWith(const std::string& action) {
    fakes_.Clear();
    ClickInPage(".fx-open-with");
    ClickInPage(".open-with-menu [data-action=" + Quoted(action) + "]");
    return fakes_.WaitCall();
  }

  std::string Listing() {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(temp_.Path() / "work")) out += "\n" + e.path().string() + " = " + (e.is_regular_file() ? ReadText(e.path()) : "");
    for (const auto& c : fakes_.Calls()) {
      out += "\ncall " + c.program + " in " + c.cwd;
      for (const auto& a : c.args) out += " [" + a + "]";
    }
    return out;
  }
  test::FakeDesktopPrograms fakes_{temp_.Path() / "fakes"};
  std::unique_ptr<test::FakeFileManagerBus> bus_;
  std::string node_;
  std::string remote_url_;
};

TEST_F(WindowLaunchE2eTest, PanelFileOpensWithEveryEntryAndOddNamesStayOneArgument) {
  // A tool and an executor added on their settings pages.
  ClickInPage("button[aria-label='设置']");
  ClickInPage(".settings-nav button[data-page='external-tools']");
  ClickInPage(".launcher-add");
  SetField(".launcher-id", "ed");
  SetField(".launcher-name", "Ed");
  SetField(".launcher-command", "code");
  SetField(".launcher-args", "--goto\n{PATH}");
  ClickInPage(".launcher-save");
  ASSERT_TRUE(WaitForElement(".launchers-table tr[data-launcher='ed']", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("launch-settings-tools.png"));
  ClickInPage(".settings-nav button[data-page='executors']");
  ClickInPage(".launcher-add");
  SetField(".launcher-id", "py-code");
  SetField(".launcher-name", "代码里运行");
  SetField(".launcher-command", "code");
  SetField(".launcher-args", "--exec\n{FILE}\n{NAME}");
  SetField(".launcher-extensions", "PY");
  ClickInPage(".launcher-save");
  ASSERT_TRUE(WaitForElement(".launchers-table tr[data-launcher='py-code']", kStepTimeout)) << PageText();
  const Json stored = common::ParseJson(ReadText(DataDir() / "settings.json"));
  bool found = false;
  for (const auto& x : stored.at("fileExecutors")) {
    if (x.value("id", "") == "py-code") {
      found = true;
      EXPECT_EQ(x.at("extensions"), Json::array({".py"}));
      EXPECT_EQ(x.at("args"), Json::array({"--exec", "{FILE}", "{NAME}"}));
    }
  }
  EXPECT_TRUE(found) << stored.dump();

  ASSERT_NO_FATAL_FAILURE(OpenTopic(kTopic));
  ASSERT_NO_FATAL_FAILURE(ClickRow(kOddFile));
  const std::string file = (Odd() / kOddFile).string();
  const std::string dir = Odd().string();

  fakes_.Clear();
  ClickInPage(".fx-open");
  auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "xdg-open");
  EXPECT_EQ(call->args, Strings{file});

  ClickInPage(".fx-open-with");
  ASSERT_TRUE(WaitForElement(".open-with-menu [data-action='exec:py-code']", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("launch-open-with-menu.png"));
  TypeKeys(kEscapeKey);
  ASSERT_TRUE(WaitForScript("return document.querySelector('.open-with-menu') === null", true, kStepTimeout));

  call = OpenWith("tool:ed");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "code");
  EXPECT_EQ(call->args, (Strings{"--goto", file}));

  call = OpenWith("exec:py-code");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, (Strings{"--exec", file, kOddFile}));
  EXPECT_EQ(call->cwd, dir);

  call = OpenWith("terminal");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "x-terminal-emulator");
  EXPECT_TRUE(call->args.empty());
  EXPECT_EQ(call->cwd, dir);

  call = OpenWith("term:xt");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, (Strings{"--working-directory", dir}));
  EXPECT_EQ(call->cwd, dir);

  ClickInPage(".fx-open-with");
  ClickInPage(".open-with-menu [data-action='explorer']");
  std::vector<test::FakeFileManagerBus::Call> shown;
  ASSERT_TRUE(WaitUntil([&] { return !(shown = bus_->Calls()).empty(); }, kStepTimeout));
  EXPECT_EQ(shown[0].method, "ShowItems");
  ASSERT_EQ(shown[0].uris.size(), 1u);
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(file.c_str(), nullptr, nullptr), g_free);
  ASSERT_TRUE(uri);
  EXPECT_EQ(shown[0].uris[0], uri.get());

  ClickInPage(".fx-open-with");
  ClickInPage(".open-with-menu [data-action='properties']");
  ASSERT_TRUE(WaitUntil([&] { return (shown = bus_->Calls()).size() >= 2; }, kStepTimeout));
  EXPECT_EQ(shown[1].method, "ShowItemProperties");
  EXPECT_EQ(shown[1].uris, Strings{uri.get()});

  // "系统菜单…" puts the desktop's file menu on screen; Esc closes it and runs nothing.
  fakes_.Clear();
  ClickInPage(".fx-open-with");
  ClickInPage(".open-with-menu [data-action='shell-menu']");
  Display* x = display_->Connection();
  std::vector<ScreenBox> menus;
  ASSERT_TRUE(WaitUntil([&] { return !(menus = PopupMenus(x)).empty() && Drawn(x, menus[0].id); }, kStepTimeout))
      << "no file menu on screen";
  ASSERT_NO_FATAL_FAILURE(KeepDisplayScreenshot(x, temp_.Path(), "launch-system-menu.png"));
  PressKey(x, XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return PopupMenus(x).empty(); }, kStepTimeout));
  EXPECT_TRUE(fakes_.Calls().empty());
  EXPECT_EQ(bus_->Calls().size(), 2u);

  EXPECT_FALSE(Canary());
  EXPECT_EQ(Execute("return document.querySelectorAll('.launch-notice.tone-error').length"), 0) << PageText();
}

TEST_F(WindowLaunchE2eTest, RunButtonMenuAndEditorLaunchSilentlyAndInAConsole) {
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kTopic));
  // No configuration yet: the run button opens the editor.
  ClickInPage(".run-project");
  ASSERT_TRUE(WaitForElement(".run-config-editor", kStepTimeout)) << PageText();
  ClickInPage(".run-add");
  WaitForElement(".run-name", kStepTimeout);
  SetField(".run-name", "console");
  SetField(".run-command", "pwd > console-marker");
  SetField(".run-workdir", RunDir().string());
  ClickInPage(".run-add");
  SetField(".run-name", "silent", 1);
  SetField(".run-prerun", "echo pre > pre-marker", 1);
  SetField(".run-command", "pwd > silent-marker", 1);
  ClickInPage(".run-entry[data-index='1'] .run-silent");
  ClickInPage(".run-entry[data-index='1'] .run-default");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("launch-run-editor.png"));
  // An entry's run saves the list first.
  ClickInPage(".run-entry[data-index='0'] .run-entry-run");
  const fs::path console = RunDir() / "console-marker";
  ASSERT_TRUE(WaitUntil([&] { return ReadText(console) == RunDir().string() + "\n"; }, kStepTimeout))
      << PageText() << Listing();
  auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  ASSERT_GE(call->args.size(), 4u);
  EXPECT_EQ(Strings(call->args.begin(), call->args.begin() + 3), (Strings{"-T", "Run", "-e"}));
  ClickInPage(".run-save");
  ASSERT_TRUE(WaitForScript("return document.querySelector('.run-config-editor') === null", true, kStepTimeout));
  const Json project = common::ParseJson(ReadText(Odd() / ".pendrel" / "project.json"));
  ASSERT_EQ(project.at("runConfigs").size(), 2u) << project.dump();
  EXPECT_EQ(project["runConfigs"][1].value("isDefault", false), true);

  // Two configurations: the button offers both, the default marked.
  fakes_.Clear();
  ClickInPage(".run-project");
  ASSERT_TRUE(WaitForElement(".run-menu [data-run='silent']", kStepTimeout)) << PageText();
  EXPECT_EQ(Execute("return document.querySelector(\".run-menu [data-run='silent']\").textContent"), "silent（默认）");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("launch-run-menu.png"));
  ClickInPage(".run-menu [data-run='silent']");
  EXPECT_TRUE(WaitUntil([&] { return ReadText(Odd() / "silent-marker") == Odd().string() + "\n"; }, kStepTimeout));
  EXPECT_EQ(ReadText(Odd() / "pre-marker"), "pre\n");
  EXPECT_TRUE(fakes_.Calls().empty()) << "a silent run opened a terminal";
  EXPECT_FALSE(Canary());
}

class WindowChatLaunchE2eTest : public WindowLaunchE2eTest {
 protected:
  void SetUp() override {
    node_ = platform::FindExecutable("node");
    if (node_.empty()) GTEST_SKIP() << "needs node (scripts/deps.sh installs it)";
    WindowLaunchE2eTest::SetUp();
  }
};

TEST_F(WindowChatLaunchE2eTest, CodeBlockRunsInATerminalInTheTopicFolderPathsAndLinksOpen) {
  ASSERT_TRUE(WaitForElement("[data-topic-id='" + std::string(kAgentTopic) + "']", kWindowTimeout)) << PageText();
  const std::string answer =
      "Run this:\n\n```sh\nprintf '%s' \"$PWD\" > chat-marker; echo 'a;b' $(echo c) >> chat-marker\n```\n\n"
      "then open `src/app.py:3`, see [the docs](https://example.com/a?b=1;c=$(x)).";
  Json turn = {{"id", "turn-1767300000000"},
               {"question", "how do I run it?"},
               {"timestamp", "2026-01-02T04:40:00Z"},
               {"responses", {{{"id", "turn-1767300000000.res.1"}, {"type", "text"}, {"content", answer}}}},
               {"toolCalls", nullptr}};
  Json saved = ExecuteAsync("const done = arguments[arguments.length - 1];"
                            "window.pendrel.call('ACPSaveTurn', ['" + std::string(kAgentTopic) + "', " +
                            common::DumpCompact(turn) + "]).then(() => done('ok'), (e) => done(String(e)));");
  ASSERT_EQ(saved, "ok");
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kAgentTopic));
  ASSERT_TRUE(WaitForElement(".conv-list .code-run", kAgentTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("launch-chat-code.png"));

  ClickInPage(".conv-list .code-run");
  const fs::path marker = Odd() / "chat-marker";
  EXPECT_TRUE(WaitUntil([&] { return ReadText(marker) == Odd().string() + "a;b c\n"; }, kStepTimeout))
      << ReadText(marker);
  auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  ASSERT_GE(call->args.size(), 2u);
  EXPECT_EQ(Strings(call->args.begin(), call->args.begin() + 2), (Strings{"-T", "运行"}));

  fakes_.Clear();
  ClickInPage(".conv-list code.chat-path");
  ClickInPage(".open-with-menu [data-action='open']");
  call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "xdg-open");
  EXPECT_EQ(call->args, Strings{(Odd() / "src" / "app.py").string()});

  // A link goes to the desktop's browser; the window stays on its page.
  fakes_.Clear();
  ClickInPage(".conv-list a[href^='https:']");
  call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "xdg-open");
  EXPECT_EQ(call->args, Strings{"https://example.com/a?b=1;c=$(x)"});
  EXPECT_TRUE(WaitForScript("return location.href.startsWith('pendrel:')", true, kStepTimeout));
  EXPECT_FALSE(Canary());
}

class WindowRemoteEditE2eTest : public WindowLaunchE2eTest {
 protected:
  void SetUp() override {
    if (!test::SshdUsable()) GTEST_SKIP() << "needs root and sshd";
    const fs::path home = temp_.Path() / "home";
    for (const char* sub : {"home", "remote"}) fs::create_directories(temp_.Path() / sub);
    sshd_ = std::make_unique<test::SshdFixture>(temp_.Path() / "sshd");
    sshd_->TrustIn(home);
    sshd_->AddClientKey(home / ".ssh" / "id_ed25519");
    test::WriteText(Remote(), "remote text\n");
    remote_url_ = sshd_->Url("root", (temp_.Path() / "remote").string());
    WindowLaunchE2eTest::SetUp();
  }
  fs::path Remote() const { return temp_.Path() / "remote" / "on host.txt"; }
  std::unique_ptr<test::SshdFixture> sshd_;
};

TEST_F(WindowRemoteEditE2eTest, OpenedCopyEditedShowsPendingAndItsPushChangesTheRemoteFile) {
  ASSERT_NO_FATAL_FAILURE(OpenTopic(kRemoteTopic));
  ASSERT_NO_FATAL_FAILURE(ClickRow("on host.txt"));
  ClickInPage(".fx-open");
  auto call = fakes_.WaitCall();
  ASSERT_TRUE(call) << PageText();
  EXPECT_EQ(call->program, "xdg-open");
  ASSERT_EQ(call->args.size(), 1u);
  const fs::path copy = call->args[0];
  EXPECT_EQ(copy.filename(), "on host.txt");
  EXPECT_NE(copy.string().find("pendrel_sftp_edit"), std::string::npos) << copy;
  EXPECT_EQ(ReadText(copy), "remote text\n");

  test::WriteText(copy, "edited here\n");
  ASSERT_TRUE(WaitForElement(".pending-uploads .pending-row", kPendingLatency)) << PageText();
  EXPECT_EQ(Execute("return document.querySelector('.pending-name').textContent"), "on host.txt");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("launch-pending-uploads.png"));
  EXPECT_EQ(ReadText(Remote()), "remote text\n");  // nothing goes up before the push

  ClickInPage(".pending-push");
  EXPECT_TRUE(WaitUntil([&] { return ReadText(Remote()) == "edited here\n"; }, kStepTimeout));
  EXPECT_TRUE(WaitForScript("return document.querySelector('.pending-uploads') === null", true, kStepTimeout));
  EXPECT_TRUE(WaitForScript("return [...document.querySelectorAll('.launch-notice-text')]"
                            ".some((n) => n.textContent === '已上传 on host.txt')",
                            true, kStepTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("launch-pushed.png"));
}

}  // namespace
}  // namespace pendrel::e2e
