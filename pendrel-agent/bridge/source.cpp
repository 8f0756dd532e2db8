/*
 * Keeps one WebSocket connection and offers it as blocking calls plus a stream of translated
 * events. The socket and its write queue belong to a single io thread, and other threads reach
 * them by posting work to it. A call registers itself under its id, posts its frame and sleeps
 * until the read loop delivers the answer; frames that name an event go to the send function and
 * the callbacks instead. When reading fails, the waiting calls are failed and a separate thread
 * dials again, then sends a fresh topic list. Calls and dials must not be made on the io thread,
 * and so not from event callbacks: they would wait for work only that thread can do.
 */
#include "pendrel-agent/bridge/source.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>  // before asio: its awaitable.hpp uses std::exchange

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/encoding.h"
#include "common/error.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/oneshot.h"
#include "common/utf8.h"
#include "pendrel-agent/config/selflog.h"
#include "pendrel-agent/relay/dial.h"

namespace pagent::bridge {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using config::Log;
using common::Json;

namespace {

constexpr std::chrono::seconds kDialTimeout{45};
// Applies to each frame by itself, not to the whole queue.
constexpr std::chrono::seconds kWriteDeadline{30};
// Counts frames accepted but not yet written; beyond it a call fails at once instead of waiting
// for its timeout.
constexpr std::size_t kMaxQueuedWrites = 4096;
// Terminal histories and long chat pages come back in one frame.
constexpr std::size_t kReadLimitBytes = std::size_t{256} << 20;
constexpr const char* kNotConnected = "not connected to pendrel";

std::string Str(const Json& j, const char* key) { return common::GetString(j, key); }

// A missing field or a value that is no integer, such as the text "80", reads as 0, so callers
// cannot tell these from a real 0.
std::int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// One waiting call, shared between its caller and the pending map, because either side may let go
// first, as when a timeout meets an arriving answer. error and result are written under mu
// together with done and read only once done is true.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::string> error;  // set: failed with this text
  std::string result;
};

}  // namespace

// Copies a fixed set of fields and drops the rest. With omit set, an empty or zero value leaves
// the field out; otherwise it is written anyway. A row {"id": "t1", "cols": 0} gives "name": ""
// and "sort_index": 0, but no cols.
Json TopicInfoFrom(const Json& row) {
  Json t = Json::object();
  auto text = [&](const char* k, bool omit) {
    std::string v = Str(row, k);
    if (!omit || !v.empty()) t[k] = v;
  };
  auto num = [&](const char* k, bool omit) {
    std::int64_t v = Int(row, k);
    if (!omit || v != 0) t[k] = v;
  };
  text("id", false);
  text("short_id", true);
  text("name", false);
  text("alias", true);
  text("description", false);
  text("work_dir", false);
  text("tool_id", false);
  text("mode", false);
  text("mode_type", false);
  // Tags that are not text are skipped, and if none are left the field is omitted, as for an empty
  // list.
  if (auto it = row.find("tags"); it != row.end() && it->is_array() && !it->empty()) {
    Json tags = Json::array();
    for (const auto& tag : *it)
      if (tag.is_string()) tags.push_back(tag);
    if (!tags.empty()) t["tags"] = tags;
  }
  text("parent_id", true);
  text("session_state", false);
  text("session_status", false);
  num("cols", true);
  num("rows", true);
  text("created_at", true);
  num("sort_index", false);
  return t;
}

// Held by shared_ptr because posted handlers and the reconnect thread keep their own reference to
// it. The io thread holds only a plain pointer, so it has to be joined before the object goes.
struct PendrelSource::Impl : std::enable_shared_from_this<PendrelSource::Impl> {
  explicit Impl(SourceOptions o) : opts(std::move(o)) {
    // Without the guard run() would return as soon as nothing is queued, and the thread would end
    // before the first dial.
    work.emplace(net::make_work_guard(ioc));
    io = std::thread([this] {
      ioc.run();
      // Signals that run() has returned, which lets the destructor wait with a time limit; a
      // thread's join has none.
      io_done.Fire();
    });
  }

  SourceOptions opts;
  net::io_context ioc;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  std::thread io;
  common::OneShot io_done;

