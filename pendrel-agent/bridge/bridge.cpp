/*
 * Links remote clients, reached through a relay, to a local desktop source, using one end-to-end
 * encrypted session per client. Relay frames enter Dispatch; an encrypted one is opened by
 * HandleEncrypted and passed to Dispatch again as sealed, and other requests then go through
 * OnWorker to Request, so slow desktop calls stay off the read path. Answers and desktop events
 * leave through SendToClient or Broadcast, which seal them separately for each session. A client
 * must complete HandleHello before anything sealed can reach it. Start repeats login, connect and
 * read until stopped, while a second thread removes idle sessions.
 */
#include "pendrel-agent/bridge/bridge.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/executor.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/paths.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel-agent/auth/auth.h"
#include "pendrel-agent/bridge/gzip.h"
#include "pendrel-agent/bridge/history.h"
#include "pendrel-agent/bridge/remote_files.h"
#include "pendrel-agent/bridge/source.h"
#include "pendrel-agent/config/selflog.h"
#include "pendrel-agent/crypto/cipher.h"
#include "pendrel-agent/crypto/handshake.h"
#include "pendrel-agent/relay/client.h"

namespace pagent::bridge {

using common::Json;
using config::Log;
using Time = std::chrono::steady_clock::time_point;
using namespace std::chrono_literals;

namespace {

// Both hello limits count accepted hellos in sliding windows: one second across all clients, and
// sixty seconds for a single client id.
constexpr std::size_t kGlobalHellosPerSecond = 20;
constexpr std::size_t kHellosPerClientPerMinute = 5;
constexpr auto kNoticeInterval = 30s;
constexpr std::size_t kNoticeTablePrune = 1024;
// Far longer than kNoticeInterval, so pruning cannot remove an entry that still holds back a
// repeated notice.
constexpr auto kNoticeKeep = 10min;
constexpr const char* kExpiredText = "会话已过期，请重新握手";
constexpr const char* kInputFailedStatus = "输入发送失败";
constexpr const char* kNoSource = "pendrel source not available";
// Used when a history request gives no limit or one below 1, and for the older conversation
// request, which carries no paging at all.
constexpr std::int64_t kDefaultHistoryTurns = 5;

std::string Str(const Json& j, const char* key) { return common::GetString(j, key); }

// Lenient read: a missing key, a string such as "5" and a fraction such as 5.0 all give 0, so
// callers must treat 0 as "not given".
std::int64_t Int(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

// Wall-clock time, for timestamps that leave the process. Ages and rate limits use opts.now()
// instead, a steady clock that does not jump when the system time is changed.
std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Keys and state for one client's encrypted channel. It is held by shared_ptr, so a sender that
// has already picked it up can finish even if the table drops or replaces it meanwhile. Both
// ciphers are set before the session enters the table, so code that finds one there need not check
// them for null.
struct Session {
  std::string client_id;
  std::unique_ptr<crypto::SendCipher> send;
  std::unique_ptr<crypto::RecvCipher> recv;
  Time last_seen;       // guarded by the table's lock
  std::mutex send_mu;   // seal and hand to the relay as one step, so counters stay in order
};

}  // namespace

// State and logic behind Bridge. It is shared so that queued tasks can hold a strong reference and
// outlive the Bridge object, while desktop callbacks hold weak ones. Each table has its own mutex,
// and desktop calls are made with none of them held.
struct Bridge::Impl : std::enable_shared_from_this<Bridge::Impl> {
  Impl(BridgeOptions o, relay::Client& r, std::shared_ptr<const crypto::StaticKey> k,
       PendrelSource* s)
      : opts(std::move(o)), relay(r), key(std::move(k)), source(s), exec(2) {
    // Computed once, since the static key does not change during the object's life. It appears in
    // logs and is what AnnounceFingerprint shows and remembers.
    fingerprint = crypto::Fingerprint(key->PublicBytes());
  }

  BridgeOptions opts;
  // Not owned, like source below: both must stay valid for as long as this object or any of its
  // queued tasks can run.
  relay::Client& relay;
  std::shared_ptr<const crypto::StaticKey> key;
  // May be null, meaning no desktop is attached. Each use has to check it, and each request type
  // decides for itself what to answer then.
  PendrelSource* source;
  std::string fingerprint;
  common::Executor exec;

  // Shared locking serves lookups that only copy a pointer. Anything that writes last_seen needs
  // the exclusive lock, even though the map itself does not change.
  mutable std::shared_mutex sessions_mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;  // guarded by sessions_mu

  std::mutex hello_mu;
  // Times of accepted hellos, oldest first, so expired ones can be popped from the front until the
  // first recent one.
  std::deque<Time> hello_global;                       // guarded by hello_mu
  std::map<std::string, std::deque<Time>> hello_history;  // guarded by hello_mu

  std::mutex notice_mu;
  std::map<std::string, Time> notice_last;  // guarded by notice_mu

  std::mutex toast_mu;
  // Fingerprints the desktop has already been told about. Loaded at construction and written back
  // after each addition, so a restart does not announce them again.
  std::set<std::string> toast_shown;  // guarded by toast_mu

  std::mutex topics_mu;
  Json topics;  // guarded by topics_mu; null until a list was known

  std::mutex queue_mu;
  // Counts waiting and running requests alike, because a task is subtracted only after it has
  // finished. An entry is erased when it reaches zero, which keeps the map to clients with work in
  // progress.
  std::map<std::string, std::size_t> queued;  // guarded by queue_mu: requests per client

  // ---- relay sends ----
  void SendUnicast(const std::string& client_id, const Json& payload) {
    // Sends the payload unencrypted, for notices to a client that has no usable session. A relay
    // failure is logged and swallowed, so callers cannot tell whether the message went out.
    Json env = {{"client_id", client_id}, {"payload", payload}, {"type", "unicast"}};
    try {
      relay.Send(common::DumpCompact(env));
    } catch (const std::exception& e) {
      Log("[bridge] sendUnicast to {} failed: {}", client_id, e.what());
    }
  }

