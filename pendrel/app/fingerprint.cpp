#include "pendrel/app/fingerprint.h"

#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "common/json.h"

namespace pendrel::app {
namespace {

constexpr int kMaxPort = 65535;
// A fingerprint answer is a few dozen bytes; more than this is not the agent.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// Returning less than size * count makes libcurl stop the transfer.
std::size_t AppendBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  if (body->size() + bytes > kMaxBodyBytes) return 0;
  body->append(data, bytes);
  return bytes;
}

CurlHandle NewHandle() {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return CurlHandle(curl_easy_init());
}

// The body of the answer; false when no answer came.
bool Get(const std::string& url, std::chrono::milliseconds timeout, std::string& body) {
  CurlHandle curl = NewHandle();
  if (!curl) return false;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");  // the agent is local; a proxy would misroute
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // time-outs without SIGALRM, safe in threads
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  return curl_easy_perform(c) == CURLE_OK;
}

}  // namespace

int AgentHealthPort(int setting) { return setting > 0 ? setting : kDefaultAgentHealthPort; }

std::string FetchAgentFingerprint(int port, std::chrono::milliseconds timeout) {
  if (port <= 0 || port > kMaxPort) return "";
  std::string body;
  if (!Get(fmt::format("http://127.0.0.1:{}/e2e/fingerprint", port), timeout, body)) return "";
  try {
    const common::Json answer = common::ParseJson(body);
    if (!answer.is_object()) return "";
    return common::GetString(answer, "fingerprint");
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace pendrel::app