  std::mutex send_mu;
  SendFn send;                  // guarded by send_mu
  SourceCallbacks callbacks;    // guarded by send_mu
  std::function<void()> on_disconnect;  // guarded by send_mu; cleared after one use

  // io thread only.
  std::unique_ptr<relay::PlainWs> ws;
  std::deque<std::string> writes;
  // True while a WriteQueue coroutine is running. A WebSocket stream allows one async_write at a
  // time, so there must never be two of them.
  bool writing = false;
  // Changes when a write starts and again when it ends, so a deadline handler can tell whether its
  // own write is still under way.
  std::uint64_t write_seq = 0;
  std::unique_ptr<net::steady_timer> write_timer;

  // Lets other threads see the state without touching ws, which only the io thread may use.
  std::atomic<bool> connected{false};
  // Goes from false to true once and is never reset, so a stopped source does not reconnect.
  std::atomic<bool> stopped{false};
  std::atomic<std::uint64_t> call_seq{0};
  std::atomic<std::size_t> queued{0};

  std::mutex pending_mu;
  std::map<std::string, std::shared_ptr<Pending>> pending;  // guarded by pending_mu

  std::mutex reconnect_mu;
  std::condition_variable reconnect_cv;
  // True from the start of the reconnect thread until its loop ends, which keeps it to one loop at
  // a time.
  bool reconnecting = false;  // guarded by reconnect_mu
  std::thread reconnect_thread;

  // Read again for each dial, so a changed token file takes effect at the next attempt. Trimming
  // keeps a trailing newline out of the URL.
  std::string Token() {
    return std::string(common::TrimSpace(common::ReadFile(opts.token_file)));
  }

  // The URL is taken by value because the coroutine runs on the io thread and must own its text.
  net::awaitable<void> DoDial(std::string url_with_token) {
    relay::WsURL url = relay::ParseWsURL(url_with_token);
    beast::tcp_stream stream(ioc);
    stream.expires_after(kDialTimeout);
    tcp::resolver resolver(ioc);
    auto results = co_await resolver.async_resolve(url.host, url.port, net::use_awaitable);
    co_await stream.async_connect(results, net::use_awaitable);
    stream.socket().set_option(tcp::no_delay(true));
    auto next = std::make_unique<relay::PlainWs>(std::move(stream));
    websocket::stream_base::timeout opt{};
    opt.handshake_timeout = kDialTimeout;
    // A connection may stay silent for any length of time: there is no idle limit and no ping.
    opt.idle_timeout = websocket::stream_base::none();
    opt.keep_alive_pings = false;
    next->set_option(opt);
    next->read_message_max(kReadLimitBytes);
    next->text(true);
    co_await next->async_handshake(url.host + ":" + url.port, url.target, net::use_awaitable);
    // Takes the dial deadline off the stream, which would otherwise still count against later
    // reads and writes.
    beast::get_lowest_layer(*next).expires_never();
    if (ws) {  // another path connected meanwhile
      beast::error_code ignored;
      beast::get_lowest_layer(*next).socket().close(ignored);
      co_return;
    }
    // No co_await lies between the test of ws and this assignment, so of two overlapping dials
    // only one installs its connection.
    ws = std::move(next);
    write_timer = std::make_unique<net::steady_timer>(ioc);
    connected = true;
    // Spawned rather than awaited, so the dial completes now while reading goes on by itself.
    net::co_spawn(ioc, ReadLoop(), net::detached);
  }

  // Throws common::Error with the cause; the token is scrubbed from it.
  void Dial() {
    std::string token = Token();
    std::string url = relay::WithQueryParam(opts.ws_url, "local_token", token);
    try {
      // get() blocks this thread until DoDial ends and rethrows its exception here.
      net::co_spawn(ioc, DoDial(url), net::use_future).get();
    } catch (const std::exception& e) {
      std::string text = e.what();
      // An empty token has to be skipped: find would match it at position 0 again and again, and
      // the loop would not end.
      if (!token.empty())
        for (std::size_t p; (p = text.find(token)) != std::string::npos;) text.replace(p, token.size(), "***");
      throw common::Error(text);
    }
  }