  // Encrypts for one session and sends. A failed seal ends the session, since nothing more can be
  // sent on it, and tells the client to start over. A failed relay send is only logged and the
  // session stays.
  void SealAndSendOne(const std::shared_ptr<Session>& s, const std::string& bytes, bool compressed) {
    std::lock_guard lock(s->send_mu);
    crypto::Sealed sealed;
    try {
      sealed = s->send->Seal(bytes);
    } catch (const std::exception& e) {
      Log("[bridge] e2e seal error for {}: {} — dropping session", s->client_id, e.what());
      DropSession(s->client_id);
      NotifyExpired(s->client_id, "seal_failed");
      return;
    }
    Json payload = {{"type", "enc"}, {"n", common::Base64Encode(sealed.nonce)},
                    {"c", common::Base64Encode(sealed.box)}};
    // This flag travels outside the encrypted box, because the receiver needs it after opening to
    // know whether the plain bytes must be unzipped. It is left out rather than set to 0 when the
    // bytes are not compressed.
    if (compressed) payload["z"] = 1;
    Json env = {{"client_id", s->client_id}, {"payload", payload}, {"type", "unicast"}};
    try {
      relay.Send(common::DumpCompact(env));
    } catch (const std::exception& e) {
      Log("[bridge] e2e unicast send error: {}", e.what());
    }
  }

  // Sends the same bytes to every live session. The table is copied first, so its lock is not held
  // while sealing; SealAndSendOne may need that same lock exclusively to drop a session, and
  // holding it here would deadlock.
  void Broadcast(const std::string& bytes) {
    std::vector<std::shared_ptr<Session>> snapshot;
    {
      std::shared_lock lock(sessions_mu);
      for (auto& [id, s] : sessions) snapshot.push_back(s);
    }
    if (snapshot.empty()) return;
    // Compression happens once for all sessions, while sealing must be repeated because each
    // session has its own keys.
    MaybeCompressed m = MaybeGzip(bytes);
    for (auto& s : snapshot) SealAndSendOne(s, m.bytes, m.compressed);
  }

  void SendToClient(const std::string& client_id, const Json& msg) {
    const std::string bytes = common::DumpCompact(msg);
    // An empty id means everyone. Requests that arrived in plaintext have an empty requester, so
    // their answers go to all sessions, still encrypted.
    if (client_id.empty()) return Broadcast(bytes);
    std::shared_ptr<Session> s;
    {
      std::shared_lock lock(sessions_mu);
      auto it = sessions.find(client_id);
      if (it != sessions.end()) s = it->second;
    }
    // The client may have left or been cleaned up while its request waited in the queue. The
    // answer is dropped and never falls back to plaintext.
    if (!s) {
      Log("[bridge] sendToClient: no live session for {} — drop response", client_id);
      return;
    }
    MaybeCompressed m = MaybeGzip(bytes);
    SealAndSendOne(s, m.bytes, m.compressed);
  }

  void DropSession(const std::string& client_id) {
    std::unique_lock lock(sessions_mu);
    sessions.erase(client_id);
  }

  // Tells a client in plaintext that its session is gone, at most once per kNoticeInterval for
  // each id. With the 30 second interval, a notice at 0 s silences one at 29 s, and one at exactly
  // 30 s goes out. The reason is a short code for the client and the log.
  void NotifyExpired(const std::string& client_id, const std::string& reason) {
    if (client_id.empty()) return;
    const Time now = opts.now();
    {
      std::lock_guard lock(notice_mu);
      auto it = notice_last.find(client_id);
      if (it != notice_last.end() && now - it->second < kNoticeInterval) return;
      // Recorded before sending, so a burst of undecryptable frames from one client yields a
      // single notice even if the relay send then fails.
      notice_last[client_id] = now;
      // CleanUp prunes this table too. The check here covers growth between two passes and scans
      // only once the table is large, so ordinary calls stay cheap.
      if (notice_last.size() > kNoticeTablePrune)
        std::erase_if(notice_last, [&](const auto& e) { return now - e.second > kNoticeKeep; });
    }
    Log("[bridge] notify session_expired to {} reason={}", client_id, reason);
    SendUnicast(client_id, {{"type", "session_expired"}, {"reason", reason}, {"message", kExpiredText}});
  }

  // The retry value is in seconds. It goes out in plaintext because a refused hello has not
  // produced a session to encrypt with.
  void SendE2EError(const std::string& client_id, int retry) {
    if (client_id.empty()) return;
    SendUnicast(client_id, {{"type", "e2e_error"}, {"code", "rate_limited"},
                            {"message", "连接请求过多，请稍后再试"}, {"retry_after_sec", retry}});
  }

  // ---- per-client workers ----
  // Runs task after the client's earlier requests; refuses when too many wait.
  void OnWorker(const std::string& client_id, std::function<void()> task) {
    // Plaintext requests carry no client id, so they all share one queue and one limit.
    const std::string key = client_id.empty() ? "(plaintext)" : client_id;
    {
      std::lock_guard lock(queue_mu);
      // The slot is taken under the lock before the task is handed over, so two threads cannot
      // both claim the last one. With a limit of 3, a client with one request running and two
      // waiting has its next one dropped, without an answer.
      if (queued[key] >= opts.max_queued_per_client) {
        Log("[bridge] too many requests waiting for {} — dropping one", key);
        return;
      }
      ++queued[key];
    }
    // The strong reference keeps this object alive until the task has run, even if the Bridge is
    // destroyed first.
    auto self = shared_from_this();
    bool ok = exec.Serial(key, "remote request", [self, key, task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        Log("[bridge] request failed: {}", e.what());
      }
      // Reached whether or not the task threw, since exceptions are caught above. Otherwise one
      // failing request would use up a slot for good.
      std::lock_guard lock(self->queue_mu);
      if (--self->queued[key] == 0) self->queued.erase(key);
    });
    // The executor refused the task, so its lambda will not give the slot back and that has to be
    // done here.
    if (!ok) {
      std::lock_guard lock(queue_mu);
      if (--queued[key] == 0) queued.erase(key);
    }
  }

