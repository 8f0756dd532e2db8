/*
 * Decides whether an agent's widget announcement and its later notifications are accepted, and
 * keeps the last shown widget for a client. resetOrvaneWidget stores the capability parsed from
 * the initialize metadata and forgets the old widget. handleOrvaneWidgetNotification copies that
 * capability, has the raw params decoded and checked against it and the current session id, then
 * stores and emits the re-encoded result. Both members are guarded by widget_mu_, which is
 * released before logging and emitting. While no capability is stored every notification is
 * rejected, so the reset has to come first.
 */
#include "pendrel/acp/orvane_widget.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include <glib.h>

#include "common/error.h"
#include "common/json_fields.h"
#include "common/utf8.h"
#include "pendrel/acp/client.h"

namespace pendrel::acp {

namespace {

using common::Json;

// Decoding as the agent's peers do: an absent or null member keeps its zero value, a
// member of another type fails the whole notification.
struct DecodeFailure {};

// Handler that kFields calls for a member of the wrong type. DecodeFailure does not derive from
// std::exception, so a caller needs a catch clause of its own for it.
[[noreturn]] void WrongType(std::string_view, common::JsonKind, const Json&) {
  throw DecodeFailure{};
}

constexpr common::JsonFields kFields(WrongType);

// Copies the known members only, so whatever else the agent sent is gone before the notification
// is encoded again.
OrvaneWidgetNotification DecodeNotification(const std::string& raw) {
  Json j = common::ParseJson(raw);
  if (!j.is_object()) throw DecodeFailure{};
  OrvaneWidgetNotification n;
  n.sessionId = kFields.Text(j, "sessionId");
  n.protocol = kFields.Text(j, "protocol");
  n.visible = kFields.Bool(j, "visible");
  if (const Json* d = kFields.Object(j, "descriptor")) {
    n.descriptor = OrvaneWidgetDescriptor{kFields.Text(*d, "protocol"), kFields.Text(*d, "id"),
                                          kFields.Text(*d, "title"), kFields.Text(*d, "url"),
                                          kFields.Bool(*d, "collapsible")};
  }
  return n;
}

// Literal addresses are parsed, not compared as text, and localhost is the only name accepted;
// nothing is resolved, so localhost.example.com fails.
bool IsLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The first token parameter decides: "token=&token=x" gives false because the later one is not
// looked at.
bool HasToken(const char* query) {
  if (query == nullptr) return false;
  GUriParamsIter iter;
  g_uri_params_iter_init(&iter, query, -1, "&", G_URI_PARAMS_WWW_FORM);
  char* name = nullptr;
  char* value = nullptr;
  while (g_uri_params_iter_next(&iter, &name, &value, nullptr)) {
    // The iterator hands over newly allocated strings, so both are owned here and freed on each
    // turn, also on the early return.
    std::unique_ptr<char, decltype(&g_free)> n(name, g_free), v(value, g_free);
    if (std::strcmp(n.get(), "token") == 0) return v && v.get()[0] != '\0';
  }
  return false;
}

}  // namespace

std::string OrvaneCapabilityKey() { return std::string(kOrvaneNamespace) + "/orvane"; }

std::string OrvaneWidgetMethod() { return "_" + std::string(kOrvaneNamespace) + "/orvane/widget"; }

std::optional<OrvaneWidgetCapability> parseOrvaneWidgetCapability(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto it = meta.find(OrvaneCapabilityKey());
  if (it == meta.end() || !it->is_object()) return std::nullopt;
  try {
    const Json* widget = kFields.Object(*it, "widget");
    if (widget == nullptr) return std::nullopt;
    OrvaneWidgetCapability cap{kFields.Text(*widget, "protocol"),
                               kFields.Text(*widget, "notificationMethod")};
    // Compared exactly, without version negotiation: an agent announcing orvane.widget/v2 is
    // treated like one that announced nothing.
    if (cap.protocol != kOrvaneWidgetProtocol || cap.notificationMethod != OrvaneWidgetMethod()) {
      return std::nullopt;
    }
    return cap;
  } catch (const DecodeFailure&) {
    return std::nullopt;
  }
}

OrvaneWidgetNotification sanitizeOrvaneWidgetNotification(
    const std::string& raw_params, const std::optional<OrvaneWidgetCapability>& capability,
    const std::string& session_id) {
  if (!capability) throw common::Error("initialize 未声明 Orvane Widget 能力");
  OrvaneWidgetNotification n;
  try {
    n = DecodeNotification(raw_params);
  } catch (const std::exception&) {
    throw common::Error("通知参数不是有效 JSON");
  } catch (const DecodeFailure&) {
    throw common::Error("通知参数不是有效 JSON");
  }
  if (n.protocol != capability->protocol) throw common::Error("Widget 协议不匹配");
  // The test for empty matters while the client has no session id: two empty strings would
  // otherwise count as a match.
  if (n.sessionId.empty() || n.sessionId != session_id) {
    throw common::Error("Widget sessionId 与当前 ACP 会话不匹配");
  }
  // Hiding needs no usable descriptor, so its contents go unchecked and are dropped. Decoding has
  // already run, though, so a member of the wrong type still fails a hide request.
  if (!n.visible) {
    n.descriptor.reset();
    return n;
  }
  if (!n.descriptor) throw common::Error("visible=true 缺少 descriptor");
  const OrvaneWidgetDescriptor& d = *n.descriptor;
  if (d.protocol != kOrvaneWidgetProtocol || d.id.empty() || d.title.empty()) {
    throw common::Error("descriptor 声明不完整");
  }
  if (!isLoopbackHTTPWidgetURL(d.url)) {
    throw common::Error("descriptor.url 必须是带 token 的 loopback HTTP 地址");
  }
  return n;
}

// Leaves the descriptor key out when there is none, instead of writing null.
Json ToJson(const OrvaneWidgetNotification& n) {
  Json j = {{"sessionId", n.sessionId}, {"protocol", n.protocol}, {"visible", n.visible}};
  if (n.descriptor) {
    const OrvaneWidgetDescriptor& d = *n.descriptor;
    j["descriptor"] = {{"protocol", d.protocol},
                       {"id", d.id},
                       {"title", d.title},
                       {"url", d.url},
                       {"collapsible", d.collapsible}};
  }
  return j;
}

bool isLoopbackHTTPWidgetURL(const std::string& url) {
  GError* error = nullptr;
  // The query stays percent-encoded here so that HasToken splits it at the real separators first;
  // decoded early, a %26 inside a value would turn into one.
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED_QUERY, &error);
  if (uri == nullptr) {
    g_clear_error(&error);
    return false;
  }
  std::unique_ptr<GUri, decltype(&g_uri_unref)> owner(uri, g_uri_unref);
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme == nullptr || g_ascii_strcasecmp(scheme, "http") != 0) return false;
  if (host == nullptr || host[0] == '\0' || g_uri_get_userinfo(uri) != nullptr) return false;
  if (!IsLoopbackHost(std::string(common::TrimSpace(host)))) return false;
  return HasToken(g_uri_get_query(uri));
}

