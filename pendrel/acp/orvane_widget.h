#pragma once
// The Orvane widget extension: an agent that announced it in its initialize result may
// ask the client to show or hide a small web widget that it serves on loopback. Every
// notification is checked strictly before it reaches the hub. Pure functions; any thread.

#include <optional>
#include <string>

#include "common/json.h"

namespace pendrel::acp {

// The extension namespace, shared by the capability key and the notification method.
inline constexpr std::string_view kOrvaneNamespace = "pendrel.dev";
inline constexpr std::string_view kOrvaneWidgetProtocol = "orvane.widget/v1";
// Member of capabilities._meta in the initialize result.
std::string OrvaneCapabilityKey();
// The notification method name.
std::string OrvaneWidgetMethod();

struct OrvaneWidgetCapability {
  std::string protocol;
  std::string notificationMethod;
};

struct OrvaneWidgetDescriptor {
  std::string protocol, id, title, url;
  bool collapsible = false;
};

struct OrvaneWidgetNotification {
  std::string sessionId, protocol;
  bool visible = false;
  std::optional<OrvaneWidgetDescriptor> descriptor;
};

// The capability under capabilities._meta, when valid.
std::optional<OrvaneWidgetCapability> parseOrvaneWidgetCapability(const common::Json& meta);
// The notification to pass on; throws common::Error with the rejection reason.
OrvaneWidgetNotification sanitizeOrvaneWidgetNotification(
    const std::string& raw_params, const std::optional<OrvaneWidgetCapability>& capability,
    const std::string& session_id);
common::Json ToJson(const OrvaneWidgetNotification& n);
bool isLoopbackHTTPWidgetURL(const std::string& url);

}  // namespace pendrel::acp
