#include "pendrel-agent/auth/auth.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "common/http_client.h"
#include "common/json.h"

namespace pagent::auth {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kLoginTimeout = 10s;

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

HTTPError::HTTPError(int status, std::string body)
    : common::Error(fmt::format("auth failed: HTTP {}: {}", status, body)),
      StatusCode(status),
      Body(std::move(body)) {}

std::string UrlHost(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    return std::string(rest.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  return Lower(rest.substr(0, rest.find(':')));
}

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
}

Result Authenticate(const std::string& auth_url, const std::string& agent_id,
                    const std::string& key) {
  if (Lower(auth_url.substr(0, 7)) == "http://" && !IsLoopbackHost(UrlHost(auth_url)))
    throw common::Error(
        fmt::format("auth: refusing plain http to {} (use https)", UrlHost(auth_url)));
  common::Json body = {{"agent_id", agent_id}, {"key", key}};
  common::http::Request req;
  req.method = "POST";
  req.url = auth_url + "/api/agent/auth";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = common::DumpCompact(body);
  req.timeout = kLoginTimeout;
  req.connect_timeout = kLoginTimeout;
  req.body_limit = kMaxReplyBytes;
  req.max_redirects = 0;
  req.keyed = true;
  common::http::Response resp;
  try {
    static const common::http::Client client;
    resp = client.Do(req);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("auth network error", e);
  }
  if (resp.status < 200 || resp.status > 299) throw HTTPError(resp.status, resp.body);
  Result r;
  try {
    common::Json doc = common::ParseJson(resp.body);
    if (!doc.is_object()) throw common::Error("not a JSON object");
    for (auto [name, out] : {std::pair{"relay_url", &r.relay_url}, std::pair{"ticket", &r.ticket}}) {
      auto it = doc.find(name);
      if (it == doc.end() || it->is_null()) continue;
      if (!it->is_string()) throw common::Error(fmt::format("{}: want a string", name));
      *out = it->get<std::string>();
    }
  } catch (const std::exception& e) {
    throw common::Error::Wrap("auth response decode error", e);
  }
  return r;
}

}  // namespace pagent::auth
