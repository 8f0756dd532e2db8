#include "pendrel/app/tempcleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/log.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

constexpr hours kDay{24};

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

void SetModTime(const fs::path& path, common::TimePoint time) {
  const auto ns = time.time_since_epoch().count();
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec both[2] = {ts, ts};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Everything below a fresh folder; `now_` is whole seconds so exact ages survive the
// file system's time stamps.
class TempCleanupTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pendrel-tempcleanup-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // A file of the given age at root_/rel.
  fs::path Old(const std::string& rel, std::chrono::nanoseconds age) {
    const fs::path path = root_ / rel;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    SetModTime(path, now_ - age);
    return path;
  }

  fs::path root_;
  common::TimePoint now_ = std::chrono::floor<std::chrono::seconds>(common::Now());
};

struct FileCase {
  std::string rel;
  std::chrono::nanoseconds age;
  bool removed;
};

void ExpectOutcome(const fs::path& base, const std::vector<FileCase>& cases) {
  for (const FileCase& c : cases) {
    EXPECT_EQ(!fs::exists(fs::symlink_status(base / c.rel)), c.removed) << c.rel;
  }
}

TEST_F(TempCleanupTest, TempFolderModeRemovesOnlyExpiredImagesAndRunScripts) {
  const std::vector<FileCase> cases = {
      {"tmp/pendrel_img_16d.png", 16 * kDay, true},
      {"tmp/PENDREL_IMG_upper.png", 16 * kDay, true},
      {"tmp/pendrel-installer-1/pendrel_img_deep.png", 16 * kDay, true},
      {"tmp/pendrel_img_exact.png", kTempFileMaxAge, true},
      {"tmp/pendrel_img_14d.png", 14 * kDay, false},
      {"tmp/pendrel_img_just_young.png", kTempFileMaxAge - std::chrono::seconds(1), false},
      {"tmp/pendrel_run_a1B2c3.sh", 16 * kDay, true},
      {"tmp/pendrel_run_young.sh", 14 * kDay, false},
      {"tmp/other.tmp", 300 * kDay, false},
      {"tmp/pendrel_acp_debug.log", 300 * kDay, false},
  };
  for (const FileCase& c : cases) Old(c.rel, c.age);
  fs::create_directories(root_ / "tmp/pendrel_img_folder");
  SetModTime(root_ / "tmp/pendrel_img_folder", now_ - 300 * kDay);

  EXPECT_EQ(cleanupPendrelTempFiles({{root_ / "tmp", true}}, now_), 5);
  ExpectOutcome(root_, cases);
  EXPECT_TRUE(fs::is_directory(root_ / "tmp/pendrel_img_folder"));
  EXPECT_TRUE(fs::is_directory(root_ / "tmp/pendrel-installer-1"));
}

TEST_F(TempCleanupTest, ProjectModeRemovesExpiredTemporaryFiles) {
  const std::vector<FileCase> cases = {
      {"p/.pendrel/clips/a.png", 16 * kDay, true},
      {"p/.pendrel/deep/x/CLIPS/y/b.bin", 16 * kDay, true},
      {"p/.pendrel/a/b/file.download", 16 * kDay, true},
      {"p/.pendrel/Uploads/c.pdf", 16 * kDay, true},
      {"p/.pendrel/pendrel_img_1.png", 16 * kDay, true},
      {"p/.pendrel/x.PART", kTempFileMaxAge, true},
      {"p/.pendrel/notes.md", 16 * kDay, false},
      {"p/.pendrel/tmp/new.txt", 1 * kDay, false},
      {"p/.pendrel/project.json", 300 * kDay, false},
      {"p/.pendrel/mytmp/c.txt", 16 * kDay, false},
  };
  for (const FileCase& c : cases) Old(c.rel, c.age);
  // Another user's file is not ours to remove, even where ours would be.
  const fs::path foreign = Old("p/.pendrel/tmp/foreign.txt", 16 * kDay);
  const bool foreign_owned = ::lchown(foreign.c_str(), ::geteuid() + 1, ::getegid()) == 0;

  EXPECT_EQ(cleanupPendrelTempRoot(root_ / "p/.pendrel", now_ - kTempFileMaxAge, false), 6);
  ExpectOutcome(root_, cases);
  if (foreign_owned) {
    EXPECT_TRUE(fs::exists(foreign));
  }
  for (const char* dir : {"clips", "deep/x/CLIPS/y", "Uploads", "a/b"}) {
    EXPECT_TRUE(fs::is_directory(root_ / "p/.pendrel" / dir)) << dir;
  }
}

TEST_F(TempCleanupTest, LinksAreNeverFollowedNorRemoved) {
  const fs::path victim_img = Old("victim/tmp/pendrel_img_old.png", 16 * kDay);
  const fs::path victim_tmp = Old("victim/old.tmp", 16 * kDay);
  const fs::path victim_clip = Old("victim/clips/old.png", 16 * kDay);
  const fs::path pendrel = root_ / "p/.pendrel";
  fs::create_directories(pendrel);
  fs::create_directory_symlink(root_ / "victim/tmp", pendrel / "tmp");
  fs::create_directory_symlink(root_ / "victim", pendrel / "clips");
  fs::create_symlink(victim_tmp, pendrel / "link.tmp");
  SetModTime(pendrel / "link.tmp", now_ - 16 * kDay);
  // A linked ".pendrel" and a linked temporary folder are refused as roots.
  fs::create_directories(root_ / "q");
  fs::create_directory_symlink(root_ / "victim", root_ / "q/.pendrel");
  fs::create_directory_symlink(root_ / "victim/tmp", root_ / "linked-tmp");

  const std::vector<TempRoot> roots = {
      {pendrel, false}, {root_ / "q/.pendrel", false}, {root_ / "linked-tmp", true}};
  EXPECT_EQ(cleanupPendrelTempFiles(roots, now_), 0);
  for (const fs::path& p : {victim_img, victim_tmp, victim_clip}) EXPECT_TRUE(fs::exists(p)) << p;
  for (const char* link : {"tmp", "clips", "link.tmp"}) {
    EXPECT_TRUE(fs::is_symlink(pendrel / link)) << link;
  }
}

