#include "pendrel-cli/bridge/client.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/error.h"
#include "common/executor.h"
#include "common/gofmt.h"
#include "common/oneshot.h"
#include "common/rawjson.h"
#include "pendrel-cli/bridge/log.h"

namespace pcli::bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Connection set-up and upgrade together.
constexpr std::chrono::seconds kHandshakeTimeout{10};
constexpr std::chrono::nanoseconds kFirstRetryDelay = 1s;
constexpr std::chrono::nanoseconds kMaxRetryDelay = 30s;
// A write that the desktop does not take within this time means a stuck connection: it
// is closed and handled as lost, so queued calls fail instead of hanging behind it.
constexpr std::chrono::seconds kWriteDeadline{30};
// Terminal histories and long chat pages come back in one frame; the bridge sets no limit.
constexpr std::size_t kReadLimitBytes = 256u << 20;
// Longer time-outs are treated as this one, so that deadlines cannot overflow the clock.
constexpr std::chrono::milliseconds kLongestTimeout = std::chrono::hours(24 * 365);

constexpr const char* kConnectFailed =
    "连接 Pendrel 失败: {}\n请确认 Pendrel 已启动且 WebSocket 服务正常";
constexpr const char* kClosed = "连接已关闭";
constexpr const char* kNotConnected = "not connected";
constexpr const char* kConnectionLost = "connection lost";

using WsStream = websocket::stream<tcp::socket>;

// The parts of a ws:// URL a dial needs. error is set when the URL cannot be used; it
// never quotes the URL, whose query holds the token.
struct Endpoint {
  std::string host;
  std::string port = "80";
  std::string authority;  // the Host header: host and port as written
  std::string target;     // path and query
  std::string error;
};

Endpoint ParseURL(const std::string& url) {
  Endpoint ep;
  std::size_t sep = url.find("://");
  std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "ws") {
    ep.error = sep == std::string::npos
                   ? "malformed WebSocket URL"
                   : fmt::format("unsupported URL scheme {}", common::Quote(scheme));
    return ep;
  }
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  std::size_t end = rest.find_first_of("/?");
  ep.authority = rest.substr(0, end);
  ep.target = end == std::string::npos ? "/" : rest.substr(end);
  if (ep.target.front() == '?') ep.target.insert(0, "/");
  std::string hostport = ep.authority.substr(ep.authority.find('@') + 1);
  std::size_t colon = hostport.rfind(':');
  if (!hostport.empty() && hostport.front() == '[') {
    std::size_t close = hostport.find(']');
    if (close == std::string::npos) colon = std::string::npos;
    ep.host = hostport.substr(1, close == std::string::npos ? close : close - 1);
    if (colon != std::string::npos && colon < close) colon = std::string::npos;
  } else {
    ep.host = hostport.substr(0, colon);
  }
  if (colon != std::string::npos && colon + 1 < hostport.size())
    ep.port = hostport.substr(colon + 1);
  if (ep.host.empty()) ep.error = "malformed WebSocket URL: no host";
  return ep;
}

Event Pseudo(const char* name) {
  Event e;
  e.event = name;
  return e;
}

void CloseSocket(WsStream& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).close(ignored);
}

// One reply slot of a waiting call. All fields guarded by mu.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool written = false;
  std::string write_error;
  std::optional<RPCResponse> reply;
  bool closed = false;     // the client was closed
  bool abandoned = false;  // the caller gave up before its frame was written
};

using DialDone = std::function<void(std::string error, std::unique_ptr<WsStream> ws)>;

// One dial: resolve, connect, upgrade, all under one deadline. Runs on the client's
// io thread; done is called exactly once there.
class DialOp : public std::enable_shared_from_this<DialOp> {
 public:
  DialOp(net::io_context& ioc, Endpoint ep, DialDone done)
      : ep_(std::move(ep)),
        resolver_(ioc),
        ws_(std::make_unique<WsStream>(ioc)),
        deadline_(ioc),
        done_(std::move(done)) {}

