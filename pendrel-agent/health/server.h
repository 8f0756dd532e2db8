#pragma once
// The health server: "/health" (alive, relay connected) and "/e2e/fingerprint" (the static
// public key and its fingerprint) on every interface. Each request has a time limit and a
// size limit. It serves on its own io thread from Start until destruction; a port that
// cannot be taken is logged and the agent goes on without it.
//
//   health::Server h(port, agent_id, [&] { return relay.IsConnected(); }, pub);
//   h.Start();

#include <functional>
#include <memory>
#include <string>

namespace pagent::health {

class Server {
 public:
  // public_key: the 32 raw bytes, or empty (then "/e2e/fingerprint" answers 503).
  Server(int port, std::string agent_id, std::function<bool()> is_connected,
         std::string public_key);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds ":port" (IPv6 and IPv4) and serves. Logs "[health] listening on :<port>", or
  // "[health] server error: <cause>" when the port cannot be taken.
  void Start();
  // The port bound (0 before Start or after a failure); for tests that ask for port 0.
  int BoundPort() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pagent::health
