/*
 * Checks the bridge client over real loopback sockets, against a small WebSocket server that runs
 * inside the test process. A typical test dials that server, makes calls whose method name selects
 * the server's behaviour, and compares the raw result or the exact error text; events go through
 * the client's handler into a recorder that the test polls. The acceptor and the sessions are
 * touched on one io thread, which the test thread reaches by posting work and blocking until it
 * has run. Server and recorder belong to the fixture, so they outlive the clients, which are
 * locals of the test bodies.
 */
#include "pendrel-cli/bridge/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/executor.h"
#include "tests/support/test_support.h"

namespace pcli::bridge {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using pendrel::test::ErrorOf;
using pendrel::test::Eventually;
using ::testing::HasSubstr;
using ::testing::Not;

// Url uses this by default and OnRequest demands it, so a URL built with another token is refused
// with 401.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// A stand-in for the desktop's bridge on 127.0.0.1. Each method name is a script: most
// reply at once, some reply late, twice, with an error, never, or drop the connection.
// Stop closes every connection without a close frame, as the desktop does; Start again
// listens on the same port. Every handler runs on the fixture's one io thread.
class FakeBridge {
 public:
  // The work guard keeps run() from returning while nothing is pending. Start comes in the body
  // because RunSync needs the io thread to be running already.
  FakeBridge() : work_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) { Start(); }
  ~FakeBridge() {
    // Order matters: Stop still needs the io thread, and join returns only once the guard is gone
    // and the remaining handlers have run. A SendLater timer that is still pending holds up the
    // join until it fires.
    Stop();
    work_.reset();
    thread_.join();
  }

