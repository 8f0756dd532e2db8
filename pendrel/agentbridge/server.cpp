#include "pendrel/agentbridge/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "common/encoding.h"
#include "common/error.h"
#include "common/executor.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/oneshot.h"
#include "common/random.h"
#include "common/wake_batch.h"
#include "pendrel/agentbridge/gather_stream.h"
#include "pendrel/agentbridge/protocol.h"

namespace pendrel::agentbridge {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kTag = "agentbridge";
constexpr std::string_view kPath = "/internal/ws";
constexpr std::string_view kTokenFile = "agent_token.txt";
constexpr std::size_t kTokenBytes = 32;
// Frames above this are refused by closing the connection (close code "too big").
constexpr std::size_t kMaxFrameBytes = 4 * 1024 * 1024;
// A client whose outgoing queue passes this bound has stopped reading: it is dropped. Counted
// in bytes (each entry with its bookkeeping), since terminal output is merged per topic and
// the number of frames says little; several seconds of 20 busy terminals fit.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// Queued output of one topic is merged up to this many bytes per frame (its base64 text is
// a third larger), well below what the clients read in one message.
constexpr std::size_t kMaxMergedOutputBytes = 1024 * 1024;
// The largest agent-event frame whose storage a thread keeps for its next one.
constexpr std::size_t kKeptFrameBytes = 64 * 1024;
constexpr auto kWriteDeadline = std::chrono::seconds(10);
// The upgrade request must arrive within this time; it is small.
constexpr auto kRequestDeadline = std::chrono::seconds(10);
constexpr std::size_t kMaxRequestBodyBytes = 64 * 1024;
// Calls of one client handled at once; further frames wait in the socket.
constexpr int kMaxCallsPerClient = 64;
// Calls of all clients handled at once, each holding a thread at most; a call beyond it is
// answered at once with an error instead of waiting for a thread.
constexpr int kMaxCallsInAll = 256;
// One thread serves the network and runs, on its own, one call at a time that needs no
// order: a small call then costs no hand-over and no wake-up of another thread either way,
// as a second thread waiting in the io_context would be woken for every step of every call.
// A standby thread joins the network only while such a call has run for longer than
// kTakeoverDelay, so a slow call holds the other clients up for that long at most; calls
// taken meanwhile get a thread each, as do the ordered ones.
constexpr int kMaxInlineCalls = 1;
constexpr auto kTakeoverDelay = std::chrono::milliseconds(10);
constexpr auto kSpinAfterWork = std::chrono::microseconds(100);
constexpr std::string_view kNoThreadError = "AgentBridge 无法执行调用: create thread: ";
constexpr auto kStopWait = std::chrono::seconds(2);
// How long the per-call log lines may wait in the log's buffer: a busy client's calls share
// one write, and a line is in the file well before anyone could look for it.
constexpr auto kLogFlushDelay = std::chrono::milliseconds(50);
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

using Frame = std::shared_ptr<const std::string>;
using TcpCork = asio::detail::socket_option::boolean<IPPROTO_TCP, TCP_CORK>;

// One entry of a client's outgoing queue: a ready frame, terminal output of one topic kept
// raw while it may still grow, or a run of event frames of one topic written back to back,
// so that a stream of events costs no allocation per event. A run of agent events for a
// single client holds their fields as they came (records), encoded into frames only when
// it is written: the escaping of their data then costs the network thread, not the agent's
// reader.
struct Outgoing {
  Frame frame;           // nullptr for the other two
  std::string topic_id;  // the entry's topic; "" for events of no topic
  std::string output;    // output: the raw bytes; run: its frames, or its records
  std::vector<std::size_t> ends;  // run: where each frame or record ends; empty otherwise
  bool records = false;  // run: output holds agent-event records, not frames
};

// An agent-event record: the sizes of its data, event type, turn id and item id, then
// those four texts. The run's topic is the event's.
constexpr std::size_t kRecordFields = 4;
constexpr std::size_t kRecordHeadBytes = kRecordFields * sizeof(std::size_t);

void AppendRecord(std::string& out, const common::wire::AcpEventFields& f) {
  const std::string_view texts[kRecordFields] = {f.data, f.event_type, f.turn_id, f.item_id};
  for (std::string_view t : texts) {
    const std::size_t n = t.size();
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
  }
  for (std::string_view t : texts) out.append(t);
}

// Encodes the run's records into frames, appended to out, with each frame's end in ends.
void EncodeRecords(const Outgoing& run, std::string& out, std::vector<std::size_t>& ends) {
  std::size_t at = 0;
  for (const std::size_t end : run.ends) {
    std::size_t sizes[kRecordFields];
    std::memcpy(sizes, run.output.data() + at, kRecordHeadBytes);
    at += kRecordHeadBytes;
    std::string_view texts[kRecordFields];
    for (std::size_t i = 0; i < kRecordFields; ++i) {
      texts[i] = std::string_view(run.output).substr(at, sizes[i]);
      at += sizes[i];
    }
    assert(at == end);
    common::wire::AppendAcpEvent(out, {run.topic_id, texts[0], texts[1], texts[2], texts[3]});
    ends.push_back(out.size());
    at = end;
  }
}

// What an entry is counted for beside its text: its bookkeeping, so a flood of tiny
// events is bounded as well.
constexpr std::size_t kEntryCost = sizeof(Outgoing) + 64;
// What each frame of a run is counted for beside its text.
constexpr std::size_t kRunFrameCost = sizeof(std::size_t);
// A run takes in no more frames past this size; its buffers are kept for the next run up
// to twice that.
constexpr std::size_t kMaxRunBytes = 256 * 1024;

std::size_t RunCost(const Outgoing& run) {
  return run.output.size() + run.ends.size() * kRunFrameCost + kEntryCost;
}

// The queue cost of an output entry: the size of its frame once encoded.
std::size_t OutputCost(const std::string& topic_id, std::size_t raw_bytes) {
  constexpr std::size_t kOutputFrameText = 64;  // the event's keys and punctuation
  return (raw_bytes + 2) / 3 * 4 + topic_id.size() + kOutputFrameText + kEntryCost;
}

// The "session:output" frame of a topic's output, as EncodeEvent writes it. Written by
// hand: base64 needs no escaping, and the serializer's pass over megabytes of it would cost
// more than the encoding.
Frame OutputFrame(const std::string& topic_id, std::string_view bytes) {
  std::string text;
  // Sized once and encoded in place: the base64 text is most of the frame.
  text.reserve(OutputCost(topic_id, bytes.size()));
  text = R"({"event":"session:output")";
  if (!topic_id.empty()) text += R"(,"topic_id":)" + common::DumpCompact(common::Json(topic_id));
  if (!bytes.empty()) {
    text += R"(,"data":")";
    common::AppendBase64(text, bytes);
    text += '"';
  }
  text += '}';
  return std::make_shared<const std::string>(std::move(text));
}