  net::awaitable<void> ReadLoop() {
    beast::flat_buffer buf;
    for (;;) {
      try {
        co_await ws->async_read(buf, net::use_awaitable);
      } catch (const std::exception& e) {
        // Stop closes the socket, which also ends the read with an error; that one is expected and
        // not logged.
        if (!stopped) Log("[pendrel-source] read error: {}", e.what());
        break;
      }
      std::string frame = beast::buffers_to_string(buf.data());
      // async_read appends to the buffer, so without this the next frame would arrive glued to the
      // old one.
      buf.consume(buf.size());
      HandleMessage(frame);
    }
    Lost();
  }

  // Runs on the io thread when the read loop ends. The connection is cleared and connected set to
  // false before the waiting calls are failed, so a caller woken by this already sees the
  // connection as gone.
  void Lost() {
    beast::error_code ignored;
    if (ws) beast::get_lowest_layer(*ws).socket().close(ignored);
    ws.reset();
    writes.clear();
    writing = false;
    queued = 0;
    connected = false;
    FailPending("not connected to pendrel: connection lost");
    std::function<void()> cb;
    {
      std::lock_guard lock(send_mu);
      // Moved out under the lock and run without it, so the callback does not hold up others that
      // need send_mu. It fires once per Connect; a later loss with no new Connect finds nothing to
      // run.
      cb = std::move(on_disconnect);
      on_disconnect = nullptr;
    }
    if (cb) cb();
    if (!stopped) StartReconnect();
  }

  void FailPending(const std::string& error) {
    std::map<std::string, std::shared_ptr<Pending>> all;
    {
      std::lock_guard lock(pending_mu);
      // Taking the whole map in one step frees pending_mu before any entry is locked. pending_mu
      // and an entry's mu are never held together, so their order cannot deadlock.
      all.swap(pending);
    }
    for (auto& [id, p] : all) {
      std::lock_guard lock(p->mu);
      p->done = true;
      p->error = error;
      p->cv.notify_all();
    }
  }

  void Deliver(const std::string& call_id, const Json& frame) {
    std::shared_ptr<Pending> p;
    {
      std::lock_guard lock(pending_mu);
      auto it = pending.find(call_id);
      if (it == pending.end()) return;  // timed out already, or not ours
      p = it->second;
      // Removing the entry makes the first answer the only one; a second frame with the same id is
      // ignored.
      pending.erase(it);
    }
    std::lock_guard lock(p->mu);
    p->done = true;
    // Only a text counts as an error, so "error": null leaves the call successful. Without a
    // result field the caller gets an empty string.
    if (auto e = frame.find("error"); e != frame.end() && e->is_string())
      p->error = "rpc error: " + e->get<std::string>();
    if (auto r = frame.find("result"); r != frame.end()) p->result = common::DumpCompact(*r);
    p->cv.notify_all();
  }

  std::string Call(const std::string& method, const Json& params);
  Json GetTopics();
  void HandleMessage(const std::string& raw);
  void Emit(const Json& ev);
  void Write(std::string frame);
  net::awaitable<void> WriteQueue();
  void StartReconnect();
  void ReconnectLoop();
};

void PendrelSource::Impl::HandleMessage(const std::string& raw) {
  Json frame;
  try {
    frame = common::ParseJson(raw);
  } catch (const std::exception&) {
    return;
  }
  if (!frame.is_object()) return;
  const std::string call_id = Str(frame, "call_id");
  // An id without a method is an answer: {"call_id": "rpc-7", "result": {}} completes call rpc-7.
  // Other frames count only if they name an event, and text that does not parse is dropped without
  // ending the connection.
  if (!call_id.empty() && !frame.contains("method")) return Deliver(call_id, frame);
  if (Str(frame, "event").empty()) return;
  Emit(frame);
}