  void Start() {
    RunSync([this] {
      acceptor_.emplace(ioc_);
      // port_ is 0 the first time, so the system picks a free port, which is stored below. A later
      // Start binds that same number again, which lets a client redial its unchanged URL.
      tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port_));
      acceptor_->open(ep.protocol());
      // Connections closed by Stop can linger in TIME_WAIT; without this option the bind of a
      // restart on the same port could fail.
      acceptor_->set_option(net::socket_base::reuse_address(true));
      acceptor_->bind(ep);
      acceptor_->listen();
      port_ = acceptor_->local_endpoint().port();
      DoAccept();
    });
  }

  void Stop() {
    RunSync([this] {
      // Closing the acceptor completes the pending accept with an error, and that ends the
      // DoAccept chain.
      if (acceptor_) acceptor_->close();
      DropSessions();
    });
  }
  // Unlike Stop this leaves the acceptor listening, so a client that redials would get through.
  void DropAll() {
    RunSync([this] { DropSessions(); });
  }
  // To every open connection, once every accepted one has finished its handshake.
  void Push(const std::string& frame) {
    // Connect can return in the client before the completion handler of async_accept has run here.
    // Such a session still has open == false and would miss the frame, hence the wait until no
    // handshake is outstanding.
    ASSERT_TRUE(Eventually([this] { return settled_ == accepted_; }));
    RunSync([this, frame] {
      for (auto& w : sessions_) {
        auto s = w.lock();
        if (s && s->open) s->Send(frame);
      }
    });
  }

  std::string Url(const std::string& token = kToken) const {
    return "ws://127.0.0.1:" + std::to_string(port_) + "/internal/ws?local_token=" + token;
  }
  // Counts completed upgrades only; refused tokens and bare TCP connections do not raise it.
  int Upgrades() const { return upgrades_; }
  std::vector<std::string> CallIDs() const {
    std::lock_guard lock(mu_);
    return call_ids_;
  }

 private:
  // One accepted connection. The pending asynchronous operations keep it alive through their
  // captured self, while the bridge holds just a weak_ptr; once the socket is closed, the
  // operations end with errors and the last reference goes.
  struct Session : std::enable_shared_from_this<Session> {
    Session(FakeBridge& b, tcp::socket s) : bridge(b), socket(std::move(s)), ws(socket) {}
    FakeBridge& bridge;
    tcp::socket socket;
    // Wraps the socket by reference, so the request can first be read, and if need be refused, as
    // plain HTTP on the same socket. The socket must therefore be declared before it.
    websocket::stream<tcp::socket&> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    std::deque<std::string> queue;
    bool open = false;  // writes only after the upgrade is complete

    void Start() {
      http::async_read(socket, buffer, req,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) {
                           // A failed handshake counts as settled too, otherwise Push would wait
                           // for it in vain.
                           ++self->bridge.settled_;
                         } else {
                           self->OnRequest();
                         }
                       });
    }
    void OnRequest() {
      std::string want = "/internal/ws?local_token=" + std::string(kToken);
      if (std::string(req.target()) != want) {
        // Held by the completion handler, because the response must stay in memory until the
        // asynchronous write has finished.
        auto res = std::make_shared<http::response<http::string_body>>(http::status::unauthorized,
                                                                       req.version());
        res->body() = "unauthorized\n";
        res->prepare_payload();
        ++bridge.settled_;
        http::async_write(
            socket, *res,
            [self = shared_from_this(), res](beast::error_code, std::size_t) { self->Drop(); });
        return;
      }
      // Limits frames coming in from the client, to 64 MiB. The large reply of "Big" goes out and
      // is not subject to it.
      ws.read_message_max(64u << 20);
      ws.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
        ++self->bridge.settled_;
        if (ec) return;
        self->open = true;
        ++self->bridge.upgrades_;
        self->DoRead();
      });
    }
    // Keeps one read pending at a time. A frame is handled in full before the next read starts, so
    // calls are taken in the order they arrive.
    void DoRead() {
      ws.async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        std::string frame = beast::buffers_to_string(self->buffer.data());
        // Without this the next frame would be appended to the old one and the two parsed as one
        // text.
        self->buffer.consume(self->buffer.size());
        self->bridge.OnCall(*self, frame);
        self->DoRead();
      });
    }
    // A websocket stream allows one write at a time, so frames queue up. A size of 1 after the
    // push means that no write is running and one must be started; otherwise the completion
    // handler in DoWrite picks the frame up.
    void Send(std::string frame) {
      queue.push_back(std::move(frame));
      if (queue.size() == 1) DoWrite();
    }
    void SendLater(std::string frame, std::chrono::milliseconds delay) {
      // The timer is captured by its own handler, since destroying it would cancel the wait.
      // Reading goes on meanwhile, so a later call with a shorter delay can be answered first.
      auto timer = std::make_shared<net::steady_timer>(socket.get_executor(), delay);
      timer->async_wait(
          [self = shared_from_this(), timer, frame](beast::error_code) { self->Send(frame); });
    }
    void DoWrite() {
      ws.text(true);
      // The buffer refers to the string inside the queue, so the front stays there until the write
      // completes; push_back on a deque does not move existing elements.
      ws.async_write(net::buffer(queue.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->queue.pop_front();
                       if (!ec && !self->queue.empty()) self->DoWrite();
                     });
    }
    void Drop() {
      // The overload with an error code does not throw, so closing a socket that is already closed
      // does no harm.
      beast::error_code ignored;
      socket.close(ignored);
    }
  };

  // The blanks around the result are deliberate input: the client has to cut out the value itself,
  // without the space before it or after it.
  static std::string Reply(const std::string& id, const std::string& result) {
    return R"({"call_id":")" + id + R"(", "result": )" + result + R"( ,"error":null})";
  }

  void OnCall(Session& s, const std::string& frame) {
    common::Json call = common::Json::parse(frame);
    std::string id = call.value("call_id", "");
    std::string method = call.value("method", "");
    // A call without params is echoed with an empty object, which is why the tests expect
    // "params": {} for it.
    common::Json params = call.value("params", common::Json::object());
    {
      // The id is recorded before the script runs, so calls that get no answer show up as well.
      // Tests poll CallIDs to learn that a "Silent" call has reached the server.
      std::lock_guard lock(mu_);
      call_ids_.push_back(id);
    }
    if (method == "Silent") return;
    if (method == "Drop") return s.Drop();
    // An empty error string is still an error for the client, unlike null; the test expects the
    // failure text with nothing after the colon.
    if (method == "EmptyError") return s.Send(R"({"call_id":")" + id + R"(","error":""})");
    // Carries a result and an error together; the error must win.
    if (method == "Fail")
      return s.Send(R"({"call_id":")" + id + R"(","result":{},"error":"boom"})");
    if (method == "Nulls")
      return s.Send(R"({"call_id":")" + id + R"(","result":null,"error":null})");
    if (method == "Twice") {
      s.Send(Reply(id, R"("first")"));
      return s.Send(Reply(id, R"("second")"));
    }
    if (method == "Late") {
      return s.SendLater(Reply(id, params.dump()), std::chrono::milliseconds(params["delay_ms"]));
    }
    if (method == "Big") {
      return s.Send(Reply(id, "\"" + std::string(params["size"].get<std::size_t>(), 'x') + "\""));
    }
    // There is no return here: the frames are queued first and the ordinary reply follows them, so
    // they reach the client before the answer to the call.
    if (method == "Push") {
      for (const auto& f : params["frames"]) s.Send(f.get<std::string>());
    }
    s.Send(Reply(id, R"({"method": ")" + method + R"(", "params": )" + params.dump() + "}"));
  }

  void DoAccept() {
    acceptor_->async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      // Raised before the session starts, so settled_ cannot overtake it.
      ++accepted_;
      auto s = std::make_shared<Session>(*this, std::move(socket));
      sessions_.push_back(s);
      s->Start();
      DoAccept();
    });
  }

  void DropSessions() {
    for (auto& w : sessions_) {
      if (auto s = w.lock()) s->Drop();
    }
    sessions_.clear();
  }

  // Runs f on the io thread and waits for it, which makes the captures by reference valid. It must
  // not be called from the io thread itself, which would then wait for work that only it can run.
  void RunSync(std::function<void()> f) {
    std::promise<void> done;
    net::post(ioc_, [&] {
      f();
      done.set_value();
    });
    done.get_future().get();
  }

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::optional<tcp::acceptor> acceptor_;         // io thread only
  std::vector<std::weak_ptr<Session>> sessions_;  // io thread only
  // Written on the io thread and read by test threads through Url, hence atomic.
  std::atomic<int> port_{0};
  std::atomic<int> upgrades_{0};
  std::atomic<int> accepted_{0};  // TCP connections taken
  std::atomic<int> settled_{0};   // of those, the ones whose handshake ended either way
  mutable std::mutex mu_;
  std::vector<std::string> call_ids_;  // guarded by mu_
  // Declared last, so the thread starts only after the members it uses have been constructed.
  std::jthread thread_;
};

