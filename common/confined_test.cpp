/*
 * Runs the confined read and write against a real directory tree with links leading out of the
 * work folder, back into it and into its excluded part. Table-driven cases give a path and either
 * the expected refusal or none, and each test starts from a tree that SetUp builds afresh.
 * Refusals, ordinary failures and the bare path functions are tested apart, because a refusal is
 * itself an Error and could otherwise pass for a plain failure.
 */
#include "common/confined.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace common {
namespace {

namespace fs = std::filesystem;
using pendrel::test::ReadText;
using pendrel::test::WriteText;

// work/ with a file, a folder excluded from it and links in and out; outside/ beside it.
class ConfinedTest : public testing::Test {
 protected:
  void SetUp() override {
    WriteText(Work() / "src/a.txt", "alpha");
    WriteText(Work() / "private/token.txt", "token");
    WriteText(Outside() / "secret.txt", "secret");
    fs::create_symlink(Outside() / "secret.txt", Work() / "out-link");
    fs::create_symlink(Outside(), Work() / "out-dir");
    fs::create_symlink(Work() / "src/a.txt", Work() / "in-link");
    // A relative target is resolved from the link's own folder, so this one leads from src/ to
    // work/private.
    fs::create_symlink("../private", Work() / "src/private-link");
    confinement_ = {.root = Work(), .excluded = {Work() / "private", home_.DataDir()}};
  }

  fs::path Work() const { return home_.Root() / "work"; }
  fs::path Outside() const { return home_.Root() / "outside"; }
  // A path as the tests write it: relative ones lie below work/.
  fs::path At(const std::string& path) const {
    // The path is not normalised, so "." and ".." reach the tested functions as written.
    return fs::path(path).is_absolute() ? fs::path(path) : Work() / path;
  }

  pendrel::test::PrivateHome home_;
  Confinement confinement_;
};

struct Case {
  const char* path;
  std::optional<PathPlace> refused;  // nullopt: allowed
};

// Every allowed path here ends at src/a.txt by some route, which is why one expected text serves
// them all. An error other than PathRefused is not caught and fails the test.
TEST_F(ConfinedTest, ReadsOnlyInsideAndOutOfExcludedFolders) {
  const Case cases[] = {
      {"src/a.txt", std::nullopt},
      {"src/../src/./a.txt", std::nullopt},
      {"in-link", std::nullopt},
      {"../outside/secret.txt", PathPlace::kOutside},
      {"../../outside/secret.txt", PathPlace::kOutside},
      {"out-link", PathPlace::kOutside},
      {"out-dir/secret.txt", PathPlace::kOutside},
      {"../outside/missing.txt", PathPlace::kOutside},  // refused, not "not found"
      {"private/token.txt", PathPlace::kExcluded},
      {"src/private-link/token.txt", PathPlace::kExcluded},
      {"/etc/passwd", PathPlace::kOutside},
      {"/proc/self/environ", PathPlace::kOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      const std::string text = ReadConfined(confinement_, At(c.path));
      EXPECT_FALSE(c.refused) << "read " << text;
      EXPECT_EQ(text, "alpha");
    } catch (const PathRefused& e) {
      ASSERT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.Place(), *c.refused);
    }
  }
}

