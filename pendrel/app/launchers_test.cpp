// The pure half of the launchers: path cleaning, placeholders, and the texts of commands
// and run scripts, checked by running them through /bin/sh where that is what counts.
#include "pendrel/app/launchers.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

TEST(CleanPath, Cases) {
  test::PrivateHome home;
  const fs::path root = home.Root();
  fs::create_directories(root / "src");
  test::WriteText(root / "src" / "app.py", "x");
  test::WriteText(root / "src" / "odd:7", "x");  // a real name that looks like a line suffix
  const std::string r = root.string();
  struct Case {
    std::string in, want;
  } cases[] = {
      {r + "/src/app.py:42", r + "/src/app.py"},
      {r + "/src/app.py", r + "/src/app.py"},
      {r + "/src/odd:7", r + "/src/odd:7"},
      {r + "//src///app.py", r + "/src/app.py"},
      {r + "/src/gone.py", r + "/src"},
      {r + "/src/a/b/c.txt:3", r + "/src"},
      {r + "/src/app.py:4x", r + "/src"},
      {"relative-nowhere/x", "relative-nowhere/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(ExpandArgs, ReplacesKnownPlaceholdersOnce) {
  const std::map<std::string, std::string> v = {{"FILE", "/p/{NAME}.py"}, {"NAME", "n.py"}};
  auto [args, any] = expandArgs({"--run={FILE}", "{NAME}", "{OTHER}", "{", "x{FILE"}, v);
  EXPECT_TRUE(any);
  EXPECT_EQ(args, (std::vector<std::string>{"--run=/p/{NAME}.py", "n.py", "{OTHER}", "{", "x{FILE"}));
  auto [plain, none] = expandArgs({"a", "{PATH}"}, {{"DIR", "/d"}});
  EXPECT_FALSE(none);
  EXPECT_EQ(plain, (std::vector<std::string>{"a", "{PATH}"}));
}

// Runs argv with the fake terminal's rule: "-T title -e cmd..." runs cmd.
std::string RunAsTerminal(std::vector<std::string> argv) {
  EXPECT_EQ(argv.at(0), "x-terminal-emulator");
  auto it = argv.begin() + 1;
  if (*it == "-T") it += 2;
  EXPECT_EQ(*it, "-e");
  platform::SpawnOptions o;
  o.argv.assign(it + 1, argv.end());
  o.stdin_null = true;
  o.capture_stdout = true;
  o.stderr_to_stdout = true;
  auto p = platform::Spawn(o);
  std::string out = p.ReadAllStdout();
  (void)p.Wait();
  return out;
}

TEST(ConsoleArgv, RunsTheCommandInTheFolderAndNothingElse) {
  test::PrivateHome home;
  const fs::path canary = home.Root() / "canary";
  const fs::path dir = home.Root() / "a b'c\"$(touch canary);x\nz";
  fs::create_directories(dir);
  const auto argv = consoleArgv(dir.string(), "pwd; echo \"$HOME\" | wc -l");
  EXPECT_EQ(argv[2], "运行");
  EXPECT_EQ(RunAsTerminal(argv), dir.string() + "\n1\n");
  EXPECT_FALSE(fs::exists(canary));
  // A folder that cannot be entered runs nothing.
  const auto bad = consoleArgv((home.Root() / "missing").string(), "touch " + canary.string());
  (void)RunAsTerminal(bad);
  EXPECT_FALSE(fs::exists(canary));
}

TEST(RunScript, TextTable) {
  struct Case {
    std::string pre;
    bool silent;
    std::string want_tail;  // after the cd line
  } cases[] = {
      {"", false, "make run\nread -r _\n"},
      {" \t\r\n ", true, "make run\n"},
      {"export A=1  \t\r\nexport B=2\r\n", true, "export A=1\nexport B=2\n\nmake run\n"},
      {"one\n\ntwo", false, "one\n\ntwo\nmake run\nread -r _\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runScriptText("/w/it's", c.pre, "make run", c.silent),
              "#!/bin/sh\ncd -- '/w/it'\\''s' || exit 1\n" + c.want_tail)
        << c.pre;
  }
  EXPECT_EQ(runScriptArgv("/t/s.sh", true), (std::vector<std::string>{"/bin/sh", "/t/s.sh"}));
  EXPECT_EQ(runScriptArgv("/t/s.sh", false),
            (std::vector<std::string>{"x-terminal-emulator", "-T", "Run", "-e", "/bin/sh", "/t/s.sh"}));
}

}  // namespace
}  // namespace pendrel::app
