#pragma once
// Test-only: an HTTP server on 127.0.0.1 that answers each request with the reply its
// handler picks, written as raw bytes so that tests can send what a real provider sends
// and what a broken one does (a cut body, a stall). Every request is recorded. Each
// connection is served on a thread of its own; the destructor ends them all.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace pendrel::agentchat::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  common::Json Json() const;  // the body parsed; null when it is not JSON
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

struct Reply {
  int status = 200;
  std::string content_type = "text/event-stream";
  std::string body;
  // Send the body, then hold the connection open without ending it until the client
  // leaves or the server ends.
  bool stall = false;
  // Announce more body than is sent, then close: a stream cut off mid-way.
  bool cut = false;
};

class ReplayServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit ReplayServer(Handler handler);
  ~ReplayServer();
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  std::string Base() const;  // "http://127.0.0.1:<port>"
  std::vector<SeenRequest> Seen();
  // Connections served so far that are still open.
  int OpenConnections();

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;      // guarded by mu_
  std::vector<int> open_fds_;          // guarded by mu_
  bool closing_ = false;               // guarded by mu_
  std::vector<std::jthread> workers_;  // accept thread only, joined by the destructor
  std::jthread acceptor_;
};

// A server-sent event stream of OpenAI chat-completion chunks, one per piece, then
// "data: [DONE]".
std::string OpenAIStream(const std::vector<std::string>& pieces, bool done = true);
// An Anthropic messages stream: message_start, one text_delta per piece, message_stop.
std::string AnthropicStream(const std::vector<std::string>& pieces);
// A chat-completions reply with the given content and tool calls (each {id, name, arguments}).
std::string ChatReply(const common::Json& content, const common::Json& tool_calls = nullptr);

}  // namespace pendrel::agentchat::test
