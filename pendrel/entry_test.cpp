/*
 * Checks how closing the window is decided, which arguments select headless mode, how PATH entries
 * merge and what a fatal signal leaves on disk. The first three tests call the functions directly,
 * with a recording shell for the window and a map for the environment. The last one crashes a
 * child process on purpose; the parent then reads the files the child wrote, so both must arrive
 * at the same folder.
 */
#include "pendrel/entry.h"

#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "pendrel/app/app.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/platform/window_shell.h"

namespace pendrel {
namespace {

// What the before-close hook asks of the window.
class CloseShell : public platform::Shell {
 public:
  void Emit(const std::string& name, const common::Json&) override { seen.push_back(name); }
  void ShowWindow() override { seen.push_back("show"); }
  void HideWindow() override { seen.push_back("hide"); }
  void MinimiseWindow() override { seen.push_back("minimise"); }
  void Quit() override { seen.push_back("quit"); }
  std::vector<std::string> seen;
};

TEST(BeforeCloseTest, TheCloseActionDecides) {
  test::PrivateHome home;
  app::UseFreeBridgePort(home);
  auto hub = app::NewApp();
  hub->Startup(std::make_shared<CloseShell>());
  struct Case {
    std::string action;
    bool kept;  // the window stays
    std::vector<std::string> seen;
  };
  // Without a shown icon "minimize" never hides: nothing could bring the window back.
  const std::vector<Case> cases = {
      {"exit", false, {}},
      {"minimize", true, {"minimise"}},
      {"ask", true, {"app:close-requested"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    hub->SetCloseAction(c.action);
    // A new shell for each case starts with an empty record, so seen holds only what this call of
    // BeforeClose did. No tray is passed, so "minimize" takes the minimise branch.
    auto shell = std::make_shared<CloseShell>();
    EXPECT_EQ(BeforeClose(*hub, shell), c.kept);
    EXPECT_EQ(shell->seen, c.seen);
  }
  hub->Shutdown();
}

TEST(HasHeadlessFlagTest, OnlyTheExactArgumentAfterTheProgramNameCounts) {
  struct Case {
    std::vector<std::string> args;
    bool want;
  } cases[] = {
      {{"pendrel"}, false},
      {{"pendrel", "--headless"}, true},
      {{"pendrel", "x", "--headless", "y"}, true},
      {{"pendrel", "--Headless"}, false},
      {{"pendrel", "--headless=1"}, false},
      {{"pendrel", "--headlessx"}, false},
      {{"--headless"}, false},  // the program name itself is not an argument
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasHeadlessFlag(c.args), c.want) << testing::PrintToString(c.args);
  }
}

TEST(RepairPathTest, Cases) {
  std::map<std::string, std::string> env = {{"SystemRoot", "/sys/root"}, {"EMPTY", ""}};
  // Gives the empty string for an unset name as for an empty value, so RepairPath treats both
  // alike and leaves the reference as written.
  auto getenv_fn = [&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // With an empty machine value the joined text begins with a separator: ":/u:/a:/u:/b" loses its
  // empty first piece and the second "/u", which gives "/u:/a:/b".
  struct Case {
    const char* name;
    const char* machine;
    const char* user;
    const char* current;
    const char* want;
  } cases[] = {
      {"both empty leaves duplicates alone", "", "", "/a:/a::/b", "/a:/a::/b"},
      {"empty machine, one user folder first", "", "/u", "/a:/u:/b", "/u:/a:/b"},
      {"percent reference expands and merges case-insensitively", "%SystemRoot%/bin", "",
       "/SYS/ROOT/bin:/c", "/sys/root/bin:/c"},
      {"unset reference stays as written", "%NOPE%/x", "", "/c", "%NOPE%/x:/c"},
      {"empty value stays as written", "%EMPTY%/x", "", "", "%EMPTY%/x"},
      {"blanks trimmed, first spelling wins", "/Tools ", "/tools", "/c", "/Tools:/c"},
      {"lone percent kept", "50%", "", "/c", "50%:/c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RepairPath(c.machine, c.user, c.current, getenv_fn), c.want) << c.name;
  }
}

}  // namespace
}  // namespace pendrel

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pendrel/crashlog/crashlog.h"

namespace pendrel {
namespace {

// A file that cannot be opened reads as the empty string. The search for EXIT_PANIC is what
// catches a missing log, since the check that EXIT_NORMAL is absent would pass.
std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct CrashCase {
  const char* name;
  int signo;
  void (*crash)();
};

class PanicRecorderDeathTest : public testing::TestWithParam<CrashCase> {};

// A fatal signal in the main task leaves EXIT_PANIC and a crash report, never EXIT_NORMAL.
TEST_P(PanicRecorderDeathTest, FatalSignalIsRecorded) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const CrashCase& c = GetParam();
  // The death test's child runs this body again, so the folder name must not depend on
  // the process.
  auto dir = std::filesystem::temp_directory_path() /
             ("pendrel-panic-" + std::string(c.name) + "-" + std::to_string(::getuid()));
  // The child runs this too, but before its crash, so it clears leftovers without touching the
  // records the parent reads later.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // APPDATA is set only in the child. The pattern is matched against the child's stderr, and
  // KilledBySignal fails if the recorder swallows the signal or exits by itself.
  EXPECT_EXIT(
      {
        ::setenv("APPDATA", dir.c_str(), 1);
        crashlog::Init();
        InstallPanicRecorder();
        c.crash();
      },
      testing::KilledBySignal(c.signo), "\\[CRASH\\] panic: fatal signal");
  auto logs = dir / "Pendrel" / "logs";
  std::string run = ReadAll(logs / "run.log");
  EXPECT_NE(run.find("EXIT_PANIC"), std::string::npos) << run;
  EXPECT_EQ(run.find("EXIT_NORMAL"), std::string::npos);
  bool report = false;
  // With an error code a missing folder gives an empty iteration instead of an exception, and
  // report stays false.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logs, ec)) {
    report = report || e.path().filename().string().starts_with("crash_");
  }
  EXPECT_TRUE(report);
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, PanicRecorderDeathTest,
                         testing::Values(CrashCase{"abort", SIGABRT, [] { std::abort(); }},
                                         CrashCase{"segv", SIGSEGV, [] { std::raise(SIGSEGV); }}),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                           // Becomes part of the test's name, so it must be unique and hold only
                           // letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace pendrel
