#include "pendrel/platform/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/random.h"
#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

class PlatformFileOps : public ::testing::Test {
 protected:
  fs::path Make(const std::string& rel, const std::string& text = "x") {
    const fs::path p = home_.Root() / rel;
    fs::create_directories(p.parent_path());
    test::WriteText(p, text);
    return p;
  }
  test::PrivateHome home_;
};

TEST_F(PlatformFileOps, TrashMovesTheItemIntoTheTrashWithItsInfo) {
  const std::string name = "trash-me-" + common::RandomHex(4) + ".txt";
  const fs::path file = Make("w/" + name, "old");
  // A link is trashed as a link: its target stays.
  const fs::path target = Make("w/target.txt");
  const std::string link_name = "link-" + common::RandomHex(4);
  fs::create_symlink(target, home_.Root() / "w" / link_name);

  MoveToTrash(file.string());
  MoveToTrash((home_.Root() / "w" / link_name).string());

  EXPECT_FALSE(fs::exists(fs::symlink_status(file)));
  EXPECT_TRUE(fs::exists(target));
  const fs::path trash = UserTrashFilesDir();
  EXPECT_EQ(test::ReadText(trash / name), "old");
  EXPECT_TRUE(fs::is_symlink(trash / link_name));
  EXPECT_TRUE(fs::exists(trash.parent_path() / "info" / (name + ".trashinfo")));
  fs::remove(trash / name);
  fs::remove(trash / link_name);
}

TEST_F(PlatformFileOps, TrashOfAMissingPathFailsAndDeletesNothing) {
  const std::string missing = (home_.Root() / "nope").string();
  EXPECT_NE(test::ErrorOf([&] { MoveToTrash(missing); }).find("无法移到回收站: " + missing),
            std::string::npos);
}

TEST_F(PlatformFileOps, RenameNeverReplaces) {
  const fs::path a = Make("a.txt", "a");
  const fs::path b = Make("b.txt", "b");
  EXPECT_EQ(test::ErrorOf([&] { RenameNoReplace(a.string(), b.string()); }),
            "目标已存在: " + b.string());
  EXPECT_EQ(test::ReadText(b), "b");
  RenameNoReplace(a.string(), (home_.Root() / "c.txt").string());
  EXPECT_EQ(test::ReadText(home_.Root() / "c.txt"), "a");
}

TEST_F(PlatformFileOps, CopyRecreatesTreesLinksAndModesAndReplacesFilesWhole) {
  Make("src/d/one.txt", "1");
  const fs::path tool = Make("src/run.sh", "#!/bin/sh");
  ::chmod(tool.c_str(), 0751);
  fs::create_symlink("/etc", home_.Root() / "src" / "etc-link");  // a folder link
  const fs::path dest = home_.Root() / "dest";
  Make("dest/src/run.sh", "older and longer");

  CopyInto((home_.Root() / "src").string(), dest.string());

  EXPECT_EQ(test::ReadText(dest / "src/d/one.txt"), "1");
  EXPECT_EQ(test::ReadText(dest / "src/run.sh"), "#!/bin/sh");
  EXPECT_EQ(fs::status(dest / "src/run.sh").permissions() & fs::perms::all,
            static_cast<fs::perms>(0751));
  ASSERT_TRUE(fs::is_symlink(dest / "src/etc-link"));
  EXPECT_EQ(fs::read_symlink(dest / "src/etc-link"), "/etc");
  // No temporary copy is left beside the results.
  for (const auto& e : fs::directory_iterator(dest / "src")) {
    EXPECT_EQ(e.path().filename().string().find(".pendrel-copy-"), std::string::npos);
  }
}

TEST_F(PlatformFileOps, CopyOfAFolderIntoItselfIsRefused) {
  Make("p/a.txt");
  fs::create_directories(home_.Root() / "p/inner");
  for (const std::string into : {"p", "p/inner"}) {
    const std::string err = test::ErrorOf(
        [&] { CopyInto((home_.Root() / "p").string(), (home_.Root() / into).string()); });
    EXPECT_NE(err.find("不能把文件夹复制到它自身之内"), std::string::npos) << into;
  }
  EXPECT_FALSE(fs::exists(home_.Root() / "p/inner/p"));
}

TEST_F(PlatformFileOps, AFailedCopyLeavesNoPartialFileAndTheOldOneWhole) {
  // /proc/self/mem opens as a regular file whose first read fails, for root too.
  const fs::path dest = home_.Root() / "out";
  Make("out/mem", "old");
  EXPECT_NE(test::ErrorOf([&] { CopyInto("/proc/self/mem", dest.string()); }).find("复制失败"),
            std::string::npos);
  EXPECT_EQ(test::ReadText(dest / "mem"), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace pendrel::platform
