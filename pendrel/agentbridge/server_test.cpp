#include "pendrel/agentbridge/server.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/bridge_wire.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/executor.h"
#include "common/json.h"
#include "pendrel/agentbridge/fake_app_test.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"

namespace pendrel::agentbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms,
               std::chrono::microseconds poll = 5000us) {
  return test::Eventually(pred, limit, poll);
}

void SetReadTimeout(tcp::socket& s) {
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A synchronous test client of the bridge.
class Client {
 public:
  Client(int port, const std::string& token) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    SetReadTimeout(ws_.next_layer());
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.handshake("127.0.0.1", "/internal/ws?local_token=" + token);
  }
  void Write(const std::string& text, bool binary = false) {
    ws_.binary(binary);
    ws_.write(asio::buffer(text));
  }
  // The next frame, or "" when the connection ended.
  std::string Read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    return ec ? "" : beast::buffers_to_string(buf.data());
  }
  std::string Call(const std::string& frame) {
    Write(frame);
    return Read();
  }
  void Ping() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
    ws_.ping({});
  }
  int Pongs() const { return pongs_; }
  // The close handshake: the error of the wait for the server's close frame.
  beast::error_code Close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
    return ec;
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
  int pongs_ = 0;
};

std::pair<int, std::string> HttpGet(int port, const std::string& target) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  SetReadTimeout(s);
  http::request<http::empty_body> req(http::verb::get, target, 11);
  req.set(http::field::host, "127.0.0.1");
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return {res.result_int(), res.body()};
}

class AgentBridgeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Server::NewServer(pendrel::test::SharedExecutor(), &app_, home_.DataDir());
    server_->SetOnStatusChanged([this](const StatusSnapshot& s) {
      std::lock_guard lk(mu_);
      reports_.push_back(common::Json(s));
    });
    port_ = test::FreeLoopbackPort();
    server_->Start(port_);
  }
  // The server reports while it stops, so it goes before what its callback uses.
  void TearDown() override { server_.reset(); }
  std::vector<common::Json> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  // Connects and waits for the server to register the client, so no event is missed.
  std::unique_ptr<Client> Connect(const std::string& token_suffix = "") {
    int before = server_->ConnectedCount();
    auto c = std::make_unique<Client>(port_, server_->Token() + token_suffix);
    EXPECT_TRUE(WaitUntil([&] { return server_->ConnectedCount() > before; }));
    return c;
  }

  test::PrivateHome home_;
  testing::FakeApp app_;
  std::shared_ptr<Server> server_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<common::Json> reports_;  // guarded by mu_
};

TEST(AgentBridgeTokenFile, CreatesReplacesOrKeeps) {
  struct Case {
    std::optional<std::string> content;
    bool replaced;
  } cases[] = {
      {std::nullopt, true}, {std::string(31, 'a'), true}, {std::string(64, 'b') + "\n", false}};
  for (const auto& c : cases) {
    test::PrivateHome home;
    auto file = home.DataDir() / "agent_token.txt";
    if (c.content) test::WriteText(file, *c.content);
    testing::FakeApp app;
    auto server = Server::NewServer(pendrel::test::SharedExecutor(), &app, home.DataDir());
    std::string stored = test::ReadText(file);
    if (c.replaced) {
      EXPECT_EQ(stored.size(), 64u);
      EXPECT_EQ(stored.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(server->Token(), stored);
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(stored, *c.content);  // never rewritten
      EXPECT_EQ(server->Token(), std::string(64, 'b'));
    }
  }
}

TEST_F(AgentBridgeServer, RefusesBadRequests) {
  const std::string token = server_->Token();
  std::string upper = token;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string target;
    int status;
    std::string body;
  } cases[] = {
      {"/internal/ws", 401, "unauthorized\n"},
      {"/internal/ws?local_token=nope", 401, "unauthorized\n"},
      {"/internal/ws?local_token=" + upper, 401, "unauthorized\n"},
      {"/other?local_token=" + token, 404, "404 page not found\n"},
      {"/internal/ws/?local_token=" + token, 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto [status, body] = HttpGet(port_, c.target);
    EXPECT_EQ(status, c.status) << c.target;
    EXPECT_EQ(body, c.body) << c.target;
  }
  // The right token without an upgrade gets the WebSocket layer's own answer.
  EXPECT_EQ(HttpGet(port_, "/internal/ws?local_token=" + token).first, 400);
  EXPECT_EQ(server_->ConnectedCount(), 0);
}

TEST_F(AgentBridgeServer, AnswersCallsAndTrimsTokenLineEnd) {
  auto c = Connect("%0A");
  EXPECT_EQ(
      c->Call(
          R"({"call_id":"1","method":"ResizeTerminal","params":{"topic_id":"0123abcd","cols":80,"rows":24}})"),
      R"({"call_id":"1","result":{"status":"ok"},"error":null})");
  EXPECT_EQ(app_.Calls().back(), "ResizeTerminal|" + app_.full_id + "|80|24");
  server_->OnQueueChanged(app_.full_id, "update", {"one"});
  c->Read();  // the queue:changed event
  EXPECT_EQ(c->Call(R"({"call_id":"2","method":"GetQueue","params":{"topic_id":"0123abcd"}})"),
            R"({"call_id":"2","result":{"queue":["one"],"topic_id":")" + app_.full_id +
                R"("},"error":null})");
}