std::string Address(int port) { return port > 0 ? "127.0.0.1:" + std::to_string(port) : ""; }

std::string LowerFirst(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

class Session;

// Lets the client's next frame be read while its call still runs on the network thread.
void ReleaseRead(const std::shared_ptr<Session>& client);

// One listener, the network thread that serves it and its clients, and the standby one.
struct Serving {
  // More than one thread may run it (the standby's turns), so it keeps its locking and
  // hands work to an idle thread.
  asio::io_context io{2};
  tcp::acceptor acceptor{asio::make_strand(io)};  // touched only on its strand
  std::string address;
  std::vector<std::thread> threads;
  std::atomic<int> running{0};  // threads not yet returned
  std::atomic<int> inline_calls{0};  // calls taken to run on the network thread
  std::atomic<std::uint64_t> inline_seq{0};  // calls ever taken to run there
  common::OneShot done;    // the accept loop ended
  common::OneShot exited;  // the last thread returned
  std::mutex mu;
  std::vector<std::weak_ptr<Session>> sessions;  // guarded by mu; every connection, upgraded or not

  std::mutex standby_mu;
  std::condition_variable standby_cv;
  bool standby_asleep = false;  // guarded by standby_mu: waits for the next inline call
  bool network_ended = false;   // guarded by standby_mu: the network thread returned
  // Guarded by standby_mu: the client of the latest call taken for the network thread. Its
  // next frame is read once that call has replied, or once the standby takes over.
  std::weak_ptr<Session> inline_client;

  // Takes a place for a call of client on the network thread; false when all are taken.
  bool TakeInline(const std::shared_ptr<Session>& client) {
    int n = inline_calls.load();
    while (n < kMaxInlineCalls) {
      if (inline_calls.compare_exchange_weak(n, n + 1)) {
        WakeStandby(client);
        return true;
      }
    }
    return false;
  }

  // The network thread's loop; the standby ends with it.
  void RunNetwork() {
    // After a handler the thread keeps polling for kSpinAfterWork before it sleeps: the
    // next frame of a client in a conversation of calls mostly comes within that time,
    // and a thread that slept must first be woken, which on an idle machine costs more
    // than the call itself.
    auto last_work = std::chrono::steady_clock::now();
    while (!io.stopped()) {
      if (io.poll_one() > 0) {
        last_work = std::chrono::steady_clock::now();
        continue;
      }
      if (std::chrono::steady_clock::now() - last_work < kSpinAfterWork) {
        std::this_thread::yield();  // a busy machine's other threads go first
        continue;
      }
      if (io.run_one() > 0) last_work = std::chrono::steady_clock::now();
    }
    std::lock_guard lk(standby_mu);
    network_ended = true;
    standby_cv.notify_all();
  }

  // The standby's loop: watches the inline calls while they come, sleeps while none does,
  // and serves the network while one has run past kTakeoverDelay.
  void RunStandby() {
    std::unique_lock lk(standby_mu);
    while (!network_ended) {
      const std::uint64_t seen = inline_seq.load();
      standby_cv.wait_for(lk, kTakeoverDelay, [&] { return network_ended; });
      if (network_ended) break;
      if (inline_seq.load() != seen) continue;  // calls come and go: watch on
      if (inline_calls.load() == 0) {
        // None for a whole period: sleep until the next one is taken.
        standby_asleep = true;
        standby_cv.wait(lk, [&] { return network_ended || inline_seq.load() != seen; });
        standby_asleep = false;
        continue;
      }
      std::shared_ptr<Session> client = inline_client.lock();
      lk.unlock();
      // One call has run for the whole period: its client's frames are read meanwhile, and
      // the network is served until the call returns, then left to its thread again.
      if (client) ReleaseRead(client);
      client.reset();
      while (inline_seq.load() == seen && inline_calls.load() > 0 && !io.stopped()) {
        io.run_one_for(kTakeoverDelay);
      }
      lk.lock();
      if (io.stopped()) break;
    }
  }

 private:
  // Counts the call taken, under the lock, so the standby sees its number and its client
  // together, and a standby going to sleep sees either the new call or is woken.
  void WakeStandby(const std::shared_ptr<Session>& client) {
    std::lock_guard lk(standby_mu);
    ++inline_seq;
    inline_client = client;
    if (standby_asleep) standby_cv.notify_one();
  }
};

struct Server::Impl {
  AppBridge* app = nullptr;
  // Runs the calls that the network threads do not: each on a thread of its own, those of
  // one topic that must keep their order one after another. Outlives the server.
  common::Executor* exec = nullptr;
  std::string token;

  mutable std::shared_mutex mu;  // guards conns
  std::unordered_map<Session*, std::weak_ptr<Session>> conns;

  mutable std::shared_mutex lifecycle_mu;  // guards the fields below
  std::shared_ptr<Serving> serving;
  // Ended servings whose threads are not joined yet: a thread may still be in a call.
  std::vector<std::shared_ptr<Serving>> finished;
  // Joined servings. Their io_context must outlive every client session (a call task may
  // still post to one), so they are destroyed only by the destructor, after the calls.
  std::vector<std::shared_ptr<Serving>> retired;
  int port = 0;
  std::string status = "stopped";
  std::string last_error;

  std::mutex cb_mu;  // guards the two callbacks
  StatusCallback on_status;
  AgentEventCallback on_agent_event;

  mutable std::shared_mutex queue_mu;  // guards queues
  std::map<std::string, std::vector<std::string>> queues;

  std::mutex calls_mu;  // guards the two counts
  std::condition_variable calls_cv;
  int calls = 0;  // calls taken and not yet ended, bounded by kMaxCallsInAll
  // Of them, the calls handed to exec; the destructor waits for none. Those of the network
  // threads end before their thread is joined, or go with their io_context.
  int exec_calls = 0;

  void Report();
  agentbridge::StatusSnapshot Snapshot() const;
  void Register(const std::shared_ptr<Session>& s, const std::string& peer);
  void Remove(Session* s);
  void CloseAll(const std::shared_ptr<Serving>& serving);
  void DoAccept(const std::shared_ptr<Serving>& s);
  void OnAccept(const std::shared_ptr<Serving>& s, beast::error_code ec, tcp::socket socket);
  void OnServeEnd(const std::shared_ptr<Serving>& s, beast::error_code ec);
  // Joins the serving's threads; unless until_calls_end, leaves them (and the serving in
  // finished) when one is still in a call after the grace period.
  void Join(const std::shared_ptr<Serving>& s, bool until_calls_end);
  // Takes the frame's call; true when it is to run on the network thread.
  bool RunCall(std::shared_ptr<Session> session, std::string frame);
  void RunInline(const std::shared_ptr<Serving>& serving, std::shared_ptr<Session> session,
                 std::string frame);
  void RunOnExec(std::shared_ptr<Session> session, std::string frame, const std::string& key);
  // Handles the frame and sends its reply, on whichever thread runs the call, then ends
  // the client's call (inline_call: the one on the network thread).
  void Handle(Session& session, std::string_view frame, bool inline_call);
  void EndCall(bool on_exec);
  // Has the log's waiting lines flushed within kLogFlushDelay.
  void FlushLogSoon();
  // Answers a call that cannot run now with error (a client event is dropped).
  void RefuseCall(const std::shared_ptr<Session>& session, std::string_view frame,
                  std::string_view error);
  std::vector<std::string> Queue(const std::string& topic_id) const;
  // The registered clients, copied under mu.
  std::vector<std::shared_ptr<Session>> Targets() const;
};

// One client connection: the upgrade request, then the read loop and the outgoing queue.
// Network members are touched only on the strand; the queue is guarded by q_mu_.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl* impl, std::shared_ptr<Serving> serving, tcp::socket socket)
      : impl_(impl),
        serving_(serving),
        ws_(std::move(socket)),
        timer_(ws_.get_executor()) {}

  void Run() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->DoReadRequest(); });
  }

  // Enqueues an event frame of topic_id ("" for an event of no topic); never waits for the
  // network. A queue past its bound drops the client.
  void Send(const Frame& frame, const std::string& topic_id = "") {
    std::unique_lock lk(q_mu_);
    if (closed_) return;
    const std::size_t cost = frame->size() + kEntryCost;
    if (queued_bytes_ + cost > kMaxQueuedBytes) return DropLocked(lk);
    queued_bytes_ += cost;
    Push(Outgoing{frame, topic_id, {}, {}});
    StartPumpLocked(lk);
  }

  // As Send, for a frame that the run of its topic's events at the end of the queue takes
  // in (else a new run).
  void SendEvent(std::string_view frame, const std::string& topic_id) {
    SendEventWritten(topic_id, frame.size(), [frame](std::string& out) { out.append(frame); });
  }

  // As SendEvent, for an agent event that only this client gets: its fields are copied
  // into the run as they are, and the frame is encoded when the run is written.
  void SendAcpEvent(const std::string& topic_id, const common::wire::AcpEventFields& f) {
    const std::size_t size = kRecordHeadBytes + f.data.size() + f.event_type.size() +
                             f.turn_id.size() + f.item_id.size();
    SendEventWritten(topic_id, size, [&f](std::string& out) { AppendRecord(out, f); }, true);
  }

  // As SendEvent, with the frame (or, for records, the record) written by write straight
  // into the run's buffer. size is what it is expected to take.
  template <typename Write>
  void SendEventWritten(const std::string& topic_id, std::size_t size, const Write& write,
                        bool records = false) {
    std::unique_lock lk(q_mu_);
    if (closed_) return;
    Outgoing* run = OpenRun(topic_id, size, records);
    const std::size_t entry_cost = run != nullptr ? 0 : kEntryCost;
    if (run == nullptr) {
      Outgoing fresh{nullptr, topic_id, {}, {}, records};
      if (spare_kept_) {
        spare_kept_ = false;
        fresh.output = std::move(spare_bytes_);
        fresh.ends = std::move(spare_ends_);
        fresh.output.clear();
        fresh.ends.clear();
      }
      Push(std::move(fresh));
      run = &queue_.back();
    }
    const std::size_t before = run->output.size();
    write(run->output);
    const std::size_t cost = run->output.size() - before + kRunFrameCost + entry_cost;
    // The queue is dropped whole, this frame with it, when the client stopped reading.
    if (queued_bytes_ + cost > kMaxQueuedBytes) return DropLocked(lk);
    queued_bytes_ += cost;
    run->ends.push_back(run->output.size());
    StartPumpLocked(lk);
  }

  // Enqueues terminal output of a topic, merged into the topic's output frame still waiting
  // when no other event of that topic, nor one of no topic, was queued after it.
  void SendOutput(const std::string& topic_id, std::string_view bytes) {
    std::unique_lock lk(q_mu_);
    if (closed_) return;
    Outgoing* open = OpenOutput(topic_id, bytes.size());
    const std::size_t before = open != nullptr ? OutputCost(topic_id, open->output.size()) : 0;
    const std::size_t after =
        OutputCost(topic_id, bytes.size() + (open != nullptr ? open->output.size() : 0));
    if (queued_bytes_ - before + after > kMaxQueuedBytes) return DropLocked(lk);
    queued_bytes_ += after - before;
    if (open != nullptr) {
      // A topic whose output queues up is streaming: room for a whole merged frame at
      // once, rather than a copy at every doubling.
      if (open->output.capacity() < open->output.size() + bytes.size()) {
        open->output.reserve(kMaxMergedOutputBytes);
      }
      open->output.append(bytes);
    } else {
      Push(Outgoing{nullptr, topic_id, std::string(bytes), {}});
    }
    StartPumpLocked(lk);
  }

  // Closes the network connection without a close frame; the read loop then ends.
  void Close() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  // Called when one of this client's calls has returned; the count is kept on the strand.
  // The end of the call on the network thread also lets the next frame be read.
  // Dispatched: on the network thread it runs at once, with no further turn of the loop.
  void CallDone(bool inline_call = false) {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this(), inline_call] {
      --self->calls_;
      if (inline_call) return self->ReadHeld();
      if (self->read_paused_ && self->calls_ < kMaxCallsPerClient) {
        self->read_paused_ = false;
        self->DoRead();
      }
    });
  }

  // The next frame is read now, though the call on the network thread still runs.
  void ReleaseRead() {
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->ReadHeld(); });
  }

  const std::string& Peer() const { return peer_; }
  // The serving whose network threads run this session; null once it is gone.
  std::shared_ptr<Serving> ServingOf() const { return serving_.lock(); }

 private:
  void DoReadRequest() {
    beast::error_code ec;
    auto ep = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string() + ":" + std::to_string(ep.port());
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    parser_.emplace();
    parser_->body_limit(kMaxRequestBodyBytes);
    beast::get_lowest_layer(ws_).expires_after(kRequestDeadline);
    http::async_read(ws_.next_layer(), buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnReadRequest, shared_from_this()));
  }

  void OnReadRequest(beast::error_code ec, std::size_t) {
    if (ec) return CloseNow();
    const auto& req = parser_->get();
    std::string_view target(req.target().data(), req.target().size());
    if (TargetPath(target) != kPath) return Refuse(http::status::not_found, "404 page not found\n");
    auto given = QueryValue(target, "local_token");
    if (!given || !TokenMatches(*given, impl_->token)) {
      common::Log(kTag, "rejected unauthorized connection from {}", peer_);
      return Refuse(http::status::unauthorized, "unauthorized\n");
    }
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(kMaxFrameBytes);
    ws_.async_accept(req, beast::bind_front_handler(&Session::OnUpgrade, shared_from_this()));
  }

  void Refuse(http::status status, std::string body) {
    auto res =
        std::make_shared<http::response<http::string_body>>(status, parser_->get().version());
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(
        ws_.next_layer(), *res,
        [self = shared_from_this(), res](beast::error_code, std::size_t) { self->CloseNow(); });
  }

  void OnUpgrade(beast::error_code ec) {
    if (ec) {
      common::Log(kTag, "upgrade error: {}", ec.message());
      return CloseNow();
    }
    parser_.reset();
    registered_ = true;
    impl_->Register(shared_from_this(), peer_);
    DoRead();
  }

  void DoRead() {
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    if (ec) return Finish();
    std::string frame = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    ++calls_;
    if (impl_->RunCall(shared_from_this(), std::move(frame))) {
      // Read on once its reply is queued: the call runs first, and the client's next
      // frame would not be there yet anyway, so looking for it now costs the reply a
      // receive and a turn of the loop.
      read_held_ = true;
      return;
    }
    ReadOn();
  }

  void ReadOn() {
    if (calls_ >= kMaxCallsPerClient) {
      read_paused_ = true;
      return;
    }
    DoRead();
  }

  // Ends the wait of the read for the call on the network thread, once.
  void ReadHeld() {
    if (!read_held_) return;
    read_held_ = false;
    ReadOn();
  }

  // Writes the queue's frames one at a time under the write deadline.
  void Pump() {
    if (run_at_ < run_.ends.size()) return WriteRunFrame();
    Outgoing next;
    bool idle = false, backlog = false;
    {
      std::lock_guard lk(q_mu_);
      RecycleRunLocked();
      if (closed_ || queue_.empty()) {
        writing_ = false;
        idle = true;
      } else {
        backlog = queue_.size() > 1 || queue_.front().ends.size() > 1;
        next = std::move(queue_.front());
        PopFrontLocked(next);
      }
    }
    // The socket options are set outside the lock: uncorking sends what waits, and the
    // threads queueing frames meanwhile must not wait for that. A pump started meanwhile
    // runs on this strand after this one.
    if (idle) {
      Cork(false);
      return;
    }
    // A backlog goes out in full segments rather than one packet (and one wake-up of the
    // reader) per frame; the last frame of the burst uncorks it.
    if (backlog) Cork(true);
    if (!next.ends.empty()) {
      run_at_ = 0;
      if (!next.records) {
        run_ = std::move(next);
        return WriteRunFrame();
      }
      // Encoded into the buffers the last records left; the records' buffers serve the
      // next encoding in turn.
      encoded_.clear();
      encoded_ends_.clear();
      EncodeRecords(next, encoded_, encoded_ends_);
      run_ = Outgoing{nullptr, std::move(next.topic_id), std::move(encoded_),
                      std::move(encoded_ends_)};
      encoded_ = std::move(next.output);
      encoded_ends_ = std::move(next.ends);
      if (encoded_.capacity() > 2 * kMaxRunBytes) std::string().swap(encoded_);
      return WriteRunFrame();
    }
    // Encoded here, once it can no longer grow, and off the pushing threads.
    current_ = next.frame ? next.frame : OutputFrame(next.topic_id, next.output);
    Write(asio::buffer(*current_));
  }

  // q_mu_ held: the accounting of the entry just taken from the queue's front.
  void PopFrontLocked(const Outgoing& next) {
    queue_.pop_front();
    queued_bytes_ -= next.frame           ? next.frame->size() + kEntryCost
                     : !next.ends.empty() ? RunCost(next)
                                          : OutputCost(next.topic_id, next.output.size());
    auto last = last_of_topic_.find(next.topic_id);
    if (last != last_of_topic_.end() && last->second == popped_) last_of_topic_.erase(last);
    ++popped_;
  }

  void WriteRunFrame() {
    const std::size_t begin = run_at_ == 0 ? 0 : run_.ends[run_at_ - 1];
    const std::size_t end = run_.ends[run_at_++];
    Write(asio::buffer(run_.output.data() + begin, end - begin));
  }

  void Write(asio::const_buffer frame) {
    in_flight_ = true;
    StartWriteDeadline();
    ws_.text(true);
    ws_.async_write(frame, beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  // A written run's buffers serve the next run, unless grown past the usual size.
  void RecycleRunLocked() {
    if (run_.ends.empty()) return;
    if (!spare_kept_ && run_.output.capacity() <= 2 * kMaxRunBytes) {
      spare_kept_ = true;
      spare_bytes_ = std::move(run_.output);
      spare_ends_ = std::move(run_.ends);
    }
    run_ = Outgoing{};
    run_at_ = 0;
  }

  // Strand only.
  void Cork(bool on) {
    if (corked_ == on) return;
    corked_ = on;
    ws_.next_layer().Gather(on);
    beast::error_code ec;  // a socket that refuses is only slower
    beast::get_lowest_layer(ws_).socket().set_option(TcpCork(on), ec);
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    in_flight_ = false;
    current_.reset();
    // A failed write leaves the stream unusable; the read side then ends the client.
    if (ec) return CloseNow();
    Pump();
  }

  void CloseNow() {
    {
      std::lock_guard lk(q_mu_);
      ClearLocked();
    }
    run_ = Outgoing{};
    run_at_ = 0;
    timer_.cancel();
    beast::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    if (!sock.is_open()) return;
    sock.shutdown(tcp::socket::shutdown_both, ec);
    sock.close(ec);
  }

  // Appends an entry and notes it as its topic's latest, or as a barrier to merging.
  void Push(Outgoing entry) {
    const std::uint64_t seq = popped_ + queue_.size();
    if (entry.topic_id.empty()) {
      barrier_ = seq + 1;
    } else {
      last_of_topic_[entry.topic_id] = seq;
    }
    queue_.push_back(std::move(entry));
  }

  // The topic's queued output entry that can take add more bytes, or nullptr.
  Outgoing* OpenOutput(const std::string& topic_id, std::size_t add) {
    auto last = last_of_topic_.find(topic_id);
    if (last == last_of_topic_.end() || last->second < barrier_) return nullptr;
    Outgoing& entry = queue_[last->second - popped_];
    if (entry.frame || !entry.ends.empty() || entry.output.size() + add > kMaxMergedOutputBytes) {
      return nullptr;
    }
    return &entry;
  }

  // The run at the queue's end when it is of topic_id, holds frames or records as asked,
  // and can take add more bytes; else nullptr.
  Outgoing* OpenRun(const std::string& topic_id, std::size_t add, bool records) {
    if (queue_.empty()) return nullptr;
    Outgoing& last = queue_.back();
    if (last.ends.empty() || last.topic_id != topic_id || last.records != records) return nullptr;
    return last.output.size() + add > kMaxRunBytes ? nullptr : &last;
  }

  void StartPumpLocked(std::unique_lock<std::mutex>& lk) {
    if (writing_) return;
    // A thread handling a batch of agent output starts the pump once, at the batch's end:
    // its frames then go out in one run, not one wake-up of the network thread each.
    if (common::WakeBatch::Hold(this, [this] {
          return [self = shared_from_this()] {
            std::unique_lock relk(self->q_mu_);
            if (!self->closed_) self->StartPumpLocked(relk);
          };
        })) {
      return;
    }
    writing_ = true;
    lk.unlock();
    // Dispatched: a reply of a call on the network thread (or a refusal on the strand) is
    // written at once, by that thread; other threads' frames are posted to the strand.
    asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->Pump(); });
  }

  // Each frame must be written within kWriteDeadline of its start. One timer serves a whole
  // burst of writes: armed when none is, and when it fires re-armed for the frame then in
  // flight, so a frame costs a clock read rather than arming and cancelling a timer.
  void StartWriteDeadline() {
    write_began_ = std::chrono::steady_clock::now();
    if (!deadline_armed_) WaitWriteDeadline(write_began_ + kWriteDeadline);
  }

  void WaitWriteDeadline(std::chrono::steady_clock::time_point due) {
    deadline_armed_ = true;
    timer_.expires_at(due);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      self->OnWriteDeadline(ec);
    });
  }

  void OnWriteDeadline(beast::error_code ec) {
    deadline_armed_ = false;
    if (ec || !in_flight_) return;  // closed, or no write in flight: the next write arms it
    const auto due = write_began_ + kWriteDeadline;
    if (std::chrono::steady_clock::now() < due) return WaitWriteDeadline(due);
    common::Log(kTag, "dropping agent {}: write deadline passed", peer_);
    CloseNow();
  }

  void DropLocked(std::unique_lock<std::mutex>& lk) {
    ClearLocked();
    lk.unlock();
    common::Log(kTag, "dropping agent {}: it stopped reading", peer_);
    Close();
  }

  void ClearLocked() {
    closed_ = true;
    queue_.clear();
    last_of_topic_.clear();
    queued_bytes_ = 0;
  }

  void Finish() {
    CloseNow();
    if (registered_) {
      registered_ = false;
      impl_->Remove(this);
    }
  }

  Server::Impl* impl_;                // outlives the network thread, which alone uses it here
  // Not owned: the server keeps every serving, and with it the io_context, until it is
  // destroyed itself, so a handler queued on a stopped io_context cannot keep this
  // session and its serving alive in a cycle.
  std::weak_ptr<Serving> serving_;
  websocket::stream<GatherStream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string peer_;
  bool registered_ = false;   // strand only
  int calls_ = 0;             // strand only
  bool read_paused_ = false;  // strand only
  bool read_held_ = false;    // strand only: the next read waits for the inline call
  Frame current_;             // strand only: the frame being written, unless of run_
  Outgoing run_;              // strand only: the run being written
  // Strand only: the buffers that the next run of records is encoded into.
  std::string encoded_;
  std::vector<std::size_t> encoded_ends_;
  std::size_t run_at_ = 0;    // strand only: the next frame of run_ to write
  bool in_flight_ = false;    // strand only: a write is in flight
  std::chrono::steady_clock::time_point write_began_;  // strand only: of that write
  bool deadline_armed_ = false;                       // strand only: timer_ is waiting
  bool corked_ = false;                               // strand only: TCP_CORK is set

  std::mutex q_mu_;
  std::deque<Outgoing> queue_;    // guarded by q_mu_
  std::size_t queued_bytes_ = 0;  // guarded by q_mu_: the entries' costs
  // Guarded by q_mu_: entries are numbered from the first ever queued; popped_ is the
  // number of the front one.
  std::uint64_t popped_ = 0;
  std::uint64_t barrier_ = 0;  // guarded by q_mu_: one past the last entry of no topic
  std::unordered_map<std::string, std::uint64_t> last_of_topic_;  // guarded by q_mu_
  bool writing_ = false;          // guarded by q_mu_: a Pump is scheduled or running
  // Guarded by q_mu_: a written run's buffers, kept for the next run when spare_kept_.
  bool spare_kept_ = false;
  std::string spare_bytes_;
  std::vector<std::size_t> spare_ends_;
  bool closed_ = false;           // guarded by q_mu_
};

