// The prerequisite installer in the real window, with the real npm against a registry
// served here (mirror "official": npm's own configuration, npm_config_registry in the
// program's environment, names it) and a temporary global prefix: the dialog pre-selects
// the missing default items, installs the chosen ones with progress and the end report;
// a cancel while a package downloads ends the task "已取消"; the hub orders the keys and
// names an unknown one; and the next StartSession finds the command just installed.
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/replay_server.h"

namespace pendrel::e2e {
namespace {

// PrepareData packs small npm packages whose commands only write a mark file, and Serve offers
// them to npm as a registry running inside the test. The tests click through the dialogs and read
// results from the page, from the mark files and from the list of requests the registry saw. One
// download is held back on a condition variable until Release, which gives the cancel a fixed
// moment to strike. The steps of the install test build on each other: what the first install
// leaves behind changes the second dialog's selection and is what the session at the end runs.
constexpr const char* kTopicId = "3c9d1e2f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kSessionId = "9b2c4d6e-8f0a-4b1c-9d2e-3f4a5b6c7d8e";
constexpr auto kInstallTimeout = 180s;  // npm under a busy machine

// The command name of a package: "@openai/codex" gives "codex". Without a slash rfind returns
// npos, and npos + 1 wraps to 0, so the whole name is kept.
std::string Bin(const std::string& name) { return name.substr(name.rfind('/') + 1); }

class WindowInstallerE2eTest : public WindowE2eTest {
 protected:
  // When a test stops early, a handler may still be waiting in Serve. This body runs before the
  // members are destroyed, so the handler is woken while the mutex and the server still exist.
  ~WindowInstallerE2eTest() override { Release(); }

  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(temp_.Path() / "prefix");
    // The command is the one Bin() gives for @anthropic-ai/claude-code, so the topic's tool can
    // start only after that package is installed.
    Json tool = {{"id", "cc"}, {"name", "CC"}, {"command", "claude-code"}, {"enabled", true}};
    WriteSettings(Json::array({tool}));
    fs::create_directories(temp_.Path() / "work");
    Json topics = Json::array({TopicRecord(kTopicId, "装好就用", temp_.Path() / "work", "cc", "cli")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
    // A Claude Code session with a thinking block, for the repair dialog.
    const fs::path session = temp_.Path() / "home" / ".claude" / "projects" / "-work" /
                             (std::string(kSessionId) + ".jsonl");
    fs::create_directories(session.parent_path());
    // One record on one line: the thinking block has to go, the text block has to stay.
    std::ofstream(session) << R"({"message":{"content":[{"type":"thinking","signature":"s"},)"
                              R"({"type":"text","text":"hi"}]},"type":"assistant"})"
                           << "\n";
    for (const char* name : {"@anthropic-ai/claude-code", "rarive-radoz-ozi-ru", "@openai/codex",
                             "@agentclientprotocol/codex-acp"}) {
      tarballs_[name] = Pack(name);
    }
  }
  // npm reads npm_config_* variables as its configuration. Prefix and cache keep a global install
  // inside the temporary folder; the last three switch off audit, funding and update messages that
  // have no part in the test.
  std::vector<std::string> ExtraEnv() const override {
    return {"npm_config_registry=" + registry_.Base(),
            "npm_config_prefix=" + (temp_.Path() / "prefix").string(),
            "npm_config_cache=" + (temp_.Path() / "npm-cache").string(), "npm_config_audit=false",
            "npm_config_fund=false", "npm_config_update_notifier=false"};
  }

  // A package whose command leaves a mark in the home folder.
  std::string Pack(const std::string& name) {
    // Part of a hash names the folder, because a scoped name holds a slash. The contents sit under
    // "package", the top folder npm uses in its tarballs.
    const fs::path d = temp_.Path() / "pack" / common::Sha256Hex(name).substr(0, 8);
    fs::create_directories(d / "package");
    std::ofstream(d / "package" / "package.json")
        << common::DumpCompact({{"name", name}, {"version", "1.0.0"}, {"bin", {{Bin(name), "cli.js"}}}});
    // The mark is named after the command, for example ran-claude-code, so its presence shows
    // which one ran.
    std::ofstream(d / "package" / "cli.js")
        << "#!/usr/bin/env node\nrequire('fs').writeFileSync(require('path').join("
           "process.env.HOME, 'ran-" << Bin(name) << "'), 'ok');\n";
    const std::string cmd = "cd '" + d.string() + "' && tar -czf p.tgz package";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return ReadText(d / "p.tgz");
  }
  // Answers the two requests npm makes for a package, first its metadata and then the tarball
  // named in it; anything else gets 404. tarballs_ is filled in PrepareData and only read here, so
  // it needs no lock.
  test::Reply Serve(const test::SeenRequest& r) {
    test::Reply reply;
    reply.content_type = "application/json";
    for (const auto& [name, tgz] : tarballs_) {
      std::string escaped = name;
      // npm asks for a scoped package with its slash escaped, as /@openai%2fcodex; the plain form
      // is accepted too.
      if (auto at = escaped.find('/'); at != std::string::npos) escaped.replace(at, 1, "%2f");
      const std::string file = "/tarballs/" + common::Sha256Hex(name) + ".tgz";
      if (r.target == "/" + escaped || r.target == "/" + name) {
        Json version = {{"name", name},
                        {"version", "1.0.0"},
                        {"bin", {{Bin(name), "cli.js"}}},
                        {"dist", {{"tarball", registry_.Base() + file}}}};
        // "latest" points at the single version, which is what an install without a version number
        // resolves to.
        reply.body = common::DumpCompact(
            {{"name", name}, {"dist-tags", {{"latest", "1.0.0"}}}, {"versions", {{"1.0.0", version}}}});
        return reply;
      }
      if (r.target == file) {
        // Codex's tarball waits for the test: the cancel comes while it downloads.
        if (name == "@openai/codex") {
          std::unique_lock lock(gate_mu_);
          // The wait gives up the lock, so Release can take it. Once released_ is true, later
          // requests pass straight through.
          gate_cv_.wait(lock, [&] { return released_; });
        }
        reply.content_type = "application/octet-stream";
        reply.body = tgz;
        return reply;
      }
    }
    reply.status = 404;
    reply.body = R"({"error":"Not found"})";
    return reply;
  }
  // Opens the gate for good. A second call changes nothing, so the test and the destructor may
  // both make it.
  void Release() {
    std::lock_guard lock(gate_mu_);
    released_ = true;
    gate_cv_.notify_all();
  }
  // Relies on the registry listing a request while its handler is still waiting; otherwise the
  // cancel step could not see the download begin.
  bool SawCodexTarball() {
    for (const auto& r : registry_.Seen()) {
      if (r.target == "/tarballs/" + common::Sha256Hex("@openai/codex") + ".tgz") return true;
    }
    return false;
  }

  // Maps each item's key to the state of its checkbox, for example {"codex": false}.
  Json Checked() {
    return Script("return Object.fromEntries([...document.querySelectorAll('.installer-items li')]"
                  ".map((li) => [li.dataset.key, li.querySelector('input').checked]))");
  }
  // The progress line of one item, or an empty string while the item shows none.
  std::string LineOf(const std::string& key) {
    Json t = Script("const m = document.querySelector(\".installer-items li[data-key='" + key +
                    "'] .installer-message\"); return m ? m.textContent : ''");
    return t.is_string() ? t.get<std::string>() : "";
  }
  // Waits for the closing line to equal text. Until the task ends the script gives an empty
  // string, which matches no expected text.
  bool EndIs(const std::string& text, std::chrono::milliseconds timeout) {
    return WaitForScript("const e = document.querySelector('.installer-end');"
                         "return e ? e.textContent : ''",
                         text, timeout);
  }
  // Waits for a checkbox and not just the dialog, so the items are there before a caller reads or
  // clicks them.
  void OpenDialog() {
    ASSERT_NO_FATAL_FAILURE(ClickCss(".open-installer"));
    ASSERT_TRUE(WaitForElement(".installer-dialog input[name=item-codex]", kStepTimeout))
        << PageText();
  }

  std::map<std::string, std::string> tarballs_;
  // Guards released_ between the test's thread and the handlers of the registry.
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  bool released_ = false;  // guarded by gate_mu_
  // Declared last, so it is built after the members Serve uses and destroyed before them.
  test::ReplayServer registry_{[this](const test::SeenRequest& r) { return Serve(r); }};
};

TEST_F(WindowInstallerE2eTest, InstallsCancelsAndTheNextSessionFindsTheCommand) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(ClickCss("button[aria-label='设置']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='installer']"));
  ASSERT_TRUE(WaitForElement(".installer-summary li[data-key='claude-code']", kStepTimeout))
      << PageText();

