/*
 * Bytes read from a descriptor are cut into lines, parsed and answered as JSON-RPC messages. Serve
 * feeds each line to HandleInputLine and on to Handle, which returns an answer for the reading
 * thread to write, or queues a tool call in the Pool. A worker then runs CallTool and writes the
 * answer itself through the same Writer, so answers to calls can come in another order than their
 * requests. HandleLine takes the same path without a pool and runs the call in place. At the end
 * the pool has to be shut down before the writer goes away.
 */
#include "pendrel-cli/mcp/jsonrpc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/line_splitter.h"
#include "pendrel-cli/bridge/log.h"

namespace pcli::mcp {

// The order matters: initialize falls back to the last entry, so a new version belongs at the end.
const std::vector<std::string> kProtocolVersions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                    "2025-11-25"};

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

Json Response(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json ErrorResponse(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// A failed tool call is still a JSON-RPC result, marked by isError; the error member is kept for
// requests that could not be dispatched.
Json TextResult(const std::string& text, bool is_error) {
  return Json{{"content", Json::array({{{"type", "text"}, {"text", text}}})},
              {"isError", is_error}};
}

}  // namespace

// Whole lines under one lock, so answers of different workers never interleave.
class RpcServer::Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  void Line(const Json& msg) {
    // The text is built before the lock is taken, so a large answer does not hold up the other
    // workers while it is serialized.
    const std::string line = common::DumpCompact(msg) + "\n";
    std::lock_guard lock(mu_);
    // After one failed write later lines are dropped silently, while queued calls still run to
    // their end.
    if (failed_) return;
    if (const int err = common::WriteAll(fd_, line); err != 0) {
      failed_ = true;  // the client is gone; one log line is enough
      bridge::LogStderr(std::string("[mcp] 写出失败: ") + std::strerror(err));
    }
  }

 private:
  int fd_;
  std::mutex mu_;
  bool failed_ = false;  // guarded by mu_
};

// The worker threads of tool calls and their bounded queue.
struct RpcServer::Pool {
  using Job = std::function<void(std::stop_token)>;

  explicit Pool(int workers) {
    // The threads start in the constructor's body, when the mutex, the conditions and the queue
    // they use have been built.
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { Work(); });
  }
  // Serve has normally shut the pool down already; a second run finds no threads left and does
  // nothing more.
  ~Pool() { Shutdown(); }

  // Waits while the queue is full: a call is never dropped.
  void Push(Job job) {
    std::unique_lock lock(mu);
    not_full.wait(lock, [&] { return q.size() < kCallQueueSize || closed; });
    // Serve pushes and shuts down on the same thread, so no call is waiting here when closed
    // becomes true.
    if (closed) return;
    q.push_back(std::move(job));
    not_empty.notify_one();
  }

  // Tells the calls to stop waiting, lets the queued ones run and waits for all, so a
  // script that writes a call and closes its side still gets the answer.
  void Shutdown() {
    {
      std::lock_guard lock(mu);
      // Setting this under the lock keeps a worker from testing the condition, missing the change
      // and then sleeping through the notification.
      closed = true;
    }
    stop.request_stop();
    not_empty.notify_all();
    not_full.notify_all();
    // Destroying a jthread joins it. Its own stop token is not used by Work, so the threads leave
    // only because closed was set above.
    threads.clear();  // joins
  }

  void Work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        not_empty.wait(lock, [&] { return !q.empty() || closed; });
        // The wait ends with an empty queue only after closing, so a worker exits once everything
        // queued has been taken.
        if (q.empty()) return;
        job = std::move(q.front());
        q.pop_front();
        not_full.notify_one();
      }
      // The job runs outside the lock, so other workers can take calls and the reader can queue
      // more meanwhile.
      job(stop.get_token());
    }
  }

  std::mutex mu;
  std::condition_variable not_empty, not_full;
  std::deque<Job> q;    // guarded by mu
  bool closed = false;  // guarded by mu
  std::stop_source stop;
  std::vector<std::jthread> threads;
};

Json ToolListEntry(const Tool& tool) {
  Json props = Json::object();
  Json required = Json::array();
  for (const ToolParam& p : tool.params) {
    props[p.name] = {{"type", p.type}, {"description", p.description}};
    if (p.required) required.push_back(p.name);
  }
  Json schema{{"type", "object"}, {"properties", std::move(props)}};
  // A tool without required parameters gets no "required" member at all, rather than an empty
  // list.
  if (!required.empty()) schema["required"] = std::move(required);
  return Json{{"name", tool.name},
              {"description", tool.description},
              {"inputSchema", std::move(schema)},
              {"annotations",
               {{"readOnlyHint", false},
                {"destructiveHint", true},
                {"idempotentHint", false},
                {"openWorldHint", true}}}};
}

RpcServer::RpcServer(ServerInfo info, std::vector<Tool> tools)
    : info_(std::move(info)), tools_(std::move(tools)) {}

