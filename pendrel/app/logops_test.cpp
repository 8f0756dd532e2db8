/*
 * Runs the log operations against real files in a fresh folder and compares the resulting bytes or
 * display texts. Most cases prepare the folder with Spit, call one operation and read the outcome
 * back with Slurp or from the returned string. The fixture shields the process-wide state that
 * some cases change, namely the environment and the working folder. Size-dependent cases build
 * their input with NumberedLines so that the trim and display limits are met to the byte.
 */
#include "pendrel/app/logops.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/fileio.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

const std::string kBom = "\xEF\xBB\xBF";
// A regular expression, not literal text; it includes the space between the stamp and the line.
const std::string kStamp = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )";

std::string Slurp(const fs::path& p) { return test::ReadText(p); }

void Spit(const fs::path& p, const std::string& data) {
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and
  // closed before the code under test opens the file.
  std::ofstream(p, std::ios::binary) << data;
}

// Numbered lines of varying length, exactly `bytes` long (the last one may be cut).
std::string NumberedLines(std::size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    // The run of x goes from 0 to 36 characters, so a cut at a fixed byte count has no regular
    // relation to line starts.
    out += "line " + std::to_string(i) + " " + std::string(i % 37, 'x') + "\n";
  }
  out.resize(bytes);
  return out;
}

// A fresh folder; HOME, USERPROFILE, PATH and the working folder are restored afterwards.
class LogOpsTest : public testing::Test {
 protected:
  // Runs before the members are destroyed, so the process has left the temporary folder by the
  // time home_ goes away.
  void TearDown() override { fs::current_path(saved_cwd_); }
  // Members are built in this order and destroyed in reverse. env_ therefore saves the variables
  // before home_ exists, and root_ and log_dir_ must stay below the members they are computed
  // from.
  test::ScopedEnv env_{"HOME", "USERPROFILE", "PATH"};
  test::PrivateHome home_;
  const fs::path root_ = home_.Root();
  const fs::path log_dir_ = root_ / "logs";
  const fs::path saved_cwd_ = fs::current_path();
};

TEST_F(LogOpsTest, FirstWriteCreatesFolderAndFileWithBomAndOneLine) {
  WriteFrontendLog(log_dir_, "hello 你好");
  const std::string text = Slurp(log_dir_ / "frontend.log");
  EXPECT_TRUE(std::regex_match(text, std::regex(kBom + kStamp + "hello 你好\n"))) << text;
  WriteFrontendLog(log_dir_, "second");
  EXPECT_EQ(Slurp(log_dir_ / "frontend.log").rfind(kBom, 0), 0u);
  // The search starts at 1 to pass over the mark at the front; a second append must not add
  // another.
  EXPECT_EQ(Slurp(log_dir_ / "frontend.log").find(kBom, 1), std::string::npos);
}

TEST_F(LogOpsTest, WriteWithoutLogDirDoesNothing) {
  fs::create_directories(root_ / "cwd");
  // With an empty log folder the joined path would be just "frontend.log", relative to the working
  // folder, so an empty working folder shows that nothing was written.
  fs::current_path(root_ / "cwd");
  WriteFrontendLog("", "lost");
  EXPECT_TRUE(fs::is_empty(root_ / "cwd"));
}

