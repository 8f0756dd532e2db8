#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/topic/store.h"
#include "pendrel/topic/topic.h"
#include "tests/support/test_support.h"

namespace pendrel::app {

// Reaches the hub's state fan-out and its agent-protocol maps.
struct BroadcastStateProbe {
  static void Send(App& hub, const std::string& topic, session::SessionState state,
                   const std::string& status) {
    hub.acp_->broadcastState(topic, state, status);
  }
  // As after a start whose announcements were never recorded.
  static void Forget(App& hub, const std::string& topic) {
    std::lock_guard lock(hub.acp_->last_state_mu_);
    hub.acp_->last_state_.erase(topic);
  }
  static acp::ChatStore& Chats(App& hub) { return *hub.acp_->ChatStore(); }
};

namespace {

using common::Json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// Store order A, B, C, D. A and B share their first 9 dash-less characters, C only 3.
constexpr const char* kA = "01234567-8a00-0000-0000-000000000001";
constexpr const char* kB = "01234567-8b00-0000-0000-000000000002";
constexpr const char* kC = "012fffff-0000-0000-0000-000000000003";
constexpr const char* kD = "fedcba98-0000-0000-0000-000000000004";

// Under the test program's own temporary folder: the hub writes into work folders.
std::string WorkDirOf(const std::string& name) {
  return (std::filesystem::temp_directory_path() / "work" / name).string();
}

topic::Topic MakeTopic(const char* id, const char* name, const char* tag) {
  topic::Topic t;
  t.id = id;
  t.name = name;
  t.tag = tag;
  t.description = std::string("about ") + name;
  t.workDir = WorkDirOf(name);
  t.toolId = "codex";
  t.mode = "simple";
  t.createdAt = common::ParseRfc3339("2025-01-02T03:04:05.123+08:00");
  return t;
}

std::vector<topic::Topic> SampleTopics() {
  auto a = MakeTopic(kA, "alpha", "home");
  auto b = MakeTopic(kB, "beta", "work");
  b.workDir = "ssh://u@host:22/srv";
  b.modelId = "m1";
  b.providerId = "p1";
  b.alias = "bee";
  auto c = MakeTopic(kC, "child", "");
  c.parentId = kA;
  c.lastOutcome = "complete_ack";
  auto d = MakeTopic(kD, "delta", "work");
  d.sessionType = "acp";
  d.toolId = "kimi-cli";
  return {a, b, c, d};
}

// A started headless hub over a private home whose data directory holds the sample
// topics and a settings file with a free bridge port.
class AppBridgeTest : public testing::Test {
 protected:
  void SetUp() override {
    port_ = test::FreeLoopbackPort();
    Seed();
    hub_ = NewApp();
    hub_->SetHeadless();
    hub_->Startup(nullptr);
  }
  void TearDown() override {
    hub_->Shutdown();
    hub_.reset();
  }
  // What lies in the data directory before the hub starts.
  virtual void Seed() {
    test::WriteText(home_.DataDir() / "topics.json", topic::EncodeDocument(SampleTopics()));
    test::WriteText(home_.DataDir() / "settings.json",
                    Json{{"bridgePort", port_}, {"tagOrder", {"work", "home"}}}.dump());
  }
  Json Call(const std::string& method, Json args = Json::array()) {
    return CallBinding(*hub_, method, args);
  }
  static std::string ErrorOf(const std::function<void()>& f) { return test::ErrorOf(f); }
  void SetToolEnabled(const std::string& id, bool enabled) {
    auto s = hub_->GetSettings();
    for (auto& t : s.tools) {
      if (t.ID == id) t.Enabled = enabled;
    }
    hub_->SaveSettings(s);
  }