// Standard error of the process, captured in a file for the life of the object.
class CapturedStderr {
 public:
  // Redirects the descriptor itself, so output from every thread of the process lands in the file.
  // The process id in the name keeps test processes running in parallel apart.
  CapturedStderr()
      : path_(std::filesystem::temp_directory_path() /
              ("pcli_bridge_stderr." + std::to_string(::getpid()) + ".log")) {
    // Keeps the original target open under a second descriptor; dup2 closes the old one, and the
    // destructor needs it to restore the stream.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedStderr() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::filesystem::remove(path_);
  }
  std::string Text() const { return pendrel::test::ReadText(path_); }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

// Events the handler saw, in order; the handler runs on the client's read thread.
class Recorder {
 public:
  // The returned function holds a bare pointer to this recorder, which must therefore outlive the
  // client it is given to.
  EventHandler Handler() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  // Returns a copy made under the lock, so a test can look at it while the read thread goes on
  // appending.
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const Event& e : Events()) out.push_back(e.event);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

// A default or {} params argument is a null Json and becomes nullopt, so the call is made without
// params. The default time-out of 5 s ends a call that is unexpectedly left unanswered.
std::string Call(Client& c, const char* method, const common::Json& params = {},
                 std::chrono::milliseconds timeout = 5s) {
  return c.CallWithTimeout(method, params.is_null() ? std::nullopt : std::optional(params),
                           timeout);
}

class BridgeClientTest : public ::testing::Test {
 protected:
  // First, so it goes last: it joins the read threads of the clients, also of one
  // dropped from inside its own handler.
  common::Executor exec_{1};
  FakeBridge server_;
  Recorder recorder_;
};

TEST_F(BridgeClientTest, RepliesAndFailureTexts) {
  Client c(exec_, server_.Url());
  c.Connect();
  // The space after each key comes from the server's text. A result that was parsed and dumped
  // again would lose it, as the compact params below show, so this checks that the raw text is
  // passed on.
  EXPECT_EQ(Call(c, "ListTopics"), R"({"method": "ListTopics", "params": {}})");
  EXPECT_EQ(Call(c, "GetQueue", {{"topic_id", "t"}}),
            R"({"method": "GetQueue", "params": {"topic_id":"t"}})");
  EXPECT_EQ(Call(c, "Nulls"), "null");
  EXPECT_EQ(ErrorOf([&] { Call(c, "EmptyError"); }), "RPC 错误: ");
  EXPECT_EQ(ErrorOf([&] { Call(c, "Fail"); }), "RPC 错误: boom");
  EXPECT_EQ(ErrorOf([&] { Call(c, "Silent", {}, 200ms); }), "RPC 调用超时 (Silent)");
  EXPECT_EQ(Call(c, "Twice"), R"("first")");
  // The late reply of a call that timed out, and the second reply above, are dropped: each
  // later call still gets its own answer.
  EXPECT_EQ(ErrorOf([&] { Call(c, "Late", {{"delay_ms", 300}}, 100ms); }), "RPC 调用超时 (Late)");
  // The stale reply arrives while this call waits: the previous call gave up at 100 ms, its reply
  // comes at about 300 ms, and this one's at about 500 ms. A client that took any reply would
  // return {"delay_ms":300}.
  EXPECT_EQ(Call(c, "Late", {{"delay_ms", 400}}), R"({"delay_ms":400})");
  // Above the WebSocket library's default message limit of 16 MiB.
  // Parsing 17 MiB takes seconds in the unoptimised sanitizer build, longer on a busy machine.
  EXPECT_EQ(Call(c, "Big", {{"size", 17u << 20}}, 180s).size(), (17u << 20) + 2);
  // Failed and timed-out calls use up an id as well, so the ten calls above end at 10.
  EXPECT_EQ(c.LastCallID(), 10u);
  EXPECT_EQ(server_.CallIDs(),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
}

// With eight calls the delays run from 320 ms for i = 0 down to 40 ms for i = 7. The n in the
// echoed params shows which call a reply belongs to.
TEST_F(BridgeClientTest, ConcurrentCallsGetTheirOwnReplies) {
  Client c(exec_, server_.Url());
  c.Connect();
  constexpr int kCalls = 8;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kCalls; ++i) {
    // Later calls are answered sooner, so the replies come back in reverse order.
    answers.push_back(std::async(std::launch::async, [&c, i] {
      return Call(c, "Late", {{"delay_ms", (kCalls - i) * 40}, {"n", i}});
    }));
  }
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(answers[i].get(), R"({"delay_ms":)" + std::to_string((kCalls - i) * 40) + R"(,"n":)" +
                                    std::to_string(i) + "}");
  }
  std::vector<std::string> ids = server_.CallIDs();
  // The threads race, so the order of the ids is not fixed. Sorting brings equal ids together, and
  // std::unique finds duplicates only among neighbours.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCalls));
}

