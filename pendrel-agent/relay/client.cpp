#include "pendrel-agent/relay/client.h"

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>  // before asio: its awaitable.hpp uses std::exchange

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/json.h"
#include "common/oneshot.h"
#include "common/utf8.h"
#include "pendrel-agent/config/selflog.h"
#include "pendrel-agent/relay/dial.h"

namespace pagent::relay {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using config::Log;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// How long Close waits for the close frame to leave before cutting the socket.
constexpr std::chrono::seconds kCloseWait{3};
// The handshake's unexpected first message is quoted up to this many code points.
constexpr std::size_t kQuoteRunes = 2000;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// One stream kind behind one interface, so the connection logic exists once.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual net::awaitable<void> WriteText(const std::string& text) = 0;
  virtual net::awaitable<void> Ping() = 0;
  virtual net::awaitable<void> CloseFrame() = 0;
  virtual net::awaitable<std::size_t> ReadSome(beast::flat_buffer& buf) = 0;
  virtual bool MessageDone() const = 0;
  virtual void OnPong(std::function<void()> fn) = 0;
  virtual void Kill() = 0;
};

template <typename Ws>
class ConnT final : public Conn {
 public:
  explicit ConnT(std::unique_ptr<Ws> ws) : ws_(std::move(ws)) { ws_->text(true); }
  net::awaitable<void> WriteText(const std::string& text) override {
    co_await ws_->async_write(net::buffer(text), net::use_awaitable);
  }
  net::awaitable<void> Ping() override { co_await ws_->async_ping({}, net::use_awaitable); }
  net::awaitable<void> CloseFrame() override {
    co_await ws_->async_close(websocket::close_code::normal, net::use_awaitable);
  }
  net::awaitable<std::size_t> ReadSome(beast::flat_buffer& buf) override {
    co_return co_await ws_->async_read_some(buf, kReadChunk, net::use_awaitable);
  }
  bool MessageDone() const override { return ws_->is_message_done(); }
  void OnPong(std::function<void()> fn) override {
    ws_->control_callback([fn](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) fn();
    });
  }
  void Kill() override {
    beast::error_code ignored;
    beast::get_lowest_layer(*ws_).socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

 private:
  std::unique_ptr<Ws> ws_;
};

enum class WriteKind { kText, kPing, kReRegister, kClose };

struct WriteItem {
  WriteKind kind;
  std::string text;
};

}  // namespace