void ReleaseRead(const std::shared_ptr<Session>& client) { client->ReleaseRead(); }

void to_json(common::Json& j, const StatusSnapshot& s) {
  j = common::Json{{"status", s.status}, {"port", s.port}, {"address", s.address}};
  common::SetIfNotEmpty(j, "error", s.error);
  j["connectedCount"] = s.connectedCount;
}

std::string EventTopic(const common::Json& row) {
  return row.is_object() && !row.empty() ? common::DumpCompact(row) : std::string();
}

// ---- Impl ----

agentbridge::StatusSnapshot Server::Impl::Snapshot() const {
  agentbridge::StatusSnapshot s;
  {
    std::shared_lock lk(lifecycle_mu);
    s.status = status;
    s.port = port;
    s.address = Address(port);
    s.error = last_error;
  }
  std::shared_lock lk(mu);
  s.connectedCount = static_cast<int>(conns.size());
  return s;
}

void Server::Impl::Report() {
  StatusCallback cb;
  {
    std::lock_guard lk(cb_mu);
    cb = on_status;
  }
  if (cb) cb(Snapshot());
}

void Server::Impl::Register(const std::shared_ptr<Session>& s, const std::string& peer) {
  std::size_t total;
  {
    std::unique_lock lk(mu);
    conns[s.get()] = s;
    total = conns.size();
  }
  common::Log(kTag, "agent connected from {} (total: {})", peer, total);
  Report();
}

