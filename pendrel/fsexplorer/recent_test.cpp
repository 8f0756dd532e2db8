#include "pendrel/fsexplorer/recent.h"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::fsexplorer {
namespace {

using std::chrono::seconds;

FileEntry At(const std::string& path, int secs) {
  return newFileEntry(path.substr(path.rfind('/') + 1), path, 1, common::TimePoint(seconds(secs)));
}

std::vector<std::string> Paths(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const FileEntry& e : entries) out.push_back(e.Path);
  return out;
}

TEST(FsexplorerRecentPage, Validation) {
  const std::string offset_msg = "最近修改分页 offset 不能小于 0";
  const std::string limit_msg = "最近修改分页 limit 必须在 1-200 之间";
  const struct {
    int offset;
    int limit;
    std::string want;
  } cases[] = {
      {0, 1, ""},          {0, 200, ""},       {7, 20, ""},          {0, 0, limit_msg},
      {0, 201, limit_msg}, {0, -3, limit_msg}, {-1, 20, offset_msg}, {-1, 0, offset_msg},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::ErrorOf([&] { validateRecentPage(c.offset, c.limit); }), c.want)
        << c.offset << "," << c.limit;
  }
}

TEST(FsexplorerRecentPage, SkippedFolders) {
  for (const char* name : {".venv", ".git", ".x", "node_modules", "vendor", "__pycache__"}) {
    EXPECT_TRUE(shouldSkipRecentDir(name)) << name;
  }
  for (const char* name : {"src", "Vendor", "venv.", "a.b"}) {
    EXPECT_FALSE(shouldSkipRecentDir(name)) << name;
  }
}

TEST(FsexplorerRecentPage, SortNewestFirstThenLowerPathStable) {
  const struct {
    std::vector<FileEntry> in;
    std::vector<std::string> want;
  } cases[] = {
      {{At("/r/old", 1), At("/r/new", 9), At("/r/mid", 5)}, {"/r/new", "/r/mid", "/r/old"}},
      {{At("/r/b", 5), At("/r/C", 5), At("/r/a", 5)}, {"/r/a", "/r/b", "/r/C"}},
      // Equal when lower-cased: the input order stays.
      {{At("/r/X", 5), At("/r/x", 5)}, {"/r/X", "/r/x"}},
      {{At("/r/x", 5), At("/r/X", 5)}, {"/r/x", "/r/X"}},
      {{}, {}},
  };
  for (auto c : cases) {
    sortRecentEntries(c.in);
    EXPECT_EQ(Paths(c.in), c.want);
  }
}

TEST(FsexplorerRecentPage, Paginate) {
  const std::vector<FileEntry> list = {At("/0", 5), At("/1", 4), At("/2", 3), At("/3", 2),
                                       At("/4", 1)};
  const struct {
    int offset;
    int limit;
    std::vector<std::string> want;
  } cases[] = {
      {0, 2, {"/0", "/1"}}, {3, 2, {"/3", "/4"}},
      {4, 10, {"/4"}},      {0, 200, {"/0", "/1", "/2", "/3", "/4"}},
      {5, 1, {}},           {9, 3, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Paths(paginateRecentEntries(list, c.offset, c.limit)), c.want);
  EXPECT_TRUE(paginateRecentEntries({}, 0, 20).empty());
}

TEST(FsexplorerRecentPage, FileLimit) {
  std::vector<FileEntry> list(kRecentFileLimit - 1, At("/f", 1));
  AppendRecentEntry(list, At("/last", 1));
  EXPECT_EQ(list.size(), kRecentFileLimit);
  EXPECT_EQ(test::ErrorOf([&] { AppendRecentEntry(list, At("/over", 1)); }),
            "项目文件超过 100000 个，无法生成最近修改列表");
}

TEST(FsexplorerRecentCache, OneRootExactText) {
  recentFilesCache cache;
  EXPECT_EQ(cache.get(""), nullptr);
  auto empty = std::make_shared<const std::vector<FileEntry>>();
  cache.put("/a", empty);
  EXPECT_EQ(cache.get("/a"), empty);  // an empty scan is still a stored list
  EXPECT_EQ(cache.get("/a/"), nullptr);
  EXPECT_EQ(cache.get("/b"), nullptr);
  auto other = std::make_shared<const std::vector<FileEntry>>(1, At("/b/x", 1));
  cache.put("/b", other);
  EXPECT_EQ(cache.get("/a"), nullptr);
  EXPECT_EQ(cache.get("/b"), other);
}

// Each step asks for a page; the scan answers the files of its "disk" at that moment.
TEST(FsexplorerRecentCache, LaterPagesComeFromTheFirstPagesScan) {
  recentFilesCache cache;
  std::map<std::string, std::vector<FileEntry>> disk = {
      {"/a", {At("/a/1", 1), At("/a/2", 2), At("/a/3", 3)}},
      {"/b", {At("/b/1", 1)}},
  };
  int scans = 0;
  const auto page = [&](const std::string& root, int offset, int limit) {
    return Paths(RecentPage(cache, root, offset, limit, [&] {
      ++scans;
      if (!disk.count(root)) throw common::Error("gone");
      return disk[root];
    }));
  };
  const struct {
    std::string root;
    int offset;
    int limit;
    std::function<void()> change;  // applied to the disk after the step
    std::vector<std::string> want;
    int want_scans;
  } steps[] = {
      {"/a", 0, 2, [&] { disk["/a"].push_back(At("/a/9", 9)); }, {"/a/3", "/a/2"}, 1},
      {"/a", 2, 2, nullptr, {"/a/1"}, 1},          // from the cache: /a/9 not seen
      {"/a", 5, 2, nullptr, {}, 1},                // past the end, still cached
      {"/b", 1, 2, nullptr, {}, 2},                // another root scans
      {"/a", 1, 2, nullptr, {"/a/3", "/a/2"}, 3},  // /b replaced /a: scans again
      {"/a", 0, 1, nullptr, {"/a/9"}, 4},          // offset 0 always scans
      {"/gone", 0, 1, nullptr, {}, 5},             // fails, cache kept
      {"/a", 1, 1, nullptr, {"/a/3"}, 5},
      {"/a", -1, 1, nullptr, {}, 5},  // refused before any scan
  };
  for (const auto& s : steps) {
    std::vector<std::string> got;
    const std::string error = test::ErrorOf([&] { got = page(s.root, s.offset, s.limit); });
    EXPECT_EQ(got, s.want) << s.root << " " << s.offset << " " << error;
    EXPECT_EQ(scans, s.want_scans) << s.root << " " << s.offset;
    if (s.change) s.change();
  }
}

}  // namespace
}  // namespace pendrel::fsexplorer
