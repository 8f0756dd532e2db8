#pragma once
// One WebSocket connection to the desktop's agent bridge. Calls may be made from any
// number of threads; replies are matched by call id. One read thread delivers replies,
// runs the event handler (never under a lock) and, when reconnection is on, redials
// after a loss with a growing delay (1 s, times 1.5, at most 30 s) until Close. The read
// thread is a task of the executor the owner hands in, which joins it.
//
//   common::Executor exec(1);                       // only Spawn is used
//   bridge::Client c(exec, config::WebSocketURL(cfg));
//   c.Connect();                                    // throws common::Error
//   std::string raw = c.CallWithTimeout("ListTopics", std::nullopt, 30s);

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "pendrel-cli/bridge/types.h"

namespace common {
class Executor;
}

namespace pcli::bridge {

using EventHandler = std::function<void(const Event&)>;

class Client {
 public:
  // url: the complete WebSocket URL with the token query. The handler (may be empty)
  // runs on the read thread for every event frame and pseudo event, in arrival order.
  // exec runs the read thread from Connect on; it must outlive the client.
  Client(common::Executor& exec, std::string url, EventHandler handler = {});
  // Close(), then waits for the read thread to end (not when dropped from the handler,
  // which runs on that thread: it ends once the handler returns, and exec joins it).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Before Connect only.
  void SetAutoReconnect(bool on);
  // Tests shorten the reconnection waits with this factor (1.0: the real waits).
  void SetReconnectDelayScale(double scale);

  // Dials (plain ws:// only; TCP_NODELAY) with a 10-second limit for connection set-up
  // and upgrade together, and starts the read thread (std::system_error when no thread
  // can be started). Throws
  // common::Error "连接 Pendrel 失败: <cause>\n请确认 Pendrel 已启动且 WebSocket 服务正常".
  // The token never appears in the text.
  void Connect();

  // One call; returns the raw result text (empty when the reply had no result; "null"
  // when it was null). The time-out counts from the moment the frame is written; a call
  // made from inside the handler cannot be answered and ends by its time-out. Throws
  // common::Error: "发送消息失败: %w", "连接已关闭", "RPC 调用超时 (<method>)",
  // "RPC 错误: <text>" (also "RPC 错误: connection lost" when the connection drops).
  std::string CallWithTimeout(std::string_view method, const std::optional<common::Json>& params,
                              std::chrono::milliseconds timeout);

  // Shuts the client; safe more than once and from any thread (also from the handler).
  // Waiting calls fail at once; no pseudo event and no reconnection follow.
  void Close();

  // The id of the latest call made (0 before the first); for tests of the counter.
  std::uint64_t LastCallID() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pcli::bridge
