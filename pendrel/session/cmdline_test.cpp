#include "pendrel/session/cmdline.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "pendrel/platform/process.h"
#include "pendrel/session/pty.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace pendrel::session {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
namespace fs = std::filesystem;

settings::CLITool Tool(std::string command, settings::OptStringList args,
                       std::string resume_sub_cmd = "") {
  settings::CLITool tool;
  tool.Name = "Tool";
  tool.Command = std::move(command);
  tool.Args = std::move(args);
  tool.ResumeSubCmd = std::move(resume_sub_cmd);
  return tool;
}

// Runs cmd in a console until it exits and returns everything it printed.
std::string RunToEnd(const CmdLine& cmd, const EnvList& env, const std::string& work_dir) {
  std::unique_ptr<PTY> pty = newPTY(cmd, 220, 50, work_dir, env);
  std::string out;
  std::atomic<bool> done{false};
  std::jthread reader([&] {
    char buf[4096];
    while (size_t n = pty->Read(buf)) out.append(buf, n);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  pty->Close();  // ends a Read that is still pending
  reader.join();
  return out;
}

TEST(CmdlineTest, SplitCommandSteps) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"a; b", {"a", "b"}}, {"a;", {"a"}},          {" ; ;", {}},
      {"a;;b ", {"a", "b"}}, {" claude ", {"claude"}}, {"", {}},
  };
  for (const auto& [command, steps] : cases) {
    EXPECT_THAT(splitCommandSteps(command), ElementsAreArray(steps)) << command;
  }
}

TEST(CmdlineTest, ArgumentOrder) {
  struct Case {
    std::string resume_sub_cmd;
    settings::OptStringList args;
    std::vector<std::string> extra;
    CmdLine want;
  };
  const std::string p = "pendrel-tool-not-installed";
  const Case cases[] = {
      {"resume", {{"--yolo"}}, {}, {p, "--yolo"}},
      {"resume", {{"--yolo"}}, {"resume", "X"}, {p, "resume", "X", "--yolo"}},
      {"resume", {{"--yolo"}}, {"resume"}, {p, "--yolo", "resume"}},
      {"resume", {{"--yolo"}}, {"--resume", "a b"}, {p, "--yolo", "--resume", "a b"}},
      {"", {{"--yolo"}}, {"resume", "X"}, {p, "--yolo", "resume", "X"}},
      {"resume", std::nullopt, {"--model", "m"}, {p, "--model", "m"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(buildCmdLine(Tool(p, c.args, c.resume_sub_cmd), "/w", c.extra, std::nullopt),
              c.want);
  }
  const std::string sh = platform::FindExecutable("sh");
  ASSERT_FALSE(sh.empty());
  EXPECT_THAT(buildCmdLine(Tool("sh", {{"-x"}}), "/w", {}, EnvOverrides{{"A", "1"}}),
              ElementsAre(sh, "-x"));
}

TEST(CmdlineTest, MultiStepQuotesEveryValue) {
  const CmdLine argv = buildCmdLine(Tool("export X=1; tool", {{"--a"}}, "resume"), "/w",
                                    {"resume", "it's", "$(id)"}, EnvOverrides{{"A", "1"}});
  EXPECT_THAT(argv, ElementsAre("/bin/sh", "-c",
                                "export X=1 && tool '--a' 'resume' 'it'\\''s' '$(id)'"));
  EXPECT_EQ(ShellQuote(""), "''");
}

TEST(CmdlineTest, EnvListAppliesOverrides) {
  test::ScopedEnv env({"PENDREL_T1", "PENDREL_T2", "pendrel_t1"});
  env.Set("PENDREL_T1", "old");
  env.Unset("PENDREL_T2");
  env.Unset("pendrel_t1");
  EXPECT_EQ(buildEnvList(std::nullopt), std::nullopt);
  EXPECT_EQ(buildEnvList(EnvOverrides{}), std::nullopt);
  std::vector<std::string> base;
  for (char** e = environ; *e != nullptr; ++e) base.emplace_back(*e);
  const size_t at = std::find(base.begin(), base.end(), "PENDREL_T1=old") - base.begin();
  ASSERT_LT(at, base.size());

  const EnvList list = buildEnvList(
      EnvOverrides{{"PENDREL_T1", "  new \t"}, {"PENDREL_T2", ""}, {"pendrel_t1", "x"}});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), base.size() + 2);
  EXPECT_EQ((*list)[at], "PENDREL_T1=new");
  // Names are case-sensitive here: "pendrel_t1" is a variable of its own.
  EXPECT_THAT(std::vector<std::string>(list->end() - 2, list->end()),
              ElementsAre("PENDREL_T2=", "pendrel_t1=x"));
}