  void Start() {
    deadline_.expires_after(kHandshakeTimeout);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->finished_) return;
      self->timed_out_ = true;
      self->Cancel();
    });
    resolver_.async_resolve(
        ep_.host, ep_.port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
          self->OnResolve(ec, results);
        });
  }

  void Cancel() {
    resolver_.cancel();
    CloseSocket(*ws_);
  }

 private:
  void OnResolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return Finish(DialError(ec));
    net::async_connect(ws_->next_layer(), results,
                       [self = shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                         self->OnConnect(ec);
                       });
  }

  void OnConnect(beast::error_code ec) {
    if (ec) return Finish(DialError(ec));
    ws_->next_layer().set_option(tcp::no_delay(true), ec);
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kHandshakeTimeout;
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    ws_->set_option(opt);
    ws_->read_message_max(kReadLimitBytes);
    ws_->async_handshake(
        res_, ep_.authority, ep_.target,
        [self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
  }

  void OnHandshake(beast::error_code ec) {
    if (!ec) return Finish("");
    if (timed_out_) return Finish(TimeoutText());
    unsigned status = res_.result_int();
    if (status != 0 && status != 101) return Finish(fmt::format("bad handshake (HTTP {})", status));
    Finish("websocket handshake: " + ec.message());
  }

  std::string DialError(beast::error_code ec) const {
    if (timed_out_) return TimeoutText();
    return fmt::format("dial tcp {}:{}: {}", ep_.host, ep_.port, ec.message());
  }

  static std::string TimeoutText() {
    return fmt::format("opening handshake timed out after {}",
                       common::FormatDuration(kHandshakeTimeout));
  }

  void Finish(std::string error) {
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    DialDone done = std::move(done_);
    if (error.empty()) {
      done("", std::move(ws_));
    } else {
      done(std::move(error), nullptr);
    }
  }

  Endpoint ep_;
  tcp::resolver resolver_;
  std::unique_ptr<WsStream> ws_;
  net::steady_timer deadline_;
  websocket::response_type res_;
  DialDone done_;
  bool finished_ = false;
  bool timed_out_ = false;
};

}  // namespace

// Everything of the connection (stream, buffer, write queue, timers) is touched only on
// the io thread, which runs ioc_ alone and so serialises all of it; the caller-facing
// state is pending_ (under pend_mu_) and the atomics. The io thread is a task of exec_
// that holds a shared_ptr to this object for its whole run, so raw `this` in its handlers
// stays valid, and the owner may even drop the Client from inside the event handler: the
// executor joins that thread, which cannot join itself.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  Impl(common::Executor& exec, std::string url, EventHandler handler)
      : exec_(exec),
        endpoint_(ParseURL(url)),
        handler_(std::move(handler)),
        retry_timer_(ioc_),
        write_timer_(ioc_) {}

  void Connect();
  std::string Call(std::string_view method, const std::optional<Json>& params,
                   std::chrono::milliseconds timeout);
  void Close();
  void Join();

  // io thread.
  void StartThread();
  void Dial(DialDone done);
  void Adopt(std::unique_ptr<WsStream> ws);
  void Shutdown();
  void DoRead();
  void OnRead(beast::error_code ec);
  void Route(const std::string& frame);
  void Deliver(RPCResponse reply);
  void Emit(const Event& event);
  void OnLost();
  void ScheduleRetry();
  void OnRedial(std::string error, std::unique_ptr<WsStream> ws);
  void QueueWrite(std::shared_ptr<const std::string> data, std::shared_ptr<Slot> slot);
  void DoWrite();
  void OnWrite(std::uint64_t generation, beast::error_code ec);
  void FailWrites(const std::string& error);

  void FailPending(const std::string& error);
  std::string Scrub(std::string text) const;

  common::Executor& exec_;
  const Endpoint endpoint_;
  const EventHandler handler_;
  std::atomic<bool> auto_reconnect_{false};
  std::atomic<double> delay_scale_{1.0};
  std::atomic<std::uint64_t> call_seq_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> started_{false};

  std::mutex pend_mu_;
  std::map<std::string, std::shared_ptr<Slot>> pending_;  // guarded by pend_mu_

  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  // The io thread runs ioc_ from the first Connect on; set by it when it begins.
  std::atomic<std::thread::id> io_thread_{};
  common::OneShot io_ended_;  // ioc_ has stopped running

  // io thread only.
  std::unique_ptr<WsStream> ws_;
  bool connected_ = false;
  // Bumped per connection and per loss, so late write handlers of an old one are ignored.
  std::uint64_t generation_ = 0;
  beast::flat_buffer buffer_;
  std::deque<std::pair<std::shared_ptr<const std::string>, std::shared_ptr<Slot>>> writes_;
  bool writing_ = false;
  net::steady_timer retry_timer_;
  net::steady_timer write_timer_;
  std::chrono::nanoseconds delay_ = kFirstRetryDelay;
  std::weak_ptr<DialOp> dial_;
};