  void EmitTopicsSync(const std::string& target);
  void HandleHello(const Json& frame);
  void HandleEncrypted(const Json& frame);
  void Dispatch(const std::string& raw, bool sealed, const std::string& requester);
  void Request(const std::string& type, const Json& env, const Json& payload,
               const std::string& requester);
  // Remote history and files; each answers as its request type says.
  bool HistoryRequest(const std::string& type, const Json& env, const Json& payload,
                      const std::string& requester);
  bool FileRequest(const std::string& type, const Json& env, const Json& payload,
                   const std::string& requester);
  void SendHistory(const std::string& requester, const std::string& topic_id, std::int64_t offset,
                   std::int64_t limit);
  HistoryPage LoadHistory(const std::string& topic_id, std::int64_t offset, std::int64_t limit);
  void PassThrough(const std::string& requester, const std::string& type, const std::string& method,
                   const Json& params, Json reply, bool to_all, const char* only_key);
  std::optional<TopicFolder> FolderOf(const std::string& topic_id);
  void InstallCallbacks();
  void ConnectAndRun(std::stop_token stop);
  void GcLoop(std::stop_token stop);
  void CleanUp();  // one pass of the idle clean-up
  void LoadToastState();
  void SaveToastState();
  void AnnounceFingerprint(const std::string& client_id);
  void UpdateCache(const std::string& action, const std::string& topic_json);
};

// Sends the topic list to one client, or to all when target is empty. It asks the desktop before
// taking the lock, so a slow answer does not block the callbacks that update the cached list.
void Bridge::Impl::EmitTopicsSync(const std::string& target) {
  Json fresh = source != nullptr ? source->GetTopics() : Json::array();
  Json list;
  {
    std::lock_guard lock(topics_mu);
    // An empty answer does not overwrite the cache, so clients keep the last known list. If none
    // was ever known, the message carries null for topics.
    if (!fresh.empty()) topics = fresh;
    list = topics;
  }
  SendToClient(target, {{"type", "topics_sync"}, {"topics", list}});
  Log("[bridge] topics_sync sent ({} topics, target={})", list.is_array() ? list.size() : 0,
      target.empty() ? "all" : target);
}

// Answers a client's handshake and installs its session, replacing an earlier one with the same
// id. The order is decode, rate limits, key agreement, table entry, reply, and then the first
// messages through the worker. The limits come before the key agreement so that refused hellos
// cost little.
void Bridge::Impl::HandleHello(const Json& frame) {
  crypto::HandshakeHello hello;
  try {
    hello = crypto::DecodeHello(frame);
  } catch (const std::exception& e) {
    Log("[bridge] bad e2e_hello: {}", e.what());
    return;
  }
  const std::string& id = hello.client_id;
  if (id.empty()) {
    Log("[bridge] e2e_hello missing client_id");
    return;
  }
  const Time now = opts.now();
  {
    std::lock_guard lock(hello_mu);
    while (!hello_global.empty() && now - hello_global.front() >= 1s) hello_global.pop_front();
    // This reference stays valid through the pruning below, because map nodes do not move and the
    // client's own entry is excluded from the erase.
    std::deque<Time>& mine = hello_history[id];
    while (!mine.empty() && now - mine.front() >= 60s) mine.pop_front();
    // The lists of clients that stay away are pruned here too, so they cannot pile up.
    std::erase_if(hello_history, [&](const auto& e) {
      return e.first != id && (e.second.empty() || now - e.second.back() >= 60s);
    });
    // With 20 accepted hellos in the past second, the next from any client is refused and told to
    // retry in 5 seconds. One that is exactly a second old has already left the window.
    if (hello_global.size() >= kGlobalHellosPerSecond) {
      Log("[bridge] e2e_hello GLOBAL rate-limited (>{}/s) — dropping client_id={}",
          kGlobalHellosPerSecond, id);
      SendE2EError(id, 5);
      return;
    }
    // A sixth hello within a minute of the client's first of five is refused, whatever the global
    // load.
    if (mine.size() >= kHellosPerClientPerMinute) {
      Log("[bridge] e2e_hello per-client rate-limited (>{}/1m0s) — dropping client_id={}",
          kHellosPerClientPerMinute, id);
      SendE2EError(id, 60);
      return;
    }
    // Only accepted hellos are recorded, so a client that keeps retrying while refused does not
    // lengthen its own wait.
    mine.push_back(now);
    hello_global.push_back(now);
  }
  // For the log only: the first 8 bytes become 16 hex digits. A short or undecodable key just
  // leaves this empty, and the handshake below judges the key itself.
  std::string eph_hex;
  try {
    std::string raw = common::Base64Decode(hello.eph_pub);
    if (raw.size() >= 8) eph_hex = common::HexEncode(raw.substr(0, 8));
  } catch (const std::exception&) {
  }
  Log("[bridge] handleE2EHello client_id={} eph_pub[0:8]={} ver={}", id, eph_hex, hello.version);

  auto session = std::make_shared<Session>();
  session->client_id = id;
  crypto::HandshakeReply reply;
  try {
    crypto::AgentHandshake hs(key);
    try {
      reply = hs.HandleHello(hello);
    } catch (const std::exception& e) {
      Log("[bridge] e2e_hello failed for client {}: {}", id, e.what());
      return;
    }
    crypto::SessionKeys keys = hs.Finish();
    // The directions must match the peer's: this side seals with the agent-to-client key and opens
    // with the client-to-agent key.
    session->send = std::make_unique<crypto::SendCipher>(keys.agent_to_client);
    session->recv = std::make_unique<crypto::RecvCipher>(keys.client_to_agent);
  } catch (const std::exception& e) {
    Log("[bridge] e2e finish: {}", e.what());
    return;
  }
  std::size_t count = 0;
  {
    std::unique_lock lock(sessions_mu);
    // A client that handshakes again replaces its own entry, so nobody is evicted for it. Only a
    // new id at the limit pushes out the session with the oldest last_seen, which keeps the table
    // at kMaxSessions or below.
    if (!sessions.contains(id) && sessions.size() >= kMaxSessions) {
      auto oldest = std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
        return a.second->last_seen < b.second->last_seen;
      });
      Log("[bridge] e2e session table full ({}) — evicting LRU {}", kMaxSessions, oldest->first);
      sessions.erase(oldest);
    }
    session->last_seen = now;
    sessions[id] = session;
    count = sessions.size();
  }
  // Sent after the session is in the table, so an encrypted frame that follows the reply straight
  // away finds its session.
  Json payload = reply.ToJson();
  try {
    relay.Send(common::DumpCompact(Json{{"client_id", id}, {"payload", payload}, {"type", "unicast"}}));
  } catch (const std::exception& e) {
    Log("[bridge] e2e_reply send error: {}", e.what());
    std::unique_lock lock(sessions_mu);
    // Compared by pointer, because a newer hello with the same id may have replaced this session
    // meanwhile, and that one must stay.
    if (auto it = sessions.find(id); it != sessions.end() && it->second == session) sessions.erase(it);
    return;
  }
  Log("[bridge] e2e session established with client {} (sessions={}, fingerprint={})", id, count,
      fingerprint);
  auto self = shared_from_this();
  // Both steps call the desktop, so they run on the client's worker. Requests from the client that
  // are queued later wait behind them and see the topic list sent first.
  OnWorker(id, [self, id] {
    self->AnnounceFingerprint(id);
    self->EmitTopicsSync(id);
  });
}