TEST_F(BridgeClientTest, ConnectFailuresNeverShowTheToken) {
  const std::string suffix = "\n请确认 Pendrel 已启动且 WebSocket 服务正常";
  // The server is up but refuses this token, so the failure comes from the HTTP status and not
  // from the TCP connection.
  std::string refused = ErrorOf([&] { Client(exec_, server_.Url("ffff0000secret")).Connect(); });
  EXPECT_EQ(refused.rfind("连接 Pendrel 失败: ", 0), 0u) << refused;
  EXPECT_THAT(refused, HasSubstr("401"));
  EXPECT_TRUE(refused.ends_with(suffix)) << refused;
  EXPECT_THAT(refused, Not(HasSubstr("ffff0000secret")));

  // Here nothing listens on the port, so the dial fails before any upgrade request is sent.
  int port = pendrel::test::FreeLoopbackPort();
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/internal/ws?local_token=" + kToken;
  std::string down = ErrorOf([&] { Client(exec_, url).Connect(); });
  EXPECT_EQ(down.rfind("连接 Pendrel 失败: ", 0), 0u) << down;
  EXPECT_TRUE(down.ends_with(suffix)) << down;
  EXPECT_THAT(down, Not(HasSubstr(kToken)));

  std::string scheme =
      ErrorOf([&] { Client(exec_, "wss://127.0.0.1:1/x?local_token=s3cr3t").Connect(); });
  EXPECT_THAT(scheme, HasSubstr("连接 Pendrel 失败: "));
  EXPECT_THAT(scheme, Not(HasSubstr("s3cr3t")));
}

