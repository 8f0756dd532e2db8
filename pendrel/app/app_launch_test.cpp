// The hub's launchers and run configurations through the binding table, with fake
// xdg-open, x-terminal-emulator and code on PATH and a file manager on a private bus.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/paths.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/platform/fake_desktop_test.h"
#include "pendrel/project/store.h"
#include "pendrel/topic/store.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using J = common::Json;
using Strings = std::vector<std::string>;

// Checks each launcher by calling it by name through Call and then reading what the fake programs
// or the fake file manager recorded: program, arguments and working folder. Launched programs run
// on their own, so a test waits with WaitCall or Eventually before it reads a record or a marker
// file. Most tests work in one folder whose name holds spaces, quotes, a command substitution and
// a semicolon. If that name were ever spliced unquoted into a command line, a CANARY file would
// appear, and Canary looks for it.
class LaunchHub : public HubTest {
 protected:
  // dir_ is only a path until this creates it; the launchers are handed it as an existing folder.
  void SetUp() override {
    HubTest::SetUp();
    fs::create_directories(dir_);
  }
  // Gives the text of the error the call threw. Tests compare it with "" where only the fact of a
  // failure matters.
  std::string Err(const std::string& method, J args) {
    return test::ErrorOf([&] { (void)Call(method, std::move(args)); });
  }
  // rel may name subfolders, as in "sub/a.txt": the parents are made first, since writing a file
  // does not create them. The absolute path comes back as the string a binding call takes.
  std::string Put(const std::string& rel, const std::string& text = "x") {
    const fs::path p = dir_ / rel;
    fs::create_directories(p.parent_path());
    test::WriteText(p, text);
    return p.string();
  }
  // Reads the settings, changes one field and saves them all, so the other settings keep their
  // values.
  void SetTools(std::vector<settings::ExternalTool> tools) {
    auto s = hub_->GetSettings();
    s.externalTools = std::move(tools);
    hub_->SaveSettings(s);
  }

  // Both this initialiser and that of dir_ read home_, which exists by then because base class
  // members are built first.
  test::FakeDesktopPrograms fakes_{home_.Root() / "fakes"};
  // A folder whose name a shell would misread in every way.
  const fs::path dir_ = home_.Root() / "we ird 'q' \"d\" $(touch CANARY); x";
  // Where a command spliced from the folder's name would leave its file.
  bool Canary() const {
    // The last, relative path covers a command that ran in the test process's own working folder.
    return fs::exists(dir_ / "CANARY") || fs::exists(home_.Root() / "CANARY") || fs::exists("CANARY");
  }
};

TEST_F(LaunchHub, OpenersUseXdgOpenWithTheCleanedPath) {
  const std::string file = Put("app.py");
  // The ":42" position suffix must be cut off: xdg-open is expected to get the bare path of
  // app.py.
  Call("OpenWithDefault", {file + ":42"});
  // gone.txt does not exist, so its folder is opened instead.
  Call("RunExecutableFile", {(dir_ / "gone.txt").string()});
  ASSERT_TRUE(fakes_.WaitCall(2));
  const auto calls = fakes_.Calls();
  EXPECT_EQ(calls[0].program, "xdg-open");
  EXPECT_EQ(calls[0].args, Strings{file});
  EXPECT_EQ(calls[1].args, Strings{dir_.string()});
  EXPECT_EQ(Call("IsExecutableFile", {file}), J(false));
  EXPECT_FALSE(Canary());
}

TEST_F(LaunchHub, MessageBoxesWithoutAWindowWriteALineAndCancel) {
  testing::internal::CaptureStderr();
  // With no window to ask in, the answer is false, so a prompt nobody could see never counts as
  // consent.
  EXPECT_FALSE(hub_->ShowConfirm("Pendrel", "确定要退出 Pendrel 吗？"));
  hub_->ShowAlert("Pendrel Agent", "已停止");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Pendrel] 确定要退出 Pendrel 吗？（无窗口，按取消处理）\n[Pendrel Agent] 已停止\n");
}

