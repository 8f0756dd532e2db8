/*
 * Runs a WebSocket server on an io_context that one thread drives. A frame travels from the read
 * loop of its connection to the bridge, which records the call, asks the handler, queues events
 * for the connected clients and then the reply for the caller. Members that touch the acceptor or
 * the connections post their work to that thread and wait for it, so that state needs no lock. The
 * handler and the call record are reached from other threads directly and sit behind a mutex.
 */
#include "pendrel-cli/mcp/fake_bridge.h"

#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace pcli::mcp::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Kept alive by its own pending operations: their callbacks capture self, and the bridge holds
// just a weak_ptr. Once the read and write chains end, the object goes away.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using OnFrame = std::function<void(const std::shared_ptr<Conn>&, const std::string&)>;
  Conn(tcp::socket s, OnFrame on_frame) : ws_(std::move(s)), on_frame_(std::move(on_frame)) {}

  void Start() {
    ws_.async_accept([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->open_ = true;
      // Flushes what was queued during the handshake, since Send starts no write while open_ is
      // false.
      if (!self->out_.empty()) self->DoWrite();
      self->DoRead();
    });
  }
  // Nothing may be written before the handshake is done: until then it waits.
  void Send(std::string text) {
    out_.push_back(std::move(text));
    // A stream allows one async_write at a time. Size 1 means nothing is in flight; with size 2
    // the running write's callback picks up the new frame.
    if (open_ && out_.size() == 1) DoWrite();
  }
  bool Open() const { return open_; }
  void Drop() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }

 private:
  void DoRead() {
    ws_.async_read(buf_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      const std::string frame = beast::buffers_to_string(self->buf_.data());
      // Without this the next frame would be appended to the old one.
      self->buf_.consume(self->buf_.size());
      self->on_frame_(self, frame);
      self->DoRead();
    });
  }
  void DoWrite() {
    ws_.text(true);
    // The buffer points into the front string, so it is popped only in the callback. push_back on
    // a deque leaves that string where it is.
    ws_.async_write(asio::buffer(out_.front()),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return;
                      self->out_.pop_front();
                      if (!self->out_.empty()) self->DoWrite();
                    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  std::deque<std::string> out_;
  OnFrame on_frame_;
  bool open_ = false;
};

}  // namespace

struct FakeBridge::Impl {
  asio::io_context io;
  // Keeps run() from returning when nothing is pending, as after StopListening; otherwise the next
  // RunOnIo would wait forever.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  tcp::acceptor acceptor{io};
  int port = 0;
  std::vector<std::weak_ptr<Conn>> conns;  // io thread only

  mutable std::mutex mu;
  Handler handler;                                  // guarded by mu
  std::vector<std::pair<std::string, Json>> calls;  // guarded by mu
  std::jthread thread;

  // f may capture the caller's locals by reference because the caller blocks until it has run.
  // Calling this on the io thread deadlocks, so a handler must not use Push, DropAll or
  // Connections.
  template <typename F>
  void RunOnIo(F f) {
    std::promise<void> done;
    asio::post(io, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  void Listen() {
    // Port 0 lets the system choose on the first call; the number is stored below, so a later call
    // binds the same one.
    const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    acceptor.open(ep.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(ep);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    DoAccept();
  }
  void DoAccept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      // Closing the acceptor ends the accept loop here; Listen starts a new one.
      if (ec) return;
      auto c = std::make_shared<Conn>(
          std::move(s), [this](const std::shared_ptr<Conn>& from, const std::string& frame) {
            OnFrame(from, frame);
          });
      conns.push_back(c);
      c->Start();
      DoAccept();
    });
  }
  void Broadcast(const Json& event) {
    const std::string text = common::DumpCompact(event);
    for (auto& w : conns) {
      if (auto c = w.lock()) c->Send(text);
    }
  }
  void OnFrame(const std::shared_ptr<Conn>& from, const std::string& frame) {
    Json msg;
    try {
      msg = common::ParseJson(frame);
    } catch (const std::exception&) {
      return;
    }
    const std::string method = common::GetString(msg, "method");
    const Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
    Handler h;
    {
      std::lock_guard lock(mu);
      calls.emplace_back(method, params);
      // Copied so that it runs unlocked: a handler may call SetHandler or Calls without deadlock.
      h = handler;
    }
    FakeReply r = h ? h(method, params) : FakeReply{};
    for (const Json& e : r.events_before) Broadcast(e);
    if (r.no_reply) return;
    Json reply{{"call_id", msg.value("call_id", "")}, {"result", r.result}};
    reply["error"] = r.error ? Json(*r.error) : Json(nullptr);
    from->Send(common::DumpCompact(reply));
  }
  void Drop() {
    for (auto& w : conns) {
      if (auto c = w.lock()) c->Drop();
    }
    conns.clear();
  }
};

FakeBridge::FakeBridge() : impl_(std::make_shared<Impl>()) {
  // Done before the thread exists, so the port is known when the constructor returns.
  impl_->Listen();
  impl_->thread = std::jthread([impl = impl_.get()] { impl->io.run(); });
}

FakeBridge::~FakeBridge() {
  // Must precede stop(), after which posted work would not run. The join then ends the thread's
  // use of the raw Impl pointer.
  impl_->RunOnIo([&] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->Drop();
  });
  impl_->guard.reset();
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeBridge::URL() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/internal/ws?local_token=fake";
}

void FakeBridge::SetHandler(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(h);
}

void FakeBridge::Push(const Json& event) {
  impl_->RunOnIo([&] { impl_->Broadcast(event); });
}

void FakeBridge::DropAll() {
  impl_->RunOnIo([&] { impl_->Drop(); });
}

void FakeBridge::StopListening() {
  impl_->RunOnIo([&] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
    impl_->Drop();
  });
}

void FakeBridge::StartListening() {
  impl_->RunOnIo([&] { impl_->Listen(); });
}

int FakeBridge::Connections() const {
  int n = 0;
  impl_->RunOnIo([&] {
    // Open ones only: a test that waited for the connection may push at once.
    for (auto& w : impl_->conns) {
      if (auto c = w.lock()) n += c->Open() ? 1 : 0;
    }
  });
  return n;
}

std::vector<std::pair<std::string, Json>> FakeBridge::Calls() const {
  std::lock_guard lock(impl_->mu);
  return impl_->calls;
}

int FakeBridge::CountOf(const std::string& method) const {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& c : impl_->calls) n += c.first == method ? 1 : 0;
  return n;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the clock, so it runs at least once even with a zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pcli::mcp::testing