// Typed input and size changes of a topic reach the hub in the order a client sent them,
// whether the topic is named by its full or its short id; other calls are not held up.
TEST_F(AgentBridgeServer, KeepsTheOrderOfOneTopicsInput) {
  app_.jitter = true;
  auto c = Connect();
  constexpr int kFrames = 400;
  std::vector<std::string> want;
  for (int i = 0; i < kFrames; ++i) {
    const std::string id = i % 2 == 0 ? app_.full_id : "0123abcd";
    if (i % 50 == 25) {
      c->Write(R"({"call_id":"r)" + std::to_string(i) +
               R"(","method":"ResizeTerminal","params":{"topic_id":")" + id + R"(","cols":)" +
               std::to_string(i) + R"(,"rows":24}})");
      want.push_back("ResizeTerminal|" + app_.full_id + "|" + std::to_string(i) + "|24");
      continue;
    }
    c->Write(R"({"call_id":")" + std::to_string(i) +
             R"(","method":"SendInput","params":{"topic_id":")" + id + R"(","input":"k)" +
             std::to_string(i) + R"("}})");
    want.push_back("SendInput|" + app_.full_id + "|k" + std::to_string(i) + "||");
  }
  for (int i = 0; i < kFrames; ++i) ASSERT_FALSE(c->Read().empty()) << "reply " << i;
  std::vector<std::string> got;
  for (const auto& call : app_.Calls()) {
    // The turn id's first bytes differ per call; what matters is the order.
    got.push_back(call.starts_with("SendInput|") ? call.substr(0, call.rfind('|') + 1) : call);
  }
  EXPECT_EQ(got, want);
}

