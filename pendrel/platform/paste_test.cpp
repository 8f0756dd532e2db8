#include "pendrel/platform/paste.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

class PasteTest : public ::testing::Test {
 protected:
  fs::path Src() const { return dir_.Root() / "src"; }
  fs::path Dst() const { return dir_.Root() / "dst"; }
  void SetUp() override {
    fs::create_directories(Src());
    fs::create_directories(Dst());
  }
  test::PrivateHome dir_;
};

TEST_F(PasteTest, NumberedNames) {
  struct Case {
    const char* name;
    int n;
    const char* want;
  } cases[] = {{"a.txt", 0, "a.txt"}, {"a.txt", 1, "a (1).txt"}, {"a.txt", 2, "a (2).txt"},
               {"Makefile", 1, "Makefile (1)"}, {".env", 1, " (1).env"}, {"x.tar.gz", 3, "x.tar (3).gz"}};
  for (const auto& c : cases) EXPECT_EQ(NumberedName(c.name, c.n), c.want) << c.name;
}

TEST_F(PasteTest, NeverReplacesAndCopiesWholeTreesWithTheirLinks) {
  test::WriteText(Src() / "a.txt", "new");
  test::WriteText(Src() / ".env", "K=1");
  test::WriteText(Dst() / "a.txt", "old");
  test::WriteText(Dst() / "a (1).txt", "old 1");
  test::WriteText(Dst() / ".env", "old env");
  fs::create_directories(Src() / "tree" / "sub");
  test::WriteText(Src() / "tree" / "sub" / "f.sh", "echo");
  ::chmod((Src() / "tree" / "sub" / "f.sh").c_str(), 0755);
  fs::create_symlink("sub/f.sh", Src() / "tree" / "link");
  ASSERT_EQ(::mkfifo((Src() / "tree" / "fifo").c_str(), 0600), 0);

  auto made = PasteInto({(Src() / "a.txt").string(), (Src() / ".env").string(), (Src() / "tree").string()},
                        Dst().string());
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0], (Dst() / "a (2).txt").string());
  EXPECT_EQ(made[1], (Dst() / " (1).env").string());
  EXPECT_EQ(made[2], (Dst() / "tree").string());
  EXPECT_EQ(test::ReadText(Dst() / "a.txt"), "old");
  EXPECT_EQ(test::ReadText(Dst() / "a (1).txt"), "old 1");
  EXPECT_EQ(test::ReadText(Dst() / "a (2).txt"), "new");
  EXPECT_EQ(test::ReadText(Dst() / "tree" / "sub" / "f.sh"), "echo");
  EXPECT_EQ(fs::status(Dst() / "tree" / "sub" / "f.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_TRUE(fs::is_symlink(Dst() / "tree" / "link"));
  EXPECT_EQ(fs::read_symlink(Dst() / "tree" / "link"), "sub/f.sh");
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dst() / "tree" / "fifo")));

  // Into the folder it comes from: a numbered copy beside it.
  made = PasteInto({(Src() / "tree").string()}, Src().string());
  EXPECT_EQ(made, std::vector<std::string>{(Src() / "tree (1)").string()});
}

TEST_F(PasteTest, RefusalsAndAnEndToTheNameSearch) {
  fs::create_directories(Src() / "tree" / "inner");
  test::WriteText(Src() / "file.txt", "x");
  EXPECT_EQ(test::ErrorOf([&] { (void)PasteInto({(Src() / "tree").string()}, (Src() / "tree" / "inner").string()); }),
            "不能把文件夹粘贴到它自身之内: " + (Src() / "tree").string());
  EXPECT_EQ(test::ErrorOf([&] { (void)PasteInto({(Src() / "tree").string()}, (Src() / "tree").string()); }),
            "不能把文件夹粘贴到它自身之内: " + (Src() / "tree").string());
  EXPECT_FALSE(fs::exists(Src() / "tree" / "inner" / "tree"));
  EXPECT_EQ(test::ErrorOf([&] { (void)PasteInto({}, (Src() / "file.txt").string()); }), "粘贴目标不是目录");
  EXPECT_EQ(test::ErrorOf([&] { (void)PasteInto({}, (Src() / "none").string()); }).rfind("目标目录不可用: ", 0), 0u);
  EXPECT_EQ(test::ErrorOf([&] { (void)PasteInto({(Src() / "gone").string()}, Dst().string()); })
                .rfind("源不可用 " + (Src() / "gone").string() + ": ", 0),
            0u);

  test::WriteText(Dst() / "x", "");
  for (int n = 1; n <= kMaxFreeNameTries; ++n) test::WriteText(Dst() / ("x (" + std::to_string(n) + ")"), "");
  test::WriteText(Src() / "x", "");
  EXPECT_EQ(test::ErrorOf([&] { (void)PasteInto({(Src() / "x").string()}, Dst().string()); }),
            "找不到可用的文件名: " + (Dst() / "x").string());
}

}  // namespace
}  // namespace pendrel::platform
