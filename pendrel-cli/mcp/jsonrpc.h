#pragma once
// A small MCP server over a pair of descriptors: JSON-RPC 2.0, one JSON object per line
// each way. It answers initialize, ping, tools/list and tools/call; every other method
// gets -32601 and notifications are never answered. Tool calls run on a pool of worker
// threads fed by a bounded queue (the reader waits when it is full, nothing is dropped);
// everything else is answered on the reading thread. Only protocol messages are written,
// each as one whole line under one writer lock. A request line longer than kMaxLineBytes
// is dropped unread and answered with a parse error; reading goes on at its line end.
//
//   std::vector<Tool> tools = {{"ping_topic", "...", {{"topic_id", "string", "...", true}},
//                               [](const Json& args, std::stop_token) { return ...; }}};
//   RpcServer rpc({"pendrel-cli", "1.0.0"}, std::move(tools));
//   rpc.Serve(0, 1);   // returns when input ends and running calls have written

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pcli::mcp {

using common::Json;

// The protocol versions spoken, oldest first; an unknown requested version is answered
// with the last one.
extern const std::vector<std::string> kProtocolVersions;

inline constexpr int kWorkerCount = 5;
inline constexpr std::size_t kCallQueueSize = 100;
// The longest request line; a longer one is dropped and answered with a parse error.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024 * 1024;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;

struct ToolResult {
  std::string text;
  bool is_error = false;
};

struct ToolParam {
  std::string name;
  std::string type;  // "string", "number" or "boolean"
  std::string description;
  bool required = false;
};

// A handler gets the call's "arguments" member as sent (any JSON value; null when
// absent) and a token that is stopped when input has ended. It may throw: the text of a
// std::exception becomes an error result.
using ToolHandler = std::function<ToolResult(const Json& args, std::stop_token stop)>;

struct Tool {
  std::string name;
  std::string description;
  std::vector<ToolParam> params;  // in declaration order
  ToolHandler handler;
};

struct ServerInfo {
  std::string name;
  std::string version;
};

// The tools/list entry of one tool: name, description, inputSchema, annotations.
Json ToolListEntry(const Tool& tool);

class RpcServer {
 public:
  RpcServer(ServerInfo info, std::vector<Tool> tools);
  RpcServer(const RpcServer&) = delete;
  RpcServer& operator=(const RpcServer&) = delete;

  // Reads requests from in_fd until end of input (or a read error), answering on out_fd.
  // At the end every call is told to stop waiting (its stop token), the queued ones
  // still run and all are waited for, so no line is written after Serve returns. One
  // Serve at a time.
  void Serve(int in_fd, int out_fd);

  // The answer to one request line, or nullopt when nothing is to be written; tool calls
  // are answered at once here (no pool). For tests of the message shapes.
  std::optional<Json> HandleLine(std::string_view line);

 private:
  struct Pool;
  struct Writer;
  std::optional<Json> Handle(const Json& msg, Pool* pool);
  void HandleInputLine(std::string_view line, Pool* pool);
  Json CallTool(const Json& params, std::stop_token stop) const;

  ServerInfo info_;
  std::vector<Tool> tools_;
  Writer* writer_ = nullptr;  // set for the length of Serve
};

}  // namespace pcli::mcp
