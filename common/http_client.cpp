#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace common::http {

namespace {

// The statuses whose Location is followed; 303 (and 301/302 after a POST) turn into a GET.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using UrlHandle = std::unique_ptr<CURLU, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, CurlDeleter>;

// NO_PROXY from the environment plus loopback: a local endpoint is never proxied.
std::string NoProxyList() {
  std::string list = "localhost,127.0.0.1,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') continue;
    // libcurl honours "*" only as the whole list.
    if (std::string_view(value) == "*") return value;
    return std::string(value) + "," + list;
  }
  return list;
}

bool CarriesKey(const Request& request) {
  if (request.keyed) return true;
  for (const auto& [name, value] : request.headers) {
    for (std::string_view key : {"authorization", "x-api-key", "x-goog-api-key", "api-key"}) {
      if (SameName(name, key)) return true;
    }
  }
  return false;
}

// "scheme://host:port" with the scheme's default port filled in; empty when unparsable.
std::string OriginOf(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), which[i], &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    parts[i] = Lower(value);
    curl_free(value);
  }
  return parts[0] + "://" + parts[1] + ":" + parts[2];
}

TransportError::Kind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return TransportError::Kind::kBadRequest;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return TransportError::Kind::kConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportError::Kind::kTimeout;
    case CURLE_ABORTED_BY_CALLBACK:
      return TransportError::Kind::kStopped;
    default:
      return TransportError::Kind::kOther;
  }
}

enum class BodyMode { kWhole, kPrefix, kLines, kChunks };

// One transfer's state, touched only by libcurl's callbacks on the calling thread.
struct Transfer {
  BodyMode mode = BodyMode::kWhole;
  std::size_t limit = 0;  // body_limit, or the prefix length
  const std::function<void(std::string_view)>* on_line = nullptr;
  const ChunkSink* on_chunk = nullptr;  // kChunks only
  std::stop_token stop;
  CURL* curl = nullptr;

  Response response;
  std::optional<bool> streaming;  // decided on the first body bytes: a 2xx in kLines mode
  std::string carry;              // the line begun in an earlier chunk
  bool over_limit = false;        // the whole body was longer than limit
  bool prefix_done = false;       // DoPrefix has its bytes
  std::exception_ptr failure;     // thrown by on_line, or a line too long
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
    t->response.headers.clear();  // an interim 1xx answer came first
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(Lower(TrimSpace(line.substr(0, colon))),
                                   std::string(TrimSpace(line.substr(colon + 1))));
  return n;
}

// Hands on every complete line of chunk; false when the transfer must end.
bool SplitLines(Transfer* t, std::string_view chunk) {
  while (!chunk.empty()) {
    const auto eol = chunk.find('\n');
    if (eol == std::string_view::npos) {
      if (t->carry.size() + chunk.size() > kMaxLine) {
        t->failure = std::make_exception_ptr(
            Error("the answer has a line longer than " + std::to_string(kMaxLine) + " bytes"));
        return false;
      }
      t->carry.append(chunk);
      return true;
    }
    std::string_view line = chunk.substr(0, eol);
    chunk.remove_prefix(eol + 1);
    if (!t->carry.empty()) {
      t->carry.append(line);
      line = t->carry;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      t->failure = std::make_exception_ptr(
          Error("the answer has a line longer than " + std::to_string(kMaxLine) + " bytes"));
      return false;
    }
    try {
      (*t->on_line)(line);
    } catch (...) {
      t->failure = std::current_exception();
      return false;
    }
    t->carry.clear();
  }
  return true;
}

// Hands on one piece of a body; false when the transfer must end.
bool PassChunk(Transfer* t, std::string_view chunk) {
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  try {
    (*t->on_chunk)(chunk, static_cast<std::int64_t>(length));
  } catch (...) {
    t->failure = std::current_exception();
    return false;
  }
  return true;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->stop.stop_requested()) return 0;
  if (!t->streaming) {
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    t->streaming = (t->mode == BodyMode::kLines || t->mode == BodyMode::kChunks) &&
                   status >= 200 && status < 300;
  }
  if (*t->streaming && t->mode == BodyMode::kChunks) return PassChunk(t, std::string_view(data, n)) ? n : 0;
  if (*t->streaming) return SplitLines(t, std::string_view(data, n)) ? n : 0;
  std::string& body = t->response.body;
  const size_t room = t->limit - body.size();
  if (t->mode == BodyMode::kPrefix) {
    if (n > room) {
      body.append(data, room);
      t->response.truncated = true;
      t->prefix_done = true;
      return 0;  // less than n ends the transfer
    }
    body.append(data, n);
    return n;
  }
  if (n > room) {
    t->over_limit = true;
    return 0;
  }
  body.append(data, n);
  return n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// One hop's settings; the caller keeps `headers`, `error_text` and `no_proxy` alive.
void Configure(CURL* c, Transfer& t, const std::string& url, const std::string& method,
               const std::string* body, curl_slist* headers, char* error_text,
               const std::string& no_proxy, std::chrono::milliseconds timeout,
               std::chrono::milliseconds connect_timeout) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are followed here, by rule
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe in threads
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  static const std::string kNoBody;
  if (method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || body != nullptr) {
    // A POST without a body still says "Content-Length: 0".
    const std::string& sent = body != nullptr ? *body : kNoBody;
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, sent.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent.size()));
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
}