void Server::Impl::Remove(Session* s) {
  std::size_t remaining;
  {
    std::unique_lock lk(mu);
    if (conns.erase(s) == 0) return;
    remaining = conns.size();
  }
  common::Log(kTag, "agent disconnected (remaining: {})", remaining);
  Report();
}

void Server::Impl::CloseAll(const std::shared_ptr<Serving>& serving) {
  {
    std::unique_lock lk(mu);
    for (auto& [ptr, weak] : conns) {
      if (auto s = weak.lock()) s->Close();
    }
  }
  if (!serving) return;
  std::lock_guard lk(serving->mu);
  for (auto& weak : serving->sessions) {
    if (auto s = weak.lock()) s->Close();
  }
}

void Server::Impl::DoAccept(const std::shared_ptr<Serving>& s) {
  s->acceptor.async_accept(
      asio::make_strand(s->io),
      [this, s](beast::error_code ec, tcp::socket socket) { OnAccept(s, ec, std::move(socket)); });
}

namespace {

bool TemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec.value() == ENFILE;
}

}  // namespace

void Server::Impl::OnAccept(const std::shared_ptr<Serving>& s, beast::error_code ec,
                            tcp::socket socket) {
  if (ec == asio::error::operation_aborted || !s->acceptor.is_open()) return OnServeEnd(s, {});
  if (ec && TemporaryAcceptError(ec)) {
    auto timer = std::make_shared<asio::steady_timer>(s->acceptor.get_executor(), kAcceptRetry);
    timer->async_wait([this, s, timer](beast::error_code) {
      if (!s->acceptor.is_open()) return OnServeEnd(s, {});
      DoAccept(s);
    });
    return;
  }
  if (ec) return OnServeEnd(s, ec);
  auto session = std::make_shared<Session>(this, s, std::move(socket));
  {
    std::lock_guard lk(s->mu);
    std::erase_if(s->sessions, [](const auto& w) { return w.expired(); });
    s->sessions.push_back(session);
  }
  session->Run();
  DoAccept(s);
}

