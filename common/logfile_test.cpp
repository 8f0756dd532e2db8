/*
 * Checks the log helpers against real files in a fresh temporary folder, and the tail cutting on
 * plain strings. The file tests prepare the files by hand, call OpenAppendLog or RotateLog, then
 * compare the bytes on disk and, where it matters, the mode bits.
 */
#include "common/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/fileio.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// Each test gets its own folder, so fixed names such as app.log cannot meet between tests or runs.
class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so it needs a mutable string, which then holds the real
    // path.
    std::string tmpl = (fs::temp_directory_path() / "logfile_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  static mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
};

TEST_F(LogFileTest, AnEmptyFileBeginsWithTheMarkOnce) {
  const fs::path log = dir_ / "app.log";
  std::uintmax_t size = 0;
  {
    UniqueFd fd = OpenAppendLog(log, {.mode = 0640, .bom = true}, &size);
    ASSERT_TRUE(fd.Valid());
    EXPECT_EQ(size, kUtf8Bom.size());
    ASSERT_EQ(WriteAll(fd.Get(), "one\n"), 0);
  }
  // No mode is given, so the default 0644 applies; as the file exists and enforce_mode is off, its
  // 0640 must survive.
  UniqueFd again = OpenAppendLog(log, {.bom = true}, &size);
  ASSERT_TRUE(again.Valid());
  // A size of 7: the 3-byte mark and the 4 bytes of the first line.
  EXPECT_EQ(size, kUtf8Bom.size() + 4);
  ASSERT_EQ(WriteAll(again.Get(), "two\n"), 0);
  EXPECT_EQ(ReadFile(log), std::string(kUtf8Bom) + "one\ntwo\n");
  EXPECT_EQ(ModeOf(log), 0640u);
}

TEST_F(LogFileTest, TruncateAndEnforcedModeStartAPrivateLogOfThisRun) {
  const fs::path log = dir_ / "debug.log";
  // Created with 0644 because open applies its mode only to a new file: the 0600 below can then
  // come only from enforce_mode.
  WriteFileAtomic(log, "earlier run\n", 0644);
  UniqueFd fd = OpenAppendLog(log, {.mode = 0600, .truncate = true, .enforce_mode = true});
  ASSERT_TRUE(fd.Valid());
  ASSERT_EQ(WriteAll(fd.Get(), "now\n"), 0);
  EXPECT_EQ(ReadFile(log), "now\n");
  EXPECT_EQ(ModeOf(log), 0600u);
}

TEST_F(LogFileTest, ALinkAtTheLogsNameIsRefused) {
  WriteFileAtomic(dir_ / "target", "untouched");
  fs::create_symlink(dir_ / "target", dir_ / "app.log");
  UniqueFd fd = OpenAppendLog(dir_ / "app.log", {.bom = true});
  EXPECT_FALSE(fd.Valid());
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(ReadFile(dir_ / "target"), "untouched");
}

TEST_F(LogFileTest, RotationReplacesTheFormerCopy) {
  const fs::path log = dir_ / "app.log";
  WriteFileAtomic(dir_ / "app.log.1", "oldest");
  WriteFileAtomic(log, "older");
  EXPECT_TRUE(RotateLog(log));
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(ReadFile(dir_ / "app.log.1"), "older");
  EXPECT_FALSE(RotateLog(log));  // nothing to rotate
}

TEST(KeptTailTest, KeepsWholeLinesOfTheTail) {
  struct Case {
    std::string_view data;
    std::size_t keep;
    std::string_view want;
  };
  // In the 12-byte rows, keep 8 starts exactly at "bbb" and still loses that line, while keep 9
  // takes in the line feed before it, so only that feed is dropped.
  const Case cases[] = {
      {"short\n", 10, "short\n"},            // within the bound: all of it
      {"aaa\nbbb\nccc\n", 6, "ccc\n"},       // "b\nccc\n": the partial line goes
      {"aaa\nbbb\nccc\n", 8, "ccc\n"},       // a line start the cut cannot tell: dropped too
      {"aaa\nbbb\nccc\n", 9, "bbb\nccc\n"},  // cut right after a line feed
      {"no line feed at all", 5, "t all"},   // no line feed: the raw tail stays
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeptTail(c.data, c.keep), c.want) << c.data << " keep " << c.keep;
  }
  EXPECT_EQ(WholeLinesOf("partial\nwhole\n"), "whole\n");
  EXPECT_EQ(WholeLinesOf("partial"), "partial");
}

}  // namespace
}  // namespace common