  // The missing default items start selected; the user keeps Claude Code only.
  ASSERT_NO_FATAL_FAILURE(OpenDialog());
  const Json checked = Checked();
  // Each default is the opposite of the expected value, so an item missing from the dialog fails
  // the check too.
  EXPECT_EQ(checked.value("claude-code", false), true) << checked;
  EXPECT_EQ(checked.value("kilocode", false), true) << checked;
  EXPECT_EQ(checked.value("codex", true), false) << checked;
  // A click toggles, so this clears the two items that are not wanted.
  for (const char* key : {"kilocode", "orvane"}) {
    ASSERT_NO_FATAL_FAILURE(ClickCss(std::string(".installer-dialog input[name=item-") + key + "]"));
  }
  Choose(".installer-dialog select[name=mirror]", "official");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("installer-dialog.png"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".installer-start"));
  ASSERT_TRUE(EndIs("全部完成", kInstallTimeout)) << PageText();
  EXPECT_EQ(LineOf("claude-code"), "已安装 2 个 npm 包");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("installer-done.png"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".installer-dialog .actions button"));
  EXPECT_TRUE(WaitForScript("return document.querySelector(\".installer-summary li[data-key='claude-code']\")"
                            ".textContent.startsWith('✓')",
                            true, kStepTimeout))
      << PageText();

