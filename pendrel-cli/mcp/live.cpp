// The live side of the MCP server: bridge events into the event store and the state
// machine, blocking sends and their waiters, the one-time history bootstrap and the
// status that get_topic_status reports.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/event_kind.h"
#include "common/json_fields.h"
#include "pendrel-cli/mcp/server_impl.h"

namespace pcli::mcp {

namespace {

const std::string kPromptDone(common::wire::ToName(common::wire::EventKind::kPromptDone));

// Strict reading of the bootstrap's part of a history page: absent or null is empty, a
// wrong type throws, as a typed decoder would.
[[noreturn]] void WrongType(std::string_view key, common::JsonKind, const Json&) {
  throw common::Error("字段 " + std::string(key) + " 类型错误");
}

constexpr common::JsonFields kFields(WrongType);

// The shared empty list is static, so the returned reference stays valid when the member is absent
// or null, and callers can loop without a check.
const Json& List(const Json& j, const char* key) {
  static const Json kEmpty = Json::array();
  const Json* list = kFields.Array(j, key);
  return list != nullptr ? *list : kEmpty;
}

void RequireObject(const Json& j) {
  if (!j.is_object()) throw common::Error("需要 JSON 对象");
}

struct LiveTurn {
  std::string id;
  std::string question;
  std::vector<eventstore::HistoryItem> items;
};

// The newest turn of the page when it is the open one; nullopt otherwise. Throws when
// the page does not decode.
std::optional<LiveTurn> DecodeLiveTurn(const std::string& raw) {
  const Json page = common::ParseJson(raw);
  RequireObject(page);
  const auto live = page.find("hasLive");
  // Absent, null and false all mean that no turn is open. The turns are still decoded in full
  // before the result is dropped, so a malformed page throws either way.
  const bool has_live = live != page.end() && live->is_boolean() && live->get<bool>();
  if (live != page.end() && !live->is_null() && !live->is_boolean()) {
    throw common::Error("字段 hasLive 类型错误");
  }
  std::optional<LiveTurn> last;
  // Each round replaces the turn before it, so the last one in the list wins: for turns t1 and t2
  // with hasLive true the result is t2. An empty list gives nullopt even when hasLive is true.
  for (const Json& turn : List(page, "turns")) {
    RequireObject(turn);
    LiveTurn t{kFields.Text(turn, "id"), kFields.Text(turn, "question"), {}};
    for (const Json& r : List(turn, "responses")) {
      RequireObject(r);
      // The value is not kept; reading it only makes an id of the wrong type throw.
      kFields.Text(r, "id");
      eventstore::HistoryItem item;
      // Any type other than "thinking", including a missing one, is taken as plain text.
      item.Kind = kFields.Text(r, "type") == "thinking" ? "thinking" : "text";
      item.Text = kFields.Text(r, "content");
      item.At = kFields.Int(r, "at");
      t.items.push_back(std::move(item));
    }
    // Tool calls are appended after all the responses, so the items are grouped by kind and not
    // sorted by their At value.
    for (const Json& c : List(turn, "toolCalls")) {
      RequireObject(c);
      eventstore::HistoryItem item;
      item.Kind = "tool";
      item.At = kFields.Int(c, "at");
      item.ToolID = kFields.Text(c, "id");
      item.Title = kFields.Text(c, "title");
      item.ToolKind = kFields.Text(c, "tool");
      item.Status = kFields.Text(c, "status");
      item.RawInput = kFields.Text(c, "input");
      item.RawOutput = kFields.Text(c, "output");
      t.items.push_back(std::move(item));
    }
    last = std::move(t);
  }
  if (!has_live) return std::nullopt;
  return last;
}

}  // namespace

// "output" is always present: null when there is none, an empty list when it exists but holds no
// blocks. Thinking, tool calls, outcome and timed_out appear only when they have something to say,
// while turn_id and done are always written.
Json ToJson(const WaitResult& r) {
  Json out = Json::object();
  if (r.output) {
    out["output"] = Json::array();
    for (const auto& b : *r.output) out["output"].push_back(eventstore::ToJson(b));
  } else {
    out["output"] = nullptr;
  }
  if (!r.thinking.empty()) {
    out["thinking"] = Json::array();
    for (const auto& b : r.thinking) out["thinking"].push_back(eventstore::ToJson(b));
  }
  if (!r.tool_calls.empty()) {
    out["tool_calls"] = Json::array();
    for (const auto& c : r.tool_calls) out["tool_calls"].push_back(eventstore::ToJson(c));
  }
  out["turn_id"] = r.turn_id;
  out["done"] = r.done;
  common::SetIfNotEmpty(out, "outcome", r.outcome);
  if (r.timed_out) out["timed_out"] = true;
  return out;
}

void ResultQueue::Offer(WaitResult r) {
  {
    std::lock_guard lock(mu_);
    // The first result wins. A later offer is ignored while that one is still waiting to be
    // fetched.
    if (result_) return;
    result_ = std::move(r);
  }
  cv_.notify_all();
}

std::optional<WaitResult> ResultQueue::WaitFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, stop, d, [&] { return result_.has_value(); });
  // Taking the result also empties the queue. After a timeout or a stop the answer is nullopt,
  // unless a result came in by then.
  return std::exchange(result_, std::nullopt);
}