void Client::Impl::StartThread() {
  if (started_) return;
  work_.emplace(net::make_work_guard(ioc_));
  const bool spawned = exec_.Spawn("bridge client", [self = shared_from_this()] {
    // Fired however the run ends, so a waiting destructor never hangs.
    struct Ended {
      common::OneShot& signal;
      ~Ended() { signal.Fire(); }
    } ended{self->io_ended_};
    self->io_thread_ = std::this_thread::get_id();
    self->ioc_.run();
  });
  if (!spawned) {
    work_.reset();
    throw common::Error(fmt::format(kConnectFailed, kClosed));
  }
  started_ = true;
}

void Client::Impl::Connect() {
  if (closed_) throw common::Error(kClosed);
  if (!endpoint_.error.empty()) throw common::Error(fmt::format(kConnectFailed, endpoint_.error));
  StartThread();
  if (closed_) net::post(ioc_, [this] { Shutdown(); });  // closed while starting: let it end
  std::promise<std::string> result;
  net::post(ioc_, [this, &result] {
    Dial([this, &result](std::string error, std::unique_ptr<WsStream> ws) {
      if (error.empty()) {
        Adopt(std::move(ws));
        DoRead();
      }
      result.set_value(std::move(error));
    });
  });
  std::string error = result.get_future().get();
  if (!error.empty()) throw common::Error(fmt::format(kConnectFailed, Scrub(error)));
}

void Client::Impl::Dial(DialDone done) {
  if (closed_) return done(kClosed, nullptr);
  auto op = std::make_shared<DialOp>(ioc_, endpoint_, std::move(done));
  dial_ = op;
  op->Start();
}

void Client::Impl::Adopt(std::unique_ptr<WsStream> ws) {
  ws_ = std::move(ws);
  connected_ = true;
  ++generation_;
}

void Client::Impl::DoRead() {
  ws_->async_read(buffer_, [this](beast::error_code ec, std::size_t) { OnRead(ec); });
}

void Client::Impl::OnRead(beast::error_code ec) {
  if (closed_) return;
  if (ec) return OnLost();
  std::string frame = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  Route(frame);
  if (closed_) return;  // the handler may have closed the client
  DoRead();
}

void Client::Impl::Route(const std::string& frame) {
  try {
    FrameMembers members = common::RawMembers(frame);
    bool is_reply = false;
    bool is_event = false;
    for (const auto& member : members) {
      is_reply = is_reply || member.first == "call_id";
      is_event = is_event || member.first == "event";
    }
    if (is_reply) return Deliver(DecodeResponse(members));
    if (is_event) Emit(DecodeEvent(members, frame));
  } catch (const common::Error&) {
    // Not an object, or a key of the wrong type: the frame is dropped as a whole.
  }
}

void Client::Impl::Deliver(RPCResponse reply) {
  std::lock_guard lock(pend_mu_);
  auto it = pending_.find(reply.call_id);
  if (it == pending_.end()) return;  // its caller gave up already
  Slot& slot = *it->second;
  std::lock_guard slot_lock(slot.mu);
  if (slot.reply) return;
  slot.reply = std::move(reply);
  slot.cv.notify_all();
}

