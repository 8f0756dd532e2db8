#pragma once
// The agent's one relay connection: dial (ws or wss, through a CONNECT proxy when the
// environment asks), "register_agent" and its acknowledgement, then messages until the
// connection ends. Every write (texts, pings, re-registration, the close frame) passes one
// bounded queue with a write deadline; an overflow or a missed deadline ends the
// connection instead of blocking the writer. The socket work runs on the client's own io
// thread; on_message is called there, one message at a time, in arrival order, and must
// not block for long. Send, Close and IsConnected may be called from any thread.
//
//   relay::Client c({.agent_id = id, .ping_interval = 30s});
//   c.Connect(relay_url, ticket);                          // throws common::Error
//   c.ReadLoop([](std::string msg) {...}, [] {...});       // returns when it ends

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace pagent::relay {

using namespace std::chrono_literals;

struct Options {
  std::string agent_id;
  std::string agent_version = "1.0.0";
  std::string platform = "linux/amd64";
  std::chrono::nanoseconds ping_interval = 30s;
  std::chrono::nanoseconds re_register_interval = 180s;
  // The wait for "register_agent_ack" after the upgrade.
  std::chrono::nanoseconds ack_timeout = 45s;
  std::chrono::nanoseconds handshake_timeout = 45s;
  // A write the relay does not take within this time ends the connection.
  std::chrono::nanoseconds write_deadline = 30s;
  // Writes waiting at once; one more ends the connection.
  std::size_t max_queued_writes = 4096;
  // A message longer than this is discarded as it arrives; the connection stays.
  std::size_t max_message_bytes = std::size_t{32} << 20;
};

inline constexpr const char* kPendrelVersion = "1.0.0";

class Client {
 public:
  explicit Client(Options options);
  ~Client();  // closes and joins the io thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Throws common::Error: "relay: invalid URL: ...", "relay: dial error: ...",
  // "relay: register_agent send error: ...", "relay: register_agent_ack read error: ...",
  // "relay: unexpected handshake response: <message>". The ticket is never in the text.
  void Connect(const std::string& relay_url, const std::string& ticket);
  // Runs until the current connection ends; on_close runs last, on this thread.
  void ReadLoop(std::function<void(std::string message)> on_message, std::function<void()> on_close);
  // Queues one text message. Throws common::Error "relay: not connected", or
  // "relay: send queue full" (the connection is then ended).
  void Send(std::string message);
  // Close frame 1000 (waited for up to a few seconds), then the socket; safe to repeat.
  void Close();
  bool IsConnected() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pagent::relay
