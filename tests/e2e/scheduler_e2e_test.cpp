// Timers on the real program: `pendrel --headless` over a private data folder whose
// timers.json was written before the start, with agent-protocol topics running the SDK's
// example agent and the hub test agent, and a terminal topic.

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/random.h"
#include "common/timefmt.h"
#include "pendrel/platform/process.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::e2e {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* kSdkTopic = "5d1e2f30-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kHubTopic = "6e2f3041-5b6c-4d7e-9f80-a1b2c3d4e5f6";
constexpr const char* kTermTopic = "7f304152-6c7d-4e8f-a091-b2c3d4e5f607";
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;

Json TimerRecord(const std::string& id, const std::string& topic, const std::string& prompt, Json schedule,
                 std::int64_t created, std::int64_t last_run) {
  Json t = {{"id", id},   {"name", id},          {"topicId", topic},     {"prompt", prompt},
            {"enabled", true}, {"createdAt", created}, {"updatedAt", created}};
  if (last_run) t["lastRunAt"] = last_run;
  t.update(schedule);
  return t;
}

class SchedulerE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    node_ = platform::FindExecutable("node");
    ASSERT_FALSE(node_.empty()) << "node is not installed (scripts/deps.sh installs it)";
    data_ = tmp_.Path() / "appdata" / "Pendrel";
    fs::create_directories(tmp_.Path() / "tmp");
    const Json tools = Json::array({SdkAgentTool(node_),
                                    {{"id", "hub-agent"},
                                     {"kind", "other"},
                                     {"name", "Hub agent"},
                                     {"command", "hub-agent-cli-unused"},
                                     {"enabled", true},
                                     {"acpCommand", node_},
                                     {"acpArgs", {std::string(PEERS_DIR) + "/acp/hub_agent.mjs"}}}});
    port_ = FreeLoopbackPort();
    token_ = common::RandomHex(32);
    test::WriteText(data_ / "agent_token.txt", token_);
    test::WriteText(data_ / "settings.json", common::DumpPretty(Json{{"bridgePort", port_}, {"tools", tools}}));
    Json topics = Json::array();
    for (const auto& [id, tool, type] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {kSdkTopic, "sdk-agent", "acp"}, {kHubTopic, "hub-agent", "acp"}, {kTermTopic, "claude", ""}}) {
      fs::create_directories(tmp_.Path() / "work" / id);
      topics.push_back(TopicRecord(id, id, tmp_.Path() / "work" / id, tool, type));
    }
    test::WriteText(data_ / "topics.json", common::DumpPretty(topics));
    env_ = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                   {"APPDATA=" + (tmp_.Path() / "appdata").string(),
                    "TMPDIR=" + (tmp_.Path() / "tmp").string(), "HOME=" + tmp_.Path().string()});
  }
  void TearDown() override { Stop(); }

  void Start() {
    proc_ = StartPendrel(env_, tmp_.Path());
    ASSERT_NO_FATAL_FAILURE(ExpectStartLines(proc_));
  }
  void Stop() {
    if (proc_.Valid()) ExpectCleanStop(proc_);
    proc_ = platform::Process();
  }
  Json Runs() const {
    try {
      return common::ParseJson(ReadText(data_ / "timer_runs.json"));
    } catch (const std::exception&) {
      return Json::array();
    }
  }
  std::vector<Json> RunsOf(const std::string& timer) const {
    std::vector<Json> out;
    for (const Json& r : Runs()) {
      if (r["timerId"] == timer) out.push_back(r);
    }
    return out;
  }
  bool HasRun(const std::string& timer) const { return !RunsOf(timer).empty(); }
  std::string AppLog() const { return ReadText(data_ / "logs" / "app.log"); }

  // The bridge client that grants the example agent's permission of the timer's turn.
  platform::Process StartGranter() {
    platform::SpawnOptions o;
    o.argv = {node_, std::string(PEERS_DIR) + "/acp_bridge_client.mjs", "timer-turn", std::to_string(port_), token_,
              kSdkTopic, kHubTopic};
    o.capture_stdout = true;
    o.stderr_to_stdout = true;
    o.stdin_null = true;
    return platform::Spawn(o);
  }

  TempDir tmp_;
  int port_ = 0;
  std::string token_;
  std::string node_;
  fs::path data_;
  std::vector<std::string> env_;
  platform::Process proc_;
};

