// The agent's start-up as a process: exit status 1 for start-up failures, the files it
// makes, status 0 after SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "pendrel-agent/testing/child.h"
#include "tests/support/test_support.h"

namespace pagent {
namespace {

namespace fs = std::filesystem;
using testing::AgentArgv;
using testing::Child;

constexpr const char* kSettings = R"({"agentId":"a1","agentKey":"k1","agentHealthPort":1})";

TEST(AgentStartup, FailuresExitWithStatusOne) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no settings file
    bool token;
    std::string needle;
    bool self_log;
  };
  const Case cases[] = {
      {"no settings", nullptr, true, "[main] read ", false},
      {"no agent key", R"({"agentId":"a","agentKey":""})", true, "agentKey is required", false},
      {"no token", kSettings, false, "[main] pendrel token read error: ", true},
  };
  for (const Case& c : cases) {
    pendrel::test::PrivateHome home;
    if (c.settings) pendrel::test::WriteText(home.DataDir() / "settings.json", c.settings);
    if (c.token) pendrel::test::WriteText(home.DataDir() / "agent_token.txt", "tok\n");
    Child agent(AgentArgv(), {});
    ASSERT_TRUE(agent.WaitExit(std::chrono::seconds(60))) << c.name;
    EXPECT_EQ(agent.ExitStatus(), 1) << c.name;
    EXPECT_NE(agent.Stderr().find(c.needle), std::string::npos) << c.name << agent.Stderr();
    EXPECT_EQ(fs::exists(home.DataDir() / "agent-self.log"), c.self_log) << c.name;
  }
}

TEST(AgentStartup, KeyFileAndCleanStop) {
  pendrel::test::PrivateHome home;
  pendrel::test::WriteText(home.DataDir() / "settings.json", kSettings);
  pendrel::test::WriteText(home.DataDir() / "agent_token.txt", "tok\n");
  Child agent(AgentArgv(), {});
  ASSERT_TRUE(agent.WaitFor("E2E fingerprint: pndr-", std::chrono::seconds(60))) << agent.Stderr();
  struct stat st {};
  ASSERT_EQ(::stat((home.DataDir() / "agent_e2e_key.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  agent.Signal(SIGTERM);
  ASSERT_TRUE(agent.WaitExit(std::chrono::seconds(60)));
  EXPECT_EQ(agent.ExitStatus(), 0) << agent.Stderr();
  EXPECT_NE(agent.Stderr().find("[main] exited cleanly"), std::string::npos);
}

TEST(AgentStartup, UnreadableKeyStopsStartUp) {
  pendrel::test::PrivateHome home;
  pendrel::test::WriteText(home.DataDir() / "settings.json", kSettings);
  pendrel::test::WriteText(home.DataDir() / "agent_token.txt", "tok\n");
  fs::create_directories(home.DataDir() / "agent_e2e_key.bin");  // exists, cannot be read
  Child agent(AgentArgv(), {});
  ASSERT_TRUE(agent.WaitExit(std::chrono::seconds(60)));
  EXPECT_EQ(agent.ExitStatus(), 1);
  EXPECT_NE(agent.Stderr().find("[main] load/generate E2E static key: read key file"),
            std::string::npos)
      << agent.Stderr();
}

}  // namespace
}  // namespace pagent