TEST_F(AgentBridgeServer, SurvivesBadFramesAndKeepsServing) {
  {
    auto c = Connect();
    c->Write("not json");
    c->Write(R"({"call_id":5,"method":"ListTopics"})");
    c->Write(R"({"event":"hello"})");
    // Binary frames are read like text ones; their invalid UTF-8 is replaced.
    c->Write("{\"call_id\":\"b\xff\",\"method\":\"ListTools\"}", true);
    EXPECT_EQ(c->Read(),
              "{\"call_id\":\"b\xEF\xBF\xBD\",\"result\":{\"tools\":[]},\"error\":null}");
  }
  auto all_gone = [&] { return server_->ConnectedCount() == 0; };
  ASSERT_TRUE(WaitUntil(all_gone));
  {
    auto c = Connect();
    c->Write("{\"call_id\":\"t\xff\"}");  // a text frame must be UTF-8: the client is cut off
    EXPECT_EQ(c->Read(), "");
  }
  ASSERT_TRUE(WaitUntil(all_gone));
  {
    auto c = Connect();
    c->Write(std::string(5 * 1024 * 1024, ' '));  // above the frame limit
    EXPECT_EQ(c->Read(), "");
  }
  ASSERT_TRUE(WaitUntil(all_gone));
  auto c = Connect();
  EXPECT_EQ(c->Call(R"({"call_id":"z","method":"ListModels"})"),
            R"({"call_id":"z","result":{"providers":[]},"error":null})");
  EXPECT_TRUE(WaitUntil([&] { return server_->ConnectedCount() == 1; }));
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Frames whose deepest value is `depth` levels down (the frame object is one) in their
// params, a params key, call_id and topic_ids: at the limit each is answered as its
// content deserves; beyond it the frame is unparsable and gets no reply, and the
// connection serves on.
TEST_F(AgentBridgeServer, NestingIsLimitedInEveryFrame) {
  constexpr int kDeep = 100'000;  // far past what recursion over the value would survive
  const struct {
    const char* name;
    std::function<std::string(int depth)> frame;
    const char* reply_call_id;  // of the error reply at the limit; nullptr: no reply
  } cases[] = {
      {"params",
       [](int d) {
         return R"({"call_id":"p","method":"ListTopics","params":)" + Nested(d - 1) + "}";
       },
       "p"},
      {"a params key",
       [](int d) {
         return R"({"call_id":"k","method":"SendInput","params":{"topic_id":"0123abcd","input":)" +
                Nested(d - 2) + "}}";
       },
       "k"},
      {"topic_ids",
       [](int d) {
         return R"({"call_id":"t","method":"SearchChatHistoryPaged","params":{"topic_ids":)" +
                Nested(d - 2) + "}}";
       },
       "t"},
      {"call_id",
       [](int d) { return R"({"call_id":)" + Nested(d - 1) + R"(,"method":"ListTools"})"; },
       nullptr},
  };
  const std::string ping = R"({"call_id":"ping","method":"ListTools"})";
  const std::string pong = R"({"call_id":"ping","result":{"tools":[]},"error":null})";
  auto c = Connect();
  for (const auto& k : cases) {
    for (const int depth : {common::kMaxJsonDepth, common::kMaxJsonDepth + 1, kDeep}) {
      SCOPED_TRACE(std::string(k.name) + " at depth " + std::to_string(depth));
      c->Write(k.frame(depth));
      if (depth <= common::kMaxJsonDepth && k.reply_call_id != nullptr) {
        const common::Json got = common::ParseJson(c->Read());
        EXPECT_EQ(got.value("call_id", ""), k.reply_call_id);
        EXPECT_TRUE(common::GetString(got, "error").starts_with("invalid params: ")) << got;
      }
      EXPECT_EQ(c->Call(ping), pong);
    }
  }
  EXPECT_EQ(server_->ConnectedCount(), 1);
}

TEST_F(AgentBridgeServer, PushesEventFramesInOrder) {
  auto c = Connect();
  std::string agent_event;
  server_->OnState("t", "running", "");
  server_->OnTerminalResized("t", 0, 0);
  server_->OnTerminalResized("t", 120, 40);
  server_->OnQueueChanged("q", "update", {});
  server_->OnOutput("t", "hi");
  server_->OnACPEvent("t", "turn_outcome", R"({"turnId":"x"})", "x", "");
  server_->OnTopicsChanged("deleted", {{"id", "t"}, {"cols", 0}});
  server_->OnUsageChanged("t", {{"contextUsed", 5}});
  server_->OnACPPermission("t", "r1", R"({"a":1})");
  const char* want[] = {
      R"({"event":"session:state","topic_id":"t","state":"running"})",
      R"({"event":"terminal:resized","topic_id":"t"})",
      R"({"event":"terminal:resized","topic_id":"t","cols":120,"rows":40})",
      R"({"event":"queue:changed","topic_id":"q","data":"[]","action":"update"})",
      R"({"event":"session:output","topic_id":"t","data":"aGk="})",
      R"({"event":"acp:event","topic_id":"t","data":"{\"turnId\":\"x\"}","event_type":"turn_outcome","turn_id":"x"})",
      R"({"event":"topics:changed","action":"deleted","topic":{"id":"t","cols":0}})",
      R"({"event":"usage_changed","topic_id":"t","data":"{\"contextUsed\":5}"})",
      R"({"event":"acp:permission","topic_id":"t","data":"{\"a\":1}","req_id":"r1"})",
  };
  for (const char* w : want) EXPECT_EQ(c->Read(), w);
  EXPECT_TRUE(server_->GetQueue("q").empty());
}

