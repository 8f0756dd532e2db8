// The hub's timer operations through the binding table: the engine over the real roads
// (an agent-protocol topic running the hub test agent, a terminal topic), the answers
// before start-up, and the model's timer proposal against a local provider.
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "tests/support/replay_server.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

using common::Json;

class TimerHubTest : public ACPHubTest {
 protected:
  Json RunEvent(const std::string& timer_id) {
    const auto e = WaitEvent("timer:run", [&](const Json& v) { return v[0]["timerId"] == timer_id; },
                             std::chrono::seconds(60));
    return e.values.is_array() ? e.values[0] : Json();
  }
  Json NewTimer(const std::string& topic_id, const std::string& prompt) {
    return Call("CreateTimer", Json::array({{{"name", "t"},
                                             {"topicId", topic_id},
                                             {"prompt", prompt},
                                             {"enabled", false},
                                             {"schedType", "daily"},
                                             {"time", "03:00"}}}));
  }
};

TEST_F(TimerHubTest, AgentTopicRunCarriesTheTurnsOutcome) {
  AddTool(AgentTool("agent-t"));
  const auto topic = NewACPTopic("timed", "agent-t");
  const Json timer = NewTimer(topic->id, "hello from a timer");
  EXPECT_EQ(timer["id"].get<std::string>().size(), 36u);
  EXPECT_GT(timer["nextRunAt"].get<std::int64_t>(), 0);
  EXPECT_EQ(Call("RunTimerNow", {timer["id"]}), nullptr);
  const Json run = RunEvent(timer["id"]);
  EXPECT_EQ(run["status"], "success") << run.dump();
  EXPECT_EQ(run["id"], "");
  EXPECT_FALSE(run["outcome"].get<std::string>().empty());
  EXPECT_EQ(run["turnId"].get<std::string>().rfind("timer-", 0), 0u);
  // The prompt went in as the turn the outcome names.
  WaitEvent("acp:turn_outcome:" + topic->id, [&](const Json& v) {
    return Json::parse(v[0].get<std::string>())["turnId"] == run["turnId"];
  });
  const Json runs = Call("ListTimerRuns", {200, ""});
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["id"].get<std::string>().size(), 36u);
  EXPECT_EQ(Call("ListTimers", Json::array())[0]["lastStatus"], "success");
}

TEST_F(TimerHubTest, TerminalTopicWithoutSessionAndDeletedTopicFail) {
  const auto term = hub_->TopicStore()->Create("term", "", Work("term"), "claude", "", "", "simple", "");
  const Json timer = NewTimer(term->id, "typed");
  Call("RunTimerNow", {timer["id"]});
  const Json run = RunEvent(timer["id"]);
  EXPECT_EQ(run["status"], "failed");
  EXPECT_EQ(run["phase"], "launch");
  EXPECT_FALSE(run["error"].get<std::string>().empty());
  EXPECT_EQ(Call("CountUnseenTimerFailures", Json::array()), 1);
  Call("MarkTimerFailuresSeen", Json::array());
  EXPECT_EQ(Call("CountUnseenTimerFailures", Json::array()), 0);

  hub_->DeleteTopic(term->id);
  EXPECT_EQ(test::ErrorOf([&] { Call("RunTimerNow", {timer["id"]}); }), "话题 " + term->id + " 不存在");
  EXPECT_EQ(Call("ListTimerRuns", {0, "failed"}).size(), 2u);
  EXPECT_EQ(test::ErrorOf([&] { Call("DeleteTimer", {"nope"}); }), "定时任务 nope 不存在");
  Call("SetTimerEnabled", {timer["id"], true});
  EXPECT_EQ(Call("ListTimers", Json::array())[0]["enabled"], true);
  Call("DeleteTimer", {timer["id"]});
  EXPECT_EQ(Call("ListTimers", Json::array()), Json::array());
  EXPECT_EQ(Call("ListTimerRuns", {0, ""}).size(), 2u);  // its runs stay
}

TEST_F(TimerHubTest, SettingsRoundTrip) {
  const Json c = {{"keepAwake", true}, {"judgeProvider", "p"}, {"judgeModel", "m"}, {"lastViewedFailuresAt", 5}};
  Call("SetSchedulerConfig", {c});
  EXPECT_EQ(Call("GetSchedulerConfig", Json::array()), c);
  EXPECT_EQ(common::ParseJson(test::ReadText(home_.DataDir() / "scheduler_meta.json")), c);
}