TEST_F(BridgeClientTest, HandshakeHasADeadline) {
  // Accepts the TCP connection and never answers the upgrade.
  net::io_context ioc;
  // Listens but is never asked to accept: the system completes the TCP connection from the
  // backlog, so only the upgrade is left hanging.
  tcp::acceptor mute(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) +
                    "/internal/ws?local_token=" + kToken;
  auto start = std::chrono::steady_clock::now();
  std::string err = ErrorOf([&] { Client(exec_, url).Connect(); });
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.rfind("连接 Pendrel 失败: ", 0), 0u) << err;
  // The lower bound shows that the dial waited for its 10 s limit and did not fail early for
  // another reason; it leaves one second of slack.
  EXPECT_GE(took, 9s);
  // The server never answers: without the 10 s deadline the dial would not end.
  EXPECT_LT(took, 60s);
}

TEST_F(BridgeClientTest, EventsInOrderAndBadFramesSkipped) {
  Client c(exec_, server_.Url(), recorder_.Handler());
  c.Connect();
  const std::string first = R"({"event":"session:state","topic_id":"t1","state":"idle"})";
  const std::string last = R"({"event":"terminal:resized", "topic_id":"t1","cols":80,"rows":24})";
  // Of the eight frames only the first and the last count as events. Between them are a wrongly
  // typed cols, an array, text that is not JSON, a reply to an unknown id, an event name next to a
  // call_id, and an object with neither.
  Call(c, "Push",
       {{"frames",
         {first, R"({"event":"terminal:resized","topic_id":"t1","cols":"80"})", "[1,2]", "not json",
          R"({"call_id":"999","result":1,"error":null})", R"({"event":"acp:event","call_id":"77"})",
          R"({"other":1})", last}}});
  ASSERT_TRUE(Eventually([&] { return recorder_.Events().size() >= 2; }));
  std::vector<Event> events = recorder_.Events();
  // The reply to "Push" was queued behind the frames and the read thread works in arrival order,
  // so no further event can still be on its way.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].raw_json, first);
  EXPECT_EQ(events[1].raw_json, last);
  EXPECT_EQ(events[1].cols, 80);
  // The bad frames must not have cost the connection: an ordinary call still works.
  EXPECT_EQ(Call(c, "ListTopics"), R"({"method": "ListTopics", "params": {}})");
}

