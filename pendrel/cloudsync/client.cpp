#include "pendrel/cloudsync/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/random.h"
#include "common/utf8.h"
#include "pendrel/platform/secret.h"

namespace pendrel::cloudsync {
namespace fs = std::filesystem;
using common::Json;

void to_json(Json& j, const User& u) {
  j = Json{{"id", u.id}, {"username", u.username}, {"display_name", u.display_name}};
  common::SetIfNotEmpty(j, "email", u.email);
}

namespace {

template <typename T>
void Member(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool IsLoopbackLiteral(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Unreserved characters stay; the rest is %XX (a space "+" in a query, "%20" in a path).
std::string Escape(std::string_view s, bool query) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (query && c == ' ') {
      out.push_back('+');
    } else if (!query && (c == '$' || c == '&' || c == '+' || c == ',' || c == ';' || c == '=' ||
                          c == ':' || c == '@')) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string DocPath(const std::string& kind, const std::string& key) {
  return "/v1/configs/" + Escape(kind, false) + "/" + Escape(key, false);
}

std::string VersionKey(const std::string& kind, const std::string& key) { return kind + "/" + key; }

}  // namespace

void from_json(const Json& j, User& u) {
  if (!j.is_object()) throw common::Error("用户信息格式错误");
  User out;
  Member(j, "id", out.id);
  Member(j, "username", out.username);
  Member(j, "display_name", out.display_name);
  Member(j, "email", out.email);
  u = std::move(out);
}

void to_json(Json& j, const State& s) {
  j = Json{{"apiBase", s.apiBase}, {"loggedIn", s.loggedIn}};
  if (s.user) j["user"] = *s.user;
  j["cloudProviders"] = s.cloudProviders ? Json(*s.cloudProviders) : Json(nullptr);
}

void from_json(const Json& j, Document& d) {
  if (!j.is_object()) throw common::Error("云端文档格式错误");
  Document out;
  Member(j, "kind", out.kind);
  Member(j, "key", out.key);
  if (auto it = j.find("payload"); it != j.end()) out.payload = *it;
  Member(j, "version", out.version);
  Member(j, "updated_at", out.updated_at);
  d = std::move(out);
}

std::string ValidateBase(std::string_view base) {
  std::string text(common::TrimSpace(base));
  while (!text.empty() && text.back() == '/') text.pop_back();
  CURLU* u = curl_url();
  if (u == nullptr) throw common::Error("云端 API 地址无效");
  std::string scheme;
  std::string host;
  const bool parsed = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (parsed) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      scheme = part;
      curl_free(part);
    }
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (!parsed || host.empty()) throw common::Error("云端 API 地址无效");
  scheme = Lower(scheme);
  if (scheme == "https") return text;
  if (scheme == "http") {
    if (Lower(host) == "localhost" || IsLoopbackLiteral(host)) return text;
    throw common::Error("非本机云端 API 必须使用 HTTPS");
  }
  throw common::Error("云端 API 仅支持 HTTPS");
}

Client::Client(fs::path data_dir)
    : data_dir_(std::move(data_dir)),
      file_(data_dir_ / "cloud.json"),
      http_(std::make_unique<common::http::Client>()) {}

Client::~Client() = default;

std::shared_ptr<Client> New(const fs::path& data_dir) {
  auto c = std::make_shared<Client>(data_dir);
  c->load();
  return c;
}

void Client::SetClock(Clock clock) {
  std::lock_guard lock(mu_);
  clock_ = std::move(clock);
}

std::int64_t Client::now() const {
  if (clock_) return clock_();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Client::load() {
  std::lock_guard lock(mu_);
  std::string text;
  bool exists = false;
  bool clear_token = false;
  try {
    exists = common::ReadFileIfExists(file_, text);
    if (exists) {
      const Json j = common::ParseJson(text);
      if (!j.is_object()) throw common::Error("cloud.json 不是对象");
      DiskState s;
      Member(j, "apiBase", s.apiBase);
      std::string access;
      std::string refresh;
      Member(j, "accessToken", access);
      Member(j, "refreshToken", refresh);
      Member(j, "accessExpiresAt", s.accessExpiresAt);
      if (auto it = j.find("user"); it != j.end() && !it->is_null()) s.user = it->get<User>();
      if (auto it = j.find("versions"); it != j.end() && !it->is_null()) {
        if (!it->is_object()) throw common::Error("versions 不是对象");
        for (const auto& [k, v] : it->items()) s.versions.emplace_back(k, v.get<std::int64_t>());
      }
      // A token that cannot be unprotected (a file from another account) reads as logged out.
      bool lost = false;
      auto unprotect = [&](const std::string& stored, std::string& out) {
        if (stored.empty()) return;
        if (!platform::IsProtectedSecret(stored)) {
          out = stored;
          clear_token = true;
          return;
        }
        auto clear = platform::UnprotectSecret(data_dir_, stored);
        if (clear) {
          out = *clear;
        } else {
          lost = true;
        }
      };
      unprotect(access, s.accessToken);
      unprotect(refresh, s.refreshToken);
      if (lost) {
        common::Log("cloud", "cloud.json 中的登录令牌无法解密，视为未登录");
        s.accessToken.clear();
        s.refreshToken.clear();
        s.accessExpiresAt = 0;
        s.user.reset();
        s.versions.clear();
      }
      state_ = std::move(s);
    }
  } catch (const std::exception& e) {
    common::Log("cloud", "cloud.json 无法读取: {}", e.what());
    state_ = DiskState{};
    try {
      const fs::path aside = common::SetAsideCorrupt(file_);
      common::Log("cloud", "cloud.json 已另存为 {}", aside.string());
      exists = false;
    } catch (const std::exception& e2) {
      keep_file_ = true;
      common::Log("cloud", "cloud.json 无法移开，不再写入: {}", e2.what());
      return;
    }
  }
  const bool repair = state_.apiBase.empty() || state_.apiBase == kOldLoopbackBase;
  if (repair) state_.apiBase = std::string(kDefaultBase);
  if (repair || !exists || clear_token) {
    try {
      saveLocked();
    } catch (const std::exception& e) {
      common::Log("cloud", "保存 cloud.json 失败: {}", e.what());
    }
  }
}

void Client::saveLocked() {
  if (keep_file_) throw common::Error("cloud.json 无法解析且未能另存，为保留原文件不写入");
  Json j = Json{{"apiBase", state_.apiBase}};
  if (!state_.accessToken.empty()) j["accessToken"] = platform::ProtectSecret(data_dir_, state_.accessToken);
  if (!state_.refreshToken.empty()) j["refreshToken"] = platform::ProtectSecret(data_dir_, state_.refreshToken);
  if (state_.accessExpiresAt != 0) j["accessExpiresAt"] = state_.accessExpiresAt;
  if (state_.user) j["user"] = *state_.user;
  if (!state_.versions.empty()) {
    Json v = Json::object();
    for (const auto& [k, n] : state_.versions) v[k] = n;
    j["versions"] = std::move(v);
  }
  const std::string text = common::Dump(j, {.indent = 2, .escape_html = false});
  std::error_code ec;
  if (fs::create_directories(data_dir_, ec)) ::chmod(data_dir_.c_str(), 0700);
  common::UniqueFd dir(::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) throw common::Error::FromErrno("写入 cloud.json 失败", errno);
  const common::ReplaceResult r = common::ReplaceInFolder(
      dir.Get(), "cloud.json", text,
      {.mode = 0600, .temp_name = [] { return ".cloud-" + common::RandomHex(8) + ".tmp"; }});
  if (r.err != 0 && r.step != common::ReplaceStep::kFlush) {
    throw common::Error::FromErrno("写入 cloud.json 失败", r.err);
  }
}

State Client::PublicState() const {
  std::lock_guard lock(mu_);
  State s;
  s.apiBase = state_.apiBase;
  s.loggedIn = !state_.refreshToken.empty() && state_.user.has_value();
  s.user = state_.user;
  std::vector<std::string> ids;
  for (const auto& [k, v] : state_.versions) {
    if (k.starts_with("provider/")) ids.push_back(k.substr(9));
  }
  s.cloudProviders = std::move(ids);
  return s;
}

bool Client::IsCloudProvider(const std::string& provider_id) const {
  std::lock_guard lock(mu_);
  const std::string key = "provider/" + provider_id;
  return std::any_of(state_.versions.begin(), state_.versions.end(),
                     [&](const auto& e) { return e.first == key; });
}

std::int64_t* Client::versionLocked(const std::string& key) {
  for (auto& [k, v] : state_.versions) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Client::raw(const std::string& method, const std::string& url, const std::string& token,
                 const std::optional<Json>& body, Json* reply) const {
  common::http::Request r;
  r.method = method;
  r.url = url;
  r.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
  if (body) r.body = common::Dump(*body, {.indent = -1, .escape_html = false});
  r.timeout = std::chrono::seconds(15);
  r.connect_timeout = std::chrono::seconds(15);
  r.body_limit = kMaxReplyBytes;
  // A token or password never follows a redirect, whatever its target.
  r.max_redirects = 0;
  r.keyed = true;
  common::http::Response resp;
  try {
    resp = http_->Do(r);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("连接云端 API 失败", e);
  }
  if (resp.status >= 200 && resp.status <= 299) {
    if (reply == nullptr) return;
    try {
      if (common::TrimSpace(resp.body).empty()) throw common::Error("回复为空");
      *reply = common::ParseJson(resp.body);
    } catch (const std::exception& e) {
      throw common::Error::Wrap("解析云端回复失败", e);
    }
    return;
  }
  std::string message;
  try {
    const Json j = common::ParseJson(resp.body);
    if (j.is_object() && j.contains("error") && j["error"].is_object() && j["error"].contains("message") &&
        j["error"]["message"].is_string()) {
      message = j["error"]["message"].get<std::string>();
    }
  } catch (const std::exception&) {
    // Not JSON: the status text stands.
  }
  if (message.empty()) {
    const std::string phrase = ReasonPhrase(resp.status);
    message = phrase.empty() ? std::to_string(resp.status) : fmt::format("{} {}", resp.status, phrase);
  }
  throw common::Error(message);
}

namespace {

struct Reply {
  std::string access_token, refresh_token;
  std::int64_t expires_in = 0;
  std::optional<User> user;
};

Reply ReadTokenReply(const Json& j) {
  try {
    if (!j.is_object()) throw common::Error("回复不是对象");
    Reply r;
    Member(j, "access_token", r.access_token);
    Member(j, "refresh_token", r.refresh_token);
    Member(j, "expires_in", r.expires_in);
    if (auto it = j.find("user"); it != j.end() && !it->is_null()) r.user = it->get<User>();
    return r;
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析云端回复失败", e);
  }
}

}  // namespace

void Client::authenticate(const std::string& path, const std::string& base, const Json& body) {
  const std::string valid = ValidateBase(base);
  Json reply;
  raw("POST", valid + path, "", body, &reply);
  const Reply r = ReadTokenReply(reply);
  std::lock_guard lock(mu_);
  state_.apiBase = valid;
  state_.accessToken = r.access_token;
  state_.refreshToken = r.refresh_token;
  state_.accessExpiresAt = now() + r.expires_in;
  state_.user = r.user.value_or(User{});
  state_.versions.clear();
  saveLocked();
  common::Log("cloud", "logged in user={}", state_.user->username);
}

void Client::Register(const std::string& base, const std::string& username, const std::string& password,
                      const std::string& display_name, const std::string& email) {
  authenticate("/v1/auth/register", base,
               Json{{"username", username}, {"password", password}, {"display_name", display_name}, {"email", email}});
}

void Client::Login(const std::string& base, const std::string& username, const std::string& password) {
  authenticate("/v1/auth/login", base, Json{{"username", username}, {"password", password}});
}

std::string Client::ensureAccess() {
  auto fresh = [this]() -> std::optional<std::string> {
    if (state_.refreshToken.empty()) throw common::Error("请先登录 Pendrel");
    if (!state_.accessToken.empty() && now() < state_.accessExpiresAt - kRefreshMarginSeconds) {
      return state_.accessToken;
    }
    return std::nullopt;
  };
  {
    std::lock_guard lock(mu_);
    if (auto t = fresh()) return *t;
  }
  // One refresh at a time: whoever comes second finds the first one's new token.
  std::lock_guard refreshing(refresh_mu_);
  std::string base;
  std::string refresh;
  {
    std::lock_guard lock(mu_);
    if (auto t = fresh()) return *t;
    base = state_.apiBase;
    refresh = state_.refreshToken;
  }
  Json reply;
  try {
    raw("POST", base + "/v1/auth/refresh", "", Json{{"refresh_token", refresh}}, &reply);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("登录已失效", e);
  }
  Reply r;
  try {
    r = ReadTokenReply(reply);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("登录已失效", e);
  }
  std::lock_guard lock(mu_);
  state_.accessToken = r.access_token;
  state_.refreshToken = r.refresh_token;
  state_.accessExpiresAt = now() + r.expires_in;
  state_.user = r.user.value_or(User{});
  saveLocked();
  return state_.accessToken;
}

void Client::request(const std::string& method, const std::string& path, const std::optional<Json>& body,
                     Json* reply) {
  const std::string token = ensureAccess();
  std::string base;
  {
    std::lock_guard lock(mu_);
    base = state_.apiBase;
  }
  raw(method, base + path, token, body, reply);
}

std::vector<Document> Client::List(const std::string& kind) {
  Json reply;
  request("GET", "/v1/configs?kind=" + Escape(kind, true), std::nullopt, &reply);
  std::vector<Document> docs;
  try {
    if (!reply.is_object()) throw common::Error("回复不是对象");
    if (auto it = reply.find("items"); it != reply.end() && !it->is_null()) {
      for (const auto& d : *it) docs.push_back(d.get<Document>());
    }
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析云端回复失败", e);
  }
  std::lock_guard lock(mu_);
  const std::string prefix = kind + "/";
  std::erase_if(state_.versions, [&](const auto& e) { return e.first.starts_with(prefix); });
  for (const auto& d : docs) {
    const std::string key = VersionKey(d.kind, d.key);
    if (auto* v = versionLocked(key)) {
      *v = d.version;
    } else {
      state_.versions.emplace_back(key, d.version);
    }
  }
  saveLocked();
  return docs;
}

Document Client::Put(const std::string& kind, const std::string& key, const Json& payload) {
  std::int64_t version = 0;
  {
    std::lock_guard lock(mu_);
    if (auto* v = versionLocked(VersionKey(kind, key))) version = *v;
  }
  Json reply;
  request("PUT", DocPath(kind, key), Json{{"payload", payload}, {"version", version}}, &reply);
  Document d;
  try {
    d = reply.get<Document>();
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析云端回复失败", e);
  }
  std::lock_guard lock(mu_);
  if (auto* v = versionLocked(VersionKey(kind, key))) {
    *v = d.version;
  } else {
    state_.versions.emplace_back(VersionKey(kind, key), d.version);
  }
  saveLocked();
  return d;
}

void Client::Delete(const std::string& kind, const std::string& key) {
  request("DELETE", DocPath(kind, key), std::nullopt, nullptr);
  std::lock_guard lock(mu_);
  const std::string vk = VersionKey(kind, key);
  std::erase_if(state_.versions, [&](const auto& e) { return e.first == vk; });
  saveLocked();
}

void Client::Logout() {
  std::string token;
  std::string base;
  {
    std::lock_guard lock(mu_);
    token = state_.accessToken;
    base = state_.apiBase;
  }
  if (!token.empty()) {
    try {
      raw("POST", base + "/v1/auth/logout", token, std::nullopt, nullptr);
    } catch (const std::exception& e) {
      common::Log("cloud", "logout at the service failed: {}", e.what());
    }
  }
  std::lock_guard lock(mu_);
  state_.accessToken.clear();
  state_.refreshToken.clear();
  state_.accessExpiresAt = 0;
  state_.user.reset();
  state_.versions.clear();
  saveLocked();
}

void Client::SetAPIBase(const std::string& base) {
  const std::string valid = ValidateBase(base);
  std::lock_guard lock(mu_);
  if (valid == state_.apiBase) return;
  const DiskState before = state_;
  state_ = DiskState{.apiBase = valid};
  try {
    saveLocked();
  } catch (...) {
    state_ = before;
    throw;
  }
}

}  // namespace pendrel::cloudsync
