#pragma once
// A coarse per-topic state for MCP clients: is the topic ready for the next prompt?
// Fed by the bridge's "session:state" and "acp:event" frames and by direct writes of the
// MCP server; forgotten on every reconnect.

#include <map>
#include <shared_mutex>
#include <string>

namespace pcli::statemachine {

// "unknown" (no entry), "stopped", "starting", "idle", "busy", "waiting_permission".
using State = std::string;

inline constexpr const char* kUnknown = "unknown";
inline constexpr const char* kStopped = "stopped";
inline constexpr const char* kStarting = "starting";
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kBusy = "busy";
inline constexpr const char* kWaitingPermission = "waiting_permission";

class Machine {
 public:
  State Get(const std::string& topic_id) const;
  void Set(const std::string& topic_id, const State& state);
  void InvalidateAll();
  // Read and write under one exclusive hold.
  void OnSessionState(const std::string& topic_id, const std::string& session_state);
  void OnACPEvent(const std::string& topic_id, const std::string& event_type);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, State> states_;
};

}  // namespace pcli::statemachine
