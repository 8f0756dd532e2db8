// The desktop launchers against fake programs on PATH and a test-owned file manager on a
// private session bus.
#include "pendrel/platform/launch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/platform/fake_desktop_test.h"
#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

class LaunchTest : public testing::Test {
 protected:
  test::PrivateHome home_;
  // Takes its folder from home_, so it must be declared after it; it is then also destroyed first,
  // while the folder's owner still exists.
  test::FakeDesktopPrograms fakes_{home_.Root() / "fakes"};
};

TEST_F(LaunchTest, StartDetachedPassesArgvWhole) {
  // Every hostile name arrives as one argument and runs nothing.
  const fs::path canary = home_.Root() / "canary";
  // Three of these would create canary if a shell ever read them; the others would be split or
  // unbalanced by one.
  const std::vector<std::string> names = {
      "a b", "it's", "say \"hi\"", "$(touch " + canary.string() + ")",
      "x; touch " + canary.string(), "line\nbreak", "`touch " + canary.string() + "`"};
  std::vector<std::string> argv = {"code"};
  // The names follow the program in argv, so the recorded arguments can be compared with the same
  // list.
  argv.insert(argv.end(), names.begin(), names.end());
  fs::create_directories(home_.Root() / "in dir");
  StartDetached({.argv = argv, .cwd = (home_.Root() / "in dir").string()});
  // StartDetached does not wait for the program to finish, so the test waits for the fake to
  // record its call.
  const auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "code");
  EXPECT_EQ(call->args, names);
  EXPECT_EQ(call->cwd, (home_.Root() / "in dir").string());
  // Only meaningful once the call has been recorded: before that, the file could be missing
  // because nothing had run yet.
  EXPECT_FALSE(fs::exists(canary));
}

TEST_F(LaunchTest, SilentStartRunsInItsOwnSessionWithoutOutput) {
  // The script writes a .tmp file and renames it, so once this path exists its three lines are
  // complete: the targets of descriptors 1 and 2, and the session id.
  const fs::path out = home_.Root() / "report";
  // The shell's own descriptors and session, not those of a redirection.
  const std::string script =
      "a=$(readlink /proc/$$/fd/1); b=$(readlink /proc/$$/fd/2); s=$(cut -d' ' -f6 /proc/$$/stat);"
      " printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$s\" > '" + out.string() + ".tmp'; mv '" +
      out.string() + ".tmp' '" + out.string() + "'";
  // setsid runs the script's shell in place of itself, so $$ in the script names a process that is
  // already in the new session. Field 6 of its stat file is that session's id.
  StartDetached({.argv = {"/bin/sh", "-c", script}, .silent = true});
  ASSERT_TRUE(test::Eventually([&] { return fs::exists(out); }));
  const std::string report = test::ReadText(out);
  EXPECT_EQ(report.substr(0, report.find('\n')), "/dev/null");
  EXPECT_EQ(report.substr(report.find('\n') + 1, 10), "/dev/null\n");
  // The search starts before the final newline, so it finds the one ahead of the last line. For a
  // session id of 123 the report has 24 characters: the search starts at 22, finds the newline at
  // 19, and the line begins at 20. std::stoi stops at the newline that is left.
  const std::string sid = report.substr(report.rfind('\n', report.size() - 2) + 1);
  EXPECT_NE(std::stoi(sid), ::getsid(0));
}

TEST_F(LaunchTest, MissingProgramIsAnError) {
  // The failure comes out of the call itself, not from the background thread, where no caller
  // could catch it.
  EXPECT_THROW(StartDetached({.argv = {"pendrel-no-such-program"}}), common::Error);
}

TEST_F(LaunchTest, XdgOpenGetsTargetUnchanged) {
  // A shell would cut this at the & and might expand the ?, so an intact argument shows that none
  // read it.
  XdgOpen("https://example.com/?a=1&b=2");
  const auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "xdg-open");
  EXPECT_EQ(call->args, std::vector<std::string>{"https://example.com/?a=1&b=2"});
}

