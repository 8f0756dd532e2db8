/*
 * Runs ReplaceInFolder on a real temporary folder and judges it by its result and by what is left
 * on disk. The fixture makes a new folder for each test and holds it open, so replacements go
 * through the descriptor while the checks go by path. Callbacks in the options write to locals
 * captured by reference, which show how often a name was asked for and which file was handed over.
 */
#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/fileio.h"

namespace common {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "atomic_write_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    folder_.Reset(OpenNoIntr(dir_.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(folder_.Valid());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Hidden names are listed too, so a temporary file left behind would show up beside the target.
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
  UniqueFd folder_;
};

TEST_F(AtomicWriteTest, ReplacesWithTheModeThroughTheNamedTemporaryFile) {
  WriteFileAtomic(dir_ / "store", "old");
  int names_asked = 0;
  const AtomicWriteOptions options{.mode = 0600, .temp_name = [&names_asked] {
                                     ++names_asked;
                                     return std::string(".store-fixed.tmp");
                                   }};
  const ReplaceResult r = ReplaceInFolder(folder_.Get(), "store", "new", options);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.step, ReplaceStep::kNone);
  EXPECT_EQ(r.temp, ".store-fixed.tmp");
  EXPECT_EQ(names_asked, 1);
  EXPECT_EQ(ReadFile(dir_ / "store"), "new");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "store").c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(), std::set<std::string>{"store"});
}

TEST_F(AtomicWriteTest, ATakenTemporaryNameIsNeverWrittenThrough) {
  // A link planted at the temporary name is left alone: another name is asked for.
  fs::create_symlink(dir_ / "elsewhere", dir_ / ".taken.tmp");
  // Call 0 gives the taken name, where exclusive creation fails with EEXIST; call 1 gives the free
  // one.
  int calls = 0;
  const AtomicWriteOptions options{
      .temp_name = [&calls] { return std::string(calls++ == 0 ? ".taken.tmp" : ".free.tmp"); }};
  const ReplaceResult r = ReplaceInFolder(folder_.Get(), "store", "data", options);
  EXPECT_EQ(r.err, 0);
  EXPECT_EQ(r.temp, ".free.tmp");
  // exists follows links, so this would be true had the write created the link's target.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(ReadFile(dir_ / "store"), "data");
}

TEST_F(AtomicWriteTest, AFailedRenameIsRetriedThenReportedWithoutATemporaryFile) {
  fs::create_directory(dir_ / "folder");
  fs::create_directory(dir_ / "folder" / "inside");  // a full folder cannot be replaced
  const auto start = std::chrono::steady_clock::now();
  const ReplaceResult r =
      ReplaceInFolder(folder_.Get(), "folder", "x",
                      {.rename_attempts = 3, .rename_retry_delay = std::chrono::milliseconds(10)});
  // Three attempts have two pauses between them, none before the first: 2 x 10 ms = 20 ms at
  // least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
  EXPECT_EQ(r.step, ReplaceStep::kRename);
  EXPECT_NE(r.err, 0);
  EXPECT_EQ(Names(), std::set<std::string>{"folder"});
}

TEST_F(AtomicWriteTest, TheReplacedFileIsHandedOverOnlyAfterTheRename) {
  WriteFileAtomic(dir_ / "store", "old");
  struct stat old_st {};
  ASSERT_EQ(::stat((dir_ / "store").c_str(), &old_st), 0);
  ino_t handed = 0;
  // fstat works on a path-only descriptor. The inode tells the old file from the new one, as both
  // exist until the rename.
  const AtomicWriteOptions options{.on_replaced = [&handed](UniqueFd replaced) {
    struct stat st {};
    if (::fstat(replaced.Get(), &st) == 0) handed = st.st_ino;
  }};
  ASSERT_EQ(ReplaceInFolder(folder_.Get(), "store", "new", options).err, 0);
  EXPECT_EQ(handed, old_st.st_ino);

  handed = 0;  // no file before: nothing to hand over
  ASSERT_EQ(ReplaceInFolder(folder_.Get(), "fresh", "new", options).err, 0);
  EXPECT_EQ(handed, 0u);
}

}  // namespace
}  // namespace common
