/*
 * Pins the exact text of the remote launch commands, the environment file forms and the quoting
 * helpers beneath them. Strings are compared byte for byte, so a change of spacing or quoting
 * fails here even when the remote shell would run it the same way.
 */
#include "pendrel/sshfs/launch.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::sshfs {
namespace {

// The Darwin row is quoted twice: the value it's first becomes 'it'\''s', then each single quote
// of the finished script becomes '\'' again for bash -lc.
TEST(SshfsLaunch, CommandForms) {
  const struct {
    RemoteOS os;
    EnvTable env;
    const char* script;
    std::vector<std::string> args;
    // With no arguments, the space after the executable remains in the expected text.
    const char* want;
  } cases[] = {
      {RemoteOS::kLinux, {}, "", {}, R"(bash -lc 'cd '\''/srv/app'\'' && exec '\''node'\'' ')"},
      {RemoteOS::kDarwin, {{"A", "it's"}, {"B", "$(x)"}}, "  nvm use  ", {"--acp", "a b"},
       R"(bash -lc 'cd '\''/srv/app'\'' && export A='\''it'\''\'\'''\''s'\'' B='\''$(x)'\'' && { nvm use ; } && exec '\''node'\'' '\''--acp'\'' '\''a b'\''')"},
      {RemoteOS::kWindows, {}, "", {"--acp"}, R"(cmd /c "cd /d "C:\srv\app" && "node" "--acp"")"},
      {RemoteOS::kWindows, {{"K", "v&w"}}, "call env.bat", {},
       R"(cmd /c "cd /d "C:\srv\app" && set "K=v&w" && call env.bat && "node" ")"},
  };
  for (const auto& c : cases) {
    // Windows rows pass the /c/ form, so they also cover its conversion to C:\srv\app.
    const std::string dir = c.os == RemoteOS::kWindows ? "/c/srv/app" : "/srv/app";
    EXPECT_EQ(BuildRemoteLaunchCommand(c.os, dir, c.env, c.script, "node", c.args), c.want);
  }
}

TEST(SshfsLaunch, EnvFileForms) {
  EXPECT_EQ(BuildRemoteLaunchCommandWithEnvFile(RemoteOS::kLinux, "/w", "/h/.e", "", "x", {}),
            R"(bash -lc '. '\''/h/.e'\'' && cd '\''/w'\'' && exec '\''x'\'' ')");
  // The Linux file removes itself in its first line, while on Windows the launch command deletes
  // the file after calling it; each text relies on its counterpart.
  EXPECT_EQ(LaunchEnvFileText(RemoteOS::kLinux, {{"KEY", "s'k"}}, "/h/.e"),
            "rm -f -- '/h/.e'\nexport KEY='s'\\''k'\n");
  EXPECT_EQ(BuildRemoteLaunchCommandWithEnvFile(RemoteOS::kWindows, "/c/w", "/C:/h/e.cmd", "", "x", {}),
            R"(cmd /c "call "C:\h\e.cmd" && del "C:\h\e.cmd" && cd /d "C:\w" && "x" ")");
  // A batch file reads %% as one percent sign, so 50% is written as 50%%.
  EXPECT_EQ(LaunchEnvFileText(RemoteOS::kWindows, {{"KEY", "50%"}}, "/C:/h/e.cmd"),
            "@echo off\r\nset \"KEY=50%%\"\r\n");
}

TEST(SshfsLaunch, Refusals) {
  const struct {
    RemoteOS os;
    EnvTable env;
    // The NUL row gives an explicit length, because building the string from the bare literal
    // would stop at "a".
    std::vector<std::string> args;
    const char* want;
  } cases[] = {
      {RemoteOS::kUnknown, {}, {}, "BuildRemoteLaunchCommand: 不支持的 OS: "},
      {RemoteOS::kLinux, {{"A B", "x"}}, {}, "环境变量名无效: \"A B\""},
      {RemoteOS::kLinux, {{"1A", "x"}}, {}, "环境变量名无效: \"1A\""},
      {RemoteOS::kLinux, {}, {std::string("a\0b", 3)}, "含 NUL 字符的值无法放入远端命令: \"a\\x00b\""},
      {RemoteOS::kWindows, {{"A", "%PATH%"}}, {}, "无法在 Windows 命令行中原样传递的值: \"%PATH%\""},
      {RemoteOS::kWindows, {}, {"say \"hi\""}, "无法在 Windows 命令行中原样传递的值: \"say \\\"hi\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::ErrorOf([&] { (void)BuildRemoteLaunchCommand(c.os, "/d", c.env, "", "x", c.args); }),
              c.want);
  }
}

TEST(SshfsLaunch, Quoting) {
  EXPECT_EQ(ShellQuoteSingle(""), "''");
  EXPECT_EQ(ShellQuoteSingle("a'b"), R"('a'\''b')");
  EXPECT_EQ(PowerShellQuoteSingle("C:\\it's"), "'C:\\it''s'");
  // The final backslash is doubled so that it does not escape the closing quote.
  EXPECT_EQ(WindowsQuoteArg("C:\\dir\\"), "\"C:\\dir\\\\\"");
}

}  // namespace
}  // namespace pendrel::sshfs