// Has the desktop show this agent's fingerprint the first time a session is set up with it. Later
// clients cause no further notice while the key stays the same; a new key gives a new fingerprint
// and so a new notice.
void Bridge::Impl::AnnounceFingerprint(const std::string& client_id) {
  if (source == nullptr) return;
  {
    std::lock_guard lock(toast_mu);
    if (toast_shown.contains(fingerprint)) return;
  }
  Json ev = {{"client_id", client_id}, {"event", "e2e:session-established"},
             {"fingerprint", fingerprint}, {"ts", UnixMs()}};
  // Counted as announced only once the desktop could be told.
  if (!source->SendEvent(ev)) return;
  {
    std::lock_guard lock(toast_mu);
    toast_shown.insert(fingerprint);
  }
  SaveToastState();
  Log("[bridge] fingerprint toast emitted for {} (first time this fingerprint, persisted)", client_id);
}

// Opens one encrypted frame and passes its content to Dispatch as sealed, with the session's
// client id as requester. That id comes from the outer frame, but is acted on as the sender only
// after the session's key has opened the box.
void Bridge::Impl::HandleEncrypted(const Json& frame) {
  std::string id, n, c;
  bool compressed = false;
  try {
    id = frame.value("client_id", "");
    n = frame.value("n", "");
    c = frame.value("c", "");
    auto z = frame.find("z");
    // Read as a double so that both 1 and 1.0 count. A missing or non-numeric flag means
    // uncompressed.
    compressed = z != frame.end() && z->is_number() && z->get<double>() == 1;
  } catch (const std::exception& e) {
    Log("[bridge] bad enc message: {}", e.what());
    return;
  }
  if (id.empty()) {
    Log("[bridge] enc message missing client_id");
    return;
  }
  std::shared_ptr<Session> s;
  {
    // Exclusive, because last_seen is written. It is refreshed before the frame is decrypted, so
    // arrival is what counts as activity.
    std::unique_lock lock(sessions_mu);
    auto it = sessions.find(id);
    if (it != sessions.end()) {
      s = it->second;
      s->last_seen = opts.now();
    }
  }
  if (!s) {
    Log("[bridge] enc from unknown client {} — drop", id);
    NotifyExpired(id, "unknown_session");
    return;
  }
  std::string plain;
  try {
    plain = s->recv->Open(common::Base64Decode(n), common::Base64Decode(c));
  } catch (const std::exception& e) {
    // Bad Base64 ends up here as well as a box that does not open. Both end the session, and the
    // client is told to shake hands again.
    Log("[bridge] e2e decrypt failed for {}: {} — dropping session", id, e.what());
    {
      std::unique_lock lock(sessions_mu);
      // Only the session that failed is removed. If a new handshake has replaced it in the
      // meantime, the newer one is left alone.
      if (auto it = sessions.find(id); it != sessions.end() && it->second == s) sessions.erase(it);
    }
    NotifyExpired(id, "decrypt_failed");
    return;
  }
  if (compressed) {
    try {
      plain = Gunzip(plain);
    } catch (const std::exception& e) {
      // The box opened correctly, so the channel still works. Only this message is lost and the
      // session is kept.
      Log("[bridge] e2e gunzip failed for {}: {} — drop", id, e.what());
      return;
    }
  }
  // Peeks at the type to refuse wrapped frames and handshakes inside a sealed message. Text that
  // does not parse leaves the type empty and goes on to Dispatch, which logs the error.
  std::string type;
  try {
    type = Str(common::ParseJson(plain), "type");
  } catch (const std::exception&) {
  }
  if (type == "enc" || type == "e2e_hello") {
    Log("[bridge] e2e nested or replayed handshake from {} — drop", id);
    return;
  }
  Dispatch(plain, true, id);
}

// Sorts one message by type. Raw relay text comes in with sealed false and an empty requester;
// decrypted text comes in with sealed true and its sender's id. Handshakes and housekeeping are
// handled at once, and everything else is queued on the requester's worker.
void Bridge::Impl::Dispatch(const std::string& raw, bool sealed, const std::string& requester) {
  Json env;
  try {
    env = common::ParseJson(raw);  // invalid UTF-8 is made valid first
    if (!env.is_object()) throw common::Error("not a JSON object");
  } catch (const std::exception& e) {
    Log("[bridge] bad message: {}", e.what());
    return;
  }
  const std::string type = Str(env, "type");
  const std::string client_id = Str(env, "client_id");
  if (type == "enc" || type == "e2e_hello") {
    if (sealed) return;  // refused earlier
    return type == "enc" ? HandleEncrypted(env) : HandleHello(env);
  }
  // Answered directly on the reading thread, so a busy worker cannot delay the pong. A failed send
  // is ignored.
  if (type == "ping") {
    try {
      relay.Send(R"({"type":"pong"})");
    } catch (const std::exception&) {
    }
    return;
  }
  if (type == "register_agent_ack") return;
  if (type == "register_client") {
    Log("[bridge] new client joined, resending topics_sync (target={})",
        client_id.empty() ? "all" : client_id);
    // Uses the client_id in the message, not the requester, since the relay names the client that
    // joined. A client without a session gets nothing, because SendToClient finds none to seal
    // with.
    auto self = shared_from_this();
    OnWorker(client_id, [self, client_id] { self->EmitTopicsSync(client_id); });
    return;
  }
  if (type == "client_disconnected") {
    if (client_id.empty()) return;
    // A sealed notice speaks for its sender only: one client cannot end another's session.
    if (sealed && client_id != requester) {
      Log("[bridge] sealed client_disconnected from {} names {} — ignored", requester, client_id);
      return;
    }
    DropSession(client_id);
    Log("[bridge] client_disconnected from relay: dropped session {}", client_id);
    return;
  }
  // The types handled above are accepted in either form. From here on the messages can reach the
  // desktop or files, so plaintext is refused when encryption is required.
  if (opts.e2e_required && !sealed) {
    Log("[bridge] rejecting plaintext \"{}\" in e2eRequired mode", type);
    return;
  }
  Json payload = env.contains("payload") ? env["payload"] : Json::object();
  auto self = shared_from_this();
  // Everything is captured by value because the task runs after this call has returned. A payload
  // that is not an object becomes an empty one, so field reads fall back to empty strings and
  // zeros.
  OnWorker(requester, [self, type, env, payload, requester] {
    self->Request(type, env, payload.is_object() ? payload : Json::object(), requester);
  });
}