// Works on copies taken under the lock, so a slow receiver does not block Connect or SetCallbacks.
// Until a send function is set events are dropped, including those meant only for a callback.
void PendrelSource::Impl::Emit(const Json& ev) {
  SendFn out;
  SourceCallbacks cb;
  {
    std::lock_guard lock(send_mu);
    out = send;
    cb = callbacks;
  }
  if (!out) return;
  const std::string name = Str(ev, "event");
  const std::string topic_id = Str(ev, "topic_id");
  if (name == "session:output") {
    out(common::DumpCompact(Json{{"type", "terminal_output"}, {"topic_id", topic_id},
                                 {"data", Str(ev, "data")}, {"encoding", "base64"}}));
  } else if (name == "session:state") {
    out(common::DumpCompact(Json{{"type", "session_state_changed"}, {"topic_id", topic_id},
                                 {"session_state", Str(ev, "state")},
                                 {"session_status", Str(ev, "status")}}));
    if (cb.OnStateChanged) cb.OnStateChanged(topic_id, Str(ev, "state"), Str(ev, "status"));
  } else if (name == "terminal:resized") {
    out(common::DumpCompact(Json{{"type", "terminal_resized"}, {"topic_id", topic_id},
                                 {"cols", Int(ev, "cols")}, {"rows", Int(ev, "rows")}}));
  } else if (name == "topics:changed") {
    const std::string action = Str(ev, "action");
    static const std::map<std::string, std::string> kTypes = {
        {"created", "topic_created"}, {"deleted", "topic_deleted"}, {"updated", "topic_updated"}};
    auto it = kTypes.find(action);
    // An unknown action produces neither a message nor a callback.
    if (it == kTypes.end()) return;
    // A missing topic is passed on as null; the const object may only be indexed with a key it
    // has.
    Json topic = ev.contains("topic") ? ev["topic"] : Json();
    out(common::DumpCompact(Json{{"type", it->second}, {"topic", topic}}));
    if (cb.OnTopicChanged) cb.OnTopicChanged(action, common::DumpCompact(topic));
  } else if (name == "acp:event") {
    if (cb.OnACPEvent)
      cb.OnACPEvent(topic_id, Str(ev, "event_type"), Str(ev, "data"), Str(ev, "turn_id"),
                    Str(ev, "item_id"));
  } else if (name == "acp:permission") {
    if (cb.OnACPPermission) cb.OnACPPermission(topic_id, Str(ev, "req_id"), Str(ev, "data"));
  } else if (name == "queue:changed") {
    // Stays nullopt unless the data is an array of texts alone: "[]" gives an empty list, while
    // ["a", 1] or unreadable data gives nullopt. The callback runs either way.
    std::optional<std::vector<std::string>> list;
    try {
      Json arr = common::ParseJson(Str(ev, "data"));
      if (arr.is_array()) {
        std::vector<std::string> v;
        bool all_text = true;
        for (const auto& x : arr) {
          if (!x.is_string()) all_text = false;
          else v.push_back(x.get<std::string>());
        }
        if (all_text) list = std::move(v);
      }
    } catch (const std::exception&) {
    }
    if (cb.OnQueueChanged) cb.OnQueueChanged(topic_id, Str(ev, "action"), list);
  }
}

void PendrelSource::Impl::Write(std::string frame) {
  // io thread.
  if (!ws) return;
  writes.push_back(std::move(frame));
  // The running coroutine takes the new frame when it comes round, so frames go out in the order
  // they were queued.
  if (writing) return;
  writing = true;
  net::co_spawn(ioc, WriteQueue(), net::detached);
}

net::awaitable<void> PendrelSource::Impl::WriteQueue() {
  while (!writes.empty() && ws) {
    // Moved into the coroutine's own variable because the bytes must stay valid until async_write
    // finishes, even if the queue is cleared meanwhile.
    std::string frame = std::move(writes.front());
    writes.pop_front();
    const std::uint64_t seq = ++write_seq;
    write_timer->expires_after(kWriteDeadline);
    write_timer->async_wait([this, seq](beast::error_code ec) {
      // A timer that has already expired can no longer be cancelled, so its handler may run late
      // without an error code. The number settles it: the first write runs as 1 and leaves 2
      // behind, so a handler holding 1 does nothing.
      if (ec || seq != write_seq || !ws) return;
      Log("[pendrel-source] write deadline passed — closing the connection");
      beast::error_code ignored;
      // Closing the socket makes the pending write fail, and the read loop's read with it, which
      // leads to the reconnect.
      beast::get_lowest_layer(*ws).socket().close(ignored);
    });
    try {
      co_await ws->async_write(net::buffer(frame), net::use_awaitable);
    } catch (const std::exception& e) {
      Log("[pendrel-source] write error: {}", e.what());
      ++write_seq;
      break;
    }
    ++write_seq;
    write_timer->cancel();
    // The count may have been reset to zero during the write; without this test the unsigned
    // counter would wrap round.
    if (queued > 0) --queued;
  }
  writing = false;
}