// An agent event for one client waits in its queue as fields and is encoded when written;
// with two clients each gets the one shared frame. Either way the frames are those of the
// encoder, in order, across runs broken by other events, long data and a client joining.
TEST_F(AgentBridgeServer, AgentEventsKeepTheirFieldsAndOrderForOneClientOrTwo) {
  struct Fields {
    std::string topic, type, data, turn, item;
  };
  const std::string nul("a\0b", 3);
  const std::vector<Fields> events = {
      {"t", "delta", R"({"text":"quote \" and \\ and <tag>"})", "turn-1", "item-1"},
      {"t", "delta", "", "", ""},
      {"t", "delta", "line\nbreak\ttab\x01 \xE2\x80\xA8 end", "turn-1", ""},
      {"u", "tool", nul, "", "item-2"},
      {"t", "delta", std::string(300 * 1024, 'x'), "turn-1", "item-1"},  // past a run
      {"t", "plan", "中文 ✓", "turn-2", "item-3"},
      {"", "note", "no topic", "", ""},
  };
  const auto frame_of = [](const Fields& f) {
    std::string out;
    common::wire::AppendAcpEvent(out, {f.topic, f.data, f.type, f.turn, f.item});
    return out;
  };
  const auto send_all = [&] {
    for (const Fields& f : events) {
      server_->OnACPEvent(f.topic, f.type, f.data, f.turn, f.item);
      if (&f == &events[1]) server_->OnState("t", "running", "");
    }
  };
  const auto expect_all = [&](Client& c) {
    for (const Fields& f : events) {
      EXPECT_EQ(c.Read(), frame_of(f));
      if (&f == &events[1]) {
        EXPECT_EQ(c.Read(), R"({"event":"session:state","topic_id":"t","state":"running"})");
      }
    }
  };
  auto first = Connect();
  send_all();
  expect_all(*first);
  auto second = Connect();
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectedCount() == 2; }));
  send_all();
  expect_all(*first);
  expect_all(*second);
}

// Frames queued in a burst go out gathered, yet the client's control frames are kept: a
// ping is answered among them, and a close gets its reply after every frame before it.
TEST_F(AgentBridgeServer, BurstKeepsPingsAndTheCloseHandshake) {
  constexpr int kEvents = 3000;
  auto c = Connect();
  for (int i = 0; i < kEvents; ++i) {
    server_->OnACPEvent("t", "delta", "chunk " + std::to_string(i), "one", "item");
  }
  c->Ping();
  for (int i = 0; i < kEvents; ++i) {
    ASSERT_NE(c->Read().find("\"data\":\"chunk " + std::to_string(i) + "\""), std::string::npos)
        << "frame " << i;
  }
  // The pong comes on its own time: frames are read until it has.
  for (int i = 0; i < 1000 && c->Pongs() == 0; ++i) {
    server_->OnTerminalResized("t", 80, 24);
    ASSERT_FALSE(c->Read().empty());
  }
  EXPECT_EQ(c->Pongs(), 1);
  // More than the loopback socket holds, so frames still wait when the close comes.
  const std::string big(64 * 1024, 'x');
  for (int i = 0; i < 384; ++i) server_->OnACPEvent("t", "delta", big, "two", "item");
  EXPECT_FALSE(c->Close()) << "the close reply must follow the queued frames";
  EXPECT_TRUE(WaitUntil([&] { return server_->ConnectedCount() == 0; }));
}

TEST_F(AgentBridgeServer, ClientEventReachesCallback) {
  std::mutex mu;
  std::string got;
  server_->SetOnAgentEvent([&](const std::string& name, const std::string& raw) {
    std::lock_guard lk(mu);
    got = name + "|" + raw;
  });
  auto c = Connect();
  c->Write(R"({"event":"e2e:session-established","fingerprint":"f"})");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return got ==
           R"(e2e:session-established|{"event":"e2e:session-established","fingerprint":"f"})";
  }));
}