  test::PrivateHome home_;
  int port_ = 0;
  std::shared_ptr<App> hub_;
};

TEST_F(AppBridgeTest, ListTopicsFollowsTagOrderAndFillsRows) {
  Json rows = common::ParseJson(hub_->Bridge().BridgeListTopics());
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    const char* id;
    const char* short_id;
    const char* name;
    const char* mode_type;
    const char* session_status;
  } want[] = {
      {kB, "012345678b", "[SSH] beta", "cli", ""},
      {kD, "fedcba98", "delta", "acp", "acp disconnected"},
      {kA, "012345678a", "alpha", "cli", ""},
      {kC, "012fffff", "child", "cli", ""},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Json& r = rows[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(r["id"], want[i].id);
    EXPECT_EQ(r["short_id"], want[i].short_id);
    EXPECT_EQ(r["name"], want[i].name);
    EXPECT_EQ(r["mode_type"], want[i].mode_type);
    EXPECT_EQ(r["session_state"], "stopped");
    EXPECT_EQ(r["session_status"], want[i].session_status);
    EXPECT_EQ(r["sort_index"], i);
  }
  // The whole row of the sub-topic, keys in their order, empty optional keys left out.
  EXPECT_EQ(rows[3].dump(), Json({{"id", kC},
                                  {"short_id", "012fffff"},
                                  {"name", "child"},
                                  {"description", "about child"},
                                  {"work_dir", WorkDirOf("child")},
                                  {"tool_id", "codex"},
                                  {"mode", "simple"},
                                  {"mode_type", "cli"},
                                  {"parent_id", kA},
                                  {"session_state", "stopped"},
                                  {"session_status", ""},
                                  {"cols", 220},
                                  {"rows", 50},
                                  {"created_at", "2025-01-02T03:04:05+08:00"},
                                  {"sort_index", 3},
                                  {"last_outcome", "complete_ack"}})
                                .dump());
  EXPECT_EQ(rows[0]["alias"], "bee");
  EXPECT_EQ(rows[0]["model_id"], "m1");
  EXPECT_EQ(rows[0]["provider_id"], "p1");
  EXPECT_EQ(rows[0]["tags"], Json::array({"work"}));
}

TEST_F(AppBridgeTest, ListTopicsKeepsStoreOrderWithoutTagOrder) {
  hub_->SetTagOrder(std::nullopt);
  std::vector<std::string> ids;
  for (const auto& r : common::ParseJson(hub_->Bridge().BridgeListTopics())) ids.push_back(r["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{kA, kB, kC, kD}));
}

TEST_F(AppBridgeTest, TopicDetail) {
  Json detail = hub_->Bridge().BridgeGetTopicDetail(kD);
  EXPECT_EQ(detail["is_busy"], false);
  EXPECT_EQ(detail["topic"]["session_status"], "");
  EXPECT_EQ(detail["topic"]["sort_index"], 0);
  EXPECT_EQ(detail["topic"]["short_id"], "fedcba98");
  EXPECT_FALSE(detail.contains("current_turn"));

  // A client's id is a value inside the answer, so a quote in it cannot break the JSON.
  const std::string odd = R"(no"pe)";
  Json missing = hub_->Bridge().BridgeGetTopicDetail(odd);
  EXPECT_EQ(missing.dump(), R"({"error":"topic not found: no\"pe"})");
}

TEST_F(AppBridgeTest, ResolveTopicID) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"", ""},
      {"-", ""},
      {"--", ""},
      {"0123", ""},
      {"012ffff", ""},
      {"012fffff", kC},
      {"012345678", ""},
      {"012345678b", kB},
      {"01234567-8b", kB},
      {kD, kD},
      {"fedcba98-0000", kD},
      {"FEDCBA98", ""},
      {"zzz", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hub_->Bridge().BridgeResolveTopicID(c.text), c.want) << c.text;
}

TEST_F(AppBridgeTest, SetTool) {
  SetToolEnabled("hermes", false);
  struct Case {
    const char* topic;
    const char* tool;
    const char* error;
  } cases[] = {
      {kA, " claude-code ", ""},
      {kA, "CLAUDE-CODE", "工具不存在: CLAUDE-CODE"},
      {kA, "hermes", "工具未启用: hermes"},
      {kA, "  ", "tool_id 不能为空"},
      {" ", "codex", "topic_id 不能为空"},
      {"nope", "codex", "话题 nope 不存在"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeSetTool(c.topic, c.tool); }), c.error) << c.tool;
  }
  EXPECT_EQ(hub_->TopicStore()->Get(kA)->toolId, "claude-code");
  // The model and provider of the topic are kept.
  Json sel = hub_->Bridge().BridgeSetTool(kB, "opencode");
  EXPECT_EQ(sel.dump(), Json({{"status", "ok"},
                              {"topic_id", kB},
                              {"tool_id", "opencode"},
                              {"model_id", "m1"},
                              {"provider_id", "p1"}})
                            .dump());
}

TEST_F(AppBridgeTest, SetModel) {
  const auto providers = hub_->ModelCfgStore()->GetAllProviders();
  ASSERT_FALSE(providers.empty());
  ASSERT_FALSE(providers[0].Models.empty());
  const std::string pid = providers[0].ID;
  const std::string builtin_model = providers[0].Models[0].ID;
  struct Case {
    const char* topic;
    std::string model;
    std::string provider;
    std::string error;
  } cases[] = {
      // Checked before the topic is looked up.
      {"nope", "m", "", "model_id 与 provider_id 必须同时提供或同时留空"},
      {"", "", "", "topic_id 不能为空"},
      {"nope", "", "", "话题 nope 不存在"},
      {kD, builtin_model, pid, "工具不支持由 Pendrel 切换模型: kimi-cli"},
      {kA, builtin_model, "no-such", "模型供应商不存在: no-such"},
      {kA, "no-such", pid, "供应商 " + pid + " 中不存在模型: no-such"},
      {kA, " " + builtin_model + " ", pid, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeSetModel(c.topic, c.model, c.provider); }),
              c.error)
        << c.topic << " " << c.model;
  }
  EXPECT_EQ(hub_->TopicStore()->Get(kA)->modelId, builtin_model);

  // Once the user saved an own model list, only that list counts.
  modelcfg::UserProviderConfig user;
  user.ProviderID = pid;
  user.HasModels = true;
  user.Models = {modelcfg::ModelInfo{.ID = "mine"}};
  hub_->ModelCfgStore()->SaveUserProviderConfig(user);
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeSetModel(kA, builtin_model, pid); }),
            "供应商 " + pid + " 中不存在模型: " + builtin_model);
  EXPECT_EQ(hub_->Bridge().BridgeSetModel(kA, "mine", pid)["model_id"], "mine");

  // Both empty clears the pair, whatever the tool supports.
  Json cleared = hub_->Bridge().BridgeSetModel(kD, "", "");
  EXPECT_EQ(cleared["model_id"], "");
  EXPECT_EQ(cleared["provider_id"], "");
}