TEST_F(TempCleanupTest, MissingOrPlainRootsAreSkippedAndLookupFailureEndsPass) {
  EXPECT_EQ(cleanupPendrelTempRoot(root_ / "none/.pendrel", now_, false), 0);
  std::ofstream(root_ / "plain") << "x";
  EXPECT_EQ(cleanupPendrelTempRoot(root_ / "plain", now_, true), 0);

  const fs::path first = Old("a/.pendrel/tmp/x", 16 * kDay);
  const fs::path after = Old("c/.pendrel/tmp/x", 16 * kDay);
  // Looking up a path below a plain file fails with something other than "missing".
  const std::vector<TempRoot> roots = {{root_ / "a/.pendrel", false},
                                       {root_ / "plain/.pendrel", false},
                                       {root_ / "c/.pendrel", false}};
  EXPECT_THROW((void)cleanupPendrelTempFiles(roots, now_), common::Error);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(after));
}

TEST(TempPathTest, ProjectModeNames) {
  const fs::path root = "/p/.pendrel";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/p/.pendrel", false},
      {"/p/.pendrel/", false},
      {"/p/.pendrel/tmp", false},
      {"/p/.pendrel/tmp/a.txt", true},
      {"/p/.pendrel/Attachments/a", true},
      {"/p/.pendrel/a/TEMP/b/c.txt", true},
      {"/p/.pendrel/clip/c", true},
      {"/p/.pendrel/notes.md", false},
      {"/p/.pendrel/mytmp/a", false},
      {"/p/.pendrel/x.Partial", true},
      {"/p/.pendrel/x.temp", true},
      {"/p/.pendrel/x.tmp", true},
      {"/p/.pendrel/x.download", true},
      {"/p/.pendrel/x.tmp.md", false},
      {"/p/.pendrel/Pendrel_Img_1.png", true},
      {"/p/.pendrel/a\\tmp\\b", true},
      {"/p/.pendrel/../.pendrel/tmp/a", true},
      {"/p/.pendrel/../x/tmp/a", false},
      {"/p/tmp/a.tmp", false},
      {"/p/.pendrelx/tmp/a", false},
      {"relative/tmp/a.tmp", false},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(isPendrelTemporaryPath(root, path), want) << path;
}

TEST(TempRootsTest, CleanedUniqueAndOnlyPendrelFolders) {
  const std::vector<fs::path> dirs = {
      "/w/a/.pendrel",   "/w/a/.pendrel/",           "/w/b", "  ", "", "rel/.pendrel",
      "/w/c/./.pendrel", "/w/d/.pendrel/../.pendrel"};
  const std::vector<TempRoot> want = {{"/tmp/pendrel-0", true},
                                      {"/w/a/.pendrel", false},
                                      {"/w/c/.pendrel", false},
                                      {"/w/d/.pendrel", false}};
  EXPECT_EQ(CollectTempRoots("/tmp//pendrel-0/", dirs), want);
  // A project folder that is the temporary folder itself is cleaned in temp mode, once.
  EXPECT_EQ(CollectTempRoots("/x/.pendrel", {"/x/.pendrel/"}),
            (std::vector<TempRoot>{{"/x/.pendrel", true}}));
  EXPECT_EQ(CollectTempRoots("", {"/x/.pendrel"}), (std::vector<TempRoot>{{"/x/.pendrel", false}}));
}

TEST_F(TempCleanupTest, LoopLogsRemovalsOnceAndQuietPassesNotAtAll) {
  Old("tmp/pendrel_img_old.png", 16 * kDay);
  test::CapturedLog log;
  std::atomic<int> passes = 0;
  {
    TempCleanupLoop loop(
        [&] {
          ++passes;
          return cleanupPendrelTempFiles({{root_ / "tmp", true}}, common::Now());
        },
        std::chrono::milliseconds(5));
    ASSERT_TRUE(PollUntil([&] { return passes >= 4; }, std::chrono::seconds(5)));
  }
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[temp-cleanup] removed 1 expired temporary files\n"), std::string::npos)
      << lines[0];
}

TEST(TempCleanupLoopTest, FirstPassAtOnceFailureLoggedAndStopIsPrompt) {
  test::CapturedLog log;
  std::atomic<int> passes = 0;
  TempCleanupLoop loop([&]() -> int {
    ++passes;
    throw common::Error("disk gone");
  });
  ASSERT_TRUE(PollUntil([&] { return passes == 1; }, std::chrono::seconds(5)));
  const auto start = std::chrono::steady_clock::now();
  loop.Stop();
  // Far below the 30 minutes a Stop that waited for the next pass would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(passes, 1);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[temp-cleanup] failed: disk gone\n"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace pendrel::app