void Client::resetOrvaneWidget(const Json& meta) {
  auto capability = parseOrvaneWidgetCapability(meta);
  {
    // Both members change under one lock, so no reader sees the new capability beside the old
    // widget.
    std::unique_lock lock(widget_mu_);
    orvane_widget_capability_ = capability;
    orvane_widget_state_.clear();
  }
  if (capability) {
    logf("[acp:{}] Orvane Widget capability enabled ({})", ShortID(), kOrvaneWidgetProtocol);
  }
}

void Client::handleOrvaneWidgetNotification(const std::string& raw_params) {
  std::optional<OrvaneWidgetCapability> capability;
  {
    // Works on a copy, so the lock is not held while the params are parsed and checked.
    std::shared_lock lock(widget_mu_);
    capability = orvane_widget_capability_;
  }
  OrvaneWidgetNotification n;
  try {
    n = sanitizeOrvaneWidgetNotification(raw_params, capability, GetSessionID());
  } catch (const std::exception& e) {
    logf("[acp:{}] ignored Orvane Widget notification: {}", ShortID(), e.what());
    return;
  }
  // By default dump throws on invalid UTF-8; replace writes U+FFFD instead, which matters because
  // this call stands outside the try block.
  const std::string encoded =
      ToJson(n).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  {
    std::unique_lock lock(widget_mu_);
    // An empty string means no widget is shown. The hide notification itself is still emitted
    // below, so listeners learn of it.
    orvane_widget_state_ = n.visible ? encoded : std::string();
  }
  emit(EventKind::kOrvaneWidget, encoded);
}

}  // namespace pendrel::acp
