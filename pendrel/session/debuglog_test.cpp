#include "pendrel/session/debuglog.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/error.h"
#include "pendrel/project/paths.h"
#include "tests/support/test_support.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class DebugLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = home_.Home() / "proj";
    fs::create_directories(work_);
  }
  fs::path LogPath() const { return work_ / ".pendrel" / "logs" / DebugLogFileName(); }

  test::PrivateHome home_;
  fs::path work_;
};

// Whatever a record carries, no secret value reaches the file in a work folder.
TEST_F(DebugLogTest, MasksSecretsInEveryRecord) {
  auto log = NewDebugLog(work_.string());
  ASSERT_NE(log, nullptr);
  const std::string secret = "sk-live-0123456789abcdef0123456789abcdef";
  log->Log("START topic=t tool=x resumeID=\"\" cmd=tool --api-key={} --model m", secret);
  log->Log("START_SESSION env=MY_ACCESS_KEY={}, DB_PASSWD={}, MODEL=m", secret, "hunter2");
  log->Log(R"(CONFIG {{"privateKey":"{}","name":"n"}})", secret);
  const std::string text = test::ReadText(LogPath());
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("--api-key=sk-l...cdef --model m\n"), std::string::npos) << text;
  EXPECT_NE(text.find("DB_PASSWD=***, MODEL=m\n"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"privateKey":"sk-l...cdef","name":"n"})"), std::string::npos) << text;
}

TEST_F(DebugLogTest, WritesTimestampedLinesToPrivateFile) {
  auto log = NewDebugLog(work_.string());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->Path(), LogPath());
  EXPECT_FALSE(fs::exists(LogPath())) << "creating the log opens nothing";
  EXPECT_EQ(ModeOf(LogPath().parent_path()), 0755u);

  log->Log("START topic={} tool={} resumeID={} cmd={}", "ab12cd34", "claude", "\"\"", "claude");
  log->Write("HIST_LOAD bytes=12 from disk");
  const std::string text = test::ReadText(LogPath());
  EXPECT_EQ(DebugLogFileName(), "session_debug_" + std::to_string(::getpid()) + ".log");
  EXPECT_TRUE(re2::RE2::FullMatch(
      text,
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] START topic=ab12cd34 tool=claude resumeID="" cmd=claude\n)"
      R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] HIST_LOAD bytes=12 from disk\n)"))
      << text;  // no byte-order mark either
  EXPECT_EQ(ModeOf(LogPath()), 0600u);
}

TEST_F(DebugLogTest, ExistingWiderFileIsNarrowedTo0600) {
  fs::create_directories(LogPath().parent_path());
  test::WriteText(LogPath(), "old\n");
  ::chmod(LogPath().c_str(), 0644);
  DebugLog(LogPath()).Write("x");
  EXPECT_EQ(ModeOf(LogPath()), 0600u);
  EXPECT_TRUE(test::ReadText(LogPath()).starts_with("old\n["));
}

TEST_F(DebugLogTest, SizeRuleCutsToTailAtLineStart) {
  const std::string with_lines = [] {
    std::string s;
    for (int i = 0; s.size() < kDebugLogMaxBytes; ++i)
      s += "line " + std::to_string(i) + " of old output\n";
    return s;
  }();
  struct Case {
    const char* name;
    std::string content;
    bool cut;
  } cases[] = {
      {"exactly the limit", with_lines.substr(with_lines.size() - kDebugLogMaxBytes), false},
      {"one byte over", with_lines.substr(with_lines.size() - kDebugLogMaxBytes - 1), true},
      {"one byte over, no line feed in tail",
       std::string(kDebugLogMaxBytes - kDebugLogKeepBytes + 1, '\n') +
           std::string(kDebugLogKeepBytes, 'z'),
       true},
  };
  fs::create_directories(LogPath().parent_path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.content.size(), c.name[0] == 'e' ? kDebugLogMaxBytes : kDebugLogMaxBytes + 1);
    test::WriteText(LogPath(), c.content);
    DebugLog(LogPath()).Write("NEXT");
    const std::string text = test::ReadText(LogPath());
    std::string expect_head = c.content;
    if (c.cut) {
      std::string tail = c.content.substr(c.content.size() - kDebugLogKeepBytes);
      if (auto nl = tail.find('\n'); nl != std::string::npos) tail.erase(0, nl + 1);
      expect_head = "... (truncated) ...\n" + tail;
    }
    ASSERT_TRUE(text.starts_with(expect_head));
    EXPECT_TRUE(re2::RE2::FullMatch(text.substr(expect_head.size()), R"(\[[^\]]+\] NEXT\n)"));
  }
}

