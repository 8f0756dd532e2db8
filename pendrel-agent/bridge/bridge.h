#pragma once
// Bridge: the agent's hub. It keeps the relay connection in a loop (login, connect, read),
// answers the relay's own messages, keeps one end-to-end session per remote client
// (hello limits, at most 200 sessions, idle clean-up, throttled "session_expired"),
// opens sealed frames, runs each client's requests in order on a bounded worker of that
// client (never on the relay's read loop), and seals every answer and every desktop event
// for the sessions. Thread-safe: relay messages arrive on the relay's io thread, desktop
// events on the source's, requests run on the executor, Stop may come from any thread.
//
//   bridge::Bridge hub(options, relay, static_key, &source);
//   hub.Start(stop_token);   // blocks until the stop

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "common/json.h"
#include "pendrel-agent/crypto/keys.h"

namespace pagent::relay {
class Client;
}

namespace pagent::bridge {

class PendrelSource;

struct BridgeOptions {
  std::string auth_url;
  std::string agent_id;
  std::string key;
  std::chrono::nanoseconds reconnect_delay = std::chrono::seconds(5);
  bool e2e_required = true;
  std::string toast_state_path;  // agent_toast_shown.json; empty: not remembered
  // Never reachable by a remote file request, even inside a topic's work directory.
  std::filesystem::path data_dir;
  // Where "pendrel-remote-uploads" goes; empty: the private temporary folder.
  std::filesystem::path upload_base;
  std::chrono::nanoseconds gc_interval = std::chrono::minutes(5);
  std::chrono::nanoseconds session_idle = std::chrono::minutes(30);
  // The clock of the hello limits, notices and idle clean-up; tests inject one.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Requests queued for one client at once; more are dropped with a log line.
  std::size_t max_queued_per_client = 64;
};

inline constexpr std::size_t kMaxSessions = 200;

class Bridge {
 public:
  // Throws common::Error "staticKey is required for E2E" without a key. source may be null.
  Bridge(BridgeOptions options, relay::Client& relay, std::shared_ptr<const crypto::StaticKey> key,
         PendrelSource* source);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // The connection loop; returns after the stop (the caller closes the relay client).
  void Start(std::stop_token stop);
  // One relay message, or the plaintext of a sealed one (sealed, with its sender).
  void HandleMessage(const std::string& raw, bool sealed, const std::string& requester);

  std::size_t SessionCount() const;

  // One pass of the idle clean-up that Start runs every gc_interval (tests call it with
  // the injected clock), and the sizes of the tables it prunes.
  void CleanUp();
  struct TableSizes {
    std::size_t sessions = 0;
    std::size_t hello_lists = 0;  // per-client hello times
    std::size_t notices = 0;      // last "session_expired" notice per client
  };
  TableSizes Sizes() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pagent::bridge