TEST_F(AppBridgeTest, ListToolsAndModels) {
  SetToolEnabled("hermes", false);
  const auto tools = hub_->GetSettings().tools;
  Json listed = hub_->Bridge().BridgeListTools()["tools"];
  ASSERT_EQ(listed.size(), tools.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(listed[i].dump(), Json({{"id", tools[i].ID},
                                      {"kind", tools[i].Kind},
                                      {"name", tools[i].Name},
                                      {"enabled", tools[i].Enabled},
                                      {"supports_media", tools[i].SupportsMedia},
                                      {"supports_model_switch", tools[i].SupportsModelSwitch}})
                                    .dump());
  }

  modelcfg::Provider custom;
  custom.ID = "bare";
  custom.Name = "Bare";
  custom.ApiType = "openai";
  custom.IsCustom = true;
  hub_->ModelCfgStore()->AddCustomProvider(custom);
  Json providers = hub_->Bridge().BridgeListModels()["providers"];
  ASSERT_EQ(providers.size(), hub_->ModelCfgStore()->GetAllProviders().size());
  const Json& last = providers.back();
  EXPECT_EQ(last.dump(), Json({{"id", "bare"},
                               {"name", "Bare"},
                               {"api_type", "openai"},
                               {"is_custom", true},
                               {"models", Json::array()}})
                             .dump());
  const Json& model = providers[0]["models"][0];
  EXPECT_TRUE(model.contains("context_len"));
  EXPECT_FALSE(model.contains("apiKey"));
  EXPECT_FALSE(providers[0].contains("host"));
}

TEST_F(AppBridgeTest, InputAndCancelNeedARunningTerminal) {
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeSendInput("nope", "hi", "", "turn-1"); }),
            "话题 nope 不存在");
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeCancelInput("nope"); }), "话题 nope 不存在");
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeCancelInput(kA); }), "话题 01234567 终端未在运行");
  // An agent-protocol topic without an agent has nothing to cancel or answer.
  const std::string no_agent = "话题 " + std::string(kD) + " 无 ACP 会话";
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeCancelInput(kD); }), no_agent);
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeACPPermissionRespond(kD, "1", true); }), no_agent);
  EXPECT_EQ(hub_->Bridge().BridgeGetTerminalHistory(kA), "");
}

TEST_F(AppBridgeTest, HistoryAnswersWithoutStoredTurns) {
  EXPECT_EQ(hub_->Bridge().BridgeGetACPHistory(kD, 0, 10).dump(), R"({"turns":[]})");
  EXPECT_EQ(hub_->Bridge().BridgeACPListTopicQuestions(kD, 0, 0).dump(), R"({"questions":null})");
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeACPListTopicQuestions("nope", 0, 0); }),
            "话题 nope 不存在");
  EXPECT_EQ(hub_->Bridge().BridgeGetHistoryWindow(kD, "", 0, 0)["turns"], Json::array());
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeGetHistoryWindow(kD, "t1", 0, 0); }),
            R"(turn "t1" 不存在于话题 )" + std::string(kD));
  EXPECT_EQ(ErrorOf([&] { hub_->Bridge().BridgeGetHistoryWindow("nope", "", 0, 0); }),
            "话题 nope 不存在");
  Json page = hub_->Bridge().BridgeSearchChatHistoryPaged({}, "x", std::nullopt, 0, 0);
  EXPECT_EQ(page["results"], Json::array());
  EXPECT_EQ(page["total"], 0);
}

TEST_F(AppBridgeTest, ControlMovesTheListener) {
  Json status = Call("GetAgentBridgeStatus");
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["port"], port_);
  EXPECT_EQ(status["address"], "127.0.0.1:" + std::to_string(port_));
  EXPECT_FALSE(status.contains("error"));

  EXPECT_EQ(ErrorOf([&] { Call("StartAgentBridge"); }),
            "AgentBridge 已在运行（端口 " + std::to_string(port_) + "）");
  Call("StopAgentBridge");
  EXPECT_EQ(Call("GetAgentBridgeStatus")["status"], "stopped");

  const int moved = test::FreeLoopbackPort();
  auto s = hub_->GetSettings();
  s.bridgePort = moved;
  hub_->SaveSettings(s);
  Call("RestartAgentBridge");
  status = Call("GetAgentBridgeStatus");
  EXPECT_EQ(status["status"], "running");
  EXPECT_EQ(status["port"], moved);
}

// A bridge client on the hub's listener; a read that gets nothing for a minute throws (a
// frame of a few hundred KiB takes seconds in the sanitizer build on a busy machine).
class WireClient {
 public:
  WireClient(int port, const std::string& token) : ws_(io_) {
    asio::ip::tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1", "/internal/ws?local_token=" + token);
  }
  void Send(const Json& frame) { ws_.write(asio::buffer(frame.dump())); }
  Json Read() {
    beast::flat_buffer buf;
    std::optional<beast::error_code> done;
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { done = ec; });
    io_.restart();
    io_.run_for(std::chrono::seconds(60));
    if (!done) {
      ws_.next_layer().cancel();
      io_.restart();
      io_.run();
      throw std::runtime_error("no frame within 60 s");
    }
    if (*done) throw beast::system_error(*done);
    return Json::parse(beast::buffers_to_string(buf.data()));
  }
  // The reply to call_id; events that come before it are kept for NextEvent.
  Json ReplyTo(const std::string& call_id) {
    for (;;) {
      Json f = Read();
      if (f.value("call_id", "") == call_id) return f;
      if (f.contains("event")) backlog_.push_back(std::move(f));
    }
  }
  // The next frame of the named event, the ones seen earlier first.
  Json NextEvent(const std::string& name) {
    for (;;) {
      Json f;
      if (backlog_.empty()) {
        f = Read();
      } else {
        f = std::move(backlog_.front());
        backlog_.pop_front();
      }
      if (f.value("event", "") == name) return f;
    }
  }

 private:
  std::deque<Json> backlog_;
  asio::io_context io_;
  websocket::stream<asio::ip::tcp::socket> ws_;
};

