#include "pendrel/updater/package.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"
#include "tests/support/zip_writer.h"

namespace pendrel::updater {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::WriteText;
using test::ZipEntry;

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every file below dir with its content, links as "-> target".
std::map<std::string, std::string> Snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = ReadText(e.path());
    }
  }
  return out;
}

class PackageTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = home_.Root() / "install";
    fs::create_directories(dir_);
  }
  Package Make(const std::vector<ZipEntry>& entries) {
    const fs::path zip = home_.Root() / "p.zip";
    test::WriteZip(zip, entries);
    return OpenPackage(zip);
  }
  test::PrivateHome home_;
  fs::path dir_;
};

TEST_F(PackageTest, ATopFolderIsStrippedAndTheRunningProgramIsMovedAside) {
  fs::copy_file("/bin/sleep", dir_ / "prog");
  WriteText(dir_ / "notes.old", "not ours: no notes beside it");
  platform::SpawnOptions o;
  o.argv = {(dir_ / "prog").string(), "300"};
  platform::Process running = platform::Spawn(o);

  const Package pkg = Make({{"rel-1.0/", "", 040755},
                            {"rel-1.0/prog", "#!/bin/sh\necho new\n", 0100755},
                            {"rel-1.0/lib/data.txt", "data", 0100664},
                            {"rel-1.0/./lib/../readme", "readme", 0100600}});
  const auto written = Install(pkg, dir_);
  EXPECT_EQ(written.size(), 3u);
  EXPECT_EQ(ReadText(dir_ / "prog"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(Mode(dir_ / "prog"), 0755u);
  EXPECT_EQ(Mode(dir_ / "lib/data.txt"), 0644u);
  EXPECT_EQ(Mode(dir_ / "readme"), 0644u);
  EXPECT_EQ(ReadText(dir_ / "prog.old"), ReadText("/bin/sleep"));
  EXPECT_FALSE(running.TryWait().has_value()) << "the running program was disturbed";
  for (const auto& [name, _] : Snapshot(dir_)) EXPECT_EQ(name.find(".new"), std::string::npos) << name;

  CleanupOldFiles(dir_);
  EXPECT_FALSE(fs::exists(dir_ / "prog.old"));
  EXPECT_TRUE(fs::exists(dir_ / "notes.old"));
  running.Stop(std::chrono::milliseconds(500));
}

TEST_F(PackageTest, ATopLevelFileKeepsEveryFolderInItsName) {
  const Package pkg = Make({{"prog", "p", 0100755}, {"sub/x", "x", 0100644}});
  ASSERT_EQ(pkg.Entries().size(), 2u);
  EXPECT_EQ(pkg.Entries()[1].relative, fs::path("sub/x"));
  // Entries recorded without a Unix mode are written executable.
  const fs::path zip = home_.Root() / "z.zip";
  ASSERT_EQ(std::system(("cd " + home_.Root().string() + " && printf x > plain && zip -q -k z.zip plain").c_str()), 0);
  EXPECT_EQ(OpenPackage(zip).Entries().at(0).mode, 0755u);
}

TEST_F(PackageTest, UnsafeEntriesRefuseTheWholePackage) {
  const std::vector<ZipEntry> cases = {
      {"top/../../evil", "x", 0100644},
      {"/etc/evil", "x", 0100644},
      {"top/../install2/evil", "x", 0100644},  // a sibling whose name begins like the folder's
      {"top/link", "/etc/passwd", 0120777},
      {"top/suid", "x", 0104755},
      {"top/sgid", "x", 0102755},
      {"top/dev", "", 0020644},
      {"top/fifo", "", 0010644},
  };
  for (const auto& bad : cases) {
    const std::string err = test::ErrorOf([&] { Make({{"top/prog", "p", 0100755}, bad}); });
    EXPECT_EQ(err, "更新包含不安全的条目: " + bad.name) << bad.name;
  }
  WriteText(home_.Root() / "junk.zip", "not a zip");
  EXPECT_EQ(test::ErrorOf([&] { OpenPackage(home_.Root() / "junk.zip"); }).rfind("打开 zip 失败: ", 0), 0u);
}

TEST_F(PackageTest, AFailedRenamePutsBackWhatWasReplaced) {
  WriteText(dir_ / "a", "old a");
  WriteText(dir_ / "b", "old b");
  // "b.old" is a folder with content: b cannot be moved aside.
  WriteText(dir_ / "b.old/keep", "k");
  const Package pkg = Make({{"a", "new a", 0100644}, {"b", "new b", 0100644}});
  const auto before = Snapshot(dir_);
  EXPECT_EQ(test::ErrorOf([&] { Install(pkg, dir_); }).rfind("替换 b 失败: ", 0), 0u);
  EXPECT_EQ(Snapshot(dir_), before);
}

TEST_F(PackageTest, StagingNeverWritesThroughALink) {
  const fs::path outside = home_.Root() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, dir_ / "lib");
  const Package pkg = Make({{"prog", "p", 0100755}, {"lib/x", "x", 0100644}});
  EXPECT_NE(test::ErrorOf([&] { Install(pkg, dir_); }), "");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(dir_ / "prog"));
  EXPECT_FALSE(fs::exists(dir_ / "prog.new"));
}

}  // namespace
}  // namespace pendrel::updater
