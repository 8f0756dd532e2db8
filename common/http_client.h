#pragma once
// common::http: the one HTTP client of the programs that talk to web services (model
// providers, web search, update and cloud hosts), on libcurl. It is its own library
// (`common_http`), so a program that makes no HTTP request links no libcurl.
//
// A Client is safe for concurrent use: each request runs on an easy handle of its own.
// Every request has an overall time-out, can be stopped through a std::stop_token (the
// transfer ends within about a second of the request), and reads bounded bodies only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The longest line Stream hands on; a longer one ends the request with an Error.
inline constexpr std::size_t kMaxLine = 1 << 20;

// A piece of a downloaded body and the response's content length (-1 when unknown).
using ChunkSink = std::function<void(std::string_view chunk, std::int64_t content_length)>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;  // sent as given; empty sends no body
  // The whole exchange, connecting included; zero means no limit (a stop still ends it).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  // Do and the error body of Stream: a longer body ends the request with an Error.
  std::size_t body_limit = std::size_t{16} << 20;
  // Redirects followed; a request that carries a key (an Authorization, x-api-key,
  // x-goog-api-key or api-key header, or `keyed`) never follows one to another origin.
  int max_redirects = 5;
  bool keyed = false;  // set when the key travels in the URL or the body
  // A transfer that receives no byte for this long ends (zero: no such limit).
  std::chrono::seconds stall_timeout{0};
};

struct Response {
  int status = 0;
  Headers headers;  // names lower-cased, in arrival order (the final response's only)
  std::string body;
  bool truncated = false;  // DoPrefix stopped reading at its limit

  // The first value of a header (name in any case), empty when absent.
  std::string Header(std::string_view name) const;
};

// No response: the request could not be built, the host could not be reached, the time-out
// passed or the stop token fired. The text is the cause (libcurl's message), never a header
// value or the URL's query, so it can be shown and logged.
class TransportError : public Error {
 public:
  enum class Kind { kBadRequest, kConnect, kTimeout, kStopped, kOther };
  TransportError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The whole response. Throws TransportError without a response, Error past body_limit.
  Response Do(const Request& request, std::stop_token stop = {}) const;

  // At most `limit` bytes of the body, then the connection is closed (`truncated` set when
  // more was coming).
  Response DoPrefix(const Request& request, std::size_t limit, std::stop_token stop = {}) const;

  // A line-streamed body (server-sent events, JSON lines). A 2xx answer calls on_line once per
  // line, without its "\n" and a trailing "\r", the last line even without a line end; the
  // returned Response then has an empty body. Any other status reads the body as Do does and
  // calls on_line never. A line longer than kMaxLine ends the request with an Error; an
  // exception thrown by on_line ends it and propagates.
  Response Stream(const Request& request, const std::function<void(std::string_view line)>& on_line,
                  std::stop_token stop = {}) const;

  // A body of any size in pieces: a 2xx answer calls on_chunk for every piece as it arrives
  // (the returned Response then has an empty body); any other status reads the body as Do
  // does and calls on_chunk never. An exception thrown by on_chunk ends the request and
  // propagates.
  Response Download(const Request& request, const ChunkSink& on_chunk,
                    std::stop_token stop = {}) const;
};

}  // namespace common::http