TEST_F(AppBridgeTest, ServesCallsAndPushesOverTheWire) {
  WireClient client(port_, test::ReadText(home_.DataDir() / "agent_token.txt"));
  client.Send({{"call_id", "1"}, {"method", "ListTopics"}});
  Json list = client.ReplyTo("1");
  EXPECT_TRUE(list["error"].is_null());
  ASSERT_EQ(list["result"].size(), 4u);
  EXPECT_EQ(list["result"][0]["id"], kB);

  // A short id is resolved before the hub sees it; a shorter prefix or a bare dash is not.
  struct Case {
    const char* text;
    const char* id;  // the topic answered, or nullptr for "topic not found"
  } cases[] = {{"012fffff", kC},       {"012ffff", nullptr}, {"-", nullptr},       {"--", nullptr},
               {"012345678", nullptr}, {"012345678a", kA},   {"FEDCBA98", nullptr}};
  for (const auto& c : cases) {
    client.Send(
        {{"call_id", "2"}, {"method", "GetTopicDetail"}, {"params", {{"topic_id", c.text}}}});
    Json reply = client.ReplyTo("2");
    if (c.id) {
      EXPECT_EQ(reply["result"]["topic"]["id"], c.id) << c.text;
    } else {
      EXPECT_EQ(reply["result"]["error"], std::string("topic not found: ") + c.text) << c.text;
    }
  }

  // Stopping a topic that does not exist says so, in the words of the other calls.
  for (const char* id : {"nope", "-", "0123"}) {
    client.Send({{"call_id", "stop"}, {"method", "StopSession"}, {"params", {{"topic_id", id}}}});
    Json stop = client.ReplyTo("stop");
    EXPECT_EQ(stop["result"], Json({{"status", "ok"}}));
    EXPECT_EQ(stop["error"], std::string("topic not found: ") + id);
  }

  client.Send({{"call_id", "3"}, {"method", "CancelInput"}, {"params", {{"topic_id", kA}}}});
  Json cancel = client.ReplyTo("3");
  EXPECT_EQ(cancel["result"], Json({{"status", "ok"}}));
  EXPECT_EQ(cancel["error"], "话题 01234567 终端未在运行");

  // State events of one topic arrive in the order they were pushed.
  for (const char* state : {"running", "idle", "stopped"}) {
    hub_->bridgeBroadcast("session:state", Json{{"topic_id", kA}, {"state", state}});
  }
  for (const char* state : {"running", "idle", "stopped"}) {
    EXPECT_EQ(client.NextEvent("session:state").dump(),
              Json({{"event", "session:state"}, {"topic_id", kA}, {"state", state}}).dump());
  }
  Call("NotifyQueueChanged", Json::array({kA, "update", {"one", "two"}}));
  EXPECT_EQ(client.NextEvent("queue:changed")["data"], R"(["one","two"])");
  client.Send({{"call_id", "4"}, {"method", "GetQueue"}, {"params", {{"topic_id", kA}}}});
  EXPECT_EQ(client.ReplyTo("4")["result"]["queue"], Json::array({"one", "two"}));
}

// SwitchTool takes only a model and provider pair that SetModel would take, and a
// refused pair leaves the topic as it was.
TEST_F(AppBridgeTest, SwitchToolRefusesUnknownModelsLikeSetModel) {
  const auto providers = hub_->ModelCfgStore()->GetAllProviders();
  ASSERT_FALSE(providers.empty());
  ASSERT_FALSE(providers[0].Models.empty());
  const std::string pid = providers[0].ID;
  const std::string model = providers[0].Models[0].ID;
  const std::string work = (home_.Root() / "work" / "switch").string();
  const std::string id =
      hub_->TopicStore()->Create("switch", "", work, "codex", "", "", "simple", "cli")->id;
  struct Case {
    std::string model;
    std::string provider;
    std::string error;
  } cases[] = {
      {"no-such", "no-such", "模型供应商不存在: no-such"},
      {model, "no-such", "模型供应商不存在: no-such"},
      {"no-such", pid, "供应商 " + pid + " 中不存在模型: no-such"},
      {model, "", "model_id 与 provider_id 必须同时提供或同时留空"},
      {"", pid, "model_id 与 provider_id 必须同时提供或同时留空"},
      {model, pid, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.provider);
    const topic::Topic before = *hub_->TopicStore()->Get(id);
    EXPECT_EQ(
        ErrorOf([&] { hub_->Bridge().BridgeSwitchTool(id, "claude-code", c.model, c.provider); }),
        c.error);
    const topic::Topic after = *hub_->TopicStore()->Get(id);
    if (!c.error.empty()) {
      EXPECT_EQ(after.toolId, before.toolId);
      EXPECT_EQ(after.modelId, before.modelId);
      EXPECT_EQ(after.providerId, before.providerId);
    } else {
      EXPECT_EQ(after.toolId, "claude-code");
      EXPECT_EQ(after.modelId, c.model);
      EXPECT_EQ(after.providerId, c.provider);
    }
  }

  // The same answer through a bridge frame, beside the ok result.
  WireClient client(port_, test::ReadText(home_.DataDir() / "agent_token.txt"));
  client.Send(
      {{"call_id", "s"},
       {"method", "SwitchTool"},
       {"params",
        {{"topic_id", kB}, {"tool_id", "codex"}, {"model_id", "no-such"}, {"provider_id", pid}}}});
  Json reply = client.ReplyTo("s");
  EXPECT_EQ(reply["result"], Json({{"status", "ok"}}));
  EXPECT_EQ(reply["error"], "供应商 " + pid + " 中不存在模型: no-such");
  EXPECT_EQ(hub_->TopicStore()->Get(kB)->modelId, "m1");
}