void Server::Impl::handleEvent(const bridge::Event& ev) {
  if (ev.event == "acp:event") {
    std::string type;
    try {
      type = common::GetString(common::ParseJson(ev.raw_json), "event_type");
    } catch (const std::exception&) {
      return;  // the client hands on decoded frames only; nothing to fold otherwise
    }
    const bool prompt_done =
        common::wire::EventKindFromName(type) == common::wire::EventKind::kPromptDone;
    // An earlier turn ending while a waiter expects its own must not say "idle".
    if (!(prompt_done && holdsIdle(ev.topic_id, ev.turn_id))) {
      sm.OnACPEvent(ev.topic_id, type);
    }
    // The store gets the event even when the idle state was held back, and it must get it before
    // the waiters are notified, because their answer is a snapshot of the store.
    store.OnACPEvent(ev.topic_id, type, ev.data, ev.turn_id, ev.item_id);
    if (prompt_done) {
      clearPermission(ev.topic_id);  // a request never outlives its turn
      notifyWaiters(ev.topic_id);
    }
  } else if (ev.event == "session:state") {
    sm.OnSessionState(ev.topic_id, ev.state);
  } else if (ev.event == "acp:permission") {
    {
      std::lock_guard lock(permissionMu);
      // Only the newest request of a topic is kept; an older one is overwritten.
      permissions[ev.topic_id] = ev.req_id;
    }
    sm.Set(ev.topic_id, statemachine::kWaitingPermission);
  } else if (ev.event == bridge::kDisconnected) {
    failAllWaiters(kLostText);
  } else if (ev.event == bridge::kReconnected) {
    // Turns and states held from before the break are dropped together with the cached topics and
    // the open permission requests, so none of them is reported as current afterwards.
    store.InvalidateAll();
    sm.InvalidateAll();
    invalidateTopicsCache();
    std::lock_guard lock(permissionMu);
    permissions.clear();
  }
}

std::string Server::Impl::pendingPermission(const std::string& topic_id) {
  std::lock_guard lock(permissionMu);
  const auto it = permissions.find(topic_id);
  return it == permissions.end() ? "" : it->second;
}

void Server::Impl::clearPermission(const std::string& topic_id, const std::string& req_id) {
  std::lock_guard lock(permissionMu);
  const auto it = permissions.find(topic_id);
  // An empty req_id removes whatever is pending. A given one removes only its own request:
  // clearing "r1" while "r2" is pending leaves "r2" in place.
  if (it != permissions.end() && (req_id.empty() || it->second == req_id)) permissions.erase(it);
}

WaitResult Server::Impl::sendAndWait(const std::string& topic_id, const std::string& input,
                                     const std::string& source, std::chrono::seconds wait,
                                     std::stop_token stop) {
  sm.Set(topic_id, statemachine::kBusy);
  {
    std::lock_guard lock(waiterMu);
    // The turn id is unknown until the reply arrives. This count makes holdsIdle keep back the end
    // of any turn meanwhile, so it has to be raised before the call goes out.
    ++sending[topic_id];
  }
  std::string raw;
  try {
    raw = callRPC("SendInput", bridge::SendInputParams(topic_id, input, source));
  } catch (...) {
    // With no turn of its own to wait for, the failed send passes on an end that was held because
    // of it; otherwise the topic would stay busy.
    if (abandonSend(topic_id)) sm.OnACPEvent(topic_id, kPromptDone);
    throw;
  }
  bridge::SendInputResp resp;
  try {
    resp = bridge::DecodeSendInputResp(raw);
  } catch (const std::exception&) {
    // an unreadable reply leaves the turn id empty: any end of round answers
  }
  // Keeps what already arrived of this very turn (events can beat the reply).
  store.MarkNewRound(topic_id, resp.turn_id);
  bool own_end_held = false;
  // Registering the waiter and lowering the count happen under one lock, so a turn that ends in
  // between is seen by one or the other.
  const std::shared_ptr<ResultQueue> queue =
      addWaiter(topic_id, resp.turn_id, /*ending_send=*/true, &own_end_held);
  // The turn ended before its reply came: its end, held back until now, makes the topic idle.
  if (own_end_held) sm.OnACPEvent(topic_id, kPromptDone);
  // An empty result here means the time ran out or the caller was told to stop; both lead to a
  // snapshot marked timed_out, with whatever output has arrived.
  if (auto r = queue->WaitFor(wait, stop)) return std::move(*r);
  if (!removeWaiter(topic_id, queue)) {
    // Already taken from the table: its result is on the way and comes at once.
    if (auto r = queue->WaitFor(kCallTimeout, std::stop_token())) return std::move(*r);
  }
  WaitResult snap = snapshotResult(topic_id);
  snap.timed_out = true;
  return snap;
}

