#include "pendrel/acp/manager.h"

#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/random.h"
#include "pendrel/platform/process.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::acp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

using test::Eventually;

std::string RawAgent() { return std::string(PENDREL_PEERS_DIR) + "/acp/raw_agent.mjs"; }

common::UniqueFd Dup(int fd) { return common::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// What the hub sees: events and usage changes, in the order they came.
struct Hub {
  std::mutex mu;
  std::vector<std::string> seen;  // "topic type" or "usage topic", guarded by mu

  void Add(std::string entry) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(entry));
  }
  std::size_t Count(const std::string& entry) {
    std::lock_guard lock(mu);
    return std::count(seen.begin(), seen.end(), entry);
  }
};

class AcpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = platform::FindExecutable("node");
    ASSERT_FALSE(node_.empty()) << "node is needed for the agent fixtures";
    marker_ = "marker-" + std::to_string(::getpid()) + "-" +
              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    mgr_ = NewManager(hub_);
  }
  void TearDown() override {
    if (mgr_) mgr_->StopAll();
  }

  static std::shared_ptr<Manager> NewManager(const std::shared_ptr<Hub>& hub) {
    return Manager::NewManager(
        pendrel::test::SharedExecutor(),
        [hub](const std::string& topic, const std::string& type, const std::string&) {
          hub->Add(topic + " " + type);
        },
        nullptr,
        [hub](const std::string& topic, const TopicUsage& u) {
          hub->Add("usage " + topic + " " + std::to_string(u.contextUsed));
        });
  }

  fs::path DataDir(const std::string& topic) const { return home_.Root() / topic; }

  // initialize_wait: the agent's delay before it answers initialize in ms, or a gate file
  // whose appearance releases the answer.
  void Start(const std::string& topic, const std::string& initialize_wait = "0",
             const std::string& mode = "normal") {
    mgr_->Start(topic, home_.Root().string(), "raw", node_,
                {RawAgent(), mode, initialize_wait, marker_}, {}, "", DataDir(topic).string(), "");
  }
  // A gate file for Start, closed until OpenGate.
  std::string Gate() const { return (home_.Root() / "initialize-gate").string(); }
  void OpenGate() const { test::WriteText(Gate(), ""); }
  // Opens the gate when it goes, so that a start held there ends after a failed assertion too.
  struct GateOpener {
    const AcpManagerTest* test;
    ~GateOpener() { test->OpenGate(); }
  };

  // An agent process of the test's own, handed to the manager as a remote one would be.
  platform::Process Attach(const std::string& topic, const std::string& mode, StopFn stop) {
    platform::SpawnOptions o;
    o.argv = {node_, RawAgent(), mode, "0", marker_};
    o.capture_stdin = o.capture_stdout = o.capture_stderr = true;
    platform::Process p = platform::Spawn(o);
    auto in = MakeFdWriter(Dup(p.StdinFd()));
    p.CloseStdin();
    mgr_->Attach(topic, home_.Root().string(), "raw", DataDir(topic).string(), "linux", "/remote",
                 std::move(in), MakeFdReader(Dup(p.StdoutFd())), MakeFdReader(Dup(p.StderrFd())),
                 std::move(stop), "", "");
    return p;
  }

  // Agents of this test still alive.
  std::size_t Agents() const {
    std::size_t n = 0;
    for (const auto& p : platform::ListOwnProcesses()) {
      n += std::find(p.cmdline.begin(), p.cmdline.end(), marker_) != p.cmdline.end();
    }
    return n;
  }

  bool LogHas(const std::string& text) { return log_.Text().find(text) != std::string::npos; }

  // Waits until the topic's start has put its placeholder (its acp.log is being written).
  bool StartUnderWay(const std::string& topic) {
    return Eventually([&] {
      return test::ReadText(DataDir(topic) / "acp.log").find("starting:") != std::string::npos;
    });
  }

  test::PrivateHome home_;
  test::CapturedLog log_{home_.Root() / "process.log"};
  std::string node_, marker_;
  std::shared_ptr<Hub> hub_ = std::make_shared<Hub>();
  std::shared_ptr<Manager> mgr_;
};

