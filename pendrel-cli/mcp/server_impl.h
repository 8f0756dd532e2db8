#pragma once
// Inside the MCP server: the tool handlers (server.cpp, tools.cpp), topic resolution and
// the topic cache (server.cpp), and the live side fed by bridge events: waiters of
// blocking sends, history bootstrap and status (live.cpp). Handlers run on the RPC
// workers, handleEvent on the bridge client's read thread.
//
// Lock order: waiterMu before the event store's locks; every other lock is taken alone
// and none is held across a bridge call or while a result is offered to a waiter.

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/executor.h"
#include "common/json.h"
#include "pendrel-cli/bridge/client.h"
#include "pendrel-cli/bridge/types.h"
#include "pendrel-cli/eventstore/store.h"
#include "pendrel-cli/mcp/jsonrpc.h"
#include "pendrel-cli/mcp/server.h"
#include "pendrel-cli/statemachine/machine.h"

namespace pcli::mcp {

inline constexpr std::chrono::seconds kCallTimeout{30};
inline constexpr std::chrono::seconds kDefaultWait{300};
inline constexpr std::chrono::seconds kMaxWait{86400};  // one day: beyond it is a typo
inline constexpr std::chrono::seconds kListMaxAge{1};
inline constexpr std::chrono::seconds kResolveMaxAge{60};
inline constexpr const char* kDefaultSource = "mcp:pendrel-cli";
inline constexpr const char* kLostText = "与 Pendrel 连接断开，正在重试";
// The executor's short-task pool; its one task, the client's read thread, has a thread of
// its own.
inline constexpr std::size_t kClientPoolThreads = 1;

// What send_input_and_wait answers. output nullopt is written as null (a lost connection).
struct WaitResult {
  std::optional<std::vector<eventstore::ContentBlock>> output;
  std::vector<eventstore::ContentBlock> thinking;
  std::vector<eventstore::ToolCall> tool_calls;
  std::string turn_id;
  bool done = false;
  std::string outcome;
  bool timed_out = false;
};
Json ToJson(const WaitResult& r);

// A one-result queue: the first offer wins, later ones are dropped; never blocks.
class ResultQueue {
 public:
  void Offer(WaitResult r);
  // Waits up to d (or until stop); nullopt when nothing came.
  std::optional<WaitResult> WaitFor(std::chrono::milliseconds d, std::stop_token stop);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<WaitResult> result_;  // guarded by mu_
};

struct Waiter {
  std::shared_ptr<ResultQueue> queue;
  std::string expected_turn_id;  // may be empty: any end of round answers it
};

struct Server::Impl {
  explicit Impl(std::string url);

  std::vector<Tool> Tools();

  // Bridge access and topics (server.cpp).
  std::string callRPC(std::string_view method, const std::optional<Json>& params);
  std::vector<bridge::Topic> fetchTopics();
  // fresh (when given) tells whether the list was fetched now rather than taken held.
  std::vector<bridge::Topic> fetchTopicsCached(std::chrono::milliseconds max_age,
                                               bool* fresh = nullptr);
  void invalidateTopicsCache();
  std::string resolveID(const Json& args);

  // Live side (live.cpp).
  void handleEvent(const bridge::Event& ev);
  WaitResult sendAndWait(const std::string& topic_id, const std::string& input,
                         const std::string& source, std::chrono::seconds wait,
                         std::stop_token stop);
  WaitResult snapshotResult(const std::string& topic_id);
  // Registers a waiter. ending_send: the caller's send has its reply now; the send stops
  // counting as in flight in the same step, so no end of round slips between the two, and
  // own_end_held tells whether the end of this very turn came (and was held back) meanwhile.
  std::shared_ptr<ResultQueue> addWaiter(const std::string& topic_id,
                                         const std::string& expected_turn_id,
                                         bool ending_send = false, bool* own_end_held = nullptr);
  // A blocking send's call failed: it stops counting as in flight. True when an end of
  // round was held back for it and nothing else waits on the topic any more.
  bool abandonSend(const std::string& topic_id);
  // True when the queue was still registered (and is now withdrawn).
  bool removeWaiter(const std::string& topic_id, const std::shared_ptr<ResultQueue>& queue);
  void notifyWaiters(const std::string& topic_id);
  // Whether an end of round of turn_id must not make the topic "idle": a waiter expects
  // another turn, or a send is in flight whose turn is not known yet (that end is then
  // held back until its reply tells whose it was).
  bool holdsIdle(const std::string& topic_id, const std::string& turn_id);
  void failAllWaiters(const std::string& text);
  void bootstrapIfNeeded(const std::string& topic_id);
  std::string resolveTopicStatus(const std::string& topic_id);
  std::string pendingPermission(const std::string& topic_id);
  void clearPermission(const std::string& topic_id, const std::string& req_id = "");

  // First, so it goes last: it runs the client's read thread and joins it.
  common::Executor exec{kClientPoolThreads};

  eventstore::Store store;
  statemachine::Machine sm;

  std::mutex waiterMu;
  std::map<std::string, std::vector<Waiter>> waiters;  // guarded by waiterMu
  // Per topic: blocking sends waiting for their reply, and the turn of the last end of
  // round that came meanwhile and was held back. Guarded by waiterMu.
  std::map<std::string, int> sending;
  std::map<std::string, std::string> heldEnd;

  std::mutex bootstrapMu;
  std::set<std::string> bootstrapping;  // guarded by bootstrapMu

  std::mutex topicsCacheMu;
  std::optional<std::vector<bridge::Topic>> topicsCache;  // guarded by topicsCacheMu
  std::chrono::steady_clock::time_point topicsCacheAt;    // guarded by topicsCacheMu

  // The request id of each topic's open permission request, from "acp:permission".
  std::mutex permissionMu;
  std::map<std::string, std::string> permissions;  // guarded by permissionMu

  // Last: its read thread calls handleEvent, so it must stop before the rest goes.
  bridge::Client client;
};

}  // namespace pcli::mcp