WaitResult Server::Impl::snapshotResult(const std::string& topic_id) {
  WaitResult r;
  eventstore::Blocks output = store.GetOutput(topic_id);
  // Only the blocks are moved out, so turn_id and done can still be read from the same answer
  // below.
  r.output = std::move(output.blocks);
  r.thinking = store.GetThinking(topic_id).blocks;
  r.tool_calls = store.GetToolCalls(topic_id).tool_calls;
  r.turn_id = output.turn_id;
  r.done = output.done;
  r.outcome = store.GetOutcome(topic_id);
  return r;
}

std::shared_ptr<ResultQueue> Server::Impl::addWaiter(const std::string& topic_id,
                                                     const std::string& expected_turn_id,
                                                     bool ending_send, bool* own_end_held) {
  auto queue = std::make_shared<ResultQueue>();
  std::lock_guard lock(waiterMu);
  if (ending_send) {
    std::optional<std::string> held;
    // With two sends under way the first to finish lowers the count to one and only copies the
    // held end, leaving it for the other. The last one takes it out together with the count.
    if (--sending[topic_id] <= 0) {
      sending.erase(topic_id);
      if (auto it = heldEnd.find(topic_id); it != heldEnd.end()) {
        held = std::move(it->second);
        heldEnd.erase(it);
      }
    } else if (auto it = heldEnd.find(topic_id); it != heldEnd.end()) {
      held = it->second;
    }
    // An empty expected id accepts any end. The end of an earlier turn is not ours, so it is
    // discarded with the last send and the topic stays busy for the new turn.
    const bool ours = held && (expected_turn_id.empty() || *held == expected_turn_id);
    // The topic may go idle only if no other send is under way and nobody else waits on it;
    // otherwise the end must not show yet.
    if (own_end_held != nullptr) {
      const auto w = waiters.find(topic_id);
      *own_end_held = ours && !sending.contains(topic_id) && w == waiters.end();
    }
  }
  // The snapshot is taken while waiterMu is held. notifyWaiters runs after the store has the end
  // and needs the same lock, so either this snapshot shows the finished turn or the notification
  // finds the new waiter. Nothing that runs inside the snapshot may take waiterMu.
  WaitResult snap = snapshotResult(topic_id);
  if (snap.done && (expected_turn_id.empty() || expected_turn_id == snap.turn_id)) {
    queue->Offer(std::move(snap));  // the round ended before the wait began
    return queue;
  }
  waiters[topic_id].push_back({queue, expected_turn_id});
  return queue;
}

bool Server::Impl::abandonSend(const std::string& topic_id) {
  std::lock_guard lock(waiterMu);
  if (--sending[topic_id] > 0) return false;
  sending.erase(topic_id);
  const bool held = heldEnd.erase(topic_id) > 0;
  // True means the caller has to replay the end. With other sends or waiters left it is false,
  // since they still expect a turn of their own.
  return held && !waiters.contains(topic_id);
}

bool Server::Impl::removeWaiter(const std::string& topic_id,
                                const std::shared_ptr<ResultQueue>& queue) {
  std::lock_guard lock(waiterMu);
  const auto it = waiters.find(topic_id);
  if (it == waiters.end()) return false;
  auto& list = it->second;
  // A topic can have several waiters, even for the same turn, so the queue's identity is what
  // tells them apart.
  const auto w =
      std::find_if(list.begin(), list.end(), [&](const Waiter& x) { return x.queue == queue; });
  if (w == list.end()) return false;
  list.erase(w);
  // An empty list must not stay behind, because other methods take the mere presence of the topic
  // as a sign that someone waits.
  if (list.empty()) waiters.erase(it);
  return true;
}

