/*
 * Checks the folder rules against real environment variables and a real temporary folder. The
 * fixture clears the five variables before each test, so a test sets just those its rule needs,
 * and puts the old values back afterwards. The tests of the roaming base work mostly on path text,
 * while those of the private folder create, widen and replace it on disk under root_.
 */
#include "common/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace common {
namespace {

namespace fs = std::filesystem;

void Touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Sets the variables the rules read for one test and restores them afterwards.
class PathsTest : public testing::Test {
 protected:
  static constexpr const char* kVars[] = {"APPDATA", "USERPROFILE", "XDG_CONFIG_HOME", "HOME",
                                          "TMPDIR"};

  void SetUp() override {
    // Built before the loop below unsets TMPDIR, so the test folder still follows the caller's own
    // setting. mkdtemp later replaces the X characters in place, which is why it is given tmpl's
    // writable buffer.
    std::string tmpl = (fs::temp_directory_path() / "paths_test.XXXXXX").string();
    for (const char* name : kVars) {
      const char* value = std::getenv(name);
      // The value is copied before unsetenv can invalidate the pointer. nullopt marks a variable
      // that was not set, so that TearDown unsets it again and does not leave it set but empty.
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
      ::unsetenv(name);
    }
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(root_);
  }
  static void Set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

  std::map<std::string, std::optional<std::string>> saved_;
  fs::path root_;
};

TEST_F(PathsTest, RoamingBaseTakesTheFirstRuleThatApplies) {
  const std::string profile = (root_ / "profile").string();
  const std::string roaming = profile + "/AppData/Roaming";
  fs::create_directories(roaming);
  struct Case {
    const char* appdata;
    const char* userprofile;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // The rows switch off the earlier rules in different ways: by a relative value, an unset or
  // empty one, or a profile without the folder. In the second row APPDATA is relative, so the
  // folder created above wins. In the sixth APPDATA is empty, USERPROFILE unset and
  // XDG_CONFIG_HOME relative, which leaves HOME with ".config" added.
  const Case cases[] = {
      {"/data/appdata", profile.c_str(), "/xdg", "/home/u", "/data/appdata"},
      {"relative/appdata", profile.c_str(), "/xdg", "/home/u", roaming},
      {nullptr, profile.c_str(), "/xdg", "/home/u", roaming},
      {nullptr, "/no/such/profile", "/xdg", "/home/u", "/xdg"},
      {nullptr, "relative", "/xdg", "/home/u", "/xdg"},
      {"", nullptr, "relative/xdg", "/home/u", "/home/u/.config"},
      {nullptr, nullptr, nullptr, "/home/u", "/home/u/.config"},
      {nullptr, nullptr, nullptr, "relative/home", ""},
      {nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    const std::pair<const char*, const char*> vars[] = {{"APPDATA", c.appdata},
                                                        {"USERPROFILE", c.userprofile},
                                                        {"XDG_CONFIG_HOME", c.xdg},
                                                        {"HOME", c.home}};
    // All four variables are set or unset for each row, so no value carries over from the row
    // before.
    for (const auto& [name, value] : vars) {
      if (value) {
        Set(name, value);
      } else {
        ::unsetenv(name);
      }
    }
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(RoamingBase(), c.expected);
  }
}

TEST_F(PathsTest, UserProfileNeedsAnExistingFolder) {
  const fs::path profile = root_ / "profile";
  fs::create_directories(profile / "AppData");
  Touch(profile / "AppData" / "Roaming");  // a file, not a folder
  Set("USERPROFILE", profile.string());
  // The fallback that shows the profile rule was passed over: stat succeeds on the file, but it is
  // not a directory.
  Set("HOME", "/home/u");
  EXPECT_EQ(RoamingBase(), "/home/u/.config");
}

TEST_F(PathsTest, DataDirJoinsPendrelOrRefuses) {
  Set("APPDATA", "/data/appdata");
  EXPECT_EQ(DataDir(), "/data/appdata/Pendrel");
  ::unsetenv("APPDATA");
  // SetUp left USERPROFILE and XDG_CONFIG_HOME unset, so with a relative HOME no rule applies and
  // the base is empty.
  Set("HOME", "relative");
  try {
    DataDir();
    // Reached only when DataDir returns; without this line a missing exception would let the test
    // pass.
    ADD_FAILURE() << "no error";
  } catch (const DataDirError& e) {
    EXPECT_STREQ(e.what(),
                 "apppaths: 无法解析用户数据基目录（APPDATA / USERPROFILE / KnownFolder "
                 "均不可用），拒绝退化为相对路径以免丢失 %APPDATA%\\Pendrel 下的既有数据");
  }
}

TEST_F(PathsTest, PrivateTempDirIsCreatedPrivateAndNarrowed) {
  Set("TMPDIR", root_.string());
  const fs::path expected = root_ / ("pendrel-" + std::to_string(::getuid()));
  const fs::path dir = PrivateTempDir();
  EXPECT_EQ(dir, expected);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The second call finds its own folder at 0777: mkdir reports EEXIST, and the mode comparison
  // then leads to fchmod.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  EXPECT_EQ(PrivateTempDir(), expected);
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Not absolute: /tmp is used. Only the path is checked: the real folder is the user's.
  Set("TMPDIR", "relative");
  EXPECT_EQ(PrivateTempDirPath(), fs::path("/tmp") / expected.filename());
}

TEST_F(PathsTest, PrivateTempDirRefusesLinksFilesAndOtherOwners) {
  Set("TMPDIR", root_.string());
  const fs::path dir = root_ / ("pendrel-" + std::to_string(::getuid()));
  fs::create_directory(root_ / "elsewhere");
  // The target is a real folder of the same user, so the type and owner checks would accept it if
  // the link were followed.
  fs::create_directory_symlink(root_ / "elsewhere", dir);
  EXPECT_THROW(PrivateTempDir(), Error);
  // Removes the link and not its target, which frees the name for the next case.
  fs::remove(dir);

  Touch(dir);
  EXPECT_THROW(PrivateTempDir(), Error);
  fs::remove(dir);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder away needs root";
  fs::create_directory(dir);
  // The test runs as root here, so uid 12345 is another owner. The folder is real and no link,
  // which leaves the owner check as the one that throws.
  ASSERT_EQ(::chown(dir.c_str(), 12345, 12345), 0);
  EXPECT_THROW(PrivateTempDir(), Error);
}

}  // namespace
}  // namespace common