TEST_F(AcpManagerTest, ConcurrentStartsLaunchOneAgent) {
  const std::string topic = "aaaaaaaa-1111";
  std::string first_error = "not run";
  std::jthread first([&] { first_error = test::ErrorOf([&] { Start(topic, Gate()); }); });
  const GateOpener opener{this};
  ASSERT_TRUE(StartUnderWay(topic));
  EXPECT_FALSE(mgr_->IsRunning(topic));
  EXPECT_EQ(mgr_->GetSessionID(topic), "");
  auto second =
      std::async(std::launch::async, [&] { return test::ErrorOf([&] { Start(topic); }); });
  // The gate stays closed: a second start that waited for the first would not return.
  const bool returned = second.wait_for(60s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the second start waited for the first";
  EXPECT_FALSE(mgr_->IsRunning(topic));
  OpenGate();
  EXPECT_EQ(second.get(), "");
  EXPECT_TRUE(LogHas("[acp] Start(aaaaaaaa): already starting, skip duplicate"));
  first.join();
  EXPECT_EQ(first_error, "");
  EXPECT_TRUE(mgr_->IsRunning(topic));
  EXPECT_EQ(mgr_->GetSessionID(topic), "raw-session");
  EXPECT_EQ(Agents(), 1u);
  ASSERT_EQ(mgr_->ListProcesses().size(), 1u);
  EXPECT_EQ(mgr_->ListProcesses()[0].TopicID, topic);
}

TEST_F(AcpManagerTest, StartOfActiveTopicOnlyReemitsSessionInfo) {
  const std::string topic = "bbbbbbbb-2222";
  Start(topic);
  const std::size_t sessions = hub_->Count(topic + " session");
  ASSERT_GT(sessions, 0u);
  Start(topic);
  EXPECT_GT(hub_->Count(topic + " session"), sessions);
  EXPECT_EQ(Agents(), 1u);
}

TEST_F(AcpManagerTest, StopDuringStartCancelsIt) {
  const std::string topic = "cccccccc-3333";
  std::string error = "not run";
  std::jthread first([&] { error = test::ErrorOf([&] { Start(topic, Gate()); }); });
  const GateOpener opener{this};
  ASSERT_TRUE(StartUnderWay(topic));
  auto stop =
      std::async(std::launch::async, [&] { return test::ErrorOf([&] { mgr_->Stop(topic); }); });
  // The gate stays closed: a Stop that waited for the start to finish would not return.
  const bool stopped = stop.wait_for(60s) == std::future_status::ready;
  OpenGate();  // the canceled start may go on to its next step
  EXPECT_TRUE(stopped) << "Stop waited for the start under way";
  EXPECT_EQ(stop.get(), "");
  first.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(
      LogHas("[acp] Start(cccccccc): canceled during startup, killing just-spawned process"));
  EXPECT_FALSE(mgr_->IsRunning(topic));
  EXPECT_TRUE(Eventually([&] { return Agents() == 0; }));
}

TEST_F(AcpManagerTest, FailedStartLeavesNoPlaceholder) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(test::ErrorOf([&] {
                  mgr_->Start("dddddddd-4444", home_.Root().string(), "raw", "/nonexistent/agent",
                              {}, {}, "", DataDir("d").string(), "");
                }),
                ::testing::StartsWith("启动 /nonexistent/agent 失败: "));
  }
  EXPECT_FALSE(LogHas("already starting"));
}

TEST_F(AcpManagerTest, OperationsWithoutClient) {
  const std::string topic = "eeeeeeee-5555";
  const std::string want = "话题 " + topic + " 无 ACP 会话";
  const std::function<void()> ops[] = {
      [&] { mgr_->SendPromptAsync(topic, "hi", ""); },
      [&] { mgr_->RespondPermission(topic, "1", "allow"); },
      [&] { mgr_->SetModel(topic, "m", "p"); },
      [&] { mgr_->SetMode(topic, "code"); },
      [&] { mgr_->SetConfigOption(topic, "o", "v"); },
      [&] { mgr_->Cancel(topic); },
  };
  for (const auto& op : ops) EXPECT_EQ(test::ErrorOf(op), want);
  EXPECT_FALSE(mgr_->EnsureModelOptions(topic, {{{"modelId", "m"}}}, "m"));
  EXPECT_EQ(test::ErrorOf([&] {
              mgr_->AuthSelect(topic, "x");
              mgr_->EmitSessionInfo(topic);
              mgr_->Stop(topic);
            }),
            "");
  EXPECT_FALSE(mgr_->IsRunning(topic));
  EXPECT_FALSE(mgr_->IsPromptBusy(topic));
  EXPECT_TRUE(mgr_->ListProcesses().empty());
}