TEST_F(BridgeClientTest, CloseFailsWaitersAtOnce) {
  Client c(exec_, server_.Url());
  c.Connect();
  auto waiting =
      std::async(std::launch::async, [&] { return ErrorOf([&] { Call(c, "Silent", {}, 300s); }); });
  // Makes sure that the call is really under way; a Close before it was sent would test a
  // different path.
  ASSERT_TRUE(Eventually([&] { return server_.CallIDs().size() == 1; }));
  auto start = std::chrono::steady_clock::now();
  c.Close();
  // The text shows the close ended the call; the bound is far below the call's time-out.
  EXPECT_EQ(waiting.get(), "连接已关闭");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // A second Close must do no harm, and calls made afterwards fail with the same text as those
  // that were waiting.
  c.Close();
  EXPECT_EQ(ErrorOf([&] { Call(c, "ListTopics"); }), "连接已关闭");
}

// The handler runs on the read thread, so neither Close nor the destructor may wait for that
// thread here: it would be waiting for itself.
TEST_F(BridgeClientTest, CloseOrDropFromInsideTheHandler) {
  std::unique_ptr<Client> owned;
  std::atomic<int> seen{0};
  owned = std::make_unique<Client>(exec_, server_.Url(), [&](const Event& e) {
    ++seen;
    if (e.event == "close") owned->Close();
    if (e.event == "drop") owned.reset();
  });
  owned->Connect();
  server_.Push(R"({"event":"close"})");
  ASSERT_TRUE(Eventually([&] { return seen == 1; }));
  // seen is raised before Close runs, so this call may start shortly before the close or after it.
  // Replies are read on the thread that is still inside the handler, so both cases end in the same
  // text.
  EXPECT_EQ(ErrorOf([&] { Call(*owned, "ListTopics"); }), "连接已关闭");
  owned.reset();

  owned = std::make_unique<Client>(exec_, server_.Url(), [&](const Event& e) {
    if (e.event == "drop") owned.reset();
  });
  owned->Connect();
  server_.Push(R"({"event":"drop"})");
  EXPECT_TRUE(Eventually([&] { return owned == nullptr; }));
  // Its read thread ends once the handler has returned; the executor joins it.
  EXPECT_TRUE(Eventually([&] { return exec_.Running() == 0; }));
}

TEST_F(BridgeClientTest, CallFromTheHandlerEndsByItsTimeout) {
  // The handler runs on the thread that reads replies, so its own call cannot be answered.
  std::promise<std::string> inner;
  Client* client = nullptr;
  Client c(exec_, server_.Url(), [&](const Event&) {
    inner.set_value(ErrorOf([&] { Call(*client, "ListTopics", {}, 300ms); }));
  });
  // Set before Connect, which starts the read thread, so the handler never sees a null pointer.
  client = &c;
  c.Connect();
  // Push just one event here: the handler runs for each, and a promise can be set only once.
  server_.Push(R"({"event":"x"})");
  EXPECT_EQ(inner.get_future().get(), "RPC 调用超时 (ListTopics)");
  // The reply to the inner call was left unread until the handler returned. It must then be
  // dropped, and this call must get its own answer.
  EXPECT_EQ(Call(c, "GetQueue"), R"({"method": "GetQueue", "params": {}})");
}

TEST_F(BridgeClientTest, CloseStopsTheReconnectionWait) {
  auto c = std::make_unique<Client>(exec_, server_.Url(), recorder_.Handler());
  c->SetAutoReconnect(true);
  c->SetReconnectDelayScale(300);  // the first wait: five minutes instead of one second
  c->Connect();
  server_.Stop();
  ASSERT_TRUE(Eventually([&] { return !recorder_.Names().empty(); }));
  auto start = std::chrono::steady_clock::now();
  c.reset();  // during the first wait
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // The destructor has waited for the read thread, so the list is final: one loss, and no event
  // from the close.
  EXPECT_EQ(recorder_.Names(), std::vector<std::string>{kDisconnected});
}