// Carries out one request on the requester's worker. The input, session, terminal, queue and
// permission types are handled here, then HistoryRequest and FileRequest are tried in turn. An
// exception not caught here is logged by OnWorker, and the client gets no answer to that request.
void Bridge::Impl::Request(const std::string& type, const Json& env, const Json& payload,
                           const std::string& requester) {
  const std::string topic_id = Str(payload, "topic_id");
  auto ack = [&](const std::string& status) {
    SendToClient(requester, {{"type", "session_control_ack"}, {"topic_id", topic_id}, {"status", status}});
  };
  // Shared by the three session commands, which differ only in the source method they call. The
  // outcome goes back as a status text, either "ok" or "error: " followed by the message.
  auto control = [&](void (PendrelSource::*op)(const std::string&)) {
    if (source == nullptr) return ack("ok");
    try {
      (source->*op)(topic_id);
      ack("ok");
    } catch (const std::exception& e) {
      ack(std::string("error: ") + e.what());
    }
  };
  if (type == "send_input") {
    if (source == nullptr) return;
    Json reply = {{"type", "send_input_ack"}, {"topic_id", topic_id}};
    try {
      auto r = source->HandleInput(topic_id, Str(payload, "text"));
      reply["turn_id"] = r.turn_id;
      reply["dispatch"] = r.dispatch;
    } catch (const std::exception& e) {
      reply["turn_id"] = "";
      reply["dispatch"] = "";
      reply["error"] = e.what();
      // Every session learns that the topic is in an error state, as others may be watching it.
      // The error text itself goes only to the requester, in the acknowledgement below.
      Broadcast(common::DumpCompact(Json{{"type", "session_state_changed"}, {"topic_id", topic_id},
                                         {"session_state", "error"},
                                         {"session_status", kInputFailedStatus}}));
    }
    return SendToClient(requester, reply);
  }
  if (type == "cancel_input") return control(&PendrelSource::CancelInput);
  if (type == "start_session") return control(&PendrelSource::StartSession);
  if (type == "stop_session") return control(&PendrelSource::StopSession);
  if (type == "terminal_resize") {
    if (source != nullptr) source->ResizeTerminal(topic_id, Int(payload, "cols"), Int(payload, "rows"));
    return;
  }
  if (type == "terminal_history_request") {
    std::string data = source != nullptr ? source->GetTerminalHistory(topic_id) : "";
    // Terminal output can hold bytes that are not valid UTF-8, which JSON text cannot carry, hence
    // Base64.
    return SendToClient(requester, {{"type", "terminal_history_response"}, {"topic_id", topic_id},
                                    {"data", common::Base64Encode(data)}});
  }
  if (type == "acp_queue_request") {
    if (source == nullptr) return;
    // The queue stays null when the desktop has none for the topic or the call fails; in the
    // second case an error field is added as well.
    Json body = {{"topic_id", topic_id}, {"queue", nullptr}};
    try {
      auto q = source->GetQueue(topic_id);
      if (q) body["queue"] = *q;
    } catch (const std::exception& e) {
      body["error"] = e.what();
    }
    return SendToClient(requester, {{"type", "acp_queue_response"}, {"payload", body}});
  }
  if (type == "acp_permission_response") {
    // A missing or null value counts as a refusal. Any other non-boolean, such as the string
    // "true", is rejected outright so that it cannot be taken for consent.
    auto granted = payload.find("granted");
    if (granted != payload.end() && !granted->is_boolean() && !granted->is_null()) {
      Log("[bridge] acp_permission_response parse error: granted is not a boolean");
      return;
    }
    if (source == nullptr) return;
    try {
      source->CallRPC("ACPPermissionRespond",
                      {{"topic_id", topic_id}, {"req_id", Str(payload, "req_id")},
                       {"granted", granted != payload.end() && granted->is_boolean() && granted->get<bool>()}});
    } catch (const std::exception& e) {
      Log("[bridge] ACPPermissionRespond error: {}", e.what());
    }
    return;
  }
  // Each handler returns true when the type was its own, even if the request failed, so only types
  // nobody claims are logged as unknown.
  if (HistoryRequest(type, env, payload, requester)) return;
  if (FileRequest(type, env, payload, requester)) return;
  Log("[bridge] unknown message type: {}", type);
}

// Serves paged history, windows around a turn, question lists and search. Window and question
// results go to every session, while plain history and search results go only to the requester.
bool Bridge::Impl::HistoryRequest(const std::string& type, const Json& env, const Json& payload,
                                  const std::string& requester) {
  const std::string topic_id = Str(payload, "topic_id");
  const std::string request_id = Str(env, "id");
  if (type == "acp_history_request") {
    const std::int64_t limit = Int(payload, "limit");
    // A missing limit reads as 0 and becomes the default of 5, while an offset of 0 means the
    // first page. Without the default, a limit of 0 would also make SendHistory report more pages
    // after an empty one.
    SendHistory(requester, topic_id, Int(payload, "offset"), limit < 1 ? kDefaultHistoryTurns : limit);
    return true;
  }
  if (type == "acp_conversation_request") {
    Log("[bridge] acp_conversation_request is deprecated, serving paginated history (topic={})", topic_id);
    SendHistory(requester, topic_id, 0, kDefaultHistoryTurns);
    return true;
  }
  if (type == "acp_history_window_request") {
    Json params = {{"topic_id", topic_id}, {"anchor_turn_id", Str(payload, "anchor_turn_id")},
                   {"before", Int(payload, "before")}, {"after", Int(payload, "after")}};
    PassThrough(requester, "acp_history_window_response", "GetHistoryWindow", params,
                {{"request_id", request_id}, {"topic_id", topic_id}}, true, nullptr);
    return true;
  }
  if (type == "acp_topic_questions_request") {
    Json params = {{"topic_id", topic_id}, {"limit", Int(payload, "limit")},
                   {"max_len", Int(payload, "max_len")}};
    PassThrough(requester, "acp_topic_questions_response", "ACPListTopicQuestions", params,
                {{"request_id", request_id}, {"topic_id", topic_id}}, true, "questions");
    return true;
  }
  if (type == "acp_search_request") {
    Json ids = Json::array();
    // Entries that are not strings are skipped, so ["a", 7, "b"] is searched as ["a", "b"]. A
    // missing or malformed list is passed on as an empty array.
    if (auto it = payload.find("topic_ids"); it != payload.end() && it->is_array())
      for (const auto& id : *it)
        if (id.is_string()) ids.push_back(id);
    Json params = {{"topic_ids", ids}, {"query", Str(payload, "query")},
                   {"offset", Int(payload, "offset")}, {"page_size", Int(payload, "page_size")}};
    // Left out of the call when absent or null, and otherwise passed on unchecked for the desktop
    // to interpret.
    if (auto f = payload.find("fields"); f != payload.end() && !f->is_null()) params["fields"] = *f;
    PassThrough(requester, "acp_search_response", "SearchChatHistoryPaged", params,
                {{"request_id", request_id}}, false, nullptr);
    return true;
  }
  return false;
}