TEST_F(DebugLogTest, TruncateKeepTailLeavesSmallFilesAndReportsMissingOnes) {
  const fs::path file = home_.Root() / "small.log";
  test::WriteText(file, "a\nb\n");
  truncateKeepTail(file, 4);
  EXPECT_EQ(test::ReadText(file), "a\nb\n");
  truncateKeepTail(file, 3);
  EXPECT_EQ(test::ReadText(file), "... (truncated) ...\nb\n");
  EXPECT_THROW(truncateKeepTail(home_.Root() / "missing.log", 3), common::Error);
}

TEST_F(DebugLogTest, NeverFollowsLinks) {
  const fs::path target = home_.Root() / "target.txt";
  test::WriteText(target, "precious\n");
  fs::create_directories(LogPath().parent_path());
  fs::create_symlink(target, LogPath());
  DebugLog(LogPath()).Write("LEAK");
  EXPECT_EQ(test::ReadText(target), "precious\n");
  EXPECT_TRUE(fs::is_symlink(LogPath()));

  // A linked logs folder is refused as well.
  const fs::path other_work = home_.Home() / "other";
  const fs::path elsewhere = home_.Root() / "elsewhere";
  fs::create_directories(other_work / ".pendrel");
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, other_work / ".pendrel" / "logs");
  auto log = NewDebugLog(other_work.string());
  ASSERT_NE(log, nullptr);
  log->Write("LEAK");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(DebugLogTest, MissingInstanceDoesNothing) {
  const DebugLog* none = nullptr;
  LogTo(none, "POLL_SID sessionID={} (from Claude session file)", "x");
  auto log = NewDebugLog(work_.string());
  LogTo(log.get(), "POLL_SID sessionID={} (from Claude session file)", "x");
  EXPECT_NE(test::ReadText(LogPath()).find("] POLL_SID sessionID=x (from Claude session file)\n"),
            std::string::npos);
}

TEST_F(DebugLogTest, RemoteWorkDirLogsIntoLocalMirror) {
  const std::string remote = "ssh://me@host:22/srv/proj";
  auto log = NewDebugLog(remote);
  ASSERT_NE(log, nullptr);
  log->Write("STOP_SESSION_REQUEST topic=t tool=claude");
  const fs::path expected = fs::path(project::LocalPendrelDir(remote, home_.DataDir().string())) /
                            "logs" / DebugLogFileName();
  EXPECT_EQ(log->Path(), expected);
  EXPECT_TRUE(expected.string().starts_with(home_.DataDir().string()));
  EXPECT_TRUE(fs::exists(expected));
}

TEST_F(DebugLogTest, EachProcessWritesItsOwnFile) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NewDebugLog(work_.string())->Write("CHILD");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  NewDebugLog(work_.string())->Write("PARENT");
  const fs::path logs = LogPath().parent_path();
  EXPECT_NE(
      test::ReadText(logs / ("session_debug_" + std::to_string(child) + ".log")).find("CHILD"),
      std::string::npos);
  EXPECT_EQ(test::ReadText(LogPath()).find("CHILD"), std::string::npos);
}

// Many instances of one file from many threads, enough to force several cuts: every line
// stays whole and the file stays near its limit.
TEST_F(DebugLogTest, ConcurrentInstancesNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 120;
  const std::string payload(900, 'p');
  fs::create_directories(LogPath().parent_path());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) DebugLog(LogPath()).Log("T{} {} {}", t, i, payload);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string text = test::ReadText(LogPath());
  EXPECT_LE(text.size(), kDebugLogMaxBytes + 1000);
  ASSERT_TRUE(text.starts_with("... (truncated) ...\n"));
  const re2::RE2 line_re(R"(\[[^\]]+\] T\d \d+ p{900})");
  std::size_t pos = text.find('\n') + 1, lines = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "last line is whole";
    ASSERT_TRUE(re2::RE2::FullMatch(std::string_view(text).substr(pos, nl - pos), line_re))
        << lines;
    pos = nl + 1;
    ++lines;
  }
  EXPECT_GT(lines, kDebugLogKeepBytes / 1000);
}

}  // namespace
}  // namespace pendrel::session