TEST_F(BridgeClientTest, LostConnectionWithoutReconnection) {
  Client c(exec_, server_.Url(), recorder_.Handler());
  c.Connect();
  auto waiting =
      std::async(std::launch::async, [&] { return ErrorOf([&] { Call(c, "Silent", {}, 20s); }); });
  ASSERT_TRUE(Eventually([&] { return server_.CallIDs().size() == 1; }));
  // The server goes on listening, so a redial would succeed and raise Upgrades to 2; that gives
  // the check below its force.
  server_.DropAll();
  EXPECT_EQ(waiting.get(), "RPC 错误: connection lost");
  // Read at once, without Eventually: the test counts on the disconnect event having been handled
  // before the waiting call is failed.
  EXPECT_EQ(recorder_.Names(), std::vector<std::string>{kDisconnected});
  std::this_thread::sleep_for(300ms);  // would be long enough for a redial
  EXPECT_EQ(server_.Upgrades(), 1);
  // A lost connection is not a closed client: the call fails on sending, not with the text for
  // Close.
  EXPECT_EQ(ErrorOf([&] { Call(c, "ListTopics"); }), "发送消息失败: not connected");
}

TEST_F(BridgeClientTest, ReconnectsWithGrowingWaitsAndIdsGoOn) {
  // Declared before the client, so it is destroyed after it and the output of the read thread
  // stays captured to the end.
  CapturedStderr err;
  Client c(exec_, server_.Url(), recorder_.Handler());
  c.SetAutoReconnect(true);
  // Shrinks the real waits, for example 30 s to 30 ms, while the log goes on showing the unscaled
  // values that are compared below.
  c.SetReconnectDelayScale(0.001);
  c.Connect();
  EXPECT_EQ(Call(c, "ListTopics"), R"({"method": "ListTopics", "params": {}})");
  auto waiting =
      std::async(std::launch::async, [&] { return ErrorOf([&] { Call(c, "Silent", {}, 20s); }); });
  ASSERT_TRUE(Eventually([&] { return server_.CallIDs().size() == 2; }));

  server_.Stop();
  EXPECT_EQ(waiting.get(), "RPC 错误: connection lost");
  auto waited_at_cap_twice = [&] {
    std::string log = err.Text();
    // The search text begins with the comma before the number, so it matches a wait of exactly
    // 30s. Two hits are needed to show that the delay stays at the cap.
    std::size_t first = log.find("，30s 后重试");
    return first != std::string::npos && log.find("，30s 后重试", first + 1) != std::string::npos;
  };
  ASSERT_TRUE(Eventually(waited_at_cap_twice));
  server_.Start();
  ASSERT_TRUE(Eventually([&] { return recorder_.Names().size() == 2; }));
  EXPECT_EQ(recorder_.Names(), (std::vector<std::string>{kDisconnected, kReconnected}));
  EXPECT_EQ(Call(c, "GetQueue"), R"({"method": "GetQueue", "params": {}})");
  // The counter belongs to the client, not to the connection: after the reconnection the ids go on
  // with 3.
  EXPECT_EQ(server_.CallIDs(), (std::vector<std::string>{"1", "2", "3"}));

  std::string log = err.Text();
  EXPECT_THAT(log, Not(HasSubstr(kToken)));
  std::vector<std::string> waits;
  static const std::regex kLine(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d \[bridge\] 重连失败: [^\n]+，([0-9.]+s) 后重试\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), kLine), end; it != end; ++it) {
    waits.push_back((*it)[1]);
  }
  // A line is logged after a failed redial and names the next wait, so the first wait of 1 s does
  // not appear. Each value is 1.5 times the one before; after 25.62890625 s would come about 38.4
  // s, which is cut to 30 s.
  const std::vector<std::string> want = {"1.5s",     "2.25s",      "3.375s",      "5.0625s",
                                         "7.59375s", "11.390625s", "17.0859375s", "25.62890625s",
                                         "30s",      "30s"};
  // Must stop the test on failure, because the next line would otherwise step past the end of
  // waits. More than ten entries are fine, as 30 s repeats until the server is back.
  ASSERT_GE(waits.size(), want.size()) << log;
  EXPECT_EQ(std::vector<std::string>(waits.begin(), waits.begin() + want.size()), want);
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\d\d:\d\d:\d\d \[bridge\] 重连成功\n)"))) << log;
}

}  // namespace
}  // namespace pcli::bridge