void Client::Impl::Emit(const Event& event) {
  if (!handler_) return;
  try {
    handler_(event);
  } catch (const std::exception& e) {
    LogStderr(fmt::format("[bridge] event handler failed: {}", e.what()));
  }
}

void Client::Impl::FailPending(const std::string& error) {
  std::lock_guard lock(pend_mu_);
  for (auto& [id, slot] : pending_) {
    std::lock_guard slot_lock(slot->mu);
    if (!slot->reply) slot->reply = RPCResponse{id, "", error};
    slot->cv.notify_all();
  }
  pending_.clear();
}

void Client::Impl::OnLost() {
  connected_ = false;
  ++generation_;
  CloseSocket(*ws_);
  Emit(Pseudo(kDisconnected));
  // Pending calls first: a call whose frame was still queued then fails as lost too.
  FailPending(kConnectionLost);
  FailWrites(kConnectionLost);
  if (closed_ || !auto_reconnect_) return;
  delay_ = kFirstRetryDelay;
  ScheduleRetry();
}

void Client::Impl::ScheduleRetry() {
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(delay_ * delay_scale_.load());
  retry_timer_.expires_after(wait);
  retry_timer_.async_wait([this](beast::error_code ec) {
    if (ec || closed_) return;
    Dial([this](std::string error, std::unique_ptr<WsStream> ws) {
      OnRedial(std::move(error), std::move(ws));
    });
  });
}

void Client::Impl::OnRedial(std::string error, std::unique_ptr<WsStream> ws) {
  if (closed_) return;
  if (!error.empty()) {
    delay_ = std::min(delay_ * 3 / 2, kMaxRetryDelay);
    LogStderr(fmt::format("[bridge] 重连失败: {}，{} 后重试", Scrub(error),
                          common::FormatDuration(delay_)));
    return ScheduleRetry();
  }
  Adopt(std::move(ws));
  LogStderr("[bridge] 重连成功");
  Emit(Pseudo(kReconnected));
  if (closed_) return;
  DoRead();
}

void Client::Impl::QueueWrite(std::shared_ptr<const std::string> data, std::shared_ptr<Slot> slot) {
  if (!connected_ || closed_) {
    std::lock_guard lock(slot->mu);
    slot->written = true;
    slot->write_error = kNotConnected;
    slot->cv.notify_all();
    return;
  }
  writes_.emplace_back(std::move(data), std::move(slot));
  if (!writing_) DoWrite();
}

void Client::Impl::DoWrite() {
  while (!writes_.empty()) {
    {
      Slot& slot = *writes_.front().second;
      std::lock_guard lock(slot.mu);
      if (!slot.abandoned && !slot.closed) break;
    }
    writes_.pop_front();  // its caller is gone; may free the slot, so not under its lock
  }
  writing_ = !writes_.empty();
  if (!writing_) return;
  std::uint64_t generation = generation_;
  write_timer_.expires_after(kWriteDeadline);
  write_timer_.async_wait([this, generation](beast::error_code ec) {
    if (!ec && generation == generation_) CloseSocket(*ws_);
  });
  ws_->text(true);
  ws_->async_write(
      net::buffer(*writes_.front().first),
      [this, generation](beast::error_code ec, std::size_t) { OnWrite(generation, ec); });
}

void Client::Impl::OnWrite(std::uint64_t generation, beast::error_code ec) {
  if (generation != generation_) return;  // that connection's writes were failed already
  write_timer_.cancel();
  std::shared_ptr<Slot> slot = std::move(writes_.front().second);
  writes_.pop_front();
  {
    std::lock_guard lock(slot->mu);
    slot->written = true;
    if (ec) slot->write_error = ec.message();
    slot->cv.notify_all();
  }
  if (ec) return FailWrites(ec.message());
  DoWrite();
}

void Client::Impl::FailWrites(const std::string& error) {
  for (auto& [data, slot] : writes_) {
    std::lock_guard lock(slot->mu);
    slot->written = true;
    slot->write_error = error;
    slot->cv.notify_all();
  }
  writes_.clear();
  writing_ = false;
}