TEST_F(LogOpsTest, LargeFrontendLogIsTrimmedToWholeTailLines) {
  fs::create_directories(log_dir_);
  const std::string old = kBom + NumberedLines(600'000 - kBom.size());
  Spit(log_dir_ / "frontend.log", old);
  WriteFrontendLog(log_dir_, "after trim");

  const std::string tail = old.substr(old.size() - kLogTailBytes);
  // Works out the expected tail independently: the last 204800 bytes, less everything up to the
  // first newline, which ends a line that may have been cut.
  const std::string kept = tail.substr(tail.find('\n') + 1);
  const std::string text = Slurp(log_dir_ / "frontend.log");
  const std::string head = kBom + "... (truncated) ...\n" + kept;
  // Must stop the test on failure, since the substr below throws when the text is shorter than the
  // head.
  ASSERT_EQ(text.substr(0, head.size()), head);
  EXPECT_TRUE(std::regex_match(text.substr(head.size()), std::regex(kStamp + "after trim\n")));
}

TEST_F(LogOpsTest, FileAtLimitIsNotTrimmed) {
  fs::create_directories(log_dir_);
  // Exactly 512000 bytes with the mark included, the largest size that is left alone.
  const std::string old = kBom + NumberedLines(kFrontendLogMaxBytes - kBom.size());
  Spit(log_dir_ / "frontend.log", old);
  WriteFrontendLog(log_dir_, "appended");
  EXPECT_EQ(Slurp(log_dir_ / "frontend.log").substr(0, old.size()), old);
}

TEST_F(LogOpsTest, ConcurrentWritesAroundATrimLoseNoLine) {
  fs::create_directories(log_dir_);
  // One byte over the limit, so whichever thread writes first does the trim. The 400 new lines are
  // at most 33 bytes each, 13200 in all, far too few to cause a second trim that could drop some
  // of them.
  Spit(log_dir_ / "frontend.log", kBom + NumberedLines(kFrontendLogMaxBytes + 1 - kBom.size()));
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 50;
  std::vector<std::jthread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        WriteFrontendLog(log_dir_, "w" + std::to_string(t) + "-" + std::to_string(i) + ";");
      }
    });
  }
  // Destroying a jthread joins it, so all lines are written before the file is read.
  writers.clear();
  const std::string text = Slurp(log_dir_ / "frontend.log");
  EXPECT_EQ(text.rfind(kBom + "... (truncated) ...\n", 0), 0u);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      // The bracket and the semicolon delimit the text; without the semicolon, w1-1 would also be
      // found in w1-10. The line start is not used because the numbered text may end without a
      // newline, which puts the first new stamp on the same line.
      const std::string line = "] w" + std::to_string(t) + "-" + std::to_string(i) + ";\n";
      const std::size_t at = text.find(line);
      ASSERT_NE(at, std::string::npos) << line;
      EXPECT_EQ(text.find(line, at + 1), std::string::npos) << line;
    }
  }
}

TEST_F(LogOpsTest, RecentLogsPicksFileByKind) {
  fs::create_directories(log_dir_);
  for (const char* name : {"app.log", "run.log", "frontend.log"}) {
    Spit(log_dir_ / name, std::string("content of ") + name + "\n");
  }
  // Kinds match exactly and in lower case, so "RUN" gets app.log like any unknown kind.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run", "run.log"}, {"frontend", "frontend.log"}, {"app", "app.log"},
      {"", "app.log"},    {"RUN", "app.log"},           {"../x", "app.log"},
  };
  for (const auto& [kind, file] : cases) {
    EXPECT_EQ(GetRecentLogs(log_dir_, kind), "content of " + file + "\n") << kind;
  }
}

TEST_F(LogOpsTest, RecentLogsDisplayTexts) {
  EXPECT_EQ(GetRecentLogs("", "app"), "(日志目录未初始化)");
  // Has to come before the folder is created: the listing itself must fail here, while the same
  // call further down finds an empty folder.
  EXPECT_EQ(GetRecentLogs(log_dir_, "crash").rfind("(读取日志目录失败: ", 0), 0u);
  fs::create_directories(log_dir_);
  EXPECT_EQ(GetRecentLogs(log_dir_, "app"), "(日志文件尚不存在，运行 ACP 后会自动创建)");
  EXPECT_EQ(GetRecentLogs(log_dir_, "crash"), "(暂无崩溃日志)");
  Spit(log_dir_ / "run.log", "");
  EXPECT_EQ(GetRecentLogs(log_dir_, "run"), "(日志文件为空)");
  // On Linux a folder can be opened for reading, so the failure expected here comes from a later
  // step than the open.
  fs::create_directories(log_dir_ / "app.log");
  EXPECT_EQ(GetRecentLogs(log_dir_, "app").rfind("(读取失败: ", 0), 0u);
}

TEST_F(LogOpsTest, CrashKindShowsNewestReport) {
  fs::create_directories(log_dir_);
  Spit(log_dir_ / "crash_20260101-100000.log", "older\n");
  Spit(log_dir_ / "crash_20260102-090000.log", "newer\n");
  // Six characters, one below the minimum length.
  Spit(log_dir_ / "crash_", "too short\n");
  // Its name would sort last, so it would win if folders were not skipped.
  fs::create_directories(log_dir_ / "crash_20991231-000000.log");  // not a plain file
  Spit(log_dir_ / "zcrash_20991231.log", "wrong prefix\n");
  EXPECT_EQ(GetRecentLogs(log_dir_, "crash"), "newer\n");
}

