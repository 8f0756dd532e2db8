#include "pendrel/toolkind/projfs.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::toolkind {
namespace {

namespace fs = std::filesystem;

class ProjFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("projfs-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "proj");
  }
  void TearDown() override { fs::remove_all(root_); }

  mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path root_;
};

TEST_F(ProjFSTest, SeparatorsAndDuplicateSlashesNameOneFile) {
  localProjFS p((root_ / "proj").string());
  p.Write("rules/a.md", "one");
  EXPECT_EQ(p.Read("rules\\a.md"), "one");
  EXPECT_EQ(p.Read("rules//a.md"), "one");
  EXPECT_EQ(p.Read("./rules/x/../a.md"), "one");
  EXPECT_EQ(p.FullPath("rules\\a.md"), (root_ / "proj" / "rules" / "a.md").string());
}

TEST_F(ProjFSTest, WriteCreatesParentsAndModes) {
  localProjFS p((root_ / "proj").string());
  p.Write("a/b/c.txt", "x");
  EXPECT_TRUE(fs::is_directory(root_ / "proj" / "a" / "b"));
  EXPECT_EQ(ModeOf(root_ / "proj" / "a" / "b" / "c.txt"), 0644u);

  // A key file is owner-only even when it existed with a wider mode.
  p.Write("k.json", "old");
  p.WriteSecret("k.json", "new");
  EXPECT_EQ(ModeOf(root_ / "proj" / "k.json"), 0600u);
  EXPECT_EQ(test::ReadText(root_ / "proj" / "k.json"), "new");

  // A plain rewrite keeps the mode the file has.
  p.Write("k.json", "again");
  EXPECT_EQ(ModeOf(root_ / "proj" / "k.json"), 0600u);

  p.WriteExecutable("run.sh", "#!/bin/sh\n");
  EXPECT_EQ(ModeOf(root_ / "proj" / "run.sh"), 0755u);
}

TEST_F(ProjFSTest, ExistsRemoveAndMissingRead) {
  localProjFS p((root_ / "proj").string());
  EXPECT_FALSE(p.Exists("nope.txt"));
  EXPECT_NO_THROW(p.Remove("nope.txt"));
  EXPECT_THROW(p.Read("nope.txt"), common::Error);
  p.Write("f.txt", "1");
  EXPECT_TRUE(p.Exists("f.txt"));
  p.Remove("f.txt");
  EXPECT_FALSE(fs::exists(root_ / "proj" / "f.txt"));
}

TEST_F(ProjFSTest, PathsLeavingTheRootAreRefused) {
  localProjFS p((root_ / "proj").string());
  test::WriteText(root_ / "outside.txt", "secret");
  for (const char* rel : {"../outside.txt", "..\\outside.txt", "a/../../outside.txt", "/etc/passwd",
                          "\\etc\\passwd", "", ".", "a/.."}) {
    SCOPED_TRACE(rel);
    EXPECT_THROW(p.Write(rel, "x"), common::Error);
    EXPECT_THROW(p.Read(rel), common::Error);
    EXPECT_THROW(p.Remove(rel), common::Error);
  }
  EXPECT_EQ(test::ReadText(root_ / "outside.txt"), "secret");
  try {
    p.Write("../outside.txt", "x");
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "路径 \"../outside.txt\" 超出项目目录");
  }
}

}  // namespace
}  // namespace pendrel::toolkind