// A client that never reads must not slow the pushing thread nor the other clients.
TEST_F(AgentBridgeServer, DropsSilentClientWhileOthersGetEverything) {
  auto silent = Connect();
  // 64 KiB each, of topics of their own so nothing merges: 80 MiB of output, 107 MiB of
  // frames, well above what the silent client can absorb (socket buffers of a few MiB and
  // its 64 MiB queue).
  constexpr int kChunks = 1280;
  const std::string chunk(64 * 1024, 'x');
  std::atomic<int> received{0};
  std::atomic<bool> in_order{true};
  auto fast = Connect();
  std::jthread reader([&] {
    for (int i = 0; i < kChunks; ++i) {
      std::string frame = fast->Read();
      if (frame.empty()) return;
      // Compared as text: parsing 50 MiB of JSON would dominate the test's time.
      std::string head = R"({"event":"session:output","topic_id":")" + std::to_string(i) + "\",";
      if (!frame.starts_with(head) || frame.size() != head.size() + 87384 + 10) in_order = false;
      received = i + 1;
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectedCount() == 2; }));
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int i = 0; i < kChunks; ++i) {
    // Keep within what a reading client drains, so only the silent one falls behind.
    WaitUntil([&] { return i - received < 32; }, 10000ms, 100us);
    auto t0 = std::chrono::steady_clock::now();
    server_->OnOutput(std::to_string(i), chunk);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t0);
  }
  reader.join();
  EXPECT_EQ(received.load(), kChunks);
  EXPECT_TRUE(in_order);
  // A push that waited for the silent client would wait until it was dropped; a busy
  // machine alone never takes this long.
  EXPECT_LT(slowest, 5s);
  EXPECT_TRUE(WaitUntil([&] { return server_->ConnectedCount() == 1; }));
}

