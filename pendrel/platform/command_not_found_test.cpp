/*
 * Checks that a failed start reports the right missing command, for pipes and terminals alike.
 * Each test runs its cases through both entries of kStarters, so Spawn and Pty::Start must throw
 * the same error with the same fields. The scripts live in a private home, which keeps the results
 * independent of the tools installed on the machine.
 */
#include "pendrel/platform/command_not_found.h"

#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/platform/process.h"
#include "pendrel/platform/pty.h"
#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

// Hides the two option types behind one signature, so a case is written once and name tells the
// starters apart in a failure trace.
struct Starter {
  const char* name;
  std::function<void(const std::vector<std::string>& argv, const std::vector<std::string>& env)>
      start;
};

const Starter kStarters[] = {
    {"Spawn",
     [](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
       SpawnOptions o;
       o.argv = argv;
       o.env = env;
       Process p = Spawn(o);
     }},
    {"Pty::Start",
     [](const std::vector<std::string>& argv, const std::vector<std::string>& env) {
       PtyOptions o;
       o.argv = argv;
       o.env = env;
       Pty p = Pty::Start(o);
     }},
};

void WriteScript(const fs::path& path, const std::string& text) {
  test::WriteText(path, text);
  // The execute bit matters: without it exec would fail with EACCES and never get as far as the
  // missing interpreter.
  fs::permissions(path, fs::perms::owner_all);
}

// Both kinds of start name what is missing: the program looked up on the child's PATH,
// the program given by path, or the interpreter of a program that is there.
TEST(CommandNotFoundTest, NamesTheMissingCommandAndWhereItWasLookedFor) {
  test::PrivateHome home;
  const fs::path bin = home.Root() / "bin";
  fs::create_directories(bin);
  const std::string path = "/nonexistent:" + bin.string();
  WriteScript(bin / "pn-wrapper", "#!" + (bin / "pn-node").string() + "\nexit 0\n");
  // The space after "#!", the argument and the carriage return must all stay out of the reported
  // interpreter name.
  WriteScript(bin / "pn-spaced", "#! /nonexistent/node --flag\r\nexit 0\n");

  struct Case {
    std::string argv0, command, search_path, script;
  };
  // Search path is expected only for the bare name that was found nowhere. A name with a slash is
  // not searched, and a script that was found leaves the field empty.
  const std::vector<Case> cases = {
      {"pendrel-no-such-tool", "pendrel-no-such-tool", path, ""},
      {(bin / "missing").string(), (bin / "missing").string(), "", ""},
      {"pn-wrapper", (bin / "pn-node").string(), "", (bin / "pn-wrapper").string()},
      {(bin / "pn-spaced").string(), "/nonexistent/node", "", (bin / "pn-spaced").string()},
  };
  for (const Starter& s : kStarters) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(s.name) + " " + c.argv0);
      try {
        s.start({c.argv0}, {"PATH=" + path});
        ADD_FAILURE() << "started";
      } catch (const CommandNotFound& e) {
        EXPECT_EQ(e.Command(), c.command);
        EXPECT_EQ(e.SearchPath(), c.search_path);
        EXPECT_EQ(e.Script(), c.script);
        EXPECT_TRUE(std::string(e.what()).starts_with(e.Context() + ": ")) << e.what();
        EXPECT_TRUE(std::string(e.what()).ends_with(": No such file or directory")) << e.what();
      }
      int status = 0;
      errno = 0;
      // With WNOHANG, -1 means that no child exists at all; 0 would be one still running and a
      // positive value one that nobody had reaped.
      EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child was left unreaped";
    }
  }
}

TEST(CommandNotFoundTest, OtherFailuresAreNotNotFound) {
  test::PrivateHome home;
  for (const Starter& s : kStarters) {
    SCOPED_TRACE(s.name);
    try {
      // This file exists but has no execute bit, so exec fails with EACCES. The slash in its name
      // keeps PATH out of the result.
      s.start({"/etc/passwd"}, {"PATH=/usr/bin:/bin"});
      ADD_FAILURE() << "started";
    } catch (const CommandNotFound& e) {
      ADD_FAILURE() << e.what();
    } catch (const common::Error& e) {
      EXPECT_TRUE(std::string(e.what()).ends_with("Permission denied")) << e.what();
    }
  }
}

}  // namespace
}  // namespace pendrel::platform