// One connection: its stream, queue and tasks. Fields without a lock are touched only on
// the io thread.
struct Link {
  std::unique_ptr<Conn> conn;
  bool alive = true;
  std::deque<WriteItem> queue;
  bool writing = false;
  std::uint64_t write_seq = 0;  // bumped per write, so a late deadline finds its write gone
  std::atomic<std::size_t> queued{0};
  std::atomic<std::int64_t> last_activity_ms{0};
  common::OneShot ended;       // the read loop has ended
  common::OneShot close_sent;  // the close frame was written (or could not be)
  std::unique_ptr<net::steady_timer> write_timer;
  std::unique_ptr<net::steady_timer> ping_timer;
  std::unique_ptr<net::steady_timer> register_timer;
};

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(Options o) : opts(std::move(o)), tls(net::ssl::context::tls_client) {
    tls.set_default_verify_paths();  // the system store; OpenSSL honours SSL_CERT_FILE
    work.emplace(net::make_work_guard(ioc));
    io = std::thread([this] {
      ioc.run();
      io_done.Fire();
    });
  }

  std::string RegisterText() const {
    common::Json msg = {{"type", "register_agent"},
                        {"agent_id", opts.agent_id},
                        {"agent_version", opts.agent_version},
                        {"platform", opts.platform},
                        {"pendrel_version", kPendrelVersion}};
    return common::DumpCompact(msg);
  }

  std::shared_ptr<Link> Current() {
    std::lock_guard lock(mu);
    return current;
  }

  void Kill(const std::shared_ptr<Link>& link) {
    if (link->conn) link->conn->Kill();
  }

  // io thread.
  void Enqueue(const std::shared_ptr<Link>& link, WriteItem item) {
    if (!link->alive) return;
    link->queue.push_back(std::move(item));
    if (link->writing) return;
    link->writing = true;
    net::co_spawn(ioc, WriteQueue(link), net::detached);
  }

  net::awaitable<void> WriteQueue(std::shared_ptr<Link> link) {
    while (!link->queue.empty() && link->alive) {
      WriteItem item = std::move(link->queue.front());
      link->queue.pop_front();
      const std::uint64_t seq = ++link->write_seq;
      link->write_timer->expires_after(opts.write_deadline);
      link->write_timer->async_wait([this, link, seq](beast::error_code ec) {
        if (ec || link->write_seq != seq || !link->writing) return;
        Log("[relay] write deadline passed ({}) — closing connection",
            common::FormatDuration(opts.write_deadline));
        Kill(link);
      });
      std::string error;
      try {
        switch (item.kind) {
          case WriteKind::kText:
          case WriteKind::kReRegister:
            co_await link->conn->WriteText(item.text);
            break;
          case WriteKind::kPing:
            co_await link->conn->Ping();
            break;
          case WriteKind::kClose:
            co_await link->conn->CloseFrame();
            break;
        }
      } catch (const std::exception& e) {
        error = e.what();
      }
      ++link->write_seq;
      link->write_timer->cancel();
      if (item.kind == WriteKind::kText && link->queued > 0) --link->queued;
      ReportWrite(link, item.kind, error);
      if (!error.empty()) break;
    }
    link->writing = false;
  }

  void ReportWrite(const std::shared_ptr<Link>& link, WriteKind kind, const std::string& error) {
    if (kind == WriteKind::kClose) link->close_sent.Fire();
    if (error.empty()) {
      if (kind == WriteKind::kReRegister) Log("[relay] re-register heartbeat sent");
      return;
    }
    if (kind == WriteKind::kPing) Log("[relay] ping error: {}", error);
    if (kind == WriteKind::kReRegister)
      Log("[relay] re-register heartbeat failed: {} (read loop will trigger reconnect)", error);
    if (kind == WriteKind::kText) Log("[relay] write error: {}", error);
    link->close_sent.Fire();
    Kill(link);
  }

  // Reads one whole message; one longer than the limit is dropped as it arrives.
  net::awaitable<std::string> ReadMessage(std::shared_ptr<Link> link) {
    std::string msg;
    bool discarding = false;
    std::size_t total = 0;
    beast::flat_buffer buf;
    for (;;) {
      std::size_t n = co_await link->conn->ReadSome(buf);
      total += n;
      link->last_activity_ms = NowMs();
      if (!discarding && msg.size() + n > opts.max_message_bytes) {
        discarding = true;
        std::string().swap(msg);
      }
      if (!discarding) msg.append(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      if (!link->conn->MessageDone()) continue;
      if (!discarding) co_return msg;
      Log("[relay] message of {} bytes discarded (limit {} bytes)", total, opts.max_message_bytes);
      discarding = false;
      total = 0;
    }
  }

  net::awaitable<void> DoConnect(WsURL url);
  net::awaitable<void> ReadMessages(std::shared_ptr<Link> link,
                                    std::function<void(std::string)> on_message);
  net::awaitable<void> PingTask(std::shared_ptr<Link> link);
  net::awaitable<void> ReRegisterTask(std::shared_ptr<Link> link);
  void Ended(const std::shared_ptr<Link>& link);

  const Options opts;
  net::io_context ioc;
  net::ssl::context tls;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io;
  common::OneShot io_done;
  std::atomic<bool> connected{false};
  std::mutex mu;
  std::shared_ptr<Link> current;  // guarded by mu
};