std::string Client::Impl::Call(std::string_view method, const std::optional<Json>& params,
                               std::chrono::milliseconds timeout) {
  std::string id = std::to_string(++call_seq_);
  auto data = std::make_shared<const std::string>(EncodeRequest({id, std::string(method), params}));
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pend_mu_);
    if (closed_) throw common::Error(kClosed);
    pending_[id] = slot;
  }
  struct Unregister {
    Impl* impl;
    const std::string& id;
    ~Unregister() {
      std::lock_guard lock(impl->pend_mu_);
      impl->pending_.erase(id);
    }
  } unregister{this, id};

  if (!started_) throw common::Error(fmt::format("发送消息失败: {}", kNotConnected));
  net::post(ioc_, [this, data, slot] { QueueWrite(data, slot); });

  timeout = std::clamp(timeout, std::chrono::milliseconds::zero(), kLongestTimeout);
  std::string timed_out = fmt::format("RPC 调用超时 ({})", method);
  std::unique_lock lock(slot->mu);
  // The frame waits behind the io thread, which is busy while the event handler runs; a
  // call made from the handler therefore ends by its time-out instead of hanging.
  bool ready = slot->cv.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                                   [&] { return slot->written || slot->reply || slot->closed; });
  if (!ready) {
    slot->abandoned = true;
    throw common::Error(timed_out);
  }
  if (!slot->reply && !slot->closed && !slot->write_error.empty()) {
    throw common::Error(fmt::format("发送消息失败: {}", slot->write_error));
  }
  // The time-out counts from the moment the frame is out.
  slot->cv.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                      [&] { return slot->reply || slot->closed; });
  if (slot->reply) {
    if (slot->reply->error) throw common::Error("RPC 错误: " + *slot->reply->error);
    return slot->reply->result;
  }
  if (slot->closed) throw common::Error(kClosed);
  throw common::Error(timed_out);
}

void Client::Impl::Close() {
  if (closed_.exchange(true)) return;
  if (started_) net::dispatch(ioc_, [this] { Shutdown(); });
  std::lock_guard lock(pend_mu_);
  for (auto& [id, slot] : pending_) {
    std::lock_guard slot_lock(slot->mu);
    slot->closed = true;
    slot->cv.notify_all();
  }
  pending_.clear();
}

void Client::Impl::Shutdown() {
  retry_timer_.cancel();
  write_timer_.cancel();
  if (auto op = dial_.lock()) op->Cancel();
  if (ws_) CloseSocket(*ws_);
  connected_ = false;
  FailWrites(kClosed);
  work_.reset();
}

void Client::Impl::Join() {
  // Dropped from inside the handler, the io thread is the caller: it ends once the handler
  // returns, and the executor joins it.
  if (!started_ || io_thread_ == std::this_thread::get_id()) return;
  io_ended_.Wait();
}

std::string Client::Impl::Scrub(std::string text) const {
  // The token rides in the query; no text of ours may carry it.
  std::size_t q = endpoint_.target.find('?');
  if (q == std::string::npos || q + 1 >= endpoint_.target.size()) return text;
  std::string query = endpoint_.target.substr(q + 1);
  for (std::size_t at; (at = text.find(query)) != std::string::npos;) text.erase(at, query.size());
  return text;
}

Client::Client(common::Executor& exec, std::string url, EventHandler handler)
    : impl_(std::make_shared<Impl>(exec, std::move(url), std::move(handler))) {}

Client::~Client() {
  impl_->Close();
  impl_->Join();
}

void Client::SetAutoReconnect(bool on) { impl_->auto_reconnect_ = on; }

void Client::SetReconnectDelayScale(double scale) { impl_->delay_scale_ = scale; }

void Client::Connect() { impl_->Connect(); }

std::string Client::CallWithTimeout(std::string_view method, const std::optional<Json>& params,
                                    std::chrono::milliseconds timeout) {
  return impl_->Call(method, params, timeout);
}

void Client::Close() { impl_->Close(); }

std::uint64_t Client::LastCallID() const { return impl_->call_seq_.load(); }

}  // namespace pcli::bridge