TEST_F(AcpManagerTest, UsageEventsReachTheHubThenTheUsageRecord) {
  const std::string topic = "ffffffff-6666";
  Start(topic, "0", "usage");  // the agent reports usage right after its session opens
  const std::string changed = "usage " + topic + " 5000";
  ASSERT_TRUE(Eventually([&] { return hub_->Count(changed) == 1; }));
  {
    std::lock_guard lock(hub_->mu);
    auto event = std::find(hub_->seen.begin(), hub_->seen.end(), topic + " usage");
    EXPECT_LT(event, std::find(hub_->seen.begin(), hub_->seen.end(), changed));
  }
  ASSERT_TRUE(mgr_->GetUsage(topic));
  EXPECT_EQ(mgr_->GetUsage(topic)->contextSize, 200000);
  EXPECT_EQ(mgr_->GetUsage(topic)->source, EventKind::kUsage);
  mgr_->Stop(topic);  // the record outlives the agent session
  EXPECT_EQ(mgr_->GetAllUsage().size(), 1u);
  mgr_->ClearUsage(topic);
  EXPECT_FALSE(mgr_->GetUsage(topic));
}

TEST_F(AcpManagerTest, StopAllWithoutClientsWritesNothing) {
  mgr_->StopAll();
  EXPECT_FALSE(LogHas("ACP sessions"));
}

TEST_F(AcpManagerTest, StopAllGivesUpAfterFiveSecondsAndTheLateStopOutlivesTheManager) {
  const std::string topic = "gggggggg-7777";
  auto sentinel = std::make_shared<int>(0);
  std::weak_ptr<int> alive = sentinel;
  // The remote side's stop hangs until the test lets it return.
  auto stop_returned = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> release;
  {
    auto hub = hub_;
    mgr_ = Manager::NewManager(
        pendrel::test::SharedExecutor(),
        [hub, sentinel](const std::string& t, const std::string& type, const std::string&) {
          hub->Add(t + " " + type);
        },
        nullptr, nullptr);
    sentinel.reset();
  }
  platform::Process agent =
      Attach(topic, "normal", [stop_returned, released = release.get_future().share()] {
        released.wait();
        *stop_returned = true;
      });
  ASSERT_TRUE(mgr_->IsRunning(topic));
  const auto begin = std::chrono::steady_clock::now();
  auto stop_all = std::async(std::launch::async, [&] { mgr_->StopAll(); });
  // The hanging stop never returns by itself: only a StopAll that gives up ends.
  const bool gave_up = stop_all.wait_for(60s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_TRUE(gave_up) << "StopAll waited for the hanging stop";
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 30s);  // near its five seconds, not at some longer limit
  EXPECT_FALSE(*stop_returned);
  release.set_value();
  stop_all.get();
  EXPECT_TRUE(LogHas("[acp] stopping 1 ACP sessions..."));
  EXPECT_TRUE(LogHas("[acp] timeout waiting for ACP sessions to stop"));
  mgr_.reset();
  // The stop goes on and finally releases the client and the callbacks it kept.
  EXPECT_TRUE(Eventually([&] { return alive.expired(); }, 60s));
  EXPECT_TRUE(*stop_returned);
  EXPECT_EQ(hub_->Count(topic + " disconnected"), 1u);
}

TEST_F(AcpManagerTest, AttachToRunningTopicEndsTheUnusedStreams) {
  const std::string topic = "iiiiiiii-9999";
  Start(topic);
  ASSERT_TRUE(mgr_->IsRunning(topic));
  std::atomic<int> stops{0};
  platform::Process extra = Attach(topic, "normal", [&stops] { ++stops; });
  EXPECT_EQ(stops, 1);
  // Its input was closed, so the unused agent ends by itself.
  EXPECT_TRUE(extra.WaitFor(60s).has_value());
  EXPECT_EQ(mgr_->ListProcesses().size(), 1u);
  mgr_->Stop(topic);
}

TEST_F(AcpManagerTest, OldClientsDisconnectLeavesTheNewClient) {
  const std::string topic = "hhhhhhhh-8888";
  // The stubborn agent keeps its output open after its client was stopped.
  platform::Process old_agent = Attach(topic, "stubborn", [] {});
  mgr_->Stop(topic);
  EXPECT_FALSE(mgr_->IsRunning(topic));
  Start(topic);
  ASSERT_TRUE(mgr_->IsRunning(topic));
  EXPECT_EQ(hub_->Count(topic + " disconnected"), 0u);
  old_agent.Stop(0ms);
  ASSERT_TRUE(Eventually([&] { return hub_->Count(topic + " disconnected") == 1; }));
  EXPECT_TRUE(mgr_->IsRunning(topic));
  EXPECT_EQ(mgr_->ListProcesses().size(), 1u);
  mgr_->Stop(topic);
  EXPECT_TRUE(Eventually([&] { return hub_->Count(topic + " disconnected") == 2; }));
}

}  // namespace
}  // namespace pendrel::acp
