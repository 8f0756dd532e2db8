#pragma once
// What the benchmarks that drive the real `pendrel --headless` share: a private data
// folder and environment, start-up detection, a bridge WebSocket client and the peak
// resident size of a child. Single-threaded use only.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "pendrel/platform/process.h"

namespace bench {

using WebSocket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

// At least 32 characters, or the hub replaces it with one of its own.
inline constexpr char kBridgeToken[] = "bench-token-0123456789abcdef-0123456789abcdef";

int FreePort();
void WriteFile(const std::filesystem::path& path, const std::string& text);

// One record of topics.json.
nlohmann::ordered_json TopicRecord(const std::string& id, const std::string& name,
                                   const std::filesystem::path& work, const std::string& tool_id,
                                   const std::string& session_type);
// Writes agent_token.txt (kBridgeToken), settings.json with the bridge port and tools, and
// topics.json into the data folder below dir; returns the port.
int WriteDataFolder(const std::filesystem::path& dir, const nlohmann::ordered_json& tools,
                    const nlohmann::ordered_json& topics);

// `pendrel --headless` over dir (data folder dir/appdata/Pendrel, which the caller fills,
// temporary folder dir/tmp); returns once its start lines are out, or an invalid process
// after printing why.
pendrel::platform::Process StartHub(const std::string& pendrel, const std::filesystem::path& dir);
// SIGTERM, then waits for it to end.
void StopHub(pendrel::platform::Process& hub);

// Connects ws to a WebSocket server on 127.0.0.1:port at target, with TCP_NODELAY.
void Connect(WebSocket& ws, int port, const std::string& target);
// The bridge's path with kBridgeToken.
std::string BridgeTarget();
// Writes one call frame and reads frames until its reply; events meanwhile are dropped.
nlohmann::json Call(WebSocket& ws, const std::string& call_id, const std::string& method,
                    const nlohmann::json& params);

// The peak resident size of a live child in KiB (VmHWM), or -1.
long PeakRssKiB(pid_t pid);

}  // namespace bench