// The cases share one tree and run in order, so an earlier write stays in place for the later
// ones. The checks after the loop look at what must have survived all of them.
TEST_F(ConfinedTest, WritesOnlyInsideAndNeverThroughALink) {
  const Case cases[] = {
      {"src/new.txt", std::nullopt},
      {"src/a.txt", std::nullopt},
      {"../outside/new.txt", PathPlace::kOutside},
      {"out-dir/secret.txt", PathPlace::kOutside},
      {"out-dir/new.txt", PathPlace::kOutside},
      {"private/token.txt", PathPlace::kExcluded},
      {"src/private-link/token.txt", PathPlace::kExcluded},
      {"/etc/pendrel-confined-test", PathPlace::kOutside},
      // The final link is not followed: the link itself is replaced, its target untouched.
      {"out-link", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      WriteConfined(confinement_, At(c.path), "written", 0640);
      EXPECT_FALSE(c.refused);
      EXPECT_EQ(ReadText(At(c.path)), "written");
      // Matters for "out-link": ReadText alone would also succeed if the data had gone through the
      // link to its target.
      EXPECT_FALSE(fs::is_symlink(At(c.path)));
      struct stat st {};
      ASSERT_EQ(::stat(At(c.path).c_str(), &st), 0);
      // The mask keeps the permission bits with setuid, setgid and sticky, and drops the file type
      // that st_mode also holds.
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } catch (const PathRefused& e) {
      ASSERT_TRUE(c.refused) << e.what();
      EXPECT_EQ(e.Place(), *c.refused);
    }
  }
  EXPECT_EQ(ReadText(Outside() / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(Outside() / "new.txt"));
  EXPECT_EQ(ReadText(Work() / "private/token.txt"), "token");
  // Two of the writes went into src/, so a temporary dot-file left behind by a replacement would
  // show up here.
  for (const auto& e : fs::directory_iterator(Work() / "src")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(ConfinedTest, FailuresInsideAreErrorsNotRefusals) {
  // The target does not exist, so resolving stops at the link and keeps its name. The path
  // therefore counts as inside, and it is O_NOFOLLOW at the open that fails, with the "Too many
  // levels" text expected below.
  fs::create_symlink(Outside() / "none.txt", Work() / "dangling");
  struct Failure {
    const char* path;
    bool write;
    const char* message;
  } failures[] = {
      {"src/missing.txt", false, "读取文件 {} 失败: No such file or directory"},
      {"src", false, "读取文件 {} 失败: 不是普通文件"},
      {"dangling", false, "读取文件 {} 失败: Too many levels of symbolic links"},
      {"no-dir/x.txt", true, "写入文件 {} 失败: No such file or directory"},
      {"src/..", true, "写入文件 {} 失败: 不是文件路径"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.path);
    const fs::path path = At(f.path);
    const std::string error = pendrel::test::ErrorOf([&] {
      // Caught inside the callback because PathRefused is also an Error: a refusal is recorded as
      // a failure of its own, not just as a differing text.
      try {
        if (f.write) {
          WriteConfined(confinement_, path, "x", 0644);
        } else {
          (void)ReadConfined(confinement_, path);
        }
      } catch (const PathRefused& e) {
        ADD_FAILURE() << "refused: " << e.what();
      }
    });
    std::string want = f.message;
    // The message must name the path as it was asked for, not its resolved form; 2 is the length
    // of "{}".
    want.replace(want.find("{}"), 2, path.string());
    EXPECT_EQ(error, want);
  }
  EXPECT_FALSE(fs::exists(Outside() / "none.txt"));
}

TEST_F(ConfinedTest, RealPathFollowsTheFinalLinkOnlyWhenAsked) {
  // The expected side goes through canonical because the temporary root may itself lie below a
  // link.
  EXPECT_EQ(RealPathOf(Work() / "out-link", true), fs::canonical(Outside() / "secret.txt"));
  EXPECT_EQ(RealPathOf(Work() / "out-link", false), fs::canonical(Work()) / "out-link");
  // The parent is "out-dir/x/..": out-dir resolves to outside/, the missing x is cancelled by
  // "..", and the separator left over is dropped before the name is added.
  EXPECT_EQ(RealPathOf(Work() / "out-dir/x/../new.txt", false),
            fs::canonical(Outside()) / "new.txt");
  // A work directory inside an excluded folder leaves nothing to reach.
  Confinement nested{.root = Work() / "private", .excluded = {Work()}};
  // The file is inside the root, so the first test passes and the excluded folder around the root
  // decides.
  EXPECT_EQ(PlaceOf(nested, fs::canonical(Work() / "private/token.txt")), PathPlace::kExcluded);
}

}  // namespace
}  // namespace common
