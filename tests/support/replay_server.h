#pragma once
// Test-only: an HTTP server on 127.0.0.1 that answers each request with the reply its
// handler picks, written as raw bytes so that tests can send what a real provider sends
// and what a broken one does (a cut body, a stall, no answer at all). Every request is
// recorded. Each connection is served on a thread of its own; the destructor ends them all.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace pendrel::test {

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  common::Json Json() const;  // the body parsed; null when it is not JSON
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  // The header's value (name lower-cased), empty when absent.
  std::string Header(const std::string& name) const;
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
  // Read the request, then never answer: not even the status line goes out.
  bool silent = false;
  // Send the body without a Content-Length; closing the connection ends it.
  bool no_length = false;
};

class ReplayServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  explicit ReplayServer(Handler handler);
  ~ReplayServer();
  ReplayServer(const ReplayServer&) = delete;
  ReplayServer& operator=(const ReplayServer&) = delete;

  std::string Base() const;  // "http://127.0.0.1:<port>"
  std::vector<SeenRequest> Seen() const;
  std::size_t SeenCount() const;
  // Connections served so far that are still open.
  int OpenConnections() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;      // guarded by mu_
  std::vector<int> open_fds_;          // guarded by mu_
  bool closing_ = false;               // guarded by mu_
  std::vector<std::jthread> workers_;  // accept thread only, joined by the destructor
  std::jthread acceptor_;
};

}  // namespace pendrel::test