TEST_F(AppBridgeTest, DrivesATerminalOverTheWire) {
  auto s = hub_->GetSettings();
  settings::CLITool tool;
  tool.ID = "echoer";
  tool.Kind = "other";
  tool.Name = "echoer";
  tool.Command = "/bin/sh";
  tool.Args = settings::StringList{"-c", "exec cat", "pn"};  // the console echoes what is typed
  tool.Enabled = true;
  s.tools.push_back(tool);
  hub_->SaveSettings(s);
  const std::string work = (home_.Root() / "work" / "echo").string();
  const auto t = hub_->TopicStore()->Create("echo", "", work, "echoer", "", "", "simple", "cli");

  WireClient client(port_, test::ReadText(home_.DataDir() / "agent_token.txt"));
  const Json params{{"topic_id", t->id}, {"input", "hello-bridge"}, {"source", "cli:test"}};
  client.Send({{"call_id", "start"}, {"method", "StartSession"}, {"params", params}});
  EXPECT_TRUE(client.ReplyTo("start")["error"].is_null());
  client.Send({{"call_id", "in"}, {"method", "SendInput"}, {"params", params}});
  Json sent = client.ReplyTo("in");
  EXPECT_TRUE(sent["error"].is_null()) << sent.dump();
  EXPECT_EQ(sent["result"]["dispatch"], "cli");

  std::string seen;
  while (seen.find("hello-bridge") == std::string::npos) {
    Json out = client.NextEvent("session:output");  // throws once reads time out
    if (out["topic_id"] == t->id) seen += common::Base64Decode(out["data"].get<std::string>());
  }
  client.Send({{"call_id", "stop"}, {"method", "StopSession"}, {"params", params}});
  for (;;) {
    Json state = client.NextEvent("session:state");
    if (state["topic_id"] == t->id && state["state"] == "stopped") break;
  }
  EXPECT_TRUE(client.ReplyTo("stop")["error"].is_null());
  EXPECT_FALSE(hub_->IsSessionRunning(t->id));
}

// A store of 20,000 topics: listing them computes every short id without a scan per row.
class AppBridgeManyTopicsTest : public AppBridgeTest {
 protected:
  static constexpr int kTopics = 20000;
  void Seed() override {
    std::vector<topic::Topic> topics;
    for (int i = 0; i < kTopics; ++i) {
      // Pairs that share their first eight dash-less characters.
      auto t = MakeTopic("", "t", "");
      t.id = fmt::format("{:08x}-{:x}000-4000-8000-{:012x}", i / 2, i % 2, i);
      topics.push_back(std::move(t));
    }
    test::WriteText(home_.DataDir() / "topics.json", topic::EncodeDocument(topics));
    test::WriteText(home_.DataDir() / "settings.json", Json{{"bridgePort", port_}}.dump());
  }
};

TEST_F(AppBridgeManyTopicsTest, ListsEveryTopicWithItsShortId) {
  const Json rows = common::ParseJson(hub_->Bridge().BridgeListTopics());
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kTopics));
  for (int i = 0; i < kTopics; ++i) {
    EXPECT_EQ(rows[i]["short_id"], fmt::format("{:08x}{:x}", i / 2, i % 2)) << i;
  }
}

// A token file that cannot be replaced leaves the hub without a bridge.
// Values a client sends reach the log cut: a flood of frames with huge names cannot fill
// the disk through app.log.
TEST_F(AppBridgeTest, LogsClientValuesCut) {
  test::CapturedLog log(home_.Root() / "values.log");
  WireClient client(port_, test::ReadText(home_.DataDir() / "agent_token.txt"));
  const std::string huge(256 * 1024, 'x');
  const std::string cut = std::string(common::kLogValueRunes, 'x') + "\u2026";
  client.Send({{"call_id", huge}, {"method", huge}});
  EXPECT_EQ(client.ReplyTo(huge)["error"], "unknown method: " + huge);
  const Json values = {{"topic_id", kA}, {"model_id", huge}, {"provider_id", huge}};
  client.Send({{"call_id", "m"}, {"method", "SetModel"}, {"params", values}});
  EXPECT_TRUE(client.ReplyTo("m")["error"].is_string());
  Json switched = values;
  switched["tool_id"] = "claude";
  client.Send({{"call_id", "s"}, {"method", "SwitchTool"}, {"params", switched}});
  client.ReplyTo("s");
  client.Send({{"call_id", "t"}, {"method", "StartSession"}, {"params", {{"topic_id", huge}}}});
  client.ReplyTo("t");
  const std::string text = log.Text();
  EXPECT_LT(text.size(), 64u * 1024u);
  EXPECT_NE(text.find("RPC call_id=" + cut + " method=" + cut), std::string::npos);
  EXPECT_NE(text.find("RPC " + cut + " error: unknown method: "), std::string::npos);
  EXPECT_NE(text.find("RPC SetModel error: "), std::string::npos);
}

