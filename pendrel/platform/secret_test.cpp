#include "pendrel/platform/secret.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

class PlatformSecretTest : public ::testing::Test {
 protected:
  void SetUp() override { ForgetSecretKeys(); }
  void TearDown() override { ForgetSecretKeys(); }

  fs::path Dir(const char* name) const { return home_.Root() / name; }
  fs::path KeyFile(const char* name) const { return Dir(name) / "secret.key"; }

  test::PrivateHome home_;
};

TEST_F(PlatformSecretTest, RoundTripsAndMarksTheValue) {
  for (const std::string& clear :
       std::vector<std::string>{"sk-abc123", "", "密钥 with ünïcode", std::string(5000, 'x')}) {
    const std::string stored = ProtectSecret(Dir("a"), clear);
    EXPECT_TRUE(IsProtectedSecret(stored));
    EXPECT_TRUE(stored.starts_with("pnsec1:"));
    if (!clear.empty()) {
      EXPECT_EQ(stored.find(clear), std::string::npos);
    }
    EXPECT_EQ(UnprotectSecret(Dir("a"), stored), clear);
  }
  // A fresh nonce each time: equal keys do not give equal texts.
  EXPECT_NE(ProtectSecret(Dir("a"), "k"), ProtectSecret(Dir("a"), "k"));
  EXPECT_FALSE(IsProtectedSecret("sk-plain"));
}

TEST_F(PlatformSecretTest, KeyFileIsPrivateCreatedOnceAndReused) {
  const std::string stored = ProtectSecret(Dir("a"), "sk-1");
  struct stat st {};
  ASSERT_EQ(::lstat(KeyFile("a").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string key = test::ReadText(KeyFile("a"));

  // A new process (no cached key) reads the same file and does not replace it.
  ForgetSecretKeys();
  EXPECT_EQ(UnprotectSecret(Dir("a"), stored), "sk-1");
  (void)ProtectSecret(Dir("a"), "sk-2");
  EXPECT_EQ(test::ReadText(KeyFile("a")), key);
  for (const auto& entry : fs::directory_iterator(Dir("a"))) {
    EXPECT_EQ(entry.path().filename(), "secret.key") << "left behind: " << entry.path();
  }
}

TEST_F(PlatformSecretTest, ProcessesStartingAtOnceAgreeOnOneKey) {
  constexpr int kProcesses = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int rc = 1;
      try {
        test::WriteText(Dir("out") / std::to_string(i), ProtectSecret(Dir("a"), "sk-race"));
        rc = 0;
      } catch (...) {
      }
      ::_exit(rc);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kProcesses; ++i) {
    EXPECT_EQ(UnprotectSecret(Dir("a"), test::ReadText(Dir("out") / std::to_string(i))), "sk-race")
        << "process " << i;
  }
}

TEST_F(PlatformSecretTest, UnprotectWithoutKeyFileCreatesNone) {
  const std::string stored = ProtectSecret(Dir("a"), "sk-1");
  fs::create_directories(Dir("b"));
  EXPECT_EQ(UnprotectSecret(Dir("b"), stored), std::nullopt);
  EXPECT_FALSE(fs::exists(KeyFile("b")));
}

TEST_F(PlatformSecretTest, RejectsForeignTamperedAndMalformedValues) {
  const std::string stored = ProtectSecret(Dir("a"), "sk-secret");
  (void)ProtectSecret(Dir("b"), "other");  // b gets its own key

  std::string box = common::Base64Decode(stored.substr(kProtectedMarker.size()));
  box.back() ^= 0x01;
  const std::string tampered = std::string(kProtectedMarker) + common::Base64Encode(box);

  struct Case {
    const char* what;
    fs::path dir;
    std::string value;
  };
  const Case cases[] = {
      {"other data directory's key", Dir("b"), stored},
      {"one bit changed", Dir("a"), tampered},
      {"not base64", Dir("a"), "pnsec1:***"},
      {"too short", Dir("a"), "pnsec1:" + common::Base64Encode("short")},
      {"marker only", Dir("a"), "pnsec1:"},
      {"no marker", Dir("a"), stored.substr(kProtectedMarker.size())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnprotectSecret(c.dir, c.value), std::nullopt) << c.what;
  }
}

TEST_F(PlatformSecretTest, RefusesLinkedOrWrongSizeKeyFile) {
  fs::create_directories(Dir("link"));
  test::WriteText(Dir("real") / "k", std::string(32, 'k'));
  fs::create_symlink(Dir("real") / "k", KeyFile("link"));
  test::WriteText(KeyFile("short"), std::string(31, 'k'));

  for (const char* name : {"link", "short"}) {
    EXPECT_THROW((void)ProtectSecret(Dir(name), "x"), common::Error) << name;
    EXPECT_THROW(
        (void)UnprotectSecret(Dir(name), "pnsec1:" + common::Base64Encode(std::string(60, 'a'))),
        common::Error)
        << name;
  }
  EXPECT_EQ(test::ReadText(KeyFile("short")), std::string(31, 'k'));
}

}  // namespace
}  // namespace pendrel::platform