TEST(TimerHubBeforeStartup, AnswersWithoutTheEngine) {
  test::PrivateHome home;
  auto hub = NewApp();
  auto call = [&](const char* m, Json args) { return CallBinding(*hub, m, std::move(args)); };
  EXPECT_EQ(call("ListTimers", Json::array()), nullptr);
  EXPECT_EQ(call("ListTimerRuns", {200, ""}), nullptr);
  EXPECT_EQ(call("CountUnseenTimerFailures", Json::array()), 0);
  EXPECT_EQ(call("GetSchedulerConfig", Json::array()), Json({{"keepAwake", false}}));
  for (const auto& [m, args] : std::vector<std::pair<const char*, Json>>{
           {"CreateTimer", Json::array({Json::object()})}, {"UpdateTimer", Json::array({Json::object()})},
           {"DeleteTimer", {"x"}}, {"SetTimerEnabled", {"x", true}}, {"RunTimerNow", {"x"}},
           {"MarkTimerFailuresSeen", Json::array()}, {"SetSchedulerConfig", Json::array({Json::object()})}}) {
    EXPECT_EQ(test::ErrorOf([&] { call(m, args); }), "调度器未初始化") << m;
  }
  EXPECT_EQ(test::ErrorOf([&] { call("SmartCreateTimer", {"openai", "gpt-4o", "  \n"}); }), "请先输入任务描述");
}

std::string OpenAIAnswer(const std::string& text) {
  return Json{{"choices", Json::array({{{"message", {{"content", text}}}}})}}.dump();
}

test::Reply Proposer(const test::SeenRequest& r) {
  if (r.target.starts_with("/hourly")) return {200, "application/json", OpenAIAnswer(R"({"schedType":"hourly"})")};
  return {200, "application/json",
          OpenAIAnswer("```json\n{\"id\":\"x\",\"name\":\"周报\",\"topicId\":\"no-such-topic\",\"prompt\":\"写周报\","
                       "\"enabled\":true,\"schedType\":\" Weekly \",\"weekdays\":[5],\"time\":\"17:00\","
                       "\"nextRunAt\":99,\"lastStatus\":\"success\",\"extra\":1}\n```")};
}

class TimerProposalTest : public HubTest {
 protected:
  void UseHost(const std::string& path) {
    modelcfg::UserProviderConfig c;
    c.ProviderID = "openai";
    c.APIKey = "sk-timer-1a2b3c";
    c.Host = server_.Base() + path;
    hub_->ModelCfgStore()->SaveUserProviderConfig(c);
  }
  test::ReplayServer server_{Proposer};
};

TEST_F(TimerProposalTest, ModelProposalIsCleanedAndNeverStored) {
  UseHost("/v1");
  const Json t = Call("SmartCreateTimer", {"openai", "gpt-4o", "每周五下午五点写周报"});
  EXPECT_EQ(t["schedType"], "weekly");
  EXPECT_EQ(t["topicId"], "");
  EXPECT_EQ(t["enabled"], false);
  EXPECT_EQ(t["id"], "");
  EXPECT_FALSE(t.contains("nextRunAt"));
  EXPECT_FALSE(t.contains("lastStatus"));
  EXPECT_EQ(t["weekdays"], Json::array({5}));
  EXPECT_EQ(Call("ListTimers", Json::array()), Json::array());
  const std::string prompt = server_.Seen().back().Json()["messages"].dump();
  EXPECT_NE(prompt.find("（当前没有任何项目）"), std::string::npos);
  EXPECT_NE(prompt.find("用户描述：每周五下午五点写周报"), std::string::npos);

  UseHost("/hourly/v1");
  EXPECT_EQ(test::ErrorOf([&] { Call("SmartCreateTimer", {"openai", "gpt-4o", "每小时"}); }),
            "模型返回了无法识别的计划类型: \"hourly\"");
}

TEST(TimerPromptTest, TwentyFourLinesWithTheLocalTime) {
  test::ScopedEnv env({"TZ"});
  env.Set("TZ", "Europe/Berlin");
  tzset();
  // Sunday 4 January 2026, 09:05 in Berlin.
  const auto now = common::FromUnixMillis(1767513900000);
  const std::string p = buildTimerPrompt("desc", now, "- id=a  名称=b\n");
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 24);  // 24 lines, the list's own line feed inside
  EXPECT_NE(p.find("当前时间：2026-01-04 09:05（星期日）。"), std::string::npos) << p;
  EXPECT_NE(p.find("可选项目：\n- id=a  名称=b\n\n用户描述：desc\n\n现在只返回 JSON："), std::string::npos) << p;
  env.Unset("TZ");
  tzset();
}

}  // namespace
}  // namespace pendrel::app