class AppBridgeNoServerTest : public AppBridgeTest {
 protected:
  void Seed() override { std::filesystem::create_directories(home_.DataDir() / "agent_token.txt"); }
};

TEST_F(AppBridgeNoServerTest, ControlReportsMissingServer) {
  EXPECT_EQ(
      Call("GetAgentBridgeStatus").dump(),
      R"({"status":"error","port":0,"address":"","error":"AgentBridge 未初始化","connectedCount":0})");
  struct Case {
    const char* method;
    const char* error;
  } cases[] = {
      {"StartAgentBridge", "AgentBridge 未初始化，无法启动监听"},
      {"StopAgentBridge", "AgentBridge 未初始化，无法停止监听"},
      {"RestartAgentBridge", "AgentBridge 未初始化，无法重启监听"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf([&] { Call(c.method); }), c.error);
  // Pushes have nowhere to go and are no error.
  hub_->bridgeBroadcast("session:state", Json{{"topic_id", kA}, {"state", "running"}});
  Call("NotifyQueueChanged", Json::array({kA, "update", nullptr}));
}

// The hub's front-end events while it lives.
class SinkLog {
 public:
  explicit SinkLog(App& hub) : hub_(hub) {
    hub.SetEventSink([this](const std::string& name, const Json& values) {
      std::lock_guard lock(mu_);
      if (values.is_array() && !values.empty()) events_.emplace_back(name, values[0]);
    });
  }
  ~SinkLog() { hub_.SetEventSink(nullptr); }
  // The first value of every event with this name, in order.
  std::vector<Json> Payloads(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    for (const auto& [n, v] : events_) {
      if (n == name) out.push_back(v);
    }
    return out;
  }

 private:
  App& hub_;
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;  // guarded by mu_
};

TEST_F(AppBridgeTest, StateIsAnnouncedOnlyWhenItChanges) {
  SinkLog log(*hub_);
  using session::SessionState;
  using Call = std::pair<SessionState, const char*>;  // state, status
  struct Case {
    const char* topic;
    std::vector<Call> calls;
    std::vector<std::pair<const char*, const char*>> sent;  // as the page reads them
  };
  const std::vector<Case> cases = {
      {"t-repeat",
       {{SessionState::kRunning, "acp busy"},
        {SessionState::kRunning, "acp busy"},
        {SessionState::kIdle, "acp idle"}},
       {{"running", "acp busy"}, {"idle", "acp idle"}}},
      // A new status alone changes nothing: the first one stays shown.
      {"t-status",
       {{SessionState::kIdle, "acp connected"}, {SessionState::kIdle, "acp idle"}},
       {{"idle", "acp connected"}}},
      // A stop announces itself; the agent's disconnect that follows adds nothing.
      {"t-stop",
       {{SessionState::kRunning, "acp busy"},
        {SessionState::kStopped, "acp disconnected"},
        {SessionState::kStopped, "acp disconnected"}},
       {{"running", "acp busy"}, {"stopped", "acp disconnected"}}},
      {"t-error", {{SessionState::kError, ""}}, {{"error", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    for (const auto& [state, status] : c.calls) {
      BroadcastStateProbe::Send(*hub_, c.topic, state, status);
    }
    Json want = Json::array();
    for (const auto& [state, status] : c.sent) {
      want.push_back({{"topicId", c.topic}, {"state", state}, {"status", status}});
    }
    Json shown = Json::array();
    for (const Json& p : log.Payloads("session:state")) {
      if (p["topicId"] == c.topic) shown.push_back(p);
    }
    EXPECT_EQ(shown.dump(), want.dump());
    EXPECT_EQ(Json(log.Payloads(std::string("session:state:") + c.topic)).dump(), want.dump());
  }
}

TEST_F(AppBridgeTest, OneTopicsStatesReachEveryListenerInOneOrder) {
  WireClient client(port_, test::ReadText(home_.DataDir() / "agent_token.txt"));
  client.Send({{"call_id", "1"}, {"method", "ListTopics"}});
  client.ReplyTo("1");  // the client is registered once it has been answered
  SinkLog log(*hub_);
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k] {
        for (int i = 0; i < kEach; ++i) {
          // Each thread alternates, so most calls change the state; the status names the call.
          const auto state =
              (k + i) % 2 ? session::SessionState::kRunning : session::SessionState::kIdle;
          BroadcastStateProbe::Send(*hub_, kA, state, fmt::format("s{}-{}", k, i));
        }
      });
    }
  }
  // A repeated state is not announced again, so how many calls were shown depends on how
  // the threads met; every announcement changes the state, and both listeners hear the
  // same ones in the same order.
  std::vector<std::string> shown, states;
  for (const Json& p : log.Payloads("session:state")) {
    shown.push_back(p["status"]);
    states.push_back(p["state"]);
  }
  ASSERT_GE(shown.size(), 2u);
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_NE(states[i], states[i - 1]) << i;
  std::vector<std::string> heard;
  while (heard.size() < shown.size()) {
    Json f = client.NextEvent("session:state");
    if (f["topic_id"] == kA) heard.push_back(f["status"]);
  }
  EXPECT_EQ(heard, shown);
}

