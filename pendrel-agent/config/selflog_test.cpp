#include "pendrel-agent/config/selflog.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pagent::config {
namespace {

namespace fs = std::filesystem;

TEST(SelfLog, RotatesOnlyAboveFiveMiB) {
  pendrel::test::PrivateHome home;
  const fs::path dir = home.DataDir();
  const fs::path log = dir / "agent-self.log";
  const fs::path prev = dir / "agent-self.log.prev";
  struct Case {
    std::uintmax_t size;
    bool rotated;
  };
  for (const Case c : {Case{kSelfLogRotateBytes, false}, Case{kSelfLogRotateBytes + 1, true}}) {
    fs::remove_all(dir);
    pendrel::test::WriteText(prev, "older");
    pendrel::test::WriteText(log, std::string(c.size, 'x'));
    ASSERT_EQ(SetupSelfLog(dir, "/bin/agent"), log);
    Log("[main] line one");
    CloseSelfLog();
    std::string text = pendrel::test::ReadText(log);
    EXPECT_EQ(fs::file_size(prev) == c.size, c.rotated) << c.size;
    EXPECT_EQ(text.size() > c.size, !c.rotated) << c.size;
    EXPECT_NE(text.find("===== [agent-self] start at "), std::string::npos);
    EXPECT_NE(text.find(", pid=" + std::to_string(::getpid()) + ", exe=/bin/agent =====\n"),
              std::string::npos);
    EXPECT_NE(text.find(" [main] line one\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace pagent::config
