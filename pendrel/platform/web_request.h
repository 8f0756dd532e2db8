#pragma once
// The requests to pendrel://app/ as the window shell hands them to its middleware, and the
// answers it sends back. Plain values with no GTK in sight, so the hub can build a
// middleware without linking the window library.

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace pendrel::platform {

struct WebRequest {
  std::string method = "GET";
  std::string path;   // starts with "/", percent-decoded
  std::string query;  // the text after "?" as written (may be empty)
  std::vector<std::pair<std::string, std::string>> headers;
};

struct WebResponse {
  int status = 200;
  std::string mime_type = "application/octet-stream";
  std::string body;
  // Sent besides Content-Type and the shell's own access header.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Answers one request; may be called from any thread, exactly once.
using WebAnswer = std::function<void(WebResponse)>;

// Looks at a request before the embedded files do. Runs on a worker of the shell's
// bounded pool, never on the GTK thread. Returns false to pass the request on (and then
// never calls answer); true when it answered or will answer later through answer, for
// example from a worker of its own for work that may stall.
using Middleware = std::function<bool(const WebRequest& request, const WebAnswer& answer)>;

}  // namespace pendrel::platform