// Agent-protocol topics driven through the bridge handlers, on the hub test agent.
class ACPBridgeTest : public ACPHubTest {
 protected:
  void SetUp() override {
    ACPHubTest::SetUp();
    if (IsSkipped()) return;
    AddTool(AgentTool("hub-agent"));
  }
  Json Row(const std::string& id) {
    for (const Json& r : common::ParseJson(hub_->Bridge().BridgeListTopics())) {
      if (r["id"] == id) return r;
    }
    return Json();
  }
  static std::vector<std::string> Ids(const Json& page) {
    std::vector<std::string> out;
    for (const Json& t : page["turns"]) out.push_back(t["id"]);
    return out;
  }
  // The answer text of a turn as the history page shows it; empty while there is none.
  std::string Answer(const std::string& topic_id, const std::string& turn_id) {
    std::string text;
    const Json page = hub_->Bridge().BridgeGetACPHistory(topic_id, 0, 20);
    for (const Json& t : page["turns"]) {
      if (t["id"] != turn_id || !t["responses"].is_array()) continue;
      for (const Json& r : t["responses"]) {
        if (r["type"] != "thinking") text += r["content"].get<std::string>();
      }
    }
    return text;
  }
  // The request ids of the permission requests the front end was shown, in order.
  std::vector<std::string> AskedIDs(const std::string& topic_id) {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.name != "acp:permission:" + topic_id || !e.values.is_array() || e.values.empty()) {
        continue;
      }
      Json v = e.values[0];
      if (v.is_string()) v = Json::parse(v.get<std::string>(), nullptr, false);
      if (v.is_object() && v.contains("id") && v["id"].is_string()) out.push_back(v["id"]);
    }
    return out;
  }
  bool Idle(const std::string& topic_id) {
    return test::Eventually([&] { return !hub_->ACPIsBusy(topic_id); });
  }
  static acp::ChatTurn StoredTurn(const std::string& id, common::TimePoint at) {
    acp::ChatTurn t;
    t.ID = id;
    t.Question = "question " + id;
    t.Timestamp = common::ToLocal(at);
    return t;
  }
};

TEST_F(ACPBridgeTest, HistoryPagesCountFromTheNewest) {
  auto t = NewACPTopic("pages", "hub-agent");
  EXPECT_EQ(hub_->Bridge().BridgeGetACPHistory(t->id, 0, 5).dump(), R"({"turns":[]})");
  EXPECT_EQ(hub_->Bridge().BridgeGetACPHistory("nope", 0, 5).dump(), R"({"turns":[]})");
  auto& chats = BroadcastStateProbe::Chats(*hub_);
  const auto now = common::Now();
  // The note recorded now lies after t1 and before t2.
  chats.AppendTurn(t->id, t->workDir, StoredTurn("t1", now - std::chrono::hours(1)));
  chats.AppendTurn(t->id, t->workDir, StoredTurn("t2", now + std::chrono::hours(1)));
  chats.AppendTurn(t->id, t->workDir, StoredTurn("t3", now + std::chrono::hours(2)));
  chats.RecordSystemNote(t->id, t->workDir, "info", "a note");
  struct Case {
    int offset, limit;
    std::vector<std::string> ids;
    int total, shown_offset;
    std::size_t notes;
  };
  const std::vector<Case> cases = {
      {0, 1, {"t3"}, 1, 0, 0}, {0, 3, {"t1", "t2", "t3"}, 3, 0, 1},
      {1, 1, {"t2"}, 2, 1, 0}, {-2, 2, {"t2", "t3"}, 2, 0, 0},
      {2, 5, {"t1"}, 3, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "/" << c.limit);
    Json page = hub_->Bridge().BridgeGetACPHistory(t->id, c.offset, c.limit);
    EXPECT_EQ(Ids(page), c.ids);
    EXPECT_EQ(page["total"], c.total);
    EXPECT_EQ(page["offset"], c.shown_offset);
    EXPECT_EQ(page["limit"], c.limit);
    EXPECT_EQ(page["hasLive"], false);
    EXPECT_EQ(page["systemNotes"].size(), c.notes);
    EXPECT_TRUE(page["usage"].is_null());
  }
  EXPECT_EQ(hub_->Bridge().BridgeGetACPHistory(t->id, 5, 10).dump(), R"({"turns":[],"total":3})");
}