// A request the desktop answers almost unchanged: every key of its result joins the reply
// (only `only_key` when given), or its error does. Replies to_all go to every session,
// except the one for a missing desktop source, which only the asker needs.
void Bridge::Impl::PassThrough(const std::string& requester, const std::string& type,
                               const std::string& method, const Json& params, Json reply,
                               bool to_all, const char* only_key) {
  if (source == nullptr) {
    reply["error"] = kNoSource;
    return SendToClient(requester, {{"type", type}, {"payload", reply}});
  }
  try {
    const std::string text = source->CallRPC(method, params);
    Json result;
    try {
      // Rethrown with a prefix, so the client can tell an unusable answer from a call that failed.
      // Both end in the outer catch, which keeps the ids already in the reply and adds the error.
      result = common::ParseJson(text);
      if (!result.is_object()) throw common::Error("the result is not a JSON object");
    } catch (const std::exception& e) {
      throw common::Error(std::string("parse error: ") + e.what());
    }
    if (only_key != nullptr) {
      // The key is always present on success, with null when the result lacks it.
      reply[only_key] = result.contains(only_key) ? result[only_key] : Json();
    } else {
      // Keys of the result replace those of the same name already in the reply.
      for (auto& [k, v] : result.items()) reply[k] = v;
    }
  } catch (const std::exception& e) {
    reply["error"] = e.what();
  }
  SendToClient(to_all ? "" : requester, {{"type", type}, {"payload", reply}});
}

// Loads a page, trims it to what the relay can carry and sends it. Without a desktop source, or
// when loading fails, the client still gets a normal answer with no events, so it is not left
// waiting.
void Bridge::Impl::SendHistory(const std::string& requester, const std::string& topic_id,
                               std::int64_t offset, std::int64_t limit) {
  HistoryPage page;
  if (source != nullptr) page = LoadHistory(topic_id, offset, limit);
  const bool truncated = CapEventsBySize(page.events, kHistoryByteLimit);
  if (truncated)
    Log("[bridge] acp_history truncated to {} events to fit relay {} bytes limit", page.events.size(),
        kHistoryByteLimit);
  // A full page is taken to mean there is more: with limit 5, five turns give true and three give
  // false. It counts the turns loaded, not the events left after trimming, so a shortened page
  // does not look like the last one.
  const bool has_more = static_cast<std::int64_t>(page.turns) == limit;
  Log("[bridge] sendACPHistory topic={} offset={} events={} truncated={} hasMore={} target={}", topic_id,
      offset, page.events.size(), truncated, has_more, requester.empty() ? "all" : requester);
  Json events = Json::array();
  for (const auto& e : page.events) events.push_back(e);
  SendToClient(requester, {{"type", "acp_history_response"},
                           {"payload",
                            {{"topic_id", topic_id},
                             {"events", std::move(events)},
                             {"offset", offset},
                             {"limit", limit},
                             {"returned_turns", page.turns},
                             {"has_more", has_more},
                             {"truncated", truncated}}}});
}

// Fetches and converts one page. A failed call or unreadable result is logged and becomes an empty
// page, so SendHistory needs no error path. The caller must have checked that source is not null.
HistoryPage Bridge::Impl::LoadHistory(const std::string& topic_id, std::int64_t offset,
                                      std::int64_t limit) {
  std::string text;
  try {
    text = source->CallRPC("GetACPHistory", {{"topic_id", topic_id}, {"offset", offset}, {"limit", limit}});
  } catch (const std::exception& e) {
    Log("[bridge] GetACPHistory RPC error: {}", e.what());
    return {};
  }
  HistoryPage page;
  try {
    // The current time is passed in for the conversion, so ConvertHistory need not read a clock
    // itself.
    page = ConvertHistory(text, UnixMs());
  } catch (const std::exception& e) {
    Log("[bridge] GetACPHistory parse error: {}", e.what());
    return {};
  }
  if (page.turns > 0 || page.notes > 0)
    Log("[bridge] GetACPHistory RPC: offset={} {} turns + {} notes → {} events", offset, page.turns,
        page.notes, page.events.size());
  return page;
}

// The topic's folder when it names a local topic: the cached list first, then a fresh
// one from the desktop for a topic made since.
std::optional<TopicFolder> Bridge::Impl::FolderOf(const std::string& topic_id) {
  if (topic_id.empty()) return std::nullopt;
  // Takes the lock for each search separately, so it is not held during the desktop call between
  // the two attempts.
  auto find = [&]() -> std::optional<std::string> {
    std::lock_guard lock(topics_mu);
    if (!topics.is_array()) return std::nullopt;
    for (const auto& row : topics)
      if (Str(row, "id") == topic_id) return Str(row, "work_dir");
    return std::nullopt;
  };
  std::optional<std::string> work_dir = find();
  // Only an unknown topic costs a desktop call. One found with an empty work_dir counts as found,
  // and TopicFolder::Of decides what that means.
  if (!work_dir && source != nullptr) {
    Json fresh = source->GetTopics();
    if (!fresh.empty()) {
      std::lock_guard lock(topics_mu);
      topics = std::move(fresh);
    }
    work_dir = find();
  }
  if (!work_dir) return std::nullopt;
  return TopicFolder::Of(*work_dir, opts.data_dir);
}