void Server::Impl::notifyWaiters(const std::string& topic_id) {
  const WaitResult snap = snapshotResult(topic_id);
  if (!snap.done) return;
  std::vector<Waiter> matched;
  {
    std::lock_guard lock(waiterMu);
    const auto it = waiters.find(topic_id);
    if (it == waiters.end()) return;
    std::vector<Waiter> rest;
    for (Waiter& w : it->second) {
      // Waiters for another turn stay in the table: when t1 ends, one that expects "t1" or has no
      // id is answered, and one that expects "t2" goes on waiting.
      const bool match = w.expected_turn_id.empty() || w.expected_turn_id == snap.turn_id;
      (match ? matched : rest).push_back(std::move(w));
    }
    if (rest.empty()) {
      waiters.erase(it);
    } else {
      it->second = std::move(rest);
    }
  }
  // Offers are made after the lock is released. This is the gap in which a waiter that times out
  // finds itself gone from the table and waits again for its result.
  for (Waiter& w : matched) w.queue->Offer(snap);
}

bool Server::Impl::holdsIdle(const std::string& topic_id, const std::string& turn_id) {
  std::lock_guard lock(waiterMu);
  if (sending.contains(topic_id)) {
    // A later end replaces an earlier one, so only the newest is held for the send to judge when
    // its reply arrives.
    heldEnd[topic_id] = turn_id;
    return true;
  }
  const auto it = waiters.find(topic_id);
  if (it == waiters.end()) return false;
  // If a waiter expects "t2", the end of "t1" is held back and the end of "t2" is not. A waiter
  // without an id holds nothing, since any end answers it.
  return std::any_of(it->second.begin(), it->second.end(), [&](const Waiter& w) {
    return !w.expected_turn_id.empty() && w.expected_turn_id != turn_id;
  });
}

void Server::Impl::failAllWaiters(const std::string& text) {
  std::map<std::string, std::vector<Waiter>> all;
  {
    std::lock_guard lock(waiterMu);
    // Swapping empties the table in one step, so each waiter is answered here or by notifyWaiters
    // but not by both.
    all.swap(waiters);
  }
  WaitResult lost;
  lost.outcome = text;
  lost.timed_out = true;
  for (auto& [topic, list] : all) {
    for (Waiter& w : list) w.queue->Offer(lost);
  }
}

void Server::Impl::bootstrapIfNeeded(const std::string& topic_id) {
  if (store.IsBootstrapped(topic_id)) return;
  {
    std::lock_guard lock(bootstrapMu);
    // A second caller does not wait for the first; it returns at once and may still find the topic
    // empty.
    if (!bootstrapping.insert(topic_id).second) return;  // one is running: read what is held
  }
  // The guard removes the mark on every way out, exceptions included; a mark left behind would
  // keep the topic from being loaded again.
  struct Leave {
    Impl* self;
    const std::string& id;
    ~Leave() {
      std::lock_guard lock(self->bootstrapMu);
      self->bootstrapping.erase(id);
    }
  } leave{this, topic_id};
  std::optional<LiveTurn> turn;
  try {
    turn = DecodeLiveTurn(callRPC("GetACPHistory", bridge::GetACPHistoryParams(topic_id, 0, 1)));
  } catch (const std::exception&) {
    // a failed call or an unusable page: the round stays empty
  }
  if (!turn) {
    // A failed call and a page without an open turn are treated alike: the topic is marked as
    // done, with nothing loaded.
    store.MarkBootstrapped(topic_id);
    return;
  }
  store.Bootstrap(topic_id, turn->id, turn->question, false, turn->items);
}

std::string Server::Impl::resolveTopicStatus(const std::string& topic_id) {
  const std::string state = sm.Get(topic_id);
  // A pending permission is decided before the topic list is asked, because none of the session
  // states mapped below can express it.
  if (state == statemachine::kWaitingPermission) return state;
  std::vector<bridge::Topic> topics;
  try {
    topics = fetchTopicsCached(kResolveMaxAge);
  } catch (const std::exception&) {
    // Without a topic list the state machine's own answer is used, so a failed call does not fail
    // the status.
    return state;
  }
  for (const auto& t : topics) {
    if (t.id != topic_id) continue;
    // The listed state overrides the state machine: a topic listed as "running" is reported busy
    // even if the events seen so far say idle. A state that is not known here, or a topic missing
    // from the list, falls back to the state machine.
    if (t.session_state == "running") return statemachine::kBusy;
    if (t.session_state == "idle") return statemachine::kIdle;
    if (t.session_state == "stopped") return statemachine::kStopped;
    if (t.session_state == "starting") return statemachine::kStarting;
    return state;
  }
  return state;
}

}  // namespace pcli::mcp
