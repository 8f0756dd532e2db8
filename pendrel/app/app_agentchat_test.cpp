// The built-in assistant through the binding table, answering from the stand-in model
// service: events of the sending topic, the stored history, stops and shut-down, and
// keys that reach neither the log nor a file in clear.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/agentchat/manager.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "tests/support/model_server.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

constexpr const char* kProviderKey = "sk-provider-secret-4711";
constexpr const char* kSearchKey = "tvly-search-secret-0815";

class AgentChatHubTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    hub_->SetEventSink([this](const std::string& name, const Json& values) {
      std::lock_guard lock(mu_);
      events_.emplace_back(name, values.at(0));
    });
    modelcfg::Provider p;
    p.ID = "stand-in";
    p.Name = "Stand-in";
    p.DefaultHost = models_.Base() + "/v1";
    p.ApiType = "openai";
    hub_->ModelCfgStore()->AddCustomProvider(p);
    modelcfg::UserProviderConfig user;
    user.ProviderID = "stand-in";
    user.APIKey = kProviderKey;
    hub_->ModelCfgStore()->SaveUserProviderConfig(user);
    hub_->AgentChat()->SetSearchHosts(models_.Base(), models_.Base());
    fs::create_directories(Work("a"));
    topic_ =
        Call("CreateTopic", Json::array({"a", "", Work("a"), "codex", "", "", "", "cli", false}))
            .at("id");
  }
  void TearDown() override {
    hub_->SetEventSink(nullptr);
    HubTest::TearDown();
  }

  // Saves a configuration answering with model_id; tools off streams the answer.
  void UseModel(const std::string& model_id, bool tools) { UseModel(topic_, model_id, tools); }
  void UseModel(const std::string& topic, const std::string& model_id, bool tools) {
    Json config = {{"models", Json::array({{{"providerId", "stand-in"}, {"modelId", model_id}}})},
                   {"enableSearch", tools},
                   {"execMode", tools ? "auto" : "disabled"},
                   {"searchApiKey", kSearchKey}};
    Call("AgentSaveConfig", Json::array({topic, config}));
  }
  std::vector<std::pair<std::string, Json>> Events(const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& e : events_) {
      if (e.first.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }
  bool Has(const std::string& name) { return !Events(name).empty(); }

  test::ModelServer models_;
  std::string topic_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;  // guarded by mu_
};

TEST_F(AgentChatHubTest, AnUnknownTopicIsRefusedOrReadsAsNothing) {
  for (const auto& [method, args] :
       std::vector<std::pair<std::string, Json>>{{"AgentSendMessage", {"nope", "hi"}},
                                                 {"AgentClearHistory", {"nope"}},
                                                 {"AgentSaveConfig", {"nope", Json::object()}}}) {
    EXPECT_EQ(test::ErrorOf([&] { Call(method, args); }), "话题 nope 不存在") << method;
  }
  EXPECT_EQ(Call("AgentGetHistory", {"nope"}), nullptr);
  EXPECT_EQ(Call("AgentGetConfig", {"nope"}), Json(agentchat::Config{}));
  EXPECT_EQ(Call("AgentGetHistory", {topic_}), Json::array());
  Call("AgentStopStream", {"nope"});
  EXPECT_NE(test::ErrorOf([&] { Call("AgentSaveConfig", {topic_, "not an object"}); }), "");
}