// Serves folder listings, file reads and uploads. Listing and reading are tied to the topic's
// folder through FolderOf, which yields nothing for an unknown topic; uploads go under a separate
// base directory.
bool Bridge::Impl::FileRequest(const std::string& type, const Json& env, const Json& payload,
                               const std::string& requester) {
  const std::string topic_id = Str(payload, "topic_id");
  const std::string request_id = Str(env, "id");
  if (type == "fs_list_request") {
    SendToClient(requester, ListRemoteFolder(FolderOf(topic_id), topic_id, Str(payload, "path")));
    return true;
  }
  if (type == "fs_read_request") {
    SendToClient(requester, ReadRemoteFile(FolderOf(topic_id), request_id, Str(payload, "path")));
    return true;
  }
  if (type != "file_upload") return false;
  // Str would not tell the caller that a field had the wrong type, so it is checked here first.
  // Missing and null fields pass and are read as empty.
  for (const char* key : {"topic_id", "filename", "data"}) {
    auto it = payload.find(key);
    if (it != payload.end() && !it->is_string() && !it->is_null()) {
      Log("[bridge] file_upload parse error: {} is not a string", key);
      return true;
    }
  }
  // The temporary directory is requested only when no base is configured. If that fails, the
  // client gets an upload acknowledgement with the error.
  std::filesystem::path base = opts.upload_base;
  if (base.empty()) {
    try {
      base = common::PrivateTempDir();
    } catch (const std::exception& e) {
      SendToClient(requester, {{"type", "file_upload_ack"}, {"request_id", request_id},
                               {"error", std::string("write failed: ") + e.what()}});
      return true;
    }
  }
  SendToClient(requester, StoreUpload(base, request_id, topic_id, Str(payload, "filename"),
                                      Str(payload, "data")));
  return true;
}

// Applies one desktop change to the cached topic list, so later syncs and folder lookups see it
// without a new query. Unparseable or non-object data is ignored, as is an update or deletion for
// an id that is not cached.
void Bridge::Impl::UpdateCache(const std::string& action, const std::string& topic_json) {
  Json t;
  try {
    t = common::ParseJson(topic_json);
  } catch (const std::exception&) {
    return;
  }
  if (!t.is_object()) return;
  const std::string id = Str(t, "id");
  std::lock_guard lock(topics_mu);
  if (!topics.is_array()) topics = Json::array();
  auto first = std::find_if(topics.begin(), topics.end(), [&](const Json& r) { return Str(r, "id") == id; });
  // Appending may invalidate the iterator found above. The two lines below do not use it in that
  // case, since they require a different action.
  if (action == "created" && !id.empty()) topics.push_back(TopicInfoFrom(t));
  if (action == "deleted" && first != topics.end()) topics.erase(first);
  if (action == "updated" && !id.empty() && first != topics.end()) *first = TopicInfoFrom(t);
}

// Registers the handlers for desktop events. They hold weak references, so the source does not
// keep this object alive and a late event does nothing once it is gone.
void Bridge::Impl::InstallCallbacks() {
  std::weak_ptr<Impl> weak = weak_from_this();
  SourceCallbacks cb;
  cb.OnACPEvent = [weak](const std::string& topic, const std::string& type, const std::string& data,
                         const std::string& turn, const std::string& item) {
    auto self = weak.lock();
    if (!self) return;
    Json p = {{"topic_id", topic}, {"event_type", type}, {"data", data}, {"ts", UnixMs()}};
    common::SetIfNotEmpty(p, "turn_id", turn);
    common::SetIfNotEmpty(p, "item_id", item);
    self->Broadcast(common::DumpCompact(Json{{"type", "acp_event"}, {"payload", p}}));
  };
  cb.OnACPPermission = [weak](const std::string& topic, const std::string& req, const std::string& data) {
    auto self = weak.lock();
    if (!self) return;
    std::string tool, params;
    // Data that cannot be read still leads to a request being broadcast, with empty tool name and
    // parameters, so the question is not lost. The parameters are sent as JSON text, not as a
    // nested object.
    try {
      Json d = common::ParseJson(data);
      if (d.is_object()) {
        tool = Str(d, "tool_name");
        if (d.contains("params")) params = common::DumpCompact(d["params"]);
      }
    } catch (const std::exception&) {
    }
    self->Broadcast(common::DumpCompact(Json{
        {"type", "acp_permission_request"},
        {"payload", {{"topic_id", topic}, {"req_id", req}, {"tool_name", tool}, {"params", params}}}}));
  };
  cb.OnStateChanged = [weak](const std::string& topic, const std::string& state, const std::string& status) {
    auto self = weak.lock();
    if (!self) return;
    // Only the cached row is changed and nothing is broadcast from here. The new state reaches a
    // client with the next topics_sync that uses the cache.
    std::lock_guard lock(self->topics_mu);
    if (!self->topics.is_array()) return;
    for (auto& row : self->topics) {
      if (Str(row, "id") != topic) continue;
      row["session_state"] = state;
      row["session_status"] = status;
      break;
    }
  };
  cb.OnTopicChanged = [weak](const std::string& action, const std::string& topic) {
    // The three actions UpdateCache handles, "created", "updated" and "deleted", all have seven
    // letters, so the length test filters out others before any parsing.
    if (auto self = weak.lock(); self && action.size() == 7) self->UpdateCache(action, topic);
  };
  cb.OnQueueChanged = [weak](const std::string& topic, const std::string& action,
                             const std::optional<std::vector<std::string>>& list) {
    auto self = weak.lock();
    if (!self) return;
    // A missing list becomes null and an empty one becomes [], so clients can tell "not given"
    // from "nothing queued".
    Json q = list ? Json(*list) : Json();
    self->Broadcast(common::DumpCompact(Json{
        {"type", "acp_queue_changed"}, {"payload", {{"topic_id", topic}, {"action", action}, {"queue", q}}}}));
  };
  source->SetCallbacks(std::move(cb));
}

// One connection, from login to the end of the read loop. Login and relay errors are thrown to
// Start, which waits and tries again. Sessions are not cleared here, so clients can carry on with
// their keys after a reconnect.
void Bridge::Impl::ConnectAndRun(std::stop_token stop) {
  auth::Result login = auth::Authenticate(opts.auth_url, opts.agent_id, opts.key);
  relay.Connect(login.relay_url, login.ticket);
  // A stop may have come during login or connecting. Checking here avoids entering the read loop
  // after it.
  if (stop.stop_requested()) {
    relay.Close();
    return;
  }
  if (source != nullptr) {
    // Set before connecting, so events that arrive as soon as the source is up already find their
    // handlers.
    InstallCallbacks();
    std::weak_ptr<Impl> weak = weak_from_this();
    try {
      source->Connect(
          [weak](const std::string& bytes) {
            if (auto self = weak.lock()) self->Broadcast(bytes);
          },
          [] { Log("[bridge] pendrel-source disconnected, will auto-reconnect"); });
    } catch (const std::exception& e) {
      // Not fatal: the relay connection continues without the desktop while the source keeps
      // trying in the background.
      Log("[bridge] pendrel-source connect failed: {} — will retry every 30s", e.what());
      source->AutoReconnect();
    }
  }
  // Goes to the sessions that survived from an earlier connection. On a first run there are none
  // yet, and each client gets its list after its handshake.
  EmitTopicsSync("");
  auto self = shared_from_this();
  // Everything from the relay enters as unsealed with no requester. Only HandleEncrypted can turn
  // a frame into a sealed one.
  relay.ReadLoop([self](std::string msg) { self->Dispatch(msg, false, ""); }, [] {});
  if (stop.stop_requested()) relay.Close();
}