Json RpcServer::CallTool(const Json& params, std::stop_token stop) const {
  // Params that are not an object leave the name empty, and the call then normally ends as an
  // unknown tool.
  const std::string name = params.is_object() ? common::GetString(params, "name") : "";
  const auto it =
      std::find_if(tools_.begin(), tools_.end(), [&](const Tool& t) { return t.name == name; });
  if (it == tools_.end()) return TextResult("unknown tool: " + name, true);
  Json args = nullptr;
  if (params.is_object() && params.contains("arguments")) args = params["arguments"];
  try {
    ToolResult r = it->handler(args, std::move(stop));
    return TextResult(r.text, r.is_error);
  } catch (const std::exception& e) {
    return TextResult(e.what(), true);
  }
}

std::optional<Json> RpcServer::Handle(const Json& msg, Pool* pool) {
  if (!msg.is_object()) return ErrorResponse(nullptr, kInvalidRequest, "Invalid Request");
  const auto method_it = msg.find("method");
  // An id that is present but null still counts as an id, so such a request is answered; only a
  // missing id makes a notification.
  const bool has_id = msg.contains("id");
  const Json id = has_id ? msg["id"] : Json(nullptr);
  // This test comes before the one for notifications, so an object with neither method, result nor
  // error is answered with an error even when it has no id.
  if (method_it == msg.end() || !method_it->is_string()) {
    // A client's answer to a request of ours: we send none, so there is nothing to do.
    if (msg.contains("result") || msg.contains("error")) return std::nullopt;
    return ErrorResponse(id, kInvalidRequest, "Invalid Request");
  }
  if (!has_id) return std::nullopt;  // notifications are never answered
  const std::string method = method_it->get<std::string>();
  const Json params = msg.contains("params") ? msg["params"] : Json::object();
  if (method == "initialize") {
    std::string version = params.is_object() ? common::GetString(params, "protocolVersion") : "";
    if (std::find(kProtocolVersions.begin(), kProtocolVersions.end(), version) ==
        kProtocolVersions.end()) {
      // A request for "1999-01-01" is therefore answered with "2025-11-25", and the client decides
      // whether to go on.
      version = kProtocolVersions.back();
    }
    return Response(id, {{"protocolVersion", version},
                         {"capabilities", {{"tools", {{"listChanged", false}}}}},
                         {"serverInfo", {{"name", info_.name}, {"version", info_.version}}}});
  }
  if (method == "ping") return Response(id, Json::object());
  if (method == "tools/list") {
    Json list = Json::array();
    for (const Tool& t : tools_) list.push_back(ToolListEntry(t));
    return Response(id, {{"tools", std::move(list)}});
  }
  if (method == "tools/call") {
    if (pool == nullptr) return Response(id, CallTool(params, std::stop_token()));
    // The id and params are captured by value because the job may run after the parsed message is
    // gone.
    pool->Push([this, id, params](std::stop_token stop) {
      writer_->Line(Response(id, CallTool(params, std::move(stop))));
    });
    return std::nullopt;
  }
  return ErrorResponse(id, kMethodNotFound, "Method not found: " + method);
}

std::optional<Json> RpcServer::HandleLine(std::string_view line) {
  Json msg;
  try {
    msg = common::ParseJson(line);
  } catch (const std::exception&) {
    return ErrorResponse(nullptr, kParseError, "Parse error");
  }
  return Handle(msg, nullptr);
}

void RpcServer::HandleInputLine(std::string_view line, Pool* pool) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  // Trailing blanks and carriage returns are cut off first, so a lone "\r" counts as an empty line
  // and gets no parse error.
  if (line.empty()) return;
  Json msg;
  try {
    msg = common::ParseJson(line);
  } catch (const std::exception&) {
    writer_->Line(ErrorResponse(nullptr, kParseError, "Parse error"));
    return;
  }
  if (auto answer = Handle(msg, pool)) writer_->Line(*answer);
}

void RpcServer::Serve(int in_fd, int out_fd) {
  // A client that has gone away must not kill the process on the next write.
  std::signal(SIGPIPE, SIG_IGN);
  Writer writer(out_fd);
  writer_ = &writer;
  // The pool is declared after the writer and so destroyed before it; its workers never outlive
  // the object they write to.
  Pool pool(kWorkerCount);
  common::LineSplitter lines(kMaxLineBytes);
  const auto on_line = [&](std::string_view line) { HandleInputLine(line, &pool); };
  const auto on_drop = [&] {
    bridge::LogStderr(fmt::format("[mcp] 输入行超过 {} 字节，已丢弃", kMaxLineBytes));
    writer.Line(ErrorResponse(nullptr, kParseError, "Parse error"));
  };
  std::vector<char> chunk(kReadChunk);
  for (;;) {
    const ssize_t n = ::read(in_fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) bridge::LogStderr(std::string("[mcp] 读取输入失败: ") + std::strerror(errno));
    // End of input and a read error leave the loop alike, so calls already queued are answered in
    // both cases.
    if (n <= 0) break;
    lines.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), on_line, on_drop);
  }
  if (auto last = lines.Finish()) HandleInputLine(*last, &pool);  // a last line without its end
  // This has to come before the pointer is cleared, since the calls still running write through
  // writer_.
  pool.Shutdown();
  writer_ = nullptr;
}

}  // namespace pcli::mcp
