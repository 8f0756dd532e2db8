#pragma once
// GatherStream: the TCP stream under a bridge client's WebSocket. While its owner writes
// a backlog, every write the WebSocket makes (its frames, and the pongs and close frames
// it writes on its own) is copied into one buffer and completes at once; the buffer goes
// to the socket in writes of its own, one in flight at a time. The frames written while
// one such write is out go together in the next: a run of small frames costs a few
// system calls, not one each.
//
// Bounded: once kMaxGatherBytes wait, a write completes only when the socket has taken
// them, so a client that stops reading still stalls its writer (and its write deadline
// still fires). Only the owner's strand may use the stream, as for any Beast stream.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace pendrel::agentbridge {

class GatherStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;

  static constexpr std::size_t kMaxGatherBytes = 256 * 1024;

  explicit GatherStream(boost::asio::ip::tcp::socket socket)
      : next_(std::move(socket)), state_(std::make_shared<State>(next_.get_executor())) {
    state_->owner = this;
  }
  ~GatherStream() { state_->owner = nullptr; }
  GatherStream(const GatherStream&) = delete;
  GatherStream& operator=(const GatherStream&) = delete;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    namespace asio = boost::asio;
    State& s = *state_;
    if (s.error) {
      asio::post(get_executor(), boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                                  s.error, std::size_t{0}));
      return;
    }
    // Nothing to gather with: a lone frame (a call's reply) goes out as it would without
    // this layer, with no copy and no extra turn of the loop.
    if (!s.gather && !s.sending && s.pending.empty()) {
      next_.async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
    const std::size_t n = asio::buffer_size(buffers);
    const bool full = s.pending.size() >= kMaxGatherBytes;
    const std::size_t at = s.pending.size();
    s.pending.resize(at + n);
    asio::buffer_copy(asio::buffer(s.pending.data() + at, n), buffers);
    Send();
    if (!full) {
      asio::post(get_executor(), boost::beast::bind_front_handler(
                                     std::forward<Handler>(handler), boost::beast::error_code{}, n));
      return;
    }
    // Waits for the socket: released (the timer cancelled) once the bytes before it are out.
    s.room.async_wait([state = state_, n, h = std::forward<Handler>(handler)](
                          boost::beast::error_code) mutable { h(state->error, state->error ? 0 : n); });
  }

  // On while a backlog of frames is written; off, a write with none before it goes
  // straight to the socket. Gathered bytes go out either way.
  void Gather(bool on) { state_->gather = on; }

  // True while gathered bytes wait or go out.
  bool Busy() const { return state_->sending || !state_->pending.empty(); }

  // Runs f once everything gathered so far is out (or the socket failed).
  template <class F>
  void WhenDrained(F&& f) {
    if (!Busy()) {
      boost::asio::post(get_executor(), std::forward<F>(f));
      return;
    }
    state_->drained.async_wait([f = std::forward<F>(f)](boost::beast::error_code) mutable { f(); });
  }

 private:
  struct State {
    explicit State(const executor_type& ex) : room(ex), drained(ex) {
      room.expires_at(std::chrono::steady_clock::time_point::max());
      drained.expires_at(std::chrono::steady_clock::time_point::max());
    }
    GatherStream* owner = nullptr;  // null once the stream is gone
    bool gather = false;
    std::string pending;   // gathered, not yet handed to the socket
    std::string inflight;  // being written
    bool sending = false;
    boost::beast::error_code error;  // the socket's write failed: every later write fails
    // Waiting lists, never fired by time: cancelled to release their waiters.
    boost::asio::steady_timer room;
    boost::asio::steady_timer drained;
  };

  void Send() {
    State& s = *state_;
    if (s.sending || s.pending.empty() || s.error) return;
    s.sending = true;
    s.inflight.swap(s.pending);
    s.pending.clear();
    // The writers waiting for room get it: what they added now goes out.
    s.room.cancel();
    // The state, not the stream: a socket closed under a write completes it after its
    // owner may be gone.
    boost::asio::async_write(next_, boost::asio::buffer(s.inflight),
                             [state = state_](boost::beast::error_code ec, std::size_t) {
                               state->sending = false;
                               state->inflight.clear();
                               // A frame far past the usual size leaves no buffer of its size.
                               if (state->inflight.capacity() > 2 * kMaxGatherBytes) {
                                 std::string().swap(state->inflight);
                               }
                               if (ec || state->owner == nullptr) {
                                 state->error = ec ? ec : boost::asio::error::operation_aborted;
                                 state->pending.clear();
                                 state->room.cancel();
                                 state->drained.cancel();
                                 return;
                               }
                               if (state->pending.empty()) {
                                 state->drained.cancel();
                                 return;
                               }
                               state->owner->Send();
                             });
  }

  next_layer_type next_;
  std::shared_ptr<State> state_;
};

// The WebSocket's teardown after a close: the gathered bytes (the close frame among them)
// go out first, then the TCP stream's own teardown.
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GatherStream& stream, TeardownHandler&& handler) {
  stream.WhenDrained([role, &stream, h = std::forward<TeardownHandler>(handler)]() mutable {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::move(h));
  });
}

inline void teardown(boost::beast::role_type role, GatherStream& stream,
                     boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace pendrel::agentbridge
