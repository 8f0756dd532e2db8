#include "pendrel/fsexplorer/explorer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::fsexplorer {
namespace {

namespace fs = std::filesystem;

TEST(FsexplorerCleanLocalPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/..", "/a"},
      {"a/..", "."},
      {"/../x", "/x"},
      {"../a/../..", "../.."},
      {"./a/", "a"},
      {"/a/b/c", "/a/b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLocalPath(c.in), c.want) << c.in;
}

class FsexplorerExplorer : public testing::Test {
 protected:
  // A file of the given content whose modification time is secs after the epoch.
  std::string Put(const std::string& rel, const std::string& content = "x", long secs = 1000) {
    test::WriteText(root_ / rel, content);
    return Touch(rel, secs);
  }
  // Sets the modification time of the item itself (a link is not followed).
  std::string Touch(const std::string& rel, long secs) {
    const fs::path p = root_ / rel;
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    return p.string();
  }
  std::string Dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return (root_ / rel).string();
  }
  static std::vector<std::string> Names(const std::vector<FileEntry>& entries) {
    std::vector<std::string> out;
    for (const FileEntry& e : entries) out.push_back(e.Name);
    return out;
  }

  test::PrivateHome home_;
  const fs::path root_ = home_.Root() / "w";
  Explorer explorer_;
};

TEST_F(FsexplorerExplorer, ListHidesIgnoredNamesAndSorts) {
  Put("vendor");
  Dir(".git");
  Put(".env");
  Dir("Vendor");
  Put("b.txt");
  Put("A.md");
  Dir("sub");
  Dir("node_modules");
  fs::create_directory_symlink(root_ / "sub", root_ / "link");
  fs::create_symlink(root_ / "gone", root_ / "dangling");
  const std::vector<FileEntry> rows = explorer_.List(root_.string() + "//");
  // A link is described as its target; a dangling one as itself.
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"link", "sub", "Vendor", ".env", "A.md",
                                                   "b.txt", "dangling"}));
  EXPECT_EQ(rows[1].Path, root_.string() + "/sub");
  EXPECT_EQ(rows[0].FileType, "dir");
  EXPECT_EQ(rows[4].FileType, "code");
  EXPECT_FALSE(rows[6].IsDir);

  EXPECT_TRUE(explorer_.List(Dir("empty")).empty());
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.List((root_ / "missing").string()); }),
            "无法读取目录: open " + (root_ / "missing").string() + ": No such file or directory");
}

TEST_F(FsexplorerExplorer, ReadContent) {
  std::string zero_at_511(600, 'x');
  zero_at_511[511] = '\0';
  std::string zero_at_512(600, 'x');
  zero_at_512[512] = '\0';
  const std::string big(kPreviewContentLimit + 1, 'y');
  const struct {
    std::string content;
    std::string want_error;
    std::size_t want_bytes;
    bool want_truncated;
  } cases[] = {
      {"", "", 0, false},
      {big, "", static_cast<std::size_t>(kPreviewContentLimit), true},
      {zero_at_511, "二进制文件，无法预览文本内容", 0, false},
      {zero_at_512, "", 600, false},
  };
  for (const auto& c : cases) {
    const std::string path = Put("f", c.content);
    FileContentResult r;
    EXPECT_EQ(test::ErrorOf([&] { r = explorer_.ReadContent(path); }), c.want_error);
    EXPECT_EQ(r.Content.size(), c.want_bytes);
    EXPECT_EQ(r.Content, c.content.substr(0, c.want_bytes));
    EXPECT_EQ(r.Truncated, c.want_truncated);
  }
  const std::string huge = Put("huge");
  fs::resize_file(huge, kPreviewSizeLimit + 1);  // sparse: nothing is written
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.ReadContent(huge); }),
            "文件太大（20.0 MB > 20 MB），无法预览");
  const std::string missing = (root_ / "nope").string();
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.ReadContent(missing); }),
            "文件不存在: stat " + missing + ": No such file or directory");
  // Only regular files are opened: a pipe without a writer would block the read.
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.ReadContent(Dir("d")); }),
            "读取失败: 不是普通文件: " + (root_ / "d").string());
  const std::string fifo = (root_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.ReadContent(fifo); }),
            "读取失败: 不是普通文件: " + fifo);
}

TEST_F(FsexplorerExplorer, GetInfo) {
  Put("sub/pic.PNG", "12345", 1700000000);
  const FileEntry file = explorer_.GetInfo(root_.string() + "/sub/pic.PNG");
  EXPECT_EQ(file.Name, "pic.PNG");
  EXPECT_EQ(file.Path, root_.string() + "/sub/pic.PNG");
  EXPECT_EQ(file.Size, 5);
  EXPECT_EQ(file.ModTime, common::TimePoint(std::chrono::seconds(1700000000)));
  EXPECT_EQ(file.FileType, "image");
  EXPECT_EQ(file.Ext, ".png");
  const FileEntry dir = explorer_.GetInfo(root_.string() + "//sub/");
  EXPECT_EQ(dir.Name, "sub");
  EXPECT_EQ(dir.Path, root_.string() + "//sub/");  // not cleaned
  EXPECT_EQ(dir.FileType, "dir");
  const std::string missing = root_.string() + "/gone";
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.GetInfo(missing); }),
            "stat " + missing + ": No such file or directory");
}

TEST_F(FsexplorerExplorer, ListRecentWalksSkipsAndCaches) {
  Put("a.txt", "x", 100);
  Put("src/b.go", "x", 300);
  Put("src/deep/c.go", "x", 200);
  Put(".env", "x", 50);
  Put(".venv/lib/x.py", "x", 900);
  Put("node_modules/m/index.js", "x", 900);
  Put("src/vendor/v.go", "x", 900);
  fs::create_symlink(root_ / "src", root_ / "srclink");
  Touch("srclink", 10);
  const std::string root = root_.string() + "/./";
  std::vector<FileEntry> first = explorer_.ListRecent(root, 0, 2);
  EXPECT_EQ(Names(first), (std::vector<std::string>{"b.go", "c.go"}));
  EXPECT_EQ(first[1].Path, root_.string() + "/src/deep/c.go");

  Put("src/new.go", "x", 999);
  // Later pages show the scan of the first page, also for the uncleaned root text.
  std::vector<FileEntry> rest = explorer_.ListRecent(root_.string(), 2, 200);
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].Name, "a.txt");
  EXPECT_EQ(rest[1].Name, ".env");
  EXPECT_EQ(rest[2].Name, "srclink");  // a link counts as a file; its time is the link's own
  EXPECT_EQ(Names(explorer_.ListRecent(root, 0, 1)), (std::vector<std::string>{"new.go"}));
  // Another root scans that root.
  EXPECT_EQ(Names(explorer_.ListRecent(root_.string() + "/src/deep", 0, 5)),
            (std::vector<std::string>{"c.go"}));

  const std::string file = (root_ / "a.txt").string();
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.ListRecent(file, 0, 5); }),
            "最近修改的根路径不是目录: " + file);
  const std::string missing = (root_ / "none").string();
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.ListRecent(missing + "/", 0, 5); }),
            "无法读取目录: stat " + missing + ": No such file or directory");
  EXPECT_EQ(test::ErrorOf([&] { (void)explorer_.ListRecent(root, 0, 201); }),
            "最近修改分页 limit 必须在 1-200 之间");
}

}  // namespace
}  // namespace pendrel::fsexplorer