TEST_F(LogOpsTest, LargeFileShowsTruncationLineAndWholeLines) {
  fs::create_directories(log_dir_);
  const std::string content = NumberedLines(300'000);
  Spit(log_dir_ / "app.log", content);
  const std::string shown = GetRecentLogs(log_dir_, "app");
  const std::string header = "... (已截断，仅显示最后 200KB，文件共 292KB) ...\n";
  ASSERT_EQ(shown.substr(0, header.size()), header);
  const std::string body = shown.substr(header.size());
  // Strictly less than the limit, because the cut falls inside a line and the rest of that line is
  // dropped.
  ASSERT_LT(body.size(), kLogTailBytes);
  ASSERT_EQ(content.substr(content.size() - body.size()), body);
  // The byte before the shown part is a newline, so the first shown line is whole.
  EXPECT_EQ(content[content.size() - body.size() - 1], '\n');
}

TEST_F(LogOpsTest, InvalidBytesBecomeOneReplacementPerRun) {
  const std::string r = "\xEF\xBF\xBD";
  // The first input is split into two literals because a hex escape takes every hex digit that
  // follows, and "b" is one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\xFF\xFE\xFD"
       "b",
       "a" + r + "b"},
      {"\xE4\xB8 cut \xE4\xB8\xAD", r + " cut 中"},
      {"\xC0\xAF overlong", r + " overlong"},
      {"\xED\xA0\x80 surrogate", r + " surrogate"},
      {"\xF4\x90\x80\x80 too big", r + " too big"},
      {"\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
      {"tail\xE4", "tail" + r},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ReplaceInvalidUtf8Runs(in), want) << in;
  fs::create_directories(log_dir_);
  Spit(log_dir_ / "app.log", "x\xFF\xC3y\n");
  EXPECT_EQ(GetRecentLogs(log_dir_, "app"), "x" + r + "y\n");
}

TEST_F(LogOpsTest, OpenLogDirNeedsFolderAndReportsStartFailure) {
  // The message matters here, and EXPECT_THROW would check only the type.
  try {
    OpenLogDir("");
    FAIL() << "no error";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "log dir not initialized");
  }
  // No opener on PATH: the folder is still created, the start failure comes back.
  ::setenv("PATH", root_.c_str(), 1);
  EXPECT_THROW(OpenLogDir(log_dir_), common::Error);
  EXPECT_TRUE(fs::is_directory(log_dir_));
}

TEST_F(LogOpsTest, PlatformInfoAndTime) {
  const common::Json j = GetPlatformInfo();
  ASSERT_EQ(j.size(), 2u);
  // "arch" sorts before "os", so this also shows that keys keep their insertion order.
  EXPECT_EQ(j.begin().key(), "os");
  EXPECT_EQ(j["os"], "linux");
#if defined(__x86_64__)
  EXPECT_EQ(j["arch"], "amd64");
#endif
  EXPECT_TRUE(std::regex_match(timeNow(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}

TEST_F(LogOpsTest, UserHomePrefersUserProfileThenHome) {
  ::setenv("USERPROFILE", "/profile", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(UserHome(), "/profile");
  ::setenv("USERPROFILE", "", 1);
  EXPECT_EQ(UserHome(), "/home/someone");
  ::unsetenv("USERPROFILE");
  ::unsetenv("HOME");
  // Uses the effective user, as UserHome does in its last step.
  const passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(UserHome(), pw->pw_dir);
}

TEST_F(LogOpsTest, ClaudeSettingsCreatedOnlyWhenMissing) {
  const fs::path home = root_ / "home";
  ensureClaudeSettings(home);
  const fs::path file = home / ".claude" / "settings.json";
  // The exact text fixes the key order, the two-space indent and the lack of a final newline.
  EXPECT_EQ(Slurp(file),
            "{\n  \"bypassPermissionsModeEnabled\": true,\n  \"hasCompletedOnboarding\": true\n}");
  // Mode 0644 after the umask: 022 leaves it whole, while 077 would make this check fail.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  // An empty file is not valid JSON, yet it counts as existing and is not filled in.
  Spit(file, "");
  ensureClaudeSettings(home);
  EXPECT_EQ(Slurp(file), "");

  // A dangling link is an existing entry: nothing is written through it.
  fs::remove(file);
  fs::create_symlink(root_ / "elsewhere.json", file);
  ensureClaudeSettings(home);
  EXPECT_FALSE(fs::exists(root_ / "elsewhere.json"));
}

}  // namespace
}  // namespace pendrel::app