TEST_F(LaunchHub, OpenURLOnlyWebAndMail) {
  // Covers a local file as URL and as plain path, a script, another network scheme, and a word
  // that xdg-open would read as an option.
  for (const std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "/etc/passwd",
                                "smb://host/share", "--help"}) {
    EXPECT_NE(Err("OpenURL", {bad}), "") << bad;
  }
  // The semicolon and "$(x)" must arrive unchanged inside one argument, which shows that no shell
  // interprets the address.
  Call("OpenURL", {"https://example.com/a?b=1;c=$(x)"});
  // The scheme is matched without regard to case, yet the address is passed on as it was written.
  Call("OpenURL", {"MAILTO:me@example.com"});
  ASSERT_TRUE(fakes_.WaitCall(2));
  const auto calls = fakes_.Calls();
  // Exactly two records: the refused addresses above started nothing.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, Strings{"https://example.com/a?b=1;c=$(x)"});
  EXPECT_EQ(calls[1].args, Strings{"MAILTO:me@example.com"});
}

TEST_F(LaunchHub, ExplorerSelectsFilesAndOpensFolders) {
  test::FakeFileManagerBus bus(home_.Root() / "bus");
  const std::string file = Put("sub/a.txt");
  Call("OpenInExplorer", {file});
  Call("OpenInExplorer", {(dir_ / "sub").string()});
  Call("OpenInExplorer", {(dir_ / "sub" / "gone.txt").string()});
  Call("OpenWindowsProperties", {file});
  const auto calls = bus.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "ShowItems");
  EXPECT_EQ(calls[1].method, "ShowFolders");
  EXPECT_EQ(calls[2].method, "ShowFolders");  // the nearest existing folder
  // Asking for sub itself and for the missing sub/gone.txt must lead to the same folder.
  EXPECT_EQ(calls[1].uris, calls[2].uris);
  EXPECT_EQ(calls[3].method, "ShowItemProperties");
  // When the file manager answers on the bus, xdg-open is not started as well.
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(LaunchHub, ExternalToolsPlaceThePath) {
  // Three forms of arguments: an empty list, a list with a placeholder, and no list at all. Where
  // {PATH} occurs it is replaced in place, so "{PATH}:1" becomes the file's path followed by ":1";
  // in the other two forms the path is the sole argument.
  SetTools({{"plain", "Plain", "code", settings::StringList{}},
            {"goto", "Goto", "code", settings::StringList{"--goto", "{PATH}:1"}},
            {"none", "None", "code", std::nullopt}});
  const std::string file = Put("a b.txt");
  Call("OpenWithExternalTool", {"plain", file});
  // Waiting after each launch keeps the records in call order; programs started together could
  // record themselves in either order.
  ASSERT_TRUE(fakes_.WaitCall(1));
  Call("OpenWithExternalTool", {"goto", file});
  ASSERT_TRUE(fakes_.WaitCall(2));
  Call("OpenWithExternalTool", {"none", file});
  ASSERT_TRUE(fakes_.WaitCall(3));
  const auto calls = fakes_.Calls();
  EXPECT_EQ(calls[0].args, Strings{file});
  EXPECT_EQ(calls[1].args, (Strings{"--goto", file + ":1"}));
  EXPECT_EQ(calls[2].args, Strings{file});
  EXPECT_EQ(Err("OpenWithExternalTool", {"nope", file}), "外部工具 nope 不存在");
}