// A call beyond what all clients may have in flight is answered at once, and the bridge
// serves again when the calls return.
TEST_F(AgentBridgeServer, AnswersCallsBeyondTheBoundWithAnError) {
  app_.Hold();
  constexpr int kClients = 4, kCallsEach = 64;  // together the bound of calls in flight
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Connect());
    for (int k = 0; k < kCallsEach; ++k) {
      clients.back()->Write(R"({"call_id":")" + std::to_string(k) + R"(","method":"ListTopics"})");
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return app_.Waiting() == kClients * kCallsEach; }, 30000ms));
  auto late = Connect();
  EXPECT_EQ(
      late->Call(R"({"call_id":"late","method":"ListTopics"})"),
      R"({"call_id":"late","error":"AgentBridge 繁忙: 同时处理的调用已达上限 256 个，请稍后重试"})");
  late->Write(R"({"event":"hello"})");  // a client event is dropped, never answered
  app_.Release();
  for (auto& c : clients) {
    for (int k = 0; k < kCallsEach; ++k) {
      std::string reply = c->Read();
      ASSERT_NE(reply.find(R"("result":[{"id":)"), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(late->Call(R"({"call_id":"again","method":"ListTools"})"),
            R"({"call_id":"again","result":{"tools":[]},"error":null})");
}

// Calls that stay in flight, more than the network threads take, hold up neither the other
// calls of their client, nor other clients, nor the events.
TEST_F(AgentBridgeServer, SlowCallsLeaveOtherCallsAnswered) {
  app_.Hold();
  constexpr int kHeld = 8;
  auto busy = Connect();
  auto other = Connect();
  for (int i = 0; i < kHeld; ++i) {
    busy->Write(R"({"call_id":"h)" + std::to_string(i) + R"(","method":"ListTopics"})");
  }
  ASSERT_TRUE(WaitUntil([&] { return app_.Waiting() == kHeld; }));
  EXPECT_EQ(busy->Call(R"({"call_id":"a","method":"ListTools"})"),
            R"({"call_id":"a","result":{"tools":[]},"error":null})");
  EXPECT_EQ(other->Call(R"({"call_id":"b","method":"GetQueue","params":{"topic_id":"q"}})"),
            R"({"call_id":"b","result":{"queue":[],"topic_id":"q"},"error":null})");
  server_->OnState("t", "running", "");
  const std::string state = R"({"event":"session:state","topic_id":"t","state":"running"})";
  EXPECT_EQ(other->Read(), state);
  EXPECT_EQ(busy->Read(), state);
  app_.Release();
  for (int i = 0; i < kHeld; ++i) EXPECT_TRUE(busy->Read().starts_with(R"({"call_id":"h)"));
}

// A client whose socket has stopped taking bytes is dropped once a write has waited past the
// deadline, though its queue is far from full; a reading client stays.
TEST_F(AgentBridgeServer, WriteDeadlineDropsAStalledClient) {
  auto silent = Connect();
  auto reader = Connect();
  // 24 MiB of output: more than loopback socket buffers hold, and its frames (32 MiB) half of
  // the queue bound, so only the deadline can drop the silent client.
  constexpr int kChunks = 384;
  const std::string chunk(64 * 1024, 'x');
  for (int i = 0; i < kChunks; ++i) server_->OnOutput(std::to_string(i), chunk);
  for (int i = 0; i < kChunks; ++i) ASSERT_FALSE(reader->Read().empty()) << "frame " << i;
  EXPECT_TRUE(WaitUntil([&] { return server_->ConnectedCount() == 1; }, 60000ms, 50000us));
  server_->OnState("t", "running", "");
  EXPECT_EQ(reader->Read(), R"({"event":"session:state","topic_id":"t","state":"running"})");
}

// A number beyond the range of a double makes the frame unreadable to the JSON parser, yet
// it is a call: it gets an error reply. Numbers within the range read as they are.
TEST_F(AgentBridgeServer, AnswersNumbersBeyondTheDoubleRange) {
  const std::string refused = R"(","error":"invalid RPC: number out of range: )";
  const std::string big(400, '9');
  struct Case {
    std::string frame;
    std::string reply;
  } cases[] = {
      {R"({"call_id":"a","method":"ListTopics","params":{"n":1e400}})",
       R"({"call_id":"a)" + refused + R"(1e400"})"},
      {R"({"method":"ListTopics","params":{"n":[-1.5E+400]},"call_id":"b"})",
       R"({"call_id":"b)" + refused + R"(-1.5E+400"})"},
      {R"({"call_id":"c","x":)" + big + R"(,"method":"ListTools"})",
       R"({"call_id":"c)" + refused + big.substr(0, 128) + "\u2026\"}"},
      {R"({"call_id":"d","method":"ListTools","params":{"query":"1e400 \"1e400\\","n":1e-400}})",
       R"({"call_id":"d","result":{"tools":[]},"error":null})"},
      {R"({"call_id":"e","method":"ListTools","params":{"n":1.7976931348623157e308}})",
       R"({"call_id":"e","result":{"tools":[]},"error":null})"},
  };
  auto c = Connect();
  for (const auto& k : cases) EXPECT_EQ(c->Call(k.frame), k.reply) << k.frame;
  // A client event or a frame without a call id still gets nothing: the next reply is the
  // next call's.
  c->Write(R"({"event":"e","n":1e400})");
  c->Write(R"({"call_id":"","method":"ListTools","n":1e400})");
  EXPECT_EQ(c->Call(R"({"call_id":"f","method":"ListTools"})"),
            R"({"call_id":"f","result":{"tools":[]},"error":null})");
}

