#include "pendrel/app/app.h"
#include "pendrel/app/hub_test.h"

#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

// Records what the hub asks of the window shell.
class RecordingShell : public platform::Shell {
 public:
  void Emit(const std::string& name, const common::Json& values) override {
    std::lock_guard lock(mu);
    events.push_back({name, values});
  }
  void ShowWindow() override { Note("show"); }
  void HideWindow() override { Note("hide"); }
  void MinimiseWindow() override { Note("minimise"); }
  void Quit() override { Note("quit"); }

  void Note(const std::string& what) {
    std::lock_guard lock(mu);
    actions.push_back(what);
  }
  std::mutex mu;
  std::vector<std::pair<std::string, common::Json>> events;
  std::vector<std::string> actions;
};

// A private environment: the data directory, home and temporary folder of the hub all lie
// in a fresh folder.
class AppTest : public testing::Test {
 protected:
  void SetUp() override { UseFreeBridgePort(home_); }
  test::PrivateHome home_;
};

// The events a shell received, without the bridge's status reports (a windowed hub sends
// them whenever its listener changes state).
std::vector<std::pair<std::string, common::Json>> HubEvents(RecordingShell& shell) {
  std::lock_guard lock(shell.mu);
  std::vector<std::pair<std::string, common::Json>> out;
  for (const auto& e : shell.events) {
    if (e.first != "agentbridge:status") out.push_back(e);
  }
  return out;
}

TEST(MaskSensitiveValueTest, Cases) {
  struct Case {
    const char* name;
    const char* value;
    const char* want;
  } cases[] = {
      {"OPENAI_API_KEY", "sk-0123456789abcdefghijklmnopqrstuvwxyz", "sk-0...wxyz"},
      {"OPENAI_API_KEY", "sk-1234567890abcdefgh", "***"},  // short: its ends would show half
      {"AUTH_TOKEN", "0123456789abcdef0123456789abcdef", "0123...cdef"},  // 32 bytes
      {"AUTH_TOKEN", "0123456789abcdef0123456789abcde", "***"},           // 31 bytes
      {"my_token", "abcdef", "***"},
      {"DB_PASSWORD", "12345678", "***"},
      {"CLIENT_SECRET", "123456789", "***"},
      {"MODEL", "claude-sonnet", "claude-sonnet"},
      {"AWS_ACCESS_KEY_ID", "AKIAabcdefgh", "***"},
      {"SSH_PRIVATE_KEY", "k", "***"},
      {"mysql_passwd", "hunter2", "***"},
      {"api-key", "abc", "***"},
      {"ANTHROPIC_AUTH_TOKEN", "", "<empty>"},
      {"MODEL", "", "<empty>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(maskSensitiveValue(c.name, c.value), c.want) << c.name << "=" << c.value;
  }
}

TEST_F(AppTest, InstanceIdIsNanosecondsDashPid) {
  auto hub = NewApp();
  std::smatch m;
  std::string id = hub->GetInstanceID();
  ASSERT_TRUE(std::regex_match(id, m, std::regex(R"((\d{19})-(\d+))"))) << id;
  EXPECT_EQ(m[2].str(), std::to_string(::getpid()));
  EXPECT_NE(NewApp()->GetInstanceID(), id);
}

TEST_F(AppTest, EventsReachTheShellUnlessHeadless) {
  auto shell = std::make_shared<RecordingShell>();
  auto hub = NewApp();
  hub->emitEvent("x:before-startup", common::Json::array());  // no context yet
  hub->Startup(shell);
  hub->emitEvent("topic:activity", common::Json::array({"id", 1}));
  const auto events = HubEvents(*shell);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "topic:activity");
  EXPECT_EQ(events[0].second, common::Json::array({"id", 1}));

  auto quiet_shell = std::make_shared<RecordingShell>();
  auto headless = NewApp();
  headless->SetHeadless();
  headless->Startup(quiet_shell);
  headless->emitEvent("topic:activity", common::Json::array());
  headless->Shutdown();
  EXPECT_TRUE(quiet_shell->events.empty());
}

TEST_F(AppTest, StartupCreatesTheDataDirectory) {
  auto hub = NewApp();
  hub->Startup(nullptr);
  EXPECT_EQ(hub->DataDirPath(), home_.DataDir().string());
  EXPECT_TRUE(std::filesystem::is_directory(home_.DataDir()));
}

TEST_F(AppTest, ShutdownSendsItsEventOnceAndSkipsAnUnstartedHub) {
  auto never_started = NewApp();
  never_started->Shutdown();  // nothing to stop, nothing to crash

  auto shell = std::make_shared<RecordingShell>();
  auto hub = NewApp();
  hub->Startup(shell);
  hub->Shutdown();
  hub->Shutdown();
  const auto events = HubEvents(*shell);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "app:shutting-down");
  EXPECT_EQ(events[0].second, common::Json::array({""}));
}

TEST_F(AppTest, QuitAppForcesExit) {
  auto shell = std::make_shared<RecordingShell>();
  auto hub = NewApp();
  hub->Startup(shell);
  EXPECT_EQ(hub->GetCloseAction(), "ask");
  hub->QuitApp();
  EXPECT_EQ(hub->GetCloseAction(), "exit");
  EXPECT_EQ(shell->actions, std::vector<std::string>{"quit"});
}

TEST_F(AppTest, VersionReadsDevUntilSet) {
  EXPECT_EQ(NewApp()->GetAppVersion().version, "dev");
  SetVersion("1.2.3", "b");
  common::Json j = NewApp()->GetAppVersion();
  EXPECT_EQ(j.dump(), R"({"version":"1.2.3","buildDate":"b"})");
  SetVersion("dev", "");
}

}  // namespace
}  // namespace pendrel::app
