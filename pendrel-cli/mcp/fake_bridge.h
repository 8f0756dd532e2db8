#pragma once
// Test double of the desktop's agent bridge: a WebSocket server on 127.0.0.1 that
// answers calls through a test-given function, records them, pushes event frames and can
// drop its connections or stop and start listening on the same port. Runs on one thread
// of its own; every member may be called from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace pcli::mcp::testing {

using common::Json;

struct FakeReply {
  FakeReply() = default;
  FakeReply(Json r) : result(std::move(r)) {}  // NOLINT: implicit on purpose, for tables
  static FakeReply Error(std::string text) {
    FakeReply r;
    r.error = std::move(text);
    return r;
  }

  Json result = Json::object();
  std::optional<std::string> error;
  std::vector<Json> events_before;  // pushed to every client before the reply is written
  bool no_reply = false;
};

class FakeBridge {
 public:
  using Handler = std::function<FakeReply(const std::string& method, const Json& params)>;

  FakeBridge();  // listening on a free port; every call answered with {} until SetHandler
  ~FakeBridge();
  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  std::string URL() const;  // with a token query
  void SetHandler(Handler h);
  void Push(const Json& event);  // to every connected client
  void DropAll();                // closes every connection without a close frame
  void StopListening();          // DropAll and no more connections
  void StartListening();         // the same port again
  int Connections() const;

  // Calls seen so far (method and params), in arrival order.
  std::vector<std::pair<std::string, Json>> Calls() const;
  int CountOf(const std::string& method) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Polls pred every 10 ms until it holds or timeout passes.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace pcli::mcp::testing