net::awaitable<void> Client::Impl::DoConnect(WsURL url) {
  DialedWs dialed;
  try {
    dialed = co_await Dial(url, tls, opts.handshake_timeout);
  } catch (const std::exception& e) {
    throw common::Error(fmt::format("relay: dial error: {}", e.what()));
  }
  auto link = std::make_shared<Link>();
  if (dialed.plain)
    link->conn = std::make_unique<ConnT<PlainWs>>(std::move(dialed.plain));
  else
    link->conn = std::make_unique<ConnT<TlsWs>>(std::move(dialed.tls));
  link->write_timer = std::make_unique<net::steady_timer>(ioc);
  link->ping_timer = std::make_unique<net::steady_timer>(ioc);
  link->register_timer = std::make_unique<net::steady_timer>(ioc);
  {
    std::lock_guard lock(mu);
    current = link;
  }
  connected = true;
  link->last_activity_ms = NowMs();
  auto fail = [&](const std::string& text) {
    link->alive = false;
    Kill(link);
    {
      std::lock_guard lock(mu);
      if (current == link) current.reset();
    }
    connected = false;
    return common::Error(text);
  };

  // Each step's deadline; `done` tells a timer that fired late that its step is over.
  auto deadline = [this, link](std::chrono::nanoseconds limit) {
    auto state = std::make_shared<std::pair<bool, bool>>(false, false);  // done, fired
    link->write_timer->expires_after(limit);
    link->write_timer->async_wait([this, link, state](beast::error_code ec) {
      if (ec || state->first) return;
      state->second = true;
      Kill(link);
    });
    return state;
  };
  std::string error;
  auto step = deadline(opts.write_deadline);
  try {
    co_await link->conn->WriteText(RegisterText());
  } catch (const std::exception& e) {
    error = e.what();
  }
  step->first = true;
  link->write_timer->cancel();
  if (!error.empty()) throw fail("relay: register_agent send error: " + error);

  step = deadline(opts.ack_timeout);
  std::string first;
  try {
    first = co_await ReadMessage(link);
  } catch (const std::exception& e) {
    error = step->second ? "no acknowledgement within " + common::FormatDuration(opts.ack_timeout)
                         : e.what();
  }
  step->first = true;
  link->write_timer->cancel();
  if (!error.empty()) throw fail("relay: register_agent_ack read error: " + error);

  common::Json ack;
  try {
    ack = common::ParseJson(first);
  } catch (const std::exception&) {
  }
  if (!ack.is_object() || common::GetString(ack, "type") != "register_agent_ack")
    throw fail("relay: unexpected handshake response: " + common::CutRunes(first, kQuoteRunes));
  // Weak: the stream holding the callback belongs to the link.
  link->conn->OnPong([weak = std::weak_ptr<Link>(link)] {
    if (auto l = weak.lock()) l->last_activity_ms = NowMs();
  });
  auto room = ack.find("room_id");
  std::string room_text = room == ack.end() || room->is_null() ? "<nil>"
                          : room->is_string()                  ? room->get<std::string>()
                                                               : common::DumpCompact(*room);
  Log("[relay] connected, room_id={}", room_text);
}

void Client::Impl::Ended(const std::shared_ptr<Link>& link) {
  link->alive = false;
  link->ping_timer->cancel();
  link->register_timer->cancel();
  link->close_sent.Fire();
  {
    std::lock_guard lock(mu);
    if (current == link) connected = false;
  }
  link->ended.Fire();
}

net::awaitable<void> Client::Impl::ReadMessages(std::shared_ptr<Link> link,
                                                std::function<void(std::string)> on_message) {
  for (;;) {
    std::string msg;
    try {
      msg = co_await ReadMessage(link);
    } catch (const std::exception& e) {
      Log("[relay] read error: {} — triggering reconnect", e.what());
      break;
    }
    try {
      on_message(std::move(msg));
    } catch (const std::exception& e) {
      Log("[relay] message handler failed: {}", e.what());
    }
  }
  Ended(link);
}