// A cron timer due within the minute reaches the SDK agent and its run carries the turn's
// outcome; daily timers missed while the program was down fire once at start (on an agent
// topic and on a terminal topic without a session); a prompt still out when the program
// stops leaves a run record, and a restart keeps every record.
TEST_F(SchedulerE2ETest, TimersFireRecordOutcomesAndSurviveARestart) {
  const std::int64_t now = common::UnixMillis(common::Now());
  const Json timers = Json::array({
      TimerRecord("every-minute", kSdkTopic, "hello from the timer", {{"schedType", "cron"}, {"cron", "* * * * *"}},
                  now, 0),
      TimerRecord("missed-daily", kHubTopic, "missed while closed", {{"schedType", "daily"}, {"time", "00:00"}},
                  now - 3 * kDayMs, now - 2 * kDayMs),
      TimerRecord("terminal", kTermTopic, "typed", {{"schedType", "daily"}, {"time", "00:00"}}, now - 3 * kDayMs,
                  now - 2 * kDayMs),
      TimerRecord("slow", kHubTopic, "slow 600000", {{"schedType", "daily"}, {"time", "00:00"}}, now - 3 * kDayMs,
                  now - 2 * kDayMs),
  });
  test::WriteText(data_ / "timers.json", common::DumpPretty(timers));
  Start();
  platform::Process granter = StartGranter();

  ASSERT_TRUE(WaitUntil([&] { return HasRun("missed-daily") && HasRun("terminal"); }, std::chrono::seconds(60)))
      << Runs().dump(2) << AppLog();
  const Json missed = RunsOf("missed-daily")[0];
  EXPECT_EQ(missed["status"], "success") << missed.dump();
  EXPECT_FALSE(missed.value("outcome", "").empty());
  const Json term = RunsOf("terminal")[0];
  EXPECT_EQ(term["status"], "failed") << term.dump();
  EXPECT_EQ(term["phase"], "launch");

  // The next minute boundary, then up to one tick.
  ASSERT_TRUE(WaitUntil([&] { return HasRun("every-minute"); }, std::chrono::seconds(200))) << Runs().dump(2)
                                                                                             << AppLog();
  const std::string said = granter.ReadAllStdout();
  EXPECT_EQ(granter.Wait().code, 0) << said;
  EXPECT_NE(said.find("timer-turn: ok"), std::string::npos) << said;
  const Json cron = RunsOf("every-minute")[0];
  EXPECT_EQ(cron["status"], "success") << cron.dump();
  EXPECT_FALSE(cron.value("outcome", "").empty());
  EXPECT_EQ(cron["turnId"].get<std::string>().rfind("timer-", 0), 0u);
  EXPECT_NE(said.find("turn timer " + cron["turnId"].get<std::string>()), std::string::npos) << said;
  EXPECT_EQ(RunsOf("missed-daily").size(), 1u);  // fired once for all its missed days
  const Json stored = common::ParseJson(ReadText(data_ / "timers.json"));
  for (const Json& t : stored) {
    if (t["id"] == "missed-daily") EXPECT_GE(t["lastRunAt"].get<std::int64_t>(), now);
  }

  // "slow" went out at start and is still running on the agent: stopping must record it.
  EXPECT_FALSE(HasRun("slow"));
  Stop();
  ASSERT_EQ(RunsOf("slow").size(), 1u) << Runs().dump(2);
  EXPECT_EQ(RunsOf("slow")[0]["status"], "failed");
  const std::size_t before = Runs().size();

  Start();
  EXPECT_GE(Runs().size(), before);
  EXPECT_EQ(RunsOf("slow").size(), 1u);
  EXPECT_EQ(RunsOf("missed-daily").size(), 1u);
}

}  // namespace
}  // namespace pendrel::e2e
