/*
 * Runs the process helpers against real sh, node and true processes, and the path comparison
 * against a temporary folder with a symbolic link. Start launches a program, Eventually polls
 * because a new process shows up in /proc only after a delay, and ParentOf then checks where a
 * found process sits in the tree.
 */
#include "pendrel/session/procs.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"

namespace pendrel::session {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Eventually(const std::function<bool()>& pred) { return test::Eventually(pred, 10s, 20ms); }

platform::Process Start(std::vector<std::string> argv) {
  platform::SpawnOptions o;
  o.argv = std::move(argv);
  o.stdin_null = true;
  return platform::Spawn(o);
}

// Gives -1 for a process that is not in the list, a value that equals no real parent id.
pid_t ParentOf(int pid) {
  for (const auto& p : platform::ListOwnProcesses()) {
    if (p.pid == pid) return p.ppid;
  }
  return -1;
}


// root (sh) -> sh -> node: the grandchild is found; the shells are not.
TEST(ProcsTest, FindsNodeGrandchild) {
  // The ":" after node keeps the inner shell from replacing itself with node, and "wait" keeps the
  // outer one alive, so there are three generations to search.
  platform::Process root = Start(
      {"/bin/sh", "-c", std::string("sh -c \"") + "node -e 'setInterval(() => {}, 1000)'" +
                            "; :\" & wait"});
  std::vector<int> found;
  // The predicate stores its last result in found, so the checks below look at the same list that
  // ended the polling.
  ASSERT_TRUE(Eventually([&] { return !(found = findNodeDescendants(root.Pid())).empty(); }));
  ASSERT_EQ(found.size(), 1u);
  const pid_t middle = ParentOf(found[0]);
  EXPECT_NE(middle, root.Pid());
  EXPECT_EQ(ParentOf(middle), root.Pid());
  root.Stop(1000ms);
}

// The child renames itself as Claude Code does; its executable is still node.
TEST(ProcsTest, RootNodeIsNotInTheResult) {
  platform::Process root = Start(
      {"node", "-e",
       "require('child_process').spawn('node', ['-e', "
       "'process.title = \"claude\"; setInterval(() => {}, 1000)'], "
       "{stdio: 'ignore'}); setInterval(() => {}, 1000)"});
  std::vector<int> found;
  ASSERT_TRUE(Eventually([&] { return !(found = findNodeDescendants(root.Pid())).empty(); }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0], root.Pid());
  EXPECT_EQ(ParentOf(found[0]), root.Pid());
  root.Stop(1000ms);
  EXPECT_TRUE(findNodeDescendants(root.Pid()).empty());
}

TEST(ProcsTest, ZombieIsNotAlive) {
  EXPECT_TRUE(isProcessAlive(::getpid()));
  EXPECT_FALSE(isProcessAlive(0));
  EXPECT_FALSE(isProcessAlive(-1));
  platform::Process child = Start({"/bin/true"});
  // Exited but not reaped yet: a zombie.
  EXPECT_TRUE(Eventually([&] { return !isProcessAlive(child.Pid()); }));
  // Wait reaps the child, so the next check takes another path: before it, the stat file shows
  // state Z; after it, the file is gone and no ")" is found.
  EXPECT_EQ(child.Wait().code, 0);
  EXPECT_FALSE(isProcessAlive(child.Pid()));
}

TEST(ProcsTest, PathsEqual) {
  test::PrivateHome home;
  const fs::path dir = fs::canonical(home.Root());
  fs::create_directories(dir / "w" / "sub");
  fs::create_directory_symlink(dir / "w", dir / "link");
  const std::string w = (dir / "w").string();
  // The link rows match only because the symbolic link is resolved to w. The /nonexistent rows
  // cannot be resolved, so their cleaned text decides: the trailing slash is dropped, but A and a
  // still differ.
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {w + "/", w, true},
      {w + "/./sub/..", w, true},
      {w + "//sub", w + "/sub", true},
      {(dir / "link").string(), w, true},
      {(dir / "link" / "sub").string() + "/", w + "/sub", true},
      {"/nonexistent/a/", "/nonexistent/a", true},
      {"/nonexistent/A", "/nonexistent/a", false},
      {w, w + "/sub", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pathsEqual(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace pendrel::session