HeaderList BuildHeaders(const Headers& headers) {
  HeaderList list;
  // libcurl would otherwise wait for a "100 Continue" before sending a larger body.
  std::vector<std::string> lines{"Expect:"};
  for (const auto& [name, value] : headers) {
    if (name.find_first_of(":\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      throw TransportError(TransportError::Kind::kBadRequest, "invalid header " + name);
    }
    // "Name;" sends a header with an empty value; "Name:" would remove it.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  for (const auto& line : lines) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) throw TransportError(TransportError::Kind::kOther, "out of memory");
    if (!list) list.reset(next);
  }
  return list;
}

// The time left of the whole exchange; zero stays "no limit", and a spent one is at least 1 ms
// (zero would mean no limit to libcurl).
std::chrono::milliseconds Remaining(const Request& request,
                                    std::chrono::steady_clock::time_point start) {
  if (request.timeout.count() <= 0) return std::chrono::milliseconds(0);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  return std::max(request.timeout - spent, std::chrono::milliseconds(1));
}

struct Hop {
  std::string url;
  std::string method;
  bool send_body = true;
};

// The next hop after a redirect answer, or nothing when the answer is the final one.
std::optional<Hop> NextHop(CURL* c, const Hop& hop, long status, bool keyed) {
  if (!IsRedirect(status)) return std::nullopt;
  char* target = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &target) != CURLE_OK || target == nullptr) {
    return std::nullopt;  // no usable Location: the redirect answer is the result
  }
  Hop next{target, hop.method, hop.send_body};
  const std::string origin = OriginOf(next.url);
  if (origin.empty()) {
    throw TransportError(TransportError::Kind::kOther, "the answer redirects to an invalid address");
  }
  if (keyed && origin != OriginOf(hop.url)) {
    throw TransportError(TransportError::Kind::kOther,
                         "a request carrying a key is not redirected to another host");
  }
  if (status == 303 || ((status == 301 || status == 302) && hop.method == "POST")) {
    next.method = "GET";
    next.send_body = false;
  }
  return next;
}

[[noreturn]] void ThrowTransport(CURLcode rc, const char* error_text, const Transfer& t) {
  if (t.stop.stop_requested() || rc == CURLE_ABORTED_BY_CALLBACK) {
    throw TransportError(TransportError::Kind::kStopped, "the request was stopped");
  }
  throw TransportError(KindOf(rc), error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
}

Response Perform(const Request& request, BodyMode mode, std::size_t limit,
                 const std::function<void(std::string_view)>* on_line, std::stop_token stop,
                 const ChunkSink* on_chunk = nullptr) {
  const auto start = std::chrono::steady_clock::now();
  const bool keyed = CarriesKey(request);
  const HeaderList headers = BuildHeaders(request.headers);
  const std::string no_proxy = NoProxyList();
  Hop hop{request.url, request.method, !request.body.empty()};
  for (int redirects = 0;; ++redirects) {
    if (stop.stop_requested()) {
      throw TransportError(TransportError::Kind::kStopped, "the request was stopped");
    }
    EasyHandle curl(curl_easy_init());
    if (!curl) throw TransportError(TransportError::Kind::kOther, "curl_easy_init failed");
    Transfer t{.mode = mode, .limit = limit, .on_line = on_line, .on_chunk = on_chunk, .stop = stop,
               .curl = curl.get()};
    char error_text[CURL_ERROR_SIZE] = {};
    const auto timeout = Remaining(request, start);
    auto connect_timeout = request.connect_timeout;
    if (timeout.count() > 0 && (connect_timeout.count() <= 0 || connect_timeout > timeout)) {
      connect_timeout = timeout;
    }
    Configure(curl.get(), t, hop.url, hop.method, hop.send_body ? &request.body : nullptr,
              headers.get(), error_text, no_proxy, timeout, connect_timeout);
    if (request.stall_timeout.count() > 0) {
      curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME,
                       static_cast<long>(request.stall_timeout.count()));
    }
    const CURLcode rc = curl_easy_perform(curl.get());
    if (t.failure) std::rethrow_exception(t.failure);
    if (t.over_limit) {
      throw Error("the answer is larger than " + std::to_string(limit) + " bytes");
    }
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.prefix_done)) {
      ThrowTransport(rc, error_text, t);
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    t.response.status = static_cast<int>(status);
    std::optional<Hop> next = NextHop(curl.get(), hop, status, keyed);
    if (!next) {
      if (mode == BodyMode::kLines && t.streaming.value_or(false) && !t.carry.empty()) {
        (*on_line)(t.carry);  // the last line, without a line end
      }
      return std::move(t.response);
    }
    if (redirects >= request.max_redirects) {
      throw TransportError(TransportError::Kind::kOther,
                           "more than " + std::to_string(request.max_redirects) + " redirects");
    }
    hop = std::move(*next);
  }
}

void EnsureCurlInit() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return {};
}

Client::Client() { EnsureCurlInit(); }
Client::~Client() = default;

Response Client::Do(const Request& request, std::stop_token stop) const {
  return Perform(request, BodyMode::kWhole, request.body_limit, nullptr, std::move(stop));
}

Response Client::DoPrefix(const Request& request, std::size_t limit, std::stop_token stop) const {
  return Perform(request, BodyMode::kPrefix, limit, nullptr, std::move(stop));
}

Response Client::Stream(const Request& request,
                        const std::function<void(std::string_view line)>& on_line,
                        std::stop_token stop) const {
  return Perform(request, BodyMode::kLines, request.body_limit, &on_line, std::move(stop));
}

Response Client::Download(const Request& request, const ChunkSink& on_chunk,
                          std::stop_token stop) const {
  return Perform(request, BodyMode::kChunks, request.body_limit, nullptr, std::move(stop), &on_chunk);
}

}  // namespace common::http
