#pragma once
// The MCP server of pendrel-cli: eighteen tools over standard input and output, each
// carried out over one agent-bridge client that reconnects by itself. Keeps only caches:
// the latest round per topic, a coarse state per topic, a short-lived topic list and the
// waiters of blocking sends.
//
//   mcp::Server srv(config::WebSocketURL(cfg));
//   srv.Run();   // throws the bridge's connect error; returns when stdin ends

#include <memory>
#include <string>

namespace pcli::mcp {

class Server {
 public:
  explicit Server(std::string bridge_url);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Connects the bridge client (throws common::Error with its connect error, and then
  // reads nothing) and serves MCP on the given descriptors until input ends.
  void Run(int in_fd = 0, int out_fd = 1);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace pcli::mcp