TEST_F(ACPBridgeTest, RowDetailAndPageFollowARunningPrompt) {
  auto t = NewACPTopic("busy", "hub-agent");
  // A turn of an earlier run: without a conversation in this one, the detail shows none.
  BroadcastStateProbe::Chats(*hub_).AppendTurn(
      t->id, t->workDir, StoredTurn("turn-old", common::Now() - std::chrono::hours(1)));
  Json cold = hub_->Bridge().BridgeGetTopicDetail(t->id);
  EXPECT_EQ(cold.size(), 2u);
  EXPECT_EQ(cold["is_busy"], false);
  EXPECT_EQ(cold["topic"]["session_state"], "stopped");

  hub_->StartSession(t->id);
  BroadcastStateProbe::Forget(*hub_, t->id);
  EXPECT_EQ(Row(t->id)["session_state"], "idle");
  EXPECT_EQ(Row(t->id)["session_status"], "acp idle");

  EXPECT_EQ(hub_->Bridge().BridgeSendInput(t->id, "slow 20000", "", "turn-1"), "sent");
  WaitEvent("session:state",
            [&](const Json& v) { return v[0]["topicId"] == t->id && v[0]["state"] == "running"; });
  EXPECT_EQ(Row(t->id)["session_state"], "running");
  EXPECT_EQ(Row(t->id)["session_status"], "acp busy");

  Json detail;
  ASSERT_TRUE(test::Eventually([&] {
    detail = hub_->Bridge().BridgeGetTopicDetail(t->id);
    return detail.contains("current_turn") && detail["current_turn"]["last_response"] == "working";
  })) << detail.dump();
  EXPECT_EQ(detail["is_busy"], true);
  EXPECT_EQ(detail["topic"]["session_status"], "");
  const Json& open = detail["current_turn"];
  EXPECT_EQ(open["turn_id"], "turn-1");
  EXPECT_EQ(open["question"], "slow 20000");
  EXPECT_EQ(open["last_thinking"], "");
  EXPECT_EQ(open["tools_pending"], 0);
  EXPECT_TRUE(common::ParseRfc3339(open["started_at"].get<std::string>()));
  // The open turn is stored as soon as it opens; the last completed one is the one before.
  EXPECT_EQ(detail["last_completed_turn"]["turn_id"], "turn-old");

  // The live turn replaced its stored question: one turn read, and it is the live one.
  Json page = hub_->Bridge().BridgeGetACPHistory(t->id, 0, 1);
  EXPECT_EQ(Ids(page), std::vector<std::string>{"turn-1"});
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["hasLive"], true);
  page = hub_->Bridge().BridgeGetACPHistory(t->id, 1, 1);
  EXPECT_EQ(Ids(page), std::vector<std::string>{"turn-old"});
  EXPECT_EQ(page["hasLive"], false);

  test::CapturedLog log(home_.Root() / "bridge.log");
  EXPECT_EQ(hub_->Bridge().BridgeSendInput(t->id, "after", "cli:me", "turn-2"), "queued");
  EXPECT_NE(log.Text().find("[bridge] ACP topic " + ACPShortID(t->id) +
                            " busy, queued msg from cli:me (turn=turn-2)"),
            std::string::npos);
  // The cancelled prompt ends, and the queued one follows it.
  hub_->Bridge().BridgeCancelInput(t->id);
  EXPECT_TRUE(test::Eventually([&] { return Answer(t->id, "turn-2") == "echo: after"; }));
}

TEST_F(ACPBridgeTest, InputStartsAStoppedAgentAndIsDispatched) {
  auto t = NewACPTopic("cold", "hub-agent");
  test::CapturedLog log(home_.Root() / "bridge.log");
  EXPECT_EQ(hub_->Bridge().BridgeSendInput(t->id, "first", "", "turn-a"), "queued");
  EXPECT_NE(log.Text().find("[bridge] ACP topic " + ACPShortID(t->id) +
                            " session starting, queued msg (turn=turn-a)"),
            std::string::npos);
  // No front-end kick and no later event is needed for the queued prompt to go out.
  ASSERT_TRUE(test::Eventually([&] { return Answer(t->id, "turn-a") == "echo: first"; }));
  EXPECT_EQ(hub_->Bridge().BridgeGetACPHistory(t->id, 0, 1)["turns"][0]["source"], "remote");
  ASSERT_TRUE(Idle(t->id));
  EXPECT_EQ(hub_->Bridge().BridgeSendInput(t->id, "second", "cli", "turn-b"), "sent");
  EXPECT_TRUE(test::Eventually([&] { return Answer(t->id, "turn-b") == "echo: second"; }));

  // A start that fails queues nothing.
  auto remote = hub_->TopicStore()->Create("far", "", "ssh://host:22/srv", "hub-agent", "", "",
                                           "simple", "acp");
  EXPECT_EQ(test::ErrorOf([&] { hub_->Bridge().BridgeSendInput(remote->id, "x", "", "turn-x"); }),
            "无法启动 ACP 会话: 解析 SSH 路径失败: SSH 路径缺少用户名 (需要 ssh://user@host/path): "
            "ssh://host:22/srv");
  EXPECT_TRUE(hub_->ACPQueueGet(remote->id).empty());
}

TEST_F(ACPBridgeTest, PermissionAnswersPickTheOfferedOption) {
  auto t = NewACPTopic("perm", "hub-agent");
  hub_->StartSession(t->id);
  struct Case {
    bool granted;
    const char* turn;
    const char* said;
  } cases[] = {{true, "turn-p1", "outcome: selected allow"},
               {false, "turn-p2", "outcome: selected reject"}};
  std::size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.turn);
    EXPECT_EQ(hub_->Bridge().BridgeSendInput(t->id, "perm", "", c.turn), "sent");
    ASSERT_TRUE(test::Eventually([&] { return AskedIDs(t->id).size() > answered; }));
    hub_->Bridge().BridgeACPPermissionRespond(t->id, AskedIDs(t->id)[answered++], c.granted);
    EXPECT_TRUE(test::Eventually([&] { return Answer(t->id, c.turn) == c.said; }))
        << Answer(t->id, c.turn);
    ASSERT_TRUE(Idle(t->id));
  }
}

}  // namespace
}  // namespace pendrel::app