class CmdlineFilesTest : public ::testing::Test {
 protected:
  test::PrivateHome home_;
  fs::path work_ = home_.Root() / "work";
  void SetUp() override { fs::create_directories(work_); }
};

TEST_F(CmdlineFilesTest, SettingsFileCarriesToken) {
  const CmdLine argv = buildCmdLine(Tool("claude", {{"--v"}}), work_.string(), {},
                                    EnvOverrides{{"ANTHROPIC_AUTH_TOKEN", ""},
                                                 {"ANTHROPIC_BASE_URL", "http://h/<x>"}});
  const fs::path file = work_ / ".pendrel" / "lproc" / "pendrel-settings.json";
  EXPECT_THAT(argv, ElementsAre("claude", "--v", "--settings", file.string()));
  EXPECT_EQ(test::ReadText(file),
            R"({"env":{"ANTHROPIC_AUTH_TOKEN":"","ANTHROPIC_BASE_URL":"http://h/\u003cx\u003e"}})");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_THAT(buildCmdLine(Tool("claude", {}), work_.string(), {},
                           EnvOverrides{{"ANTHROPIC_BASE_URL", "u"}}),
              ElementsAre("claude"));
}

TEST_F(CmdlineFilesTest, SettingsFileFallsBackToTemporaryFolder) {
  test::WriteText(work_ / ".pendrel", "a file where the folder should be");
  const CmdLine argv = buildCmdLine(Tool("claude", {}), work_.string(), {},
                                    EnvOverrides{{"ANTHROPIC_AUTH_TOKEN", "t"}});
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[1], "--settings");
  EXPECT_THAT(fs::path(argv[2]).filename().string(),
              MatchesRegex("pendrel-settings-[0-9a-f]+\\.json"));
  EXPECT_EQ(test::ReadText(argv[2]), R"({"env":{"ANTHROPIC_AUTH_TOKEN":"t"}})");
  EXPECT_EQ(fs::status(argv[2]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Values from outside reach the program byte for byte and never run as shell text,
// whether the tool is exec'd directly or through a multi-step script.
TEST_F(CmdlineFilesTest, HostileValuesArriveUnchangedAndRunNothing) {
  const fs::path script = work_ / "show-args";
  test::WriteText(script, "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>\\n' \"$a\"; done\n"
                          "printf 'env=<%s>\\n' \"$PENDREL_HOSTILE\"\n");
  fs::permissions(script, fs::perms::owner_all);
  const std::string pwned = (work_ / "pwned").string();
  const std::vector<std::string> hostile = {"x; touch " + pwned, "$(touch " + pwned + ")",
                                            "`touch " + pwned + "`", "it's \"q\" \\"};
  const EnvOverrides overrides{{"PENDREL_HOSTILE", "$(touch " + pwned + "); x"}};
  for (const std::string& command : {script.string(), "true; " + script.string()}) {
    const CmdLine argv = buildCmdLine(Tool(command, {}), work_.string(), hostile, overrides);
    const std::string out = RunToEnd(argv, buildEnvList(overrides), work_.string());
    std::string want;
    for (const std::string& h : hostile) want += "<" + h + ">\r\n";
    want += "env=<$(touch " + pwned + "); x>\r\n";
    EXPECT_EQ(out, want) << command;
    EXPECT_FALSE(fs::exists(pwned)) << command;
  }
}

TEST_F(CmdlineFilesTest, NoOverridesInheritsEnvironment) {
  home_.Env().Set("PENDREL_INHERITED", "yes");
  const std::string out =
      RunToEnd({"/bin/sh", "-c", "printf '%s' \"$PENDREL_INHERITED\""}, buildEnvList({}), "");
  EXPECT_EQ(out, "yes");
}

TEST(SessionPtyTest, StartFailureNamesTheCause) {
  const std::pair<CmdLine, std::string> cases[] = {
      {{"pendrel-tool-not-installed"}, ""},
      {{"/bin/sh", "-c", "true"}, "/nonexistent/work"},
  };
  for (const auto& [cmd, dir] : cases) {
    EXPECT_THROW(
        {
          try {
            newPTY(cmd, 220, 50, dir, std::nullopt);
          } catch (const common::Error& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith("Failed to create console process: "));
            throw;
          }
        },
        common::Error);
  }
}

}  // namespace
}  // namespace pendrel::session