TEST_F(LaunchHub, TerminalsStartInTheFolder) {
  // A terminal gets the folder as its working folder and no arguments, whereas code gets it as an
  // argument, so the two are checked differently below.
  Call("OpenTerminalAt", {dir_.string(), "x-terminal-emulator"});
  ASSERT_TRUE(fakes_.WaitCall(1));
  Call("OpenTerminalAt", {dir_.string(), "code"});
  ASSERT_TRUE(fakes_.WaitCall(2));
  // No terminal is named here; x-terminal-emulator is expected to be picked although code is on
  // PATH too.
  Call("OpenTerminalDetected", {dir_.string()});
  ASSERT_TRUE(fakes_.WaitCall(3));
  const auto calls = fakes_.Calls();
  EXPECT_EQ(calls[0].program, "x-terminal-emulator");
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[0].cwd, dir_.string());
  EXPECT_EQ(calls[1].program, "code");
  EXPECT_EQ(calls[1].args, Strings{dir_.string()});
  EXPECT_EQ(calls[2].program, "x-terminal-emulator");
  EXPECT_EQ(calls[2].cwd, dir_.string());
  EXPECT_EQ(Err("OpenTerminalAt", {dir_.string(), "cmd"}), "终端 cmd 不存在");
  EXPECT_FALSE(Canary());
}

TEST_F(LaunchHub, PythonExecutorRunsTheFileInItsFolder) {
  // python3 is not one of the fakes: the script really runs, so the test needs an installed
  // interpreter.
  if (platform::FindExecutable("python3").empty()) GTEST_SKIP() << "needs python3";
  // The script writes m.tmp and renames it to marker, so the wait below can never see a
  // half-written marker. Its own name holds a quote, a space and "$(x)" to test the quoting of the
  // file as well as of the folder.
  const std::string script =
      Put("it's a $(x).py",
          "import os\nwith open('m.tmp', 'w') as f:\n  f.write(os.getcwd())\nos.replace('m.tmp', 'marker')\n");
  // The extension is matched without regard to case; one with no executor gives null, not an empty
  // list.
  EXPECT_EQ(Call("GetFileExecutors", {".PY"}).at(0)["id"], "python");
  EXPECT_EQ(Call("GetFileExecutors", {".rs"}), J(nullptr));
  Call("ExecuteFile", {script, "python"});
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(dir_ / "marker"); }));
  // The marker holds the script's own os.getcwd(), so this proves where it ran, not just where it
  // was asked to run.
  EXPECT_EQ(test::ReadText(dir_ / "marker"), dir_.string());
  const auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->cwd, dir_.string());
  EXPECT_EQ(call->args.back(), script);
  EXPECT_EQ(Err("ExecuteFile", {script, "ruby"}), "执行器 ruby 不存在");
  EXPECT_FALSE(Canary());
}

TEST_F(LaunchHub, CommandsRunInANewTerminalInTheFolder) {
  // RunCommandInDir takes a topic id and uses that topic's work folder; RunShellCommandInDir takes
  // the folder itself. Giving the topic dir_ lets both be checked in the same place.
  auto t = hub_->TopicStore()->Create("t", "", dir_.string(), "claude-code", "", "", "", "cli");
  Call("RunCommandInDir", {t->id, "echo topic > marker1"});
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(dir_ / "marker1"); }));
  Call("RunShellCommandInDir", {dir_.string(), "echo shell > marker2"});
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(dir_ / "marker2"); }));
  const auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  // The window title follows -T as an argument of its own.
  EXPECT_EQ(call->args.at(0), "-T");
  EXPECT_EQ(call->args.at(1), "运行");
  EXPECT_EQ(Err("RunCommandInDir", {"no-such", "true"}), "话题 no-such 不存在");
  EXPECT_FALSE(Canary());
}

