#include "pendrel/app/acp_queue.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/json.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/app/app.h"
#include "pendrel/project/paths.h"
#include "pendrel/topic/store.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

using common::Json;
namespace fs = std::filesystem;

// Hub with a topic whose tool is the hub test agent; the agent runs only when a test
// starts it.
class ACPQueueTest : public ACPHubTest {
 protected:
  void SetUp() override {
    ACPHubTest::SetUp();
    if (IsSkipped()) return;
    auto tool = AgentTool("qagent");
    tool.BlockedACPCommands = settings::StringList{"/compact"};
    AddTool(tool);
    id_ = NewACPTopic("queued", "qagent")->id;
  }

  fs::path QueueFile(const std::string& id) {
    return fs::path(project::LocalPendrelDir(hub_->TopicStore()->Get(id)->workDir)) / "queue.json";
  }
  std::vector<std::string> QueueTexts() {
    std::vector<std::string> out;
    for (const auto& item : hub_->ACPQueueGet(id_)) out.push_back(item.text);
    return out;
  }
  void StartAgent() {
    hub_->StartSession(id_);
    ASSERT_TRUE(test::Eventually([&] { return hub_->IsSessionRunning(id_); }));
  }
  // Texts of the prompts handed to the agent, in the order they went out.
  std::vector<std::string> SentTexts() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.name == "acp:remote_user:" + id_ && e.values[0].is_object()) {
        out.push_back(e.values[0].value("text", ""));
      }
    }
    return out;
  }
  // Index in the recorded events of the first one with this name and, when given, text.
  long IndexOf(const std::string& name, const std::string& text = "") {
    auto events = Events();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].name != name) continue;
      if (text.empty()) return long(i);
      const Json& v = events[i].values[0];
      if (v.is_object() && v.value("text", "") == text) return long(i);
    }
    return -1;
  }
  // Restarts the hub over the same data directory and work directories.
  void RestartHub() {
    hub_->SetEventSink(nullptr);
    hub_->Shutdown();
    hub_ = NewApp();
    hub_->SetHeadless();
    hub_->Startup(nullptr);
    hub_->SetEventSink([this](const std::string& name, const Json& values) {
      std::lock_guard lock(mu_);
      events_.push_back({name, values});
      cv_.notify_all();
    });
  }

  std::string id_;
};

TEST_F(ACPQueueTest, WritesEveryKeyAndRemovesTheFileWhenEmpty) {
  const std::string first = hub_->ACPQueueEnqueue(id_, "a<b", "turn-1");
  const std::string second = hub_->ACPQueueEnqueue(id_, "two", "turn-2");
  hub_->ACPQueueSetPaused(id_, second, true);
  const std::string want =
      "[\n"
      "  {\n"
      "    \"id\": \"" +
      first +
      "\",\n"
      "    \"text\": \"a\\u003cb\",\n"
      "    \"turnId\": \"turn-1\",\n"
      "    \"source\": \"local\",\n"
      "    \"paused\": false\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"" +
      second +
      "\",\n"
      "    \"text\": \"two\",\n"
      "    \"turnId\": \"turn-2\",\n"
      "    \"source\": \"local\",\n"
      "    \"paused\": true\n"
      "  }\n"
      "]";
  EXPECT_EQ(test::ReadText(QueueFile(id_)), want);
  EXPECT_EQ(fs::status(QueueFile(id_)).permissions() & fs::perms::all, fs::perms(0644));

  hub_->ACPQueueClear(id_);
  EXPECT_FALSE(fs::exists(QueueFile(id_)));
  EXPECT_TRUE(hub_->ACPQueueGet(id_).empty());
  hub_->ACPQueueEnqueue(id_, "again", "turn-3");
  EXPECT_TRUE(fs::exists(QueueFile(id_)));
}

TEST_F(ACPQueueTest, EmptyTurnIdsGetDistinctQueueIds) {
  hub_->ACPQueueEnqueue(id_, "one", "");
  hub_->ACPQueueEnqueue(id_, "two", "");
  auto items = hub_->ACPQueueGet(id_);
  ASSERT_EQ(items.size(), 2u);
  // One counter for item and turn ids, counting from 1 in each run.
  EXPECT_TRUE(items[0].turnId.starts_with("q-") && items[0].turnId.ends_with("-1"));
  EXPECT_TRUE(items[0].id.starts_with("q-") && items[0].id.ends_with("-2"));
  EXPECT_TRUE(items[1].turnId.ends_with("-3"));
  EXPECT_NE(items[0].turnId, items[1].turnId);
}