// Twenty terminals printing at once: every reading client stays connected and gets every
// line of every topic, whole and in order, however the output was merged.
TEST_F(AgentBridgeServer, KeepsReadingClientsUnderTwentyBusyTerminals) {
  constexpr int kTopics = 20;
  constexpr int kLines = 100000;
  // Each topic's whole output, and where each of its lines ends.
  std::vector<std::string> want(kTopics);
  std::vector<std::vector<std::size_t>> ends(kTopics);
  std::size_t total = 0;
  for (int t = 0; t < kTopics; ++t) {
    for (int n = 0; n < kLines; ++n) {
      want[t] += "t" + std::to_string(t) + " line " + std::to_string(n) + "\n";
      ends[t].push_back(want[t].size());
    }
    total += want[t].size();
  }
  constexpr int kReaders = 2;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kReaders; ++i) clients.push_back(Connect());
  std::vector<std::vector<std::string>> got(kReaders, std::vector<std::string>(kTopics));
  std::vector<std::string> faults(kReaders);
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      std::size_t received = 0;
      while (received < total) {
        std::string frame = clients[i]->Read();
        if (frame.empty()) {
          faults[i] = "disconnected after " + std::to_string(received) + " bytes";
          return;
        }
        // Read as text: parsing 2 x 30 MB of JSON would dominate the test's time.
        const std::string head = R"({"event":"session:output","topic_id":")";
        const std::size_t data = frame.find(R"(","data":")");
        if (!frame.starts_with(head) || data == std::string::npos || !frame.ends_with("\"}")) {
          faults[i] = "unexpected frame " + frame.substr(0, 200);
          return;
        }
        int topic = std::stoi(frame.substr(head.size(), data - head.size()));
        const std::size_t from = data + 10;
        std::string bytes = common::Base64Decode(frame.substr(from, frame.size() - 2 - from));
        got[i][topic] += bytes;
        received += bytes.size();
      }
    });
  }
  {
    std::vector<std::jthread> terminals;
    for (int t = 0; t < kTopics; ++t) {
      terminals.emplace_back([&, t] {
        const std::string id = std::to_string(t);
        const std::string_view all = want[t];
        for (std::size_t n = 0, begin = 0; n < ends[t].size(); begin = ends[t][n++]) {
          server_->OnOutput(id, all.substr(begin, ends[t][n] - begin));  // one line a call
        }
      });
    }
  }
  readers.clear();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(faults[i], "") << "client " << i;
    for (int t = 0; t < kTopics; ++t)
      EXPECT_TRUE(got[i][t] == want[t]) << "client " << i << " topic " << t;
  }
  EXPECT_EQ(server_->ConnectedCount(), kReaders);
}

TEST_F(AgentBridgeServer, LifecycleAndStatusReports) {
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  EXPECT_EQ(common::DumpCompact(common::Json(server_->StatusSnapshot())),
            R"({"status":"running","port":)" + std::to_string(port_) + R"(,"address":")" + addr +
                R"(","connectedCount":0})");
  auto before = Reports().size();
  try {
    server_->Start(port_ + 1);
    ADD_FAILURE() << "second Start succeeded";
  } catch (const common::Error& e) {
    EXPECT_EQ(std::string(e.what()), "AgentBridge 已在运行（端口 " + std::to_string(port_) + "）");
  }
  EXPECT_EQ(Reports().size(), before);

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect());
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectedCount() == 3; }));
  server_->Stop();
  for (auto& c : clients) EXPECT_EQ(c->Read(), "");
  ASSERT_TRUE(WaitUntil([&] { return server_->ConnectedCount() == 0; }));
  auto snap = server_->StatusSnapshot();
  EXPECT_EQ(snap.status, "stopped");
  EXPECT_EQ(snap.port, port_);
  EXPECT_TRUE(WaitUntil([&] { return Reports().back()["status"] == "stopped"; }));
  before = Reports().size();
  server_->Stop();  // nothing runs: succeeds, reports nothing
  EXPECT_EQ(Reports().size(), before);
  server_->Restart(0);
  EXPECT_EQ(server_->StatusSnapshot().status, "running");
  EXPECT_EQ(Connect()->Call(R"({"call_id":"1","method":"ListTools"})"),
            R"({"call_id":"1","result":{"tools":[]},"error":null})");
}