// Run configurations: what each operation answers and launches for a project.json.
TEST_F(LaunchHub, RunConfigurationTable) {
  auto t = hub_->TopicStore()->Create("t", "", dir_.string(), "claude-code", "", "", "", "cli");
  const fs::path file = project::ConfigFile(t->workDir);
  struct Case {
    const char* what;
    std::string json;  // project.json; empty: no file
    // False with no file and for a legacy entry whose command is empty. A list entry with an empty
    // command still counts, as "default without command" shows.
    bool has;
    Strings names;          // GetRunConfigs
    // The first entry marked isDefault runs, so "two defaults" leaves B, not C; with none marked,
    // the first entry runs. A default with an empty command is an error and does not fall through
    // to the next entry.
    std::string run;        // marker RunProject leaves, or its error after "!"
    std::string by_name;    // name for RunProjectByName
    // The first entry of that name wins: "no default" has two called a and leaves A, not A2. A
    // legacy entry is not found once a list stands beside it.
    std::string by_result;  // marker, or error after "!"
  } cases[] = {
      {"no file", "", false, {}, "!尚未配置运行命令", "x", "!未找到运行配置: x"},
      {"legacy unnamed", R"({"runConfig":{"name":"","command":"echo L > m","silentLaunch":true}})",
       true, {"默认"}, "L", "默认", "L"},
      {"legacy empty command", R"({"runConfig":{"name":"a","command":"","silentLaunch":true}})",
       false, {}, "!尚未配置运行命令", "a", "!未找到运行配置: a"},
      {"two defaults", R"({"runConfigs":[{"name":"a","command":"echo A > m","silentLaunch":true},
         {"name":"b","command":"echo B > m","isDefault":true,"silentLaunch":true},
         {"name":"c","command":"echo C > m","isDefault":true,"silentLaunch":true}]})",
       true, {"a", "b", "c"}, "B", "c", "C"},
      {"no default", R"({"runConfigs":[{"name":"a","command":"echo A > m","silentLaunch":true},
         {"name":"a","command":"echo A2 > m","silentLaunch":true}]})",
       true, {"a", "a"}, "A", "a", "A"},
      {"default without command", R"({"runConfigs":[{"name":"a","command":"","isDefault":true,"silentLaunch":true},
         {"name":"b","command":"echo B > m","silentLaunch":true}]})",
       true, {"a", "b"}, "!尚未配置运行命令", "b", "B"},
      {"list beside legacy", R"({"runConfig":{"name":"old","command":"echo O > m"},
         "runConfigs":[{"name":"new","command":"echo N > m","silentLaunch":true}]})",
       true, {"new"}, "N", "old", "!未找到运行配置: old"},
  };
  // Waits for the full content, not just the file, because the shell creates m before echo writes
  // to it. The added newline is the one echo prints.
  const auto launched = [&](const std::string& want) {
    if (!test::Eventually([&] { return fs::exists(dir_ / "m") && test::ReadText(dir_ / "m") == want + "\n"; })) {
      return false;
    }
    // Several cases expect the same text twice, such as A and then A; a marker left behind would
    // let the second check pass with nothing launched.
    fs::remove(dir_ / "m");
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a file, so nothing of the previous case can be read.
    fs::remove(file);
    fs::create_directories(file.parent_path());
    if (!c.json.empty()) test::WriteText(file, c.json);
    EXPECT_EQ(Call("HasRunConfig", {t->id}), J(c.has));
    Strings names;
    const J list = Call("GetRunConfigs", {t->id});
    // No configurations come back as null, which leaves names empty and equal to the {} in the
    // table.
    if (!list.is_null()) {
      for (const auto& e : list) names.push_back(e["name"]);
    }
    EXPECT_EQ(names, c.names);
    if (c.run.starts_with("!")) {
      EXPECT_EQ(Err("RunProject", {t->id}), c.run.substr(1));
    } else {
      Call("RunProject", {t->id});
      EXPECT_TRUE(launched(c.run));
    }
    if (c.by_result.starts_with("!")) {
      EXPECT_EQ(Err("RunProjectByName", {t->id, c.by_name}), c.by_result.substr(1));
    } else {
      Call("RunProjectByName", {t->id, c.by_name});
      EXPECT_TRUE(launched(c.by_result));
    }
  }
  // For an unknown topic the yes-or-no question answers false, while the listing reports an error.
  EXPECT_EQ(Call("HasRunConfig", {"no-such"}), J(false));
  EXPECT_EQ(Err("GetRunConfigs", {"no-such"}), "话题 no-such 不存在");
  // An unreadable project.json: no configurations, and nothing to run.
  fs::remove(file);
  // A folder in the file's place makes reading it fail whatever rights the test runs with.
  fs::create_directories(file);
  EXPECT_EQ(Call("HasRunConfig", {t->id}), J(false));
  EXPECT_EQ(Call("GetRunConfigs", {t->id}), J(nullptr));
  EXPECT_EQ(Err("RunProject", {t->id}), "尚未配置运行命令");
  EXPECT_EQ(Err("RunProjectByName", {t->id, "a"}), "尚未配置运行命令");
  // Saving must fail too, rather than replace a configuration that could not be read.
  EXPECT_NE(Err("SaveRunConfigs", {t->id, J::array()}), "");
  fs::remove(file);
}