TEST_F(AgentChatHubTest, AMessageIsAnsweredStoredAndNoKeyIsLoggedOrStoredInClear) {
  test::CapturedLog log(home_.Root() / "captured.log");
  UseModel("text", true);
  EXPECT_EQ(Call("AgentGetConfig", {topic_}).at("searchApiKey"), kSearchKey);
  Call("AgentSendMessage", {topic_, "你好"});
  ASSERT_TRUE(test::Eventually([&] { return Has("agent:done:"); }));
  EXPECT_EQ(Events("agent:user:").at(0).first, "agent:user:" + topic_);
  EXPECT_EQ(Events("agent:done:").at(0).second.at("content"), "Hello world");
  EXPECT_FALSE(Events("agent:token:" + topic_).empty());
  EXPECT_TRUE(Has("topic:activity"));
  const Json history = Call("AgentGetHistory", {topic_});
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].at("content"), "你好");
  EXPECT_EQ(history[1].at("modelId"), "text");
  // The provider got its key in the header and the tools in the request.
  const Json req = models_.Requests().at(0);
  EXPECT_EQ(req.at("headers").at("authorization"), std::string("Bearer ") + kProviderKey);
  EXPECT_NE(req.at("body").get<std::string>().find("shell_execute"), std::string::npos);

  // Let key information settle before looking at the files.
  ASSERT_TRUE(test::Eventually([&] { return models_.Requests().size() >= 2; }));
  hub_->Shutdown();
  for (const std::string key : {kProviderKey, kSearchKey}) {
    EXPECT_EQ(log.Text().find(key), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(home_.Root())) {
      if (!e.is_regular_file() || e.path().filename() == "captured.log") continue;
      EXPECT_EQ(test::ReadText(e.path()).find(key), std::string::npos) << e.path();
    }
  }
}

TEST_F(AgentChatHubTest, AStopEndsAStreamingAnswerWithItsTextSoFar) {
  UseModel("endless", false);
  Call("AgentSendMessage", {topic_, "go on"});
  ASSERT_TRUE(test::Eventually([&] { return Events("agent:token:").size() >= 3; }));
  const auto start = std::chrono::steady_clock::now();
  Call("AgentStopStream", {topic_});
  ASSERT_TRUE(test::Eventually([&] { return Has("agent:done:"); }, 2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_FALSE(Has("agent:error:"));
  const std::string text = Events("agent:done:").at(0).second.at("content");
  EXPECT_TRUE(text.starts_with("e0 e1 e2 ")) << text;
  ASSERT_TRUE(test::Eventually([&] { return Call("AgentGetHistory", {topic_}).size() == 2; }));
}

// A topic of the built-in assistant starts without a process and is answered by it: the
// model has a command run in the topic's folder and answers with its output.
TEST_F(AgentChatHubTest, AnAssistantTopicStartsAndItsAnswerRunsACommand) {
  fs::create_directories(Work("own"));
  const std::string own =
      Call("CreateTopic",
           Json::array({"own", "", Work("own"), "pendrel-agent", "", "", "", "cli", false}))
          .at("id");
  EXPECT_EQ(Call("GetTopicAvailability", {own}), (Json{{"available", true}, {"assistant", true}}));
  Call("StartSession", {own});
  EXPECT_FALSE(hub_->IsSessionRunning(own));
  UseModel(own, "gpt-4o+run", true);
  Call("AgentSendMessage", {own, "运行一个命令"});
  ASSERT_TRUE(test::Eventually([&] { return Has("agent:done:"); }));
  const auto started = Events("agent:tool_start:" + own);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].second.at("name"), "shell_execute");
  EXPECT_EQ(started[0].second.at("args"), (Json{{"command", "echo ran-by-assistant"}}));
  const auto done = Events("agent:tool_done:" + own);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].second.at("success"), true);
  EXPECT_EQ(done[0].second.at("snippet"), "ran-by-assistant");
  EXPECT_EQ(Events("agent:done:" + own).at(0).second.at("content"),
            "命令已运行，输出 **ran-by-assistant**");
  EXPECT_FALSE(Has("agent:error:"));
  EXPECT_TRUE(Events("agent:done:" + topic_).empty());
  ASSERT_EQ(Call("AgentGetHistory", {own}).size(), 2u);
}

TEST_F(AgentChatHubTest, ShutdownStopsARunningAnswer) {
  UseModel("endless", false);
  Call("AgentSendMessage", {topic_, "go on"});
  ASSERT_TRUE(test::Eventually([&] { return Has("agent:token:"); }));
  const auto start = std::chrono::steady_clock::now();
  hub_->Shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(hub_->AgentChat()->RunningAnswers(topic_), 0u);
  EXPECT_EQ(test::ErrorOf([&] { Call("AgentSendMessage", {topic_, "late"}); }), "程序正在退出");
}

}  // namespace
}  // namespace pendrel::app