  // Codex, cancelled while its first package downloads.
  ASSERT_NO_FATAL_FAILURE(OpenDialog());
  // Installed by the first run, Claude Code is no longer pre-selected.
  EXPECT_EQ(Checked().value("claude-code", true), false);
  // The same clicks clear the first two items and select codex, which starts cleared.
  for (const char* key : {"kilocode", "orvane", "codex"}) {
    ASSERT_NO_FATAL_FAILURE(ClickCss(std::string(".installer-dialog input[name=item-") + key + "]"));
  }
  Choose(".installer-dialog select[name=mirror]", "official");
  ASSERT_NO_FATAL_FAILURE(ClickCss(".installer-start"));
  // Cancelling only after the tarball was asked for makes sure that npm is in the middle of the
  // download.
  ASSERT_TRUE(WaitUntil([&] { return SawCodexTarball(); }, kInstallTimeout)) << PageText();
  EXPECT_EQ(LineOf("codex"), "执行: npm install -g @openai/codex");
  ASSERT_NO_FATAL_FAILURE(ClickCss(".installer-cancel"));
  // The gate is still closed here: the task has to end without the download ever getting an
  // answer.
  ASSERT_TRUE(EndIs("已取消", kInstallTimeout)) << PageText();
  EXPECT_TRUE(LineOf("codex").starts_with("@openai/codex 安装失败: 已取消")) << LineOf("codex");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("installer-cancelled.png"));
  Release();
  ASSERT_NO_FATAL_FAILURE(ClickCss(".installer-dialog .actions button"));

  // The hub's order of keys, and an unknown one, seen in the events the page gets.
  const Json events = ExecuteAsync(R"(
    const done = arguments[arguments.length - 1];
    const seen = [];
    let id = '';
    // The end can come before the call's answer: both ways check.
    const check = () => {
      const mine = seen.filter((e) => e.taskId === id);
      if (id && mine.some((e) => e.item === '')) {
        off();
        done(mine.map((e) => e.item + '|' + e.status + '|' + (e.message || '')));
      }
    };
    const off = window.pendrel.on('installer:progress', (p) => { seen.push(p); check(); });
    const start = () => window.pendrel.call('InstallerInstall', [['bogus', 'git'], 'official'])
      .then((t) => { id = t; check(); }, () => setTimeout(start, 50));
    start();)");
  ASSERT_TRUE(events.is_array() && events.size() == 3) << events;
  // The request named bogus first, yet git is reported first. Its status depends on the machine,
  // so only the key is compared.
  EXPECT_TRUE(events[0].get<std::string>().starts_with("git|")) << events;
  EXPECT_EQ(events[1], "bogus|error|未知项");
  EXPECT_EQ(events[2], "|done|全部完成");

  // The command installed meanwhile runs in the topic's terminal without a restart.
  Execute("window.pendrel.call('StartSession', [" + Quoted(kTopicId) + "])");
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(temp_.Path() / "home" / "ran-claude-code"); },
                        kInstallTimeout))
      << PageText();
}

// The repair dialog: the id pasted with blanks around it, the thinking repair run, its
// message shown; an unknown id shows the hub's error.
TEST_F(WindowInstallerE2eTest, RepairDialogFixesASessionFile) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(ClickCss("button[aria-label='设置']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='installer']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".open-repair"));
  ASSERT_TRUE(WaitForFocus(".repair-dialog input[name=session-id]", kStepTimeout)) << PageText();
  TypeInto(Css(".repair-dialog input[name=session-id]"), "nope");
  ASSERT_NO_FATAL_FAILURE(ClickCss(".repair-thinking"));
  EXPECT_TRUE(WaitForScript("const e = document.querySelector('.repair-dialog .error-text');"
                            "return e ? e.textContent.startsWith('未找到会话文件 nope.jsonl') : false",
                            true, kStepTimeout))
      << PageText();
  // Typing would add to "nope", so the field is emptied first. The input event tells the page
  // about a value set by script.
  Execute("const i = document.querySelector('.repair-dialog input[name=session-id]');"
          "i.value = ''; i.dispatchEvent(new Event('input', {bubbles: true}));");
  TypeInto(Css(".repair-dialog input[name=session-id]"), std::string("  ") + kSessionId + " ");
  ASSERT_NO_FATAL_FAILURE(ClickCss(".repair-thinking"));
  EXPECT_TRUE(WaitForScript("const m = document.querySelector('.repair-message');"
                            "return m ? m.textContent : ''",
                            "已处理 1 条记录中的 thinking block，备份保存为 .bak", kStepTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("repair-dialog.png"));
  const fs::path session = temp_.Path() / "home" / ".claude" / "projects" / "-work" /
                           (std::string(kSessionId) + ".jsonl");
  // The thinking block is gone and the record is written anew with its keys in alphabetical order,
  // hence "text" before "type". The line end is kept.
  EXPECT_EQ(ReadText(session), R"({"message":{"content":[{"text":"hi","type":"text"}]},"type":"assistant"})"
                               "\n");
  EXPECT_TRUE(fs::exists(session.string() + ".bak"));
}

}  // namespace
}  // namespace pendrel::e2e