void Bridge::Impl::GcLoop(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is never true, so the wait ends only when the interval has passed or stop is
      // requested. The token wakes it at once, so shutdown need not sit out the interval.
      cv.wait_for(lock, stop, opts.gc_interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    CleanUp();
  }
}

// Drops idle sessions, then prunes the notice and hello tables, taking one lock at a time. The
// hello limits themselves do not depend on this pass, since HandleHello trims its own windows.
void Bridge::Impl::CleanUp() {
  const Time now = opts.now();
  std::vector<std::string> removed;
  std::size_t before = 0, after = 0;
  {
    std::unique_lock lock(sessions_mu);
    before = sessions.size();
    std::erase_if(sessions, [&](const auto& e) {
      // A session idle for exactly the limit is kept; it goes once it is over.
      if (now - e.second->last_seen <= opts.session_idle) return false;
      removed.push_back(e.first);
      return true;
    });
    after = sessions.size();
  }
  {
    std::lock_guard lock(notice_mu);
    std::erase_if(notice_last, [&](const auto& e) { return now - e.second > kNoticeKeep; });
  }
  {
    std::lock_guard lock(hello_mu);
    std::erase_if(hello_history, [&](const auto& e) { return e.second.empty() || now - e.second.back() >= 60s; });
    while (!hello_global.empty() && now - hello_global.front() >= 1s) hello_global.pop_front();
  }
  if (before != after)
    Log("[bridge] e2e GC: {} → {} sessions (cleaned {} idle > {})", before, after, removed.size(),
        common::FormatDuration(opts.session_idle));
  // Sent after all locks are released, because NotifyExpired takes notice_mu itself and sends
  // through the relay.
  for (const auto& id : removed) NotifyExpired(id, "idle_gc");
}

// Reads the fingerprints already announced. A missing or unreadable file is passed over silently
// and a malformed one is logged; in either case the program runs on and may announce a fingerprint
// again.
void Bridge::Impl::LoadToastState() {
  if (opts.toast_state_path.empty()) return;
  std::string text;
  try {
    if (!common::ReadFileIfExists(opts.toast_state_path, text)) return;
  } catch (const std::exception&) {
    return;
  }
  try {
    Json arr = common::ParseJson(text);
    if (!arr.is_array()) throw common::Error("not an array");
    // Collected separately first, so a bad element halfway through leaves the live set untouched.
    std::set<std::string> fps;
    for (const auto& x : arr) {
      if (!x.is_string()) throw common::Error("an element is not a string");
      fps.insert(x.get<std::string>());
    }
    std::lock_guard lock(toast_mu);
    toast_shown.insert(fps.begin(), fps.end());
    Log("[bridge] loaded {} shown fingerprint(s) from {}", fps.size(), opts.toast_state_path);
  } catch (const std::exception& e) {
    Log("[bridge] toast state {} corrupt, ignoring: {}", opts.toast_state_path, e.what());
  }
}

// Copies the set under the lock and writes the file without it, so disk delays do not hold up
// other handshakes. A failed write is only logged: the notice stays suppressed in this run but may
// appear again after a restart.
void Bridge::Impl::SaveToastState() {
  if (opts.toast_state_path.empty()) return;
  Json arr = Json::array();
  {
    std::lock_guard lock(toast_mu);
    for (const auto& fp : toast_shown) arr.push_back(fp);
  }
  try {
    // Mode 0600 lets only the owner read or write the file.
    common::WriteFileAtomic(opts.toast_state_path, common::Dump(arr, {.indent = -1, .escape_html = false}), 0600);
  } catch (const std::exception& e) {
    Log("[bridge] write toast state: {}", e.what());
  }
}

Bridge::Bridge(BridgeOptions options, relay::Client& relay, std::shared_ptr<const crypto::StaticKey> key,
               PendrelSource* source) {
  // Checked before Impl is built, because its constructor uses the key at once to compute the
  // fingerprint.
  if (!key) throw common::Error("staticKey is required for E2E");
  impl_ = std::make_shared<Impl>(std::move(options), relay, std::move(key), source);
  impl_->LoadToastState();
}

// Gives queued requests up to three seconds. Tasks hold their own reference to Impl, so the data
// they use is not freed under them.
Bridge::~Bridge() { impl_->exec.Close(std::chrono::seconds(3)); }

// Blocks until stop is requested. It waits reconnect_delay after every connection, whether it
// ended with an error or normally, so a relay that closes at once is not hammered.
void Bridge::Start(std::stop_token stop) {
  // The thread watches the caller's token, not its own. The loop below ends only when that token
  // is triggered, so the join at the end of this function does not hang.
  std::jthread gc([impl = impl_, stop] { impl->GcLoop(stop); });
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    try {
      impl_->ConnectAndRun(stop);
    } catch (const std::exception& e) {
      Log("[bridge] disconnected: {} — retrying in {}", e.what(),
          common::FormatDuration(impl_->opts.reconnect_delay));
    }
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, impl_->opts.reconnect_delay, [] { return false; });
  }
}

// Direct entry to the same path the relay loop uses. With sealed true the caller vouches that
// requester is the real sender.
void Bridge::HandleMessage(const std::string& raw, bool sealed, const std::string& requester) {
  impl_->Dispatch(raw, sealed, requester);
}

void Bridge::CleanUp() { impl_->CleanUp(); }

// Each table is read under its own lock in turn, so the three numbers may come from slightly
// different moments.
Bridge::TableSizes Bridge::Sizes() const {
  TableSizes t;
  {
    std::shared_lock lock(impl_->sessions_mu);
    t.sessions = impl_->sessions.size();
  }
  {
    std::lock_guard lock(impl_->hello_mu);
    t.hello_lists = impl_->hello_history.size();
  }
  {
    std::lock_guard lock(impl_->notice_mu);
    t.notices = impl_->notice_last.size();
  }
  return t;
}

std::size_t Bridge::SessionCount() const {
  std::shared_lock lock(impl_->sessions_mu);
  return impl_->sessions.size();
}

}  // namespace pagent::bridge