void PendrelSource::Impl::StartReconnect() {
  std::lock_guard lock(reconnect_mu);
  if (reconnecting || stopped) return;
  reconnecting = true;
  // Joining with the mutex held cannot deadlock: the loop clears reconnecting as its last step
  // under this mutex and does not need it again.
  if (reconnect_thread.joinable()) reconnect_thread.join();  // it has left its loop
  reconnect_thread = std::thread([self = shared_from_this()] { self->ReconnectLoop(); });
}

void PendrelSource::Impl::ReconnectLoop() {
  std::unique_lock lock(reconnect_mu);
  for (;;) {
    // The wait comes before the first attempt too, so dialling starts one interval after the
    // request. Stop ends the wait early.
    reconnect_cv.wait_for(lock, opts.reconnect_interval, [this] { return stopped.load(); });
    if (stopped || connected) break;
    // Must be released while dialling: the io thread may need this mutex in StartReconnect, and
    // the dial needs the io thread to finish.
    lock.unlock();
    try {
      Dial();
    } catch (const std::exception& e) {
      Log("[pendrel-source] reconnect failed: {} — retry in {}", e.what(),
          common::FormatDuration(opts.reconnect_interval));
      lock.lock();
      continue;
    }
    Log("[pendrel-source] reconnected to {}", opts.ws_url);
    lock.lock();
    reconnect_cv.wait_for(lock, opts.topic_refresh_delay, [this] { return stopped.load(); });
    if (stopped) break;
    lock.unlock();
    SendFn out;
    {
      std::lock_guard send_lock(send_mu);
      out = send;
    }
    if (out) {
      Json topics = GetTopics();
      // An empty list is not sent, since GetTopics also returns one when its call failed.
      if (!topics.empty()) {
        out(common::DumpCompact(Json{{"type", "topics_sync"}, {"topics", topics}}));
        Log("[pendrel-source] reconnected: topics_sync refreshed ({} topics)", topics.size());
      }
    }
    lock.lock();
    // A loss during the refresh found this loop still running and started none: dial again.
    if (connected || stopped) break;
  }
  // Cleared under the same lock as the last test of connected. A loss before that test keeps the
  // loop going, and one after it finds the flag false and starts a new thread, so none is missed.
  reconnecting = false;
}

std::string PendrelSource::Impl::Call(const std::string& method, const Json& params) {
  const std::string id = fmt::format("rpc-{}", ++call_seq);
  Json frame = {{"call_id", id}, {"method", method}, {"params", params.is_null() ? Json::object() : params}};
  auto p = std::make_shared<Pending>();
  {
    std::lock_guard lock(pending_mu);
    // Registered before the frame is posted, so even an immediate answer finds its entry.
    pending[id] = p;
  }
  auto forget = [&] {
    std::lock_guard lock(pending_mu);
    pending.erase(id);
  };
  // Tested after registering on purpose. A loss first clears connected and then fails the
  // registered calls, so a call either sees the flag here or is in the map to be failed; it cannot
  // be left waiting for its full timeout.
  if (!connected || stopped) {
    forget();
    throw common::Error(kNotConnected);
  }
  // fetch_add returns the count before adding: 4095 lets the 4096th frame in, and 4096 is turned
  // away and the increment undone.
  if (queued.fetch_add(1) >= kMaxQueuedWrites) {
    --queued;
    forget();
    throw common::Error("pendrel write queue full");
  }
  net::post(ioc, [self = shared_from_this(), text = common::DumpCompact(frame)]() mutable {
    self->Write(std::move(text));
  });
  const auto timeout = method == "SearchChatHistoryPaged" ? opts.search_timeout : opts.call_timeout;
  std::unique_lock lock(p->mu);
  if (!p->cv.wait_for(lock, timeout, [&] { return p->done; })) {
    // The entry's lock is dropped before forget takes pending_mu, to keep the two from being held
    // together. An answer that comes after this finds no entry.
    lock.unlock();
    forget();
    throw common::Error("rpc timeout: " + method);
  }
  if (p->error) throw common::Error(*p->error);
  return p->result;
}