net::awaitable<void> Client::Impl::PingTask(std::shared_ptr<Link> link) {
  const auto idle_limit = 3 * opts.ping_interval;
  while (link->alive) {
    link->ping_timer->expires_after(opts.ping_interval);
    beast::error_code ec;
    co_await link->ping_timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    if (ec || !link->alive) co_return;
    const auto idle = std::chrono::milliseconds(NowMs() - link->last_activity_ms);
    if (idle > idle_limit) {
      Log("[relay] idle timeout ({} since last message) — closing connection",
          common::FormatDuration(std::chrono::round<std::chrono::seconds>(idle)));
      Kill(link);
      co_return;
    }
    Enqueue(link, {WriteKind::kPing, ""});
  }
}

net::awaitable<void> Client::Impl::ReRegisterTask(std::shared_ptr<Link> link) {
  while (link->alive) {
    link->register_timer->expires_after(opts.re_register_interval);
    beast::error_code ec;
    co_await link->register_timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    if (ec || !link->alive) co_return;
    Enqueue(link, {WriteKind::kReRegister, RegisterText()});
  }
}

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

Client::~Client() {
  Close();
  // Let the closed connection's tasks finish, so nothing they hold is left behind; a task
  // that does not end within the limit is dropped with the io_context.
  impl_->work.reset();
  if (!impl_->io_done.WaitFor(kCloseWait + std::chrono::seconds(2))) impl_->ioc.stop();
  if (impl_->io.joinable()) impl_->io.join();
}

void Client::Connect(const std::string& relay_url, const std::string& ticket) {
  WsURL url;
  try {
    url = ParseWsURL(WithQueryParam(relay_url + "/ws/agent", "ticket", ticket));
  } catch (const common::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw common::Error::Wrap("relay: invalid URL", e);
  }
  auto fut = net::co_spawn(impl_->ioc, impl_->DoConnect(std::move(url)), net::use_future);
  fut.get();
}

void Client::ReadLoop(std::function<void(std::string)> on_message, std::function<void()> on_close) {
  std::shared_ptr<Link> link = impl_->Current();
  if (!link || link->ended.Fired()) {
    if (on_close) on_close();
    return;
  }
  auto impl = impl_;
  net::post(impl->ioc, [impl, link, on_message = std::move(on_message)]() mutable {
    if (!link->alive) {
      impl->Ended(link);
      return;
    }
    net::co_spawn(impl->ioc, impl->ReadMessages(link, std::move(on_message)), net::detached);
    net::co_spawn(impl->ioc, impl->PingTask(link), net::detached);
    if (impl->opts.re_register_interval.count() > 0)
      net::co_spawn(impl->ioc, impl->ReRegisterTask(link), net::detached);
  });
  link->ended.Wait();
  if (on_close) on_close();
}

void Client::Send(std::string message) {
  std::shared_ptr<Link> link = impl_->Current();
  if (!link || !impl_->connected) throw common::Error("relay: not connected");
  if (link->queued.fetch_add(1) >= impl_->opts.max_queued_writes) {
    --link->queued;
    Log("[relay] send queue full ({} messages) — closing connection", impl_->opts.max_queued_writes);
    net::post(impl_->ioc, [impl = impl_, link] { impl->Kill(link); });
    throw common::Error("relay: send queue full");
  }
  net::post(impl_->ioc, [impl = impl_, link, m = std::move(message)]() mutable {
    if (!link->alive) {
      --link->queued;
      return;
    }
    impl->Enqueue(link, {WriteKind::kText, std::move(m)});
  });
}

void Client::Close() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(impl_->mu);
    link = std::move(impl_->current);
    impl_->current.reset();
  }
  impl_->connected = false;
  if (!link) return;
  net::post(impl_->ioc, [impl = impl_, link] {
    if (link->alive && link->conn)
      impl->Enqueue(link, {WriteKind::kClose, ""});
    else
      link->close_sent.Fire();
  });
  if (std::this_thread::get_id() != impl_->io.get_id()) link->close_sent.WaitFor(kCloseWait);
  net::post(impl_->ioc, [impl = impl_, link] { impl->Kill(link); });
}

bool Client::IsConnected() const { return impl_->connected; }

}  // namespace pagent::relay
