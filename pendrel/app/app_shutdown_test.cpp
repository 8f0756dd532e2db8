#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/executor.h"
#include "common/json.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/app.h"
#include "pendrel/session/manager.h"
#include "pendrel/settings/settings.h"
#include "tests/support/test_support.h"

namespace pendrel::app {

// The hub's executor and a conversation, for the shut-down's tests.
struct ShutdownProbe {
  static const common::Executor& Exec(const App& hub) { return *hub.exec_; }
  static std::shared_ptr<acp::Conversation> Conv(App& hub, const std::string& id) {
    return hub.acp_->getOrCreateConversation(id);
  }
};

namespace {

using namespace std::chrono_literals;

// The agents' stop (5 s), the consoles' stop (3.2 s) and the drain (5 s), with room for
// a loaded machine; each of the pending tasks below would last an hour or ten minutes.
constexpr auto kShutdownBound = 30s;

class ShutdownTest : public ACPHubTest {
 protected:
  // A terminal session whose Enter key waits an hour behind its text.
  void PendingEnter() {
    settings::CLITool cat;
    cat.ID = "cat";
    cat.Kind = "custom";
    cat.Name = "Cat";
    cat.Command = "/bin/cat";
    const std::string work = Work("term");
    std::filesystem::create_directories(work);
    hub_->SessionMgr()->Start("term-topic", work, cat, std::nullopt, nullptr, {});
    hub_->SessionMgr()->WriteInputThenEnter("term-topic", "typed", "\r", 1h);
  }
  // An agent in the middle of a ten-minute prompt.
  void RunningPrompt() {
    AddTool(AgentTool("slowagent"));
    const std::string id = NewACPTopic("slow", "slowagent")->id;
    hub_->StartSession(id);
    ASSERT_TRUE(test::Eventually([&] { return hub_->IsSessionRunning(id); }));
    hub_->ACPSendPrompt(id, "slow 600000", "", "turn-slow", "local");
    WaitEvent("acp:delta:" + id,
              [](const common::Json& v) { return v.dump().find("working") != std::string::npos; });
    ASSERT_TRUE(hub_->ACPIsBusy(id));
  }
  // A turn that ended inside a code block: its truncation timer waits an hour.
  void TruncationTimer() {
    auto conv = ShutdownProbe::Conv(*hub_, "cut-topic");
    conv->SetTruncationDelayForTesting(1h);
    conv->StartTurn("T", "q", "", "");
    conv->HandleDelta("Here:\n```cpp\nint x;");
    conv->HandlePromptDone(R"({"stopReason":"end_turn"})");
  }
};

TEST_F(ShutdownTest, EndsWithinItsBoundWithNoTaskLeft) {
  PendingEnter();
  ASSERT_NO_FATAL_FAILURE(RunningPrompt());
  TruncationTimer();
  const common::Executor& exec = ShutdownProbe::Exec(*hub_);
  // The two above, the backup's next run (the tests configure no update source, so the
  // start-up update check is not armed) and the scheduler's next tick.
  ASSERT_TRUE(test::Eventually([&] { return exec.PendingTimers() == 4; }));
  ASSERT_GT(exec.Running(), 0u);

  const auto start = std::chrono::steady_clock::now();
  hub_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kShutdownBound);
  EXPECT_TRUE(exec.Closed());
  EXPECT_EQ(exec.Running(), 0u);
  EXPECT_EQ(exec.PendingTimers(), 0u);
}

}  // namespace
}  // namespace pendrel::app