void Server::Impl::OnServeEnd(const std::shared_ptr<Serving>& s, beast::error_code ec) {
  std::string error;
  {
    std::unique_lock lk(lifecycle_mu);
    if (serving == s) {
      serving.reset();
      finished.push_back(s);
    }
    if (ec) {
      error = "AgentBridge 监听 " + s->address + " 异常退出: " + LowerFirst(ec.message());
      status = "error";
      last_error = error;
    } else {
      status = "stopped";
    }
  }
  if (ec) {
    common::Log(kTag, "{}", error);
  } else {
    common::Log(kTag, "listener stopped on {}", s->address);
  }
  Report();
  s->done.Fire();
}

// Waits for the network threads; clients still open after the grace period are cut off.
void Server::Impl::Join(const std::shared_ptr<Serving>& s, bool until_calls_end) {
  if (!s->exited.WaitFor(kStopWait)) {
    s->io.stop();
    // Only a thread in a call is still running now; it returns when the call does.
    if (!until_calls_end && !s->exited.WaitFor(kStopWait)) return;
  }
  for (auto& t : s->threads) {
    if (t.joinable()) t.join();
  }
  std::unique_lock lk(lifecycle_mu);
  std::erase(finished, s);
  if (std::find(retired.begin(), retired.end(), s) == retired.end()) retired.push_back(s);
}