TEST_F(ACPQueueTest, EditsMovesAndRemovesById) {
  const std::string a = hub_->ACPQueueEnqueue(id_, "a", "ta");
  hub_->ACPQueueEnqueue(id_, "b", "tb");
  const std::string c = hub_->ACPQueueEnqueue(id_, "c", "tc");
  hub_->ACPQueueEdit(id_, c, "c2");
  struct Step {
    std::string item;
    int index;
    std::vector<std::string> want;
  } steps[] = {
      {c, -5, {"c2", "a", "b"}},
      {c, 99, {"a", "b", "c2"}},
      {a, 1, {"b", "a", "c2"}},
      {"q-unknown", 0, {"b", "a", "c2"}},
  };
  for (const auto& s : steps) {
    hub_->ACPQueueMove(id_, s.item, s.index);
    EXPECT_EQ(QueueTexts(), s.want) << s.item << " to " << s.index;
  }
  hub_->ACPQueueRemove(id_, a);
  EXPECT_EQ(QueueTexts(), (std::vector<std::string>{"b", "c2"}));
  // The file follows each change.
  auto saved = common::ParseJson(test::ReadText(QueueFile(id_)));
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["text"], "c2");
}

TEST_F(ACPQueueTest, FrontEndSeesAllItemsBridgeOnlyUnpausedTexts) {
  const std::string a = hub_->ACPQueueEnqueue(id_, "held", "ta");
  hub_->ACPQueueEnqueue(id_, "free", "tb");
  hub_->ACPQueueSetPaused(id_, a, true);

  auto state = WaitEvent("acp:queue_state:" + id_, [](const Json& v) {
    return v[0].size() == 2 && v[0][0]["paused"] == true;
  });
  EXPECT_EQ(state.values[0][1]["text"], "free");

  // Ask the bridge what it holds for the topic.
  namespace asio = boost::asio;
  namespace websocket = boost::beast::websocket;
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  asio::ip::tcp::resolver resolver(io);
  asio::connect(ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(bridge_port_)));
  ws.handshake("127.0.0.1",
               "/internal/ws?local_token=" + test::ReadText(home_.DataDir() / "agent_token.txt"));
  ws.write(asio::buffer(
      Json{{"call_id", "q"}, {"method", "GetQueue"}, {"params", {{"topic_id", id_}}}}.dump()));
  Json reply;
  while (reply.is_null()) {
    boost::beast::flat_buffer buf;
    std::optional<boost::beast::error_code> done;
    ws.async_read(buf, [&](boost::beast::error_code ec, std::size_t) { done = ec; });
    io.restart();
    io.run_for(std::chrono::seconds(5));
    ASSERT_TRUE(done && !*done) << "no reply from the bridge";
    Json frame = Json::parse(boost::beast::buffers_to_string(buf.data()));
    if (frame.value("call_id", "") == "q") reply = frame;
  }
  EXPECT_EQ(reply["result"]["queue"], Json::array({"free"}));
}

// Each case is a topic whose file the hub finds at its first touch.
TEST_F(ACPQueueTest, InvalidFileIsLoggedSetAsideAndTheQueueStartsEmpty) {
  test::CapturedLog log(home_.Root() / "process.log");
  const char* bad[] = {
      "not json", "null", "{}", "[1]", R"([{"id": 5}])", R"([{"id": "x", "paused": "yes"}])",
  };
  for (size_t i = 0; i < std::size(bad); ++i) {
    const char* text = bad[i];
    const std::string id = NewACPTopic("bad" + std::to_string(i), "qagent")->id;
    test::WriteText(QueueFile(id), text);
    EXPECT_TRUE(hub_->ACPQueueGet(id).empty()) << text;
    EXPECT_FALSE(fs::exists(QueueFile(id))) << text;
    bool aside = false;
    for (const auto& e : fs::directory_iterator(QueueFile(id).parent_path())) {
      aside |= e.path().filename().string().starts_with("queue.json.corrupt-");
    }
    EXPECT_TRUE(aside) << text;
    EXPECT_NE(log.Text().find("[acpqueue] 载入 " + id.substr(0, 8) + " 失败: "), std::string::npos)
        << text;
  }
  // Absent keys read as their defaults.
  const std::string id = NewACPTopic("partial", "qagent")->id;
  test::WriteText(QueueFile(id), R"([{"id": "q-1-1", "text": "hi"}])");
  auto items = hub_->ACPQueueGet(id);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], (acpQueueItem{"q-1-1", "hi", "", "", false}));
}

TEST_F(ACPQueueTest, PromptEnqueuedWhileBusyGoesAfterTheRunningOne) {
  StartAgent();
  hub_->ACPQueueEnqueue(id_, "slow 800", "");
  WaitEvent("acp:remote_user:" + id_);
  hub_->ACPQueueEnqueue(id_, "after", "");
  hub_->ACPQueueKick(id_);
  EXPECT_EQ(QueueTexts(), std::vector<std::string>{"after"});

  WaitEvent("acp:remote_user:" + id_,
            [](const Json& v) { return v[0].value("text", "") == "after"; });
  EXPECT_GT(IndexOf("acp:remote_user:" + id_, "after"), IndexOf("acp:prompt_done:" + id_));
  EXPECT_EQ(SentTexts(), (std::vector<std::string>{"slow 800", "after"}));
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(QueueFile(id_)); }));
}