// Failures are logged and answered with an empty array, so callers cannot tell them from a server
// without topics.
Json PendrelSource::Impl::GetTopics() {
  std::string raw;
  try {
    raw = Call("ListTopics", Json::object());
  } catch (const std::exception& e) {
    Log("[pendrel-source] ListTopics error: {}", e.what());
    return Json::array();
  }
  Log("[pendrel-source] ListTopics raw result: {} bytes", raw.size());
  Json rows;
  try {
    rows = common::ParseJson(raw);
    // Caught just below, so a wrong shape is logged like unreadable text.
    if (!rows.is_array()) throw common::Error("not an array");
  } catch (const std::exception& e) {
    Log("[pendrel-source] parse topics error: {}, raw: {}", e.what(), raw.substr(0, 200));
    return Json::array();
  }
  Json out = Json::array();
  for (const auto& row : rows)
    if (row.is_object()) out.push_back(TopicInfoFrom(row));
  Log("[pendrel-source] ListTopics parsed: {} topics", out.size());
  return out;
}

PendrelSource::PendrelSource(SourceOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

PendrelSource::~PendrelSource() {
  Stop();
  // Handlers still queued hold the Impl: let them run out rather than drop them with the
  // io_context they live in. A connection that does not close in time is cut off.
  impl_->work.reset();
  if (!impl_->io_done.WaitFor(std::chrono::seconds(5))) impl_->ioc.stop();
  // The thread uses the Impl through a plain pointer, so it must have ended before the last
  // reference is dropped.
  if (impl_->io.joinable()) impl_->io.join();
}

void PendrelSource::SetCallbacks(SourceCallbacks callbacks) {
  std::lock_guard lock(impl_->send_mu);
  impl_->callbacks = std::move(callbacks);
}

// The receivers are stored before dialling, so the first event read already has somewhere to go.
// They stay set when the dial fails, and a later reconnect uses them. With a connection in place
// they are simply replaced. A failed dial throws and starts no retry; that takes AutoReconnect.
void PendrelSource::Connect(SendFn send, std::function<void()> on_disconnect) {
  {
    std::lock_guard lock(impl_->send_mu);
    impl_->send = std::move(send);
    impl_->on_disconnect = std::move(on_disconnect);
  }
  if (impl_->connected) {
    Log("[pendrel-source] reusing existing connection to {}", impl_->opts.ws_url);
    return;
  }
  try {
    impl_->Dial();
  } catch (const std::exception& e) {
    throw common::Error::Wrap("connect to pendrel", e);
  }
  Log("[pendrel-source] connected to {}", impl_->opts.ws_url);
}

// Does nothing while a reconnect loop is running or after Stop.
void PendrelSource::AutoReconnect() { impl_->StartReconnect(); }

bool PendrelSource::Connected() const { return impl_->connected; }

void PendrelSource::Stop() {
  {
    std::lock_guard lock(impl_->reconnect_mu);
    // Set under the mutex so the loop cannot test the flag, miss the change and then sleep through
    // the notification.
    impl_->stopped = true;
  }
  impl_->reconnect_cv.notify_all();
  {
    std::lock_guard lock(impl_->reconnect_mu);
  }
  // The loop calls the send function on its own thread, and a Stop made from there must not join
  // itself. Otherwise this waits until a dial or topic refresh under way has ended.
  if (impl_->reconnect_thread.joinable() &&
      impl_->reconnect_thread.get_id() != std::this_thread::get_id())
    impl_->reconnect_thread.join();
  // The socket may only be touched on the io thread. Closing it ends the read loop, which finds
  // stopped set and starts no reconnect.
  net::post(impl_->ioc, [impl = impl_] {
    if (impl->ws) {
      beast::error_code ignored;
      beast::get_lowest_layer(*impl->ws).socket().close(ignored);
    }
  });
  // Wakes the waiting calls now instead of leaving them until the io thread gets to the close.
  impl_->FailPending(kNotConnected);
}

std::string PendrelSource::CallRPC(const std::string& method, const Json& params) {
  return impl_->Call(method, params);
}

// True means the record was queued, not that it was sent: it is dropped if the connection goes
// before its turn.
bool PendrelSource::SendEvent(const Json& record) {
  if (!record.is_object() || !record.contains("event")) {
    Log("[pendrel-source] SendEvent: missing 'event' field — drop");
    return false;
  }
  if (!impl_->connected) {
    Log("[pendrel-source] SendEvent: not connected, dropping {}", Str(record, "event"));
    return false;
  }
  Json sorted = Json::object();
  std::map<std::string, Json> keys;  // written in alphabetical order
  for (const auto& item : record.items()) keys[item.key()] = item.value();
  for (auto& [k, v] : keys) sorted[k] = v;
  // Balances the decrement after each finished write.
  ++impl_->queued;
  net::post(impl_->ioc, [impl = impl_, text = common::DumpCompact(sorted)]() mutable {
    impl->Write(std::move(text));
  });
  return true;
}

Json PendrelSource::GetTopics() { return impl_->GetTopics(); }

// Blocks until the answer is there and ignores its content; a failure is logged and passed on to
// the caller.
void PendrelSource::StartSession(const std::string& topic_id) {
  try {
    impl_->Call("StartSession", {{"topic_id", topic_id}});
  } catch (const std::exception& e) {
    Log("[pendrel-source] StartSession error: {}", e.what());
    throw;
  }
}

void PendrelSource::StopSession(const std::string& topic_id) {
  try {
    impl_->Call("StopSession", {{"topic_id", topic_id}});
  } catch (const std::exception& e) {
    Log("[pendrel-source] StopSession error: {}", e.what());
    throw;
  }
}

void PendrelSource::CancelInput(const std::string& topic_id) {
  try {
    impl_->Call("CancelInput", {{"topic_id", topic_id}});
  } catch (const std::exception& e) {
    Log("[pendrel-source] CancelInput error: {}", e.what());
    throw;
  }
}

PendrelSource::InputResult PendrelSource::HandleInput(const std::string& topic_id,
                                                      const std::string& text) {
  std::string raw;
  try {
    raw = impl_->Call("SendInput", {{"topic_id", topic_id}, {"input", text}, {"source", "remote:web"}});
  } catch (const std::exception& e) {
    Log("[pendrel-source] SendInput error: {}", e.what());
    throw;
  }
  InputResult r;
  // The call itself has succeeded by now, so an unreadable answer is no failure: the result just
  // keeps its defaults.
  try {
    Json j = common::ParseJson(raw);
    r.turn_id = Str(j, "turn_id");
    r.dispatch = Str(j, "dispatch");
  } catch (const std::exception&) {
  }
  return r;
}

// A missing or null queue gives nullopt, distinct from an empty list. Unlike the terminal history,
// a failed call or a malformed answer throws.
std::optional<std::vector<std::string>> PendrelSource::GetQueue(const std::string& topic_id) {
  std::string raw = impl_->Call("GetQueue", {{"topic_id", topic_id}});
  Json j = common::ParseJson(raw);
  if (!j.is_object()) throw common::Error("GetQueue: result is not an object");
  auto it = j.find("queue");
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::vector<std::string>>();
}

// Sizes below 1 are ignored without a call, and a failure is only logged, so the caller never
// learns of either.
void PendrelSource::ResizeTerminal(const std::string& topic_id, std::int64_t cols, std::int64_t rows) {
  if (cols < 1 || rows < 1) return;
  try {
    impl_->Call("ResizeTerminal", {{"topic_id", topic_id}, {"cols", cols}, {"rows", rows}});
  } catch (const std::exception& e) {
    Log("[pendrel-source] ResizeTerminal error: {}", e.what());
  }
}

// Any failure, from the call to the base64 decoding, gives the same empty string as an empty
// history.
std::string PendrelSource::GetTerminalHistory(const std::string& topic_id) {
  try {
    Json j = common::ParseJson(impl_->Call("GetTerminalHistory", {{"topic_id", topic_id}}));
    return common::Base64Decode(Str(j, "data"));
  } catch (const std::exception&) {
    return "";
  }
}

// The number in the latest id: 7 after "rpc-7", and 0 before the first call. Calls refused for
// want of a connection count too, since the id is taken first.
std::uint64_t PendrelSource::LastCallID() const { return impl_->call_seq; }

}  // namespace pagent::bridge