bool Server::Impl::RunCall(std::shared_ptr<Session> session, std::string frame) {
  bool busy = false;
  {
    std::lock_guard lk(calls_mu);
    busy = calls >= kMaxCallsInAll;
    if (!busy) ++calls;
  }
  if (busy) {
    RefuseCall(session, frame,
               "AgentBridge 繁忙: 同时处理的调用已达上限 " + std::to_string(kMaxCallsInAll) +
                   " 个，请稍后重试");
    return false;
  }
  std::string key = FrameOrderKey(frame);
  if (key.empty()) {
    if (auto serving = session->ServingOf(); serving && serving->TakeInline(session)) {
      RunInline(serving, std::move(session), std::move(frame));
      return true;
    }
  }
  RunOnExec(std::move(session), std::move(frame), key);
  return false;
}

// Deferred onto the network thread: it runs there once the read's handler returns,
// outside the client's strand, so the client's other frames and writes go on meanwhile.
void Server::Impl::RunInline(const std::shared_ptr<Serving>& serving,
                             std::shared_ptr<Session> session, std::string frame) {
  // A call its stopped io_context never ran still ends when the io_context goes.
  struct Call {
    Impl* impl;
    Serving* serving;  // alive while its io_context holds this call
    std::shared_ptr<Session> session;
    std::string frame;
    bool ended = false;
    ~Call() {
      if (!ended) impl->EndCall(false);
    }
  };
  auto call = std::make_shared<Call>(this, serving.get(), std::move(session), std::move(frame));
  asio::defer(serving->io, [call] {
    call->ended = true;
    call->impl->Handle(*call->session, call->frame, true);
    call->session.reset();
    --call->serving->inline_calls;
    call->impl->EndCall(false);
  });
}

void Server::Impl::RunOnExec(std::shared_ptr<Session> session, std::string frame,
                             const std::string& key) {
  {
    std::lock_guard lk(calls_mu);
    ++exec_calls;
  }
  // Shared, so the frame and the session are still here when no thread could take them.
  // A call the executor's close drops before it ran still ends when its task goes.
  struct Call {
    Impl* impl;
    std::shared_ptr<Session> session;
    std::string frame;
    bool ended = false;
    ~Call() {
      if (ended) return;
      session->CallDone();
      session.reset();
      impl->EndCall(true);
    }
  };
  auto call = std::make_shared<Call>(this, std::move(session), std::move(frame));
  auto task = [this, call] {
    call->ended = true;
    Handle(*call->session, call->frame, false);
    // The last reference may be this one: the session (its timer and socket) must go
    // while the destructor still waits for this call, before the io_context is destroyed.
    call->session.reset();
    EndCall(true);
  };
  // A slow call never holds up the others or the network threads; the calls of one topic
  // that must keep their order run one after another.
  std::string refusal;
  try {
    const bool accepted = key.empty() ? exec->Spawn("bridge call", std::move(task))
                                      : exec->Serial(key, "bridge call", std::move(task));
    if (!accepted) refusal = "shutting down";
  } catch (const std::exception& e) {
    // Out of threads (a process limit): this call is answered, the next ones are tried.
    refusal = LowerFirst(e.what());
  }
  if (refusal.empty()) return;
  call->ended = true;
  EndCall(true);
  RefuseCall(call->session, call->frame, std::string(kNoThreadError) + refusal);
}

