#pragma once
// PendrelSource: the agent's client of the desktop's agent bridge (ws://127.0.0.1:<port>/
// internal/ws). Calls are numbered "rpc-N" for the life of the process and wait for their
// reply (10 s; 315 s for a chat search); calls waiting when the desktop drops fail at
// once. Pushed events become relay messages through the send function or go to the
// dispatcher's callbacks, all on the source's own io thread, which therefore must not
// make bridge calls. After a loss one reconnection task redials every interval, reading
// the token file anew before each dial. Every member may be called from any thread.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace pagent::bridge {

using SendFn = std::function<void(const std::string& message)>;

struct SourceCallbacks {
  std::function<void(const std::string& topic_id, const std::string& event_type,
                     const std::string& data, const std::string& turn_id,
                     const std::string& item_id)>
      OnACPEvent;
  std::function<void(const std::string& topic_id, const std::string& req_id,
                     const std::string& data)>
      OnACPPermission;
  std::function<void(const std::string& topic_id, const std::string& state,
                     const std::string& status)>
      OnStateChanged;
  std::function<void(const std::string& action, const std::string& topic_json)> OnTopicChanged;
  std::function<void(const std::string& topic_id, const std::string& action,
                     const std::optional<std::vector<std::string>>& list)>
      OnQueueChanged;
};

struct SourceOptions {
  std::string ws_url;      // without the token
  std::string token_file;  // read before each dial, trimmed
  std::chrono::nanoseconds reconnect_interval = std::chrono::seconds(30);
  std::chrono::nanoseconds topic_refresh_delay = std::chrono::seconds(1);
  std::chrono::milliseconds call_timeout{10'000};
  std::chrono::milliseconds search_timeout{315'000};
};

class PendrelSource {
 public:
  explicit PendrelSource(SourceOptions options);
  ~PendrelSource();  // Stop, then joins its threads
  PendrelSource(const PendrelSource&) = delete;
  PendrelSource& operator=(const PendrelSource&) = delete;

  void SetCallbacks(SourceCallbacks callbacks);
  // Installs send, then dials unless a connection is open. Throws common::Error
  // "connect to pendrel: <cause>" (the token never in it).
  void Connect(SendFn send, std::function<void()> on_disconnect);
  // Starts the reconnection task unless one runs.
  void AutoReconnect();
  bool Connected() const;
  // Ends the reconnection task and the connection; calls fail from now on.
  void Stop();

  // The result text of one call. Throws common::Error: "not connected to pendrel",
  // "rpc error: <text>", "rpc timeout: <method>", "not connected to pendrel: connection lost".
  std::string CallRPC(const std::string& method, const common::Json& params);
  // The client event (a record with "event"); dropped with a log line when disconnected.
  // True when it was handed to the connection.
  bool SendEvent(const common::Json& record);

  // Typed calls.
  common::Json GetTopics();  // array of topic rows as TopicInfo; [] after a failure
  void StartSession(const std::string& topic_id);  // throws the call's error (logged)
  void StopSession(const std::string& topic_id);   // likewise
  void CancelInput(const std::string& topic_id);   // likewise
  struct InputResult {
    std::string turn_id, dispatch;
  };
  InputResult HandleInput(const std::string& topic_id, const std::string& text);  // throws
  std::optional<std::vector<std::string>> GetQueue(const std::string& topic_id);  // throws
  void ResizeTerminal(const std::string& topic_id, std::int64_t cols, std::int64_t rows);
  std::string GetTerminalHistory(const std::string& topic_id);  // raw bytes; "" on failure

  std::uint64_t LastCallID() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// One "topics_sync" row from a desktop topic row: the documented keys, in order.
common::Json TopicInfoFrom(const common::Json& row);

}  // namespace pagent::bridge