TEST_F(LaunchTest, FileManagerOnTheBusShowsItemsAndFolders) {
  test::FakeFileManagerBus bus(home_.Root() / "bus");
  const fs::path file = home_.Root() / "my dir" / "a b.txt";
  fs::create_directories(file.parent_path());
  test::WriteText(file, "x");
  ShowInFileManager(file.string(), false);
  ShowInFileManager(file.parent_path().string(), true);
  ShowItemProperties(file.string());
  // Each request waits for the file manager's reply before it returns, so all three are recorded
  // by now, in call order, and no polling is needed.
  const auto calls = bus.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // GLib writes the space as %20 in the URI. Only the test's own folder is escaped by hand here,
  // so the root path must need no escaping.
  const std::string dir_uri = "file://" + (home_.Root() / "my%20dir").string();
  EXPECT_EQ(calls[0].method, "ShowItems");
  EXPECT_EQ(calls[0].uris, std::vector<std::string>{dir_uri + "/a%20b.txt"});
  EXPECT_EQ(calls[1].method, "ShowFolders");
  EXPECT_EQ(calls[1].uris, std::vector<std::string>{dir_uri});
  EXPECT_EQ(calls[2].method, "ShowItemProperties");
  // Nothing went through xdg-open.
  EXPECT_TRUE(fakes_.Calls().empty());
}

TEST_F(LaunchTest, WithoutFileManagerXdgOpenOpensTheFolder) {
  test::ScopedEnv env({"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
  // The address is set but names a socket that does not exist. SessionBusAddress therefore returns
  // it, and the failure happens while connecting, not for lack of an address.
  env.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.Root() / "no-bus").string());
  env.Unset("XDG_RUNTIME_DIR");
  const fs::path file = home_.Root() / "d" / "f.txt";
  fs::create_directories(file.parent_path());
  test::WriteText(file, "x");
  ShowInFileManager(file.string(), false);
  auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "xdg-open");
  EXPECT_EQ(call->args, std::vector<std::string>{file.parent_path().string()});
  ShowInFileManager(file.parent_path().string(), true);
  // Waits for the second recorded call. Both calls expect the same folder for different reasons: a
  // file opens its parent, a folder opens itself.
  call = fakes_.WaitCall(2);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, std::vector<std::string>{file.parent_path().string()});
  // Has no xdg-open fallback; the failure is logged and no exception reaches the test.
  ShowItemProperties(file.string());  // silent without a file manager
}

// GIO reads the application folders once per process: this suite is the only one here
// that asks it for a default application.
class TextEditorTest : public testing::Test {
 protected:
  test::PrivateHome home_;
  test::FakeDesktopPrograms fakes_{home_.Root() / "fakes"};
};

TEST_F(TextEditorTest, DefaultTextApplicationGetsThePath) {
  // GLib keeps the XDG folders it has once read, so the variables and the files in them must be in
  // place before OpenInTextEditor makes its first look-up.
  test::ScopedEnv env({"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"});
  const fs::path data = home_.Root() / "xdg-data";
  const fs::path config = home_.Root() / "xdg-config";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  test::WriteText(data / "applications" / "fake-editor.desktop",
                  "[Desktop Entry]\nType=Application\nName=Fake Editor\nExec=code --new-window %F\n"
                  "MimeType=text/plain;\n");
  test::WriteText(config / "mimeapps.list",
                  "[Default Applications]\ntext/plain=fake-editor.desktop\n");
  env.Set("XDG_DATA_HOME", data.string());
  env.Set("XDG_CONFIG_HOME", config.string());
  // Points the system-wide folders at a path that is not there, so applications installed on the
  // test machine cannot be chosen.
  env.Set("XDG_DATA_DIRS", (home_.Root() / "none").string());
  env.Set("XDG_CONFIG_DIRS", (home_.Root() / "none").string());
  // The quote and $(x) would matter to a shell. ExecArgv parses the Exec line first and puts the
  // path in afterwards, so they stay plain characters.
  const fs::path file = home_.Root() / "it's $(x).txt";
  test::WriteText(file, "x");
  OpenInTextEditor(file.string());
  auto call = fakes_.WaitCall();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "code");
  // The Exec line splits into code, --new-window and %F, and %F is replaced by the path. Having
  // been placed there, the path is not appended a second time.
  EXPECT_EQ(call->args, (std::vector<std::string>{"--new-window", file.string()}));

  // "Open with" names the application by its .desktop id.
  OpenWithApp("fake-editor.desktop", file.string());
  call = fakes_.WaitCall(2);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, (std::vector<std::string>{"--new-window", file.string()}));
  // An unknown id gives no application object, so the error comes before anything is started.
  EXPECT_THROW(OpenWithApp("no-such-app.desktop", file.string()), common::Error);
}

}  // namespace
}  // namespace pendrel::platform