TEST_F(AgentBridgeServer, PortTakenGivesErrorStatus) {
  testing::FakeApp app;
  auto other = Server::NewServer(pendrel::test::SharedExecutor(), &app, home_.DataDir());
  EXPECT_EQ(common::DumpCompact(common::Json(other->StatusSnapshot())),
            R"({"status":"stopped","port":0,"address":"","connectedCount":0})");
  std::vector<common::Json> reports;
  other->SetOnStatusChanged([&](const StatusSnapshot& s) { reports.push_back(common::Json(s)); });
  std::string addr = "127.0.0.1:" + std::to_string(port_);
  std::string want =
      "AgentBridge 监听 " + addr + " 失败: listen tcp " + addr + ": bind: address already in use";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      attempt == 0 ? other->Start(port_) : other->Restart(0);  // Restart retries the same port
      ADD_FAILURE() << "Start on a taken port succeeded";
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), want);
    }
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(common::DumpCompact(reports[0]),
            R"({"status":"error","port":)" + std::to_string(port_) + R"(,"address":")" + addr +
                R"(","error":")" + want + R"(","connectedCount":0})");
}

// Run in a child that becomes an unprivileged user, since the process limit does not bind
// root: with the network threads busy in held calls and no thread to be had, every further
// call is answered with the error, the desktop lives on, and calls run again once threads
// can be started.
TEST(AgentBridgeThreadLimit, AnswersCallsWhenNoThreadCanStart) {
  constexpr uid_t kNobody = 65534;
  test::PrivateHome home;
  const int port = test::FreeLoopbackPort();
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    ::dup2(out[1], STDERR_FILENO);
    int failures = 0;
    auto check = [&](const std::string& got, const std::string& want) {
      if (got == want) return;
      ++failures;
      std::fprintf(stderr, "got  %s\nwant %s\n", got.c_str(), want.c_str());
    };
    {
      // Its own executor: the shared one's threads stayed behind in the parent.
      common::Executor exec;
      testing::FakeApp app;
      auto server = Server::NewServer(exec, &app, home.DataDir());
      server->Start(port);
      Client c(port, server->Token());
      // More than the network threads take, so the calls after them need threads of their own.
      constexpr int kHeld = 8;
      app.Hold();
      for (int i = 0; i < kHeld; ++i) {
        c.Write(R"({"call_id":"h)" + std::to_string(i) + R"(","method":"ListTopics"})");
      }
      if (!WaitUntil([&] { return app.Waiting() == kHeld; })) check("not all held", "held");
      rlimit old{};
      ::getrlimit(RLIMIT_NPROC, &old);
      rlimit none = old;
      none.rlim_cur = 1;  // this process alone is more than that
      if (::setrlimit(RLIMIT_NPROC, &none) != 0 || ::setgid(kNobody) != 0 ||
          ::setuid(kNobody) != 0) {
        std::fprintf(stderr, "cannot become an unprivileged user: %s\n", std::strerror(errno));
        ::_exit(2);
      }
      const std::string refused =
          R"(","error":"AgentBridge 无法执行调用: create thread: resource temporarily unavailable"})";
      const std::string input =
          R"(","method":"SendInput","params":{"topic_id":"0123abcd","input":"k"}})";
      check(c.Call(R"({"call_id":"a","method":"ListTopics"})"), R"({"call_id":"a)" + refused);
      check(c.Call(R"({"call_id":"b)" + input), R"({"call_id":"b)" + refused);
      old.rlim_cur = old.rlim_max;
      ::setrlimit(RLIMIT_NPROC, &old);
      app.Release();
      for (int i = 0; i < kHeld; ++i) {  // in any order
        const std::string reply = c.Read();
        const bool answered = reply.starts_with(R"({"call_id":"h)") &&
                              reply.find(R"("result":[{"id":)") != std::string::npos;
        check(answered ? "a held call's reply" : reply, "a held call's reply");
      }
      check(c.Call(R"({"call_id":"c","method":"ListTools"})"),
            R"({"call_id":"c","result":{"tools":[]},"error":null})");
      std::string sent = c.Call(R"({"call_id":"d)" + input);
      check(sent.substr(0, sent.find("turn-")),
            R"({"call_id":"d","result":{"dispatch":"cli","status":"ok","turn_id":")");
      check(std::to_string(app.Calls().size()), std::to_string(kHeld + 2));
    }
    ::_exit(failures == 0 ? 0 : 1);
  }
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status) << "\n"
                                 << report;
  EXPECT_EQ(WEXITSTATUS(status), 0) << report;
}

}  // namespace
}  // namespace pendrel::agentbridge
