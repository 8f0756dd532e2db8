#include "pendrel/fsexplorer/walk.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::fsexplorer {
namespace {

namespace fs = std::filesystem;

class FsexplorerWalk : public ::testing::Test {
 protected:
  void Put(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    test::WriteText(root_ / rel, "x");
  }
  std::vector<std::string> Rel(const std::vector<std::string>& paths) const {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.substr(root_.string().size() + 1));
    return out;
  }
  test::PrivateHome home_;
  const fs::path root_ = home_.Root() / "w";
};

TEST_F(FsexplorerWalk, RecursiveListSkipsFoldersBelowTheStartOnly) {
  Put("build/a.txt");
  Put("build/build/hidden.txt");
  Put("build/src/.config/x");
  Put("build/src/b.txt");
  Put("build/.env");
  fs::create_directory_symlink(root_ / "build", root_ / "build" / "src" / "loop");
  const std::string start = (root_ / "build").string() + "/./";
  // A folder link is listed like a file and never entered, so the loop costs nothing.
  EXPECT_EQ(Rel(ListFilesRecursive(start)),
            (std::vector<std::string>{"build/.env", "build/a.txt", "build/src/b.txt",
                                      "build/src/loop"}));
  EXPECT_TRUE(ListFilesRecursive((root_ / "missing").string()).empty());
}

TEST_F(FsexplorerWalk, SearchMatcherTable) {
  const struct {
    const char* query;
    const char* name;
    bool match;
  } cases[] = {
      {"read", "readme.md", true},   {"read", "thread.py", true},  {"read*", "README", true},
      {"read*", "thread.py", false}, {"a?c", "abc", true},         {"a?c", "AXC", true},
      {"a?c", "ac", false},          {"a?c", "abbc", false},       {"*.md", "x.MD", true},
      {"a*b*c", "aXbYbc", true},     {"ä", "Ärger", true},         {"?", "界", true},
      {"[a]", "[a]", true},          {"[a]", "a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SearchNameMatches(c.query, c.name), c.match) << c.query << " " << c.name;
  }
}

TEST_F(FsexplorerWalk, SearchReportsFoldersWithSlashAndNeverEntersSkipped) {
  Put("readme.md");
  Put("src/thread.py");
  Put("node_modules/readme.md");
  Put(".github/READ.yml");
  fs::create_directories(root_ / "reader");
  fs::create_directory_symlink(root_, root_ / "src" / "read-loop");
  EXPECT_EQ(Rel(SearchEntries(root_.string(), "  READ ")),
            (std::vector<std::string>{".github/READ.yml", "reader/", "readme.md",
                                      "src/read-loop", "src/thread.py"}));
  EXPECT_TRUE(SearchEntries(root_.string(), " ").empty());
  EXPECT_EQ(test::ErrorOf([] { (void)SearchEntries("ssh://u@h/x", "a"); }),
            "SSH 目录不支持全量搜索");
}

TEST_F(FsexplorerWalk, LimitsStopTheWalks) {
  fs::create_directories(root_);
  for (std::size_t i = 0; i < kRecursiveFileLimit + 10; ++i) {
    test::WriteText(root_ / ("f" + std::to_string(i)), "");
  }
  EXPECT_EQ(ListFilesRecursive(root_.string()).size(), kRecursiveFileLimit);
  EXPECT_EQ(SearchEntries(root_.string(), "f").size(), kSearchResultLimit);
}

}  // namespace
}  // namespace pendrel::fsexplorer
