// The three API styles of one completion: request shape, and where the answer text lies.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "pendrel/smartcreate/smartcreate.h"

namespace pendrel::smartcreate {
namespace {

namespace http = common::http;
using common::Json;

// Connecting never gets longer than the call itself.
constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(10);
constexpr double kTemperature = 0.3;
constexpr std::string_view kAnthropicVersion = "2023-06-01";

std::string TrimmedHost(std::string_view host) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host);
}

// The model id as one path segment: everything but the unreserved characters is
// percent-encoded, so an id with "/", "?" or "#" cannot change the URL's shape.
std::string PathSegment(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The member `key` of an object, or nullptr.
const Json* Member(const Json* j, std::string_view key) {
  if (j == nullptr || !j->is_object()) return nullptr;
  const auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

// The first element of an array, or nullptr.
const Json* First(const Json* j) {
  if (j == nullptr || !j->is_array() || j->empty()) return nullptr;
  return &j->front();
}

// One POST of a JSON body; the decoded answer body of a 200. The key travels only in
// `auth`, and none of the error texts below can hold a header.
Json Post(const Analyzer& a, std::string url, http::Headers auth, const Json& body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}};
  for (auto& h : auth) req.headers.push_back(std::move(h));
  req.body = common::DumpCompact(body);
  req.timeout = a.timeout;
  req.connect_timeout = std::min(a.timeout, kConnectTimeout);
  http::Response res;
  try {
    res = http::Client().DoPrefix(req, kMaxAnswerBody, a.stop);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("请求失败", e);
  }
  if (res.status != 200) throw common::Error(fmt::format("API 返回 HTTP {}", res.status));
  if (res.truncated) {
    throw common::Error::Wrap("解析响应失败",
                              fmt::format("响应超过 {} 字节", kMaxAnswerBody));
  }
  try {
    return common::ParseJson(res.body);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析响应失败", e);
  }
}

// The answer text found at `text`; a missing one (or one of another type) is no answer.
std::string AnswerText(const Json* text) {
  if (text == nullptr || !text->is_string()) throw common::Error("LLM 未返回内容");
  return text->get<std::string>();
}

Json UserMessages(std::string_view prompt) {
  return Json::array({Json{{"role", "user"}, {"content", std::string(prompt)}}});
}

}  // namespace

std::string callOpenAI(const Analyzer& a, std::string_view prompt, int max_tokens) {
  const Json body = {{"model", a.model},
                     {"messages", UserMessages(prompt)},
                     {"temperature", kTemperature},
                     {"max_tokens", max_tokens}};
  const Json res =
      Post(a, TrimmedHost(a.host) + "/chat/completions", {{"Authorization", "Bearer " + a.apiKey}}, body);
  return AnswerText(Member(Member(First(Member(&res, "choices")), "message"), "content"));
}

std::string callAnthropic(const Analyzer& a, std::string_view prompt, int max_tokens) {
  const Json body = {
      {"model", a.model}, {"messages", UserMessages(prompt)}, {"max_tokens", max_tokens}};
  const Json res = Post(a, TrimmedHost(a.host) + "/messages",
                        {{"x-api-key", a.apiKey}, {"anthropic-version", std::string(kAnthropicVersion)}},
                        body);
  return AnswerText(Member(First(Member(&res, "content")), "text"));
}

std::string callGoogle(const Analyzer& a, std::string_view prompt, int max_tokens) {
  const Json body = {
      {"contents", Json::array({Json{{"parts", Json::array({Json{{"text", std::string(prompt)}}})}}})},
      {"generationConfig", {{"temperature", kTemperature}, {"maxOutputTokens", max_tokens}}}};
  const std::string url =
      TrimmedHost(a.host) + "/models/" + PathSegment(a.model) + ":generateContent";
  const Json res = Post(a, url, {{"x-goog-api-key", a.apiKey}}, body);
  const Json* content = Member(First(Member(&res, "candidates")), "content");
  return AnswerText(Member(First(Member(content, "parts")), "text"));
}

std::string Analyzer::chat(std::string_view prompt, int max_tokens) const {
  if (apiKey.empty()) throw common::Error("未配置 API Key");
  if (host.empty()) throw common::Error("未配置 API 主机地址");
  if (apiType == "google") return callGoogle(*this, prompt, max_tokens);
  if (apiType == "anthropic") return callAnthropic(*this, prompt, max_tokens);
  return callOpenAI(*this, prompt, max_tokens);
}

}  // namespace pendrel::smartcreate