void Server::Impl::Handle(Session& session, std::string_view frame, bool inline_call) {
  FrameHooks hooks;
  hooks.get_queue = [this](const std::string& id) { return Queue(id); };
  hooks.on_log_waiting = [this] { FlushLogSoon(); };
  // Looked up only for a client event, not copied for every call.
  hooks.on_agent_event = [this](const std::string& name, const std::string& raw) {
    AgentEventCallback cb;
    {
      std::lock_guard lk(cb_mu);
      cb = on_agent_event;
    }
    if (cb) cb(name, raw);
  };
  hooks.send_reply = [&session](std::string reply) {
    session.Send(std::make_shared<const std::string>(std::move(reply)));
  };
  // Replies made before the call runs (a frame refused as it is decoded) come back here.
  if (auto reply = HandleFrame(frame, *app, hooks)) {
    session.Send(std::make_shared<const std::string>(std::move(*reply)));
  }
  session.CallDone(inline_call);
}

void Server::Impl::FlushLogSoon() {
  bool accepted = false;
  try {
    accepted = exec->After("bridge log flush", kLogFlushDelay, [] { common::FlushLog(); });
  } catch (const std::exception&) {
    // No timer to be had: flushed now below.
  }
  if (!accepted) common::FlushLog();
}

void Server::Impl::EndCall(bool on_exec) {
  std::lock_guard lk(calls_mu);
  --calls;
  if (on_exec) --exec_calls;
  calls_cv.notify_all();
}

void Server::Impl::RefuseCall(const std::shared_ptr<Session>& session, std::string_view frame,
                              std::string_view error) {
  if (auto reply = RefusalReply(frame, error)) {
    session->Send(std::make_shared<const std::string>(std::move(*reply)));
  }
  session->CallDone();
}

std::vector<std::shared_ptr<Session>> Server::Impl::Targets() const {
  std::vector<std::shared_ptr<Session>> targets;
  std::shared_lock lk(mu);
  targets.reserve(conns.size());
  for (auto& [ptr, weak] : conns) {
    if (auto s = weak.lock()) targets.push_back(std::move(s));
  }
  return targets;
}

std::vector<std::string> Server::Impl::Queue(const std::string& topic_id) const {
  std::shared_lock lk(queue_mu);
  auto it = queues.find(topic_id);
  return it == queues.end() ? std::vector<std::string>{} : it->second;
}

// ---- Server ----

