#pragma once
// Server: the desktop's side of the agent bridge, a WebSocket endpoint on 127.0.0.1 at
// "/internal/ws" guarded by the token in agent_token.txt. It answers the calls of the
// bridge clients through an AppBridge and pushes the hub's per-topic events to every client.
//
//   auto server = agentbridge::Server::NewServer(exec, app, data_dir);  // throws common::Error
//   server->SetOnStatusChanged([](const agentbridge::StatusSnapshot& s) { ... });
//   server->Start(port);                                            // throws common::Error
//   server->OnOutput(topic_id, bytes);                              // never blocks
//
// Threads: every member is safe to call from any thread. Push operations only enqueue: each
// client has a bounded outgoing queue and a write deadline, and a client that falls behind
// is dropped instead of slowing the caller or the other clients; the queue is bounded in
// bytes. Events pushed from one thread reach every client in the order pushed, except that
// a topic's output still waiting in a client's queue takes in later output of that topic
// (one frame, the same bytes in order) unless another event of that topic, or one of no
// topic, was queued in between: so output of one topic may pass events of other topics.
// Calls in flight are bounded per client (its further frames wait in the socket) and in
// all; a call beyond that, or one no thread can be started for, is answered with an error.
// Callbacks run without any server lock, on one of the server's network threads or on the
// thread that caused the report. A call runs on the network thread while no other does
// (a standby thread serves the network once such a call has run for a few milliseconds),
// else on `exec`'s threads; ordered ones always on `exec`. Lifetime: `app` and `exec` must outlive the server; the destructor
// stops the listener and waits for the calls in progress to return.
// Callbacks and calls into `app` must not call Stop, Restart or drop the last reference:
// they may run on a network thread that those wait for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bridge_wire.h"
#include "common/json.h"
#include "pendrel/agentbridge/appbridge.h"

namespace common {
class Executor;
}

namespace pendrel::agentbridge {

inline constexpr int kDefaultPort = 19721;

// The listener's state as the front end sees it ("agentbridge:status").
struct StatusSnapshot {
  std::string status;  // "stopped", "running" or "error"
  int port = 0;
  std::string address;  // "127.0.0.1:<port>" when port > 0, else ""
  std::string error;    // left out of the JSON when empty
  int connectedCount = 0;
};
void to_json(common::Json& j, const StatusSnapshot& s);

// One pushed event frame, as every program of the bridge reads it.
using Event = common::wire::Event;
// The raw text of a topic row as an event's topic: the row when it is a non-empty object,
// else nothing.
std::string EventTopic(const common::Json& row);

class Server {
 public:
  using StatusCallback = std::function<void(const agentbridge::StatusSnapshot&)>;
  // (event name, the client's whole frame text)
  using AgentEventCallback = std::function<void(const std::string&, const std::string&)>;

  // Loads or creates the token in data_dir/agent_token.txt; the server starts "stopped".
  // Throws common::Error ("generate token: ...", "write token: ...").
  static std::shared_ptr<Server> NewServer(common::Executor& exec, AppBridge* app,
                                           const std::filesystem::path& data_dir);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on 127.0.0.1:port (kDefaultPort when port <= 0). Throws common::Error when
  // already running or when the listen fails (the status then reads "error").
  void Start(int port);
  // Closes every client and the listener; waits up to 2 s for serving to end. Succeeds
  // when nothing runs. Throws common::Error on a time-out.
  void Stop();
  // Stop, then Start(port); port <= 0 means the last port.
  void Restart(int port);

  agentbridge::StatusSnapshot StatusSnapshot() const;
  int ConnectedCount() const;
  // The token clients must present (as read from the file, trailing white space trimmed).
  const std::string& Token() const;

  // Set once, right after creation (safe at any time).
  void SetOnStatusChanged(StatusCallback cb);
  void SetOnAgentEvent(AgentEventCallback cb);

  // Push operations; each broadcasts one event frame to every client.
  void OnOutput(const std::string& topic_id, std::string_view bytes);  // "session:output"
  void OnState(const std::string& topic_id, const std::string& state,
               const std::string& status);  // "session:state"
  void OnACPEvent(const std::string& topic_id, const std::string& event_type,
                  const std::string& data, const std::string& turn_id,
                  const std::string& item_id);  // "acp:event"
  void OnACPPermission(const std::string& topic_id, const std::string& req_id,
                       const std::string& raw_json);                            // "acp:permission"
  void OnUsageChanged(const std::string& topic_id, const common::Json& usage);  // "usage_changed"
  void OnSystemNote(const std::string& topic_id, const common::Json& note);     // "system_note"
  void OnTerminalResized(const std::string& topic_id, std::uint16_t cols,
                         std::uint16_t rows);  // "terminal:resized"
  void OnTopicsChanged(const std::string& action,
                       const common::Json& topic_row);  // "topics:changed"
  // Stores the topic's queue snapshot (answers GetQueue), then "queue:changed".
  void OnQueueChanged(const std::string& topic_id, const std::string& action,
                      const std::vector<std::string>& texts);
  // The broadcast itself: encodes the frame once, enqueues it for every client.
  void sendEvent(const Event& ev);

  // The last queue pushed for the topic; empty when none was.
  std::vector<std::string> GetQueue(const std::string& topic_id) const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pendrel::agentbridge