TEST_F(LaunchHub, SaveRunConfigsReplacesTheLegacyEntry) {
  auto t = hub_->TopicStore()->Create("t", "", dir_.string(), "claude-code", "", "", "", "cli");
  const fs::path file = project::ConfigFile(t->workDir);
  fs::create_directories(file.parent_path());
  test::WriteText(file, R"({"toolId":"x","runConfig":{"name":"","command":"make"}})");
  // Saves back exactly what was listed, so the unnamed legacy entry returns under the name it was
  // listed with.
  Call("SaveRunConfigs", {t->id, Call("GetRunConfigs", {t->id})});
  auto saved = project::Load(t->workDir);
  // The legacy field must go once the list is written, while unrelated fields such as toolId stay.
  EXPECT_FALSE(saved.runConfig);
  ASSERT_EQ(saved.runConfigs.size(), 1u);
  EXPECT_EQ(saved.runConfigs[0].name, "默认");
  EXPECT_EQ(saved.toolId, "x");
  Call("SaveRunConfigs", {t->id, J(nullptr)});
  const std::string text = test::ReadText(file);
  // "runConfig" is also the start of "runConfigs", so one search shows that both keys are gone.
  EXPECT_EQ(text.find("runConfig"), std::string::npos) << text;
}

TEST_F(LaunchHub, ConsoleRunScriptRunsInItsFolderAndStays) {
  auto t = hub_->TopicStore()->Create("t", "", dir_.string(), "claude-code", "", "", "", "cli");
  fs::create_directories(dir_ / "sub dir");
  project::Config c;
  // The trailing blanks and carriage return after hello must be dropped. A shell would otherwise
  // take the carriage return as a command, with the assignment valid for that command only, and
  // GREETING would stay unset.
  c.runConfigs = {{"r", "echo \"$GREETING\" > marker", (dir_ / "sub dir").string(), true,
                   "GREETING=hello  \r\nexport GREETING", false}};
  project::Save(t->workDir, c);
  Call("RunProject", {t->id});
  const fs::path marker = dir_ / "sub dir" / "marker";
  EXPECT_TRUE(test::Eventually(
      [&] { return fs::exists(marker) && test::ReadText(marker) == "hello\n"; }));
  const auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  ASSERT_EQ(call->args.size(), 5u);
  EXPECT_EQ(call->args[1], "Run");
  // The last of the five arguments is the script file written for this run; the checks below need
  // it to exist still after the command has finished.
  const fs::path script = call->args[4];
  EXPECT_EQ(script.parent_path(), common::PrivateTempDir());
  EXPECT_TRUE(script.filename().string().starts_with("pendrel_run_"));
  EXPECT_EQ(script.extension(), ".sh");
  struct stat st{};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The mask keeps the permission bits only: the owner may read, write and run the script, and
  // nobody else may do anything with it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(Canary());
}

}  // namespace
}  // namespace pendrel::app