namespace {

std::string LoadOrCreateToken(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / kTokenFile;
  try {
    std::string content = common::ReadFile(path);
    std::string_view token = TrimTrailingSpace(content);
    if (token.size() >= kTokenBytes) return std::string(token);
  } catch (const std::exception&) {
    // Unreadable: replaced below.
  }
  std::string token;
  try {
    token = common::RandomHex(kTokenBytes);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("generate token", e);
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);  // a failure shows in the write below
  try {
    common::WriteFileAtomic(path, token, 0600);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("write token", e);
  }
  return token;
}

// Opens the listener; the failing step and its cause ("bind: address already in use"), or "".
std::string Listen(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  beast::error_code ec;
  if (acceptor.open(ep.protocol(), ec)) return "socket: " + LowerFirst(ec.message());
  if (acceptor.set_option(asio::socket_base::reuse_address(true), ec)) {
    return "setsockopt: " + LowerFirst(ec.message());
  }
  if (acceptor.bind(ep, ec)) return "bind: " + LowerFirst(ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
    return "listen: " + LowerFirst(ec.message());
  }
  return "";
}

// Starts the network thread and the standby; the cause when one cannot be started (then
// none runs).
std::string StartThreads(Serving& s) {
  std::string cause;
  for (auto run : {&Serving::RunNetwork, &Serving::RunStandby}) {
    if (!cause.empty()) break;
    ++s.running;
    try {
      s.threads.emplace_back([&s, run] {
        (s.*run)();
        if (--s.running == 0) s.exited.Fire();
      });
    } catch (const std::exception& e) {
      --s.running;
      cause = LowerFirst(e.what());
    }
  }
  if (cause.empty()) return cause;
  s.io.stop();
  for (auto& t : s.threads) t.join();
  return cause;
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<Server> Server::NewServer(common::Executor& exec, AppBridge* app,
                                          const std::filesystem::path& data_dir) {
  auto impl = std::make_unique<Impl>();
  impl->app = app;
  impl->exec = &exec;
  impl->token = LoadOrCreateToken(data_dir);
  common::Log(kTag, "local token ready (len={})", impl->token.size());
  return std::shared_ptr<Server>(new Server(std::move(impl)));
}

Server::~Server() {
  try {
    Stop();
  } catch (const std::exception& e) {
    common::Log(kTag, "shutdown failed: {}", e.what());
  }
  std::vector<std::shared_ptr<Serving>> rest;
  {
    std::shared_lock lk(impl_->lifecycle_mu);
    rest = impl_->finished;
  }
  for (auto& s : rest) {
    impl_->CloseAll(s);
    impl_->Join(s, true);
  }
  // Call tasks use the hub and this object: wait until the last one has returned.
  {
    std::unique_lock lk(impl_->calls_mu);
    impl_->calls_cv.wait(lk, [&] { return impl_->exec_calls == 0; });
  }
  // Handlers still queued on a stopped io_context own their sessions: destroying the
  // io_context destroys them and frees the sessions.
  std::vector<std::shared_ptr<Serving>> retired;
  {
    std::unique_lock lk(impl_->lifecycle_mu);
    retired.swap(impl_->retired);
  }
  retired.clear();
}

void Server::Start(int port) {
  if (port <= 0) port = kDefaultPort;
  std::string address = Address(port);
  std::string error;
  {
    std::unique_lock lk(impl_->lifecycle_mu);
    if (impl_->serving) {
      throw common::Error("AgentBridge 已在运行（端口 " + std::to_string(impl_->port) + "）");
    }
    auto s = std::make_shared<Serving>();
    s->address = address;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    if (auto cause = Listen(s->acceptor, ep); !cause.empty()) {
      error = "AgentBridge 监听 " + address + " 失败: listen tcp " + address + ": " + cause;
      impl_->status = "error";
      impl_->port = port;
      impl_->last_error = error;
    }
    // Keeps the network threads running until the accept below is queued.
    auto work = asio::make_work_guard(s->io);
    if (error.empty()) {
      if (auto cause = StartThreads(*s); !cause.empty()) {
        error = "AgentBridge 监听 " + address + " 失败: create thread: " + cause;
        impl_->status = "error";
        impl_->port = port;
        impl_->last_error = error;
      }
    }
    if (error.empty()) {
      impl_->serving = s;
      impl_->port = port;
      impl_->status = "running";
      impl_->last_error.clear();
      impl_->DoAccept(s);
    }
  }
  if (!error.empty()) {
    common::Log(kTag, "{}", error);
    impl_->Report();
    throw common::Error(error);
  }
  common::Log(kTag, "listening on ws://{}/internal/ws", address);
  impl_->Report();
}

void Server::Stop() {
  std::shared_ptr<Serving> s;
  {
    std::shared_lock lk(impl_->lifecycle_mu);
    s = impl_->serving;
  }
  if (!s) return;
  impl_->CloseAll(s);
  asio::post(s->acceptor.get_executor(), [s] {
    beast::error_code ec;
    s->acceptor.close(ec);
  });
  bool ended = s->done.WaitFor(kStopWait);
  impl_->Join(s, false);
  if (ended) return;
  // The accept loop never reported its end: record it here so Start works again.
  impl_->OnServeEnd(s, {});
  throw common::Error("等待 AgentBridge 监听退出超时: listener did not stop within 2s");
}

void Server::Restart(int port) {
  if (port <= 0) {
    std::shared_lock lk(impl_->lifecycle_mu);
    port = impl_->port;
  }
  try {
    Stop();
  } catch (const std::exception& e) {
    throw common::Error::Wrap("停止 AgentBridge 失败", e);
  }
  Start(port);
}

agentbridge::StatusSnapshot Server::StatusSnapshot() const { return impl_->Snapshot(); }

int Server::ConnectedCount() const {
  std::shared_lock lk(impl_->mu);
  return static_cast<int>(impl_->conns.size());
}

const std::string& Server::Token() const { return impl_->token; }

void Server::SetOnStatusChanged(StatusCallback cb) {
  std::lock_guard lk(impl_->cb_mu);
  impl_->on_status = std::move(cb);
}

void Server::SetOnAgentEvent(AgentEventCallback cb) {
  std::lock_guard lk(impl_->cb_mu);
  impl_->on_agent_event = std::move(cb);
}

void Server::sendEvent(const Event& ev) {
  std::vector<std::shared_ptr<Session>> targets = impl_->Targets();
  if (targets.empty()) return;
  const std::string frame = common::wire::EncodeEvent(ev);
  for (auto& s : targets) s->SendEvent(frame, ev.topic_id);
}

void Server::OnOutput(const std::string& topic_id, std::string_view bytes) {
  // Each client merges the output it has not been sent yet, so it is queued raw.
  for (auto& s : impl_->Targets()) s->SendOutput(topic_id, bytes);
}

void Server::OnState(const std::string& topic_id, const std::string& state,
                     const std::string& status) {
  Event ev;
  ev.event = "session:state";
  ev.topic_id = topic_id;
  ev.state = state;
  ev.status = status;
  sendEvent(ev);
}

void Server::OnACPEvent(const std::string& topic_id, const std::string& event_type,
                        const std::string& data, const std::string& turn_id,
                        const std::string& item_id) {
  std::vector<std::shared_ptr<Session>> targets = impl_->Targets();
  if (targets.empty()) return;
  // Written from the fields themselves: no Event copied for the busiest frame. One client
  // gets the fields in its queue, encoded when they are written; more share one frame,
  // kept for this thread's next.
  const common::wire::AcpEventFields fields{topic_id, data, event_type, turn_id, item_id};
  if (targets.size() == 1) return targets[0]->SendAcpEvent(topic_id, fields);
  thread_local std::string frame;
  frame.clear();
  common::wire::AppendAcpEvent(frame, fields);
  for (auto& s : targets) s->SendEvent(frame, topic_id);
  if (frame.capacity() > kKeptFrameBytes) std::string().swap(frame);
}

void Server::OnACPPermission(const std::string& topic_id, const std::string& req_id,
                             const std::string& raw_json) {
  Event ev;
  ev.event = "acp:permission";
  ev.topic_id = topic_id;
  ev.req_id = req_id;
  ev.data = raw_json;
  sendEvent(ev);
}

void Server::OnUsageChanged(const std::string& topic_id, const common::Json& usage) {
  Event ev;
  ev.event = "usage_changed";
  ev.topic_id = topic_id;
  ev.data = common::DumpCompact(usage);
  sendEvent(ev);
}

void Server::OnSystemNote(const std::string& topic_id, const common::Json& note) {
  Event ev;
  ev.event = "system_note";
  ev.topic_id = topic_id;
  ev.data = common::DumpCompact(note);
  sendEvent(ev);
}

void Server::OnTerminalResized(const std::string& topic_id, std::uint16_t cols,
                               std::uint16_t rows) {
  Event ev;
  ev.event = "terminal:resized";
  ev.topic_id = topic_id;
  ev.cols = cols;
  ev.rows = rows;
  sendEvent(ev);
}

void Server::OnTopicsChanged(const std::string& action, const common::Json& topic_row) {
  Event ev;
  ev.event = "topics:changed";
  ev.action = action;
  ev.topic = EventTopic(topic_row);
  sendEvent(ev);
}

void Server::OnQueueChanged(const std::string& topic_id, const std::string& action,
                            const std::vector<std::string>& texts) {
  {
    std::unique_lock lk(impl_->queue_mu);
    impl_->queues[topic_id] = texts;
  }
  Event ev;
  ev.event = "queue:changed";
  ev.topic_id = topic_id;
  ev.action = action;
  common::Json list = common::Json::array();
  for (const auto& t : texts) list.push_back(t);
  ev.data = common::DumpCompact(list);
  sendEvent(ev);
}

std::vector<std::string> Server::GetQueue(const std::string& topic_id) const {
  return impl_->Queue(topic_id);
}

}  // namespace pendrel::agentbridge