TEST_F(ACPQueueTest, PausedItemIsSkippedUntilUnpaused) {
  const std::string held = hub_->ACPQueueEnqueue(id_, "held", "");
  hub_->ACPQueueEnqueue(id_, "free", "");
  hub_->ACPQueueSetPaused(id_, held, true);
  StartAgent();
  hub_->ACPQueueKick(id_);

  WaitEvent("acp:prompt_done:" + id_);
  EXPECT_EQ(SentTexts(), std::vector<std::string>{"free"});
  EXPECT_EQ(QueueTexts(), std::vector<std::string>{"held"});
  hub_->ACPQueueSetPaused(id_, held, false);
  WaitEvent("acp:remote_user:" + id_,
            [](const Json& v) { return v[0].value("text", "") == "held"; });
  EXPECT_EQ(SentTexts(), (std::vector<std::string>{"free", "held"}));
}

TEST_F(ACPQueueTest, BlockedCommandLeavesTheQueueUnsent) {
  test::CapturedLog log(home_.Root() / "process.log");
  StartAgent();
  hub_->ACPQueueEnqueue(id_, "/compact now", "");
  EXPECT_TRUE(test::Eventually([&] {
    return log.Text().find("[acpqueue] dispatch " + id_.substr(0, 8) +
                           " 发送失败: BLOCKED_COMMAND:/compact") != std::string::npos;
  }));
  EXPECT_TRUE(hub_->ACPQueueGet(id_).empty());
  EXPECT_TRUE(SentTexts().empty());
}

TEST_F(ACPQueueTest, QueuedPromptsSurviveARestartAndGoOutInOrder) {
  hub_->ACPQueueEnqueue(id_, "first", "t1");
  hub_->ACPQueueEnqueue(id_, "second", "t2");
  RestartHub();

  auto items = hub_->ACPQueueGet(id_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1], (acpQueueItem{items[1].id, "second", "t2", "local", false}));
  // The counter starts again at 1 in each run.
  EXPECT_TRUE(hub_->ACPQueueEnqueue(id_, "third", "t3").ends_with("-1"));

  StartAgent();
  hub_->ACPQueueKick(id_);
  WaitEvent("acp:remote_user:" + id_,
            [](const Json& v) { return v[0].value("text", "") == "third"; });
  EXPECT_EQ(SentTexts(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_TRUE(test::Eventually([&] { return !fs::exists(QueueFile(id_)); }));
}

// The queue alone, over a real conversation: dispatches run inline on the caller's
// thread, so the test's threads are the only concurrency.
class AcpQueueUnitTest : public ::testing::Test {
 protected:
  AcpQueueUnitTest()
      : topics_(topic::NewStore(home_.DataDir())),
        topic_(topics_->Create("unit", "", (home_.Root() / "work").string(), "agent", "", "",
                               "simple", "acp")),
        conv_(std::make_shared<acp::Conversation>(test::SharedExecutor(), topic_->id,
                                                  topic_->workDir,
                                                  std::make_shared<acp::ChatStore>())),
        queue_(AcpQueue::Deps{
            .topics = topics_,
            .spawn = [](std::function<void()> f) { f(); },
            .running = [this](const std::string&) { return running_ ? conv_ : nullptr; },
            .send =
                [this](const std::string&, const acpQueueItem& item) {
                  conv_->StartTurn(item.turnId, item.text, "", item.source);
                  std::lock_guard lock(mu_);
                  sent_.push_back(item.text);
                },
            .emit = [](const std::string&, const Json&) {},
            .changed = [](const std::string&, const std::string&,
                          const std::vector<std::string>&) {}}) {}

  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Waiting() {
    std::vector<std::string> out;
    for (const auto& item : queue_.Get(topic_->id)) out.push_back(item.text);
    return out;
  }

  test::PrivateHome home_;
  std::shared_ptr<topic::Store> topics_;
  topic::TopicPtr topic_;
  std::shared_ptr<acp::Conversation> conv_;
  std::atomic<bool> running_ = false;
  std::mutex mu_;
  std::vector<std::string> sent_;  // guarded by mu_
  AcpQueue queue_;
};

TEST_F(AcpQueueUnitTest, KicksFromManyThreadsHandOverOnePromptPerTurn) {
  for (const char* text : {"a", "b", "c"}) queue_.Add(topic_->id, text, "local", text);
  queue_.Kick(topic_->id);
  EXPECT_TRUE(Sent().empty()) << "no agent runs";

  running_ = true;
  constexpr int kKickers = 8;
  std::vector<std::jthread> kickers;
  for (int i = 0; i < kKickers; ++i) kickers.emplace_back([&] { queue_.Kick(topic_->id); });
  kickers.clear();
  EXPECT_EQ(Sent(), std::vector<std::string>{"a"});
  EXPECT_EQ(Waiting(), (std::vector<std::string>{"b", "c"}));

  conv_->HandlePromptDone(R"({"stopReason":"end_turn"})");
  queue_.Kick(topic_->id);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace pendrel::app
