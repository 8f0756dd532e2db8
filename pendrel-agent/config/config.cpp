#include "pendrel-agent/config/config.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/paths.h"

namespace pagent::config {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultReconnectDelay = 5s;
constexpr std::chrono::nanoseconds kDefaultPingInterval = 30s;
constexpr const char* kRequiredHint = "(run Pendrel → 设置 → Agent 注册)";

struct Settings {
  std::int64_t bridgePort = 0;
  std::string agentAuthUrl;
  std::string agentId;
  std::string agentKey;
  std::string agentReconnectDelay;
  std::string agentPingInterval;
  std::int64_t agentHealthPort = 0;
  std::string agentLogLevel;
  std::string agentLogFile;
  std::optional<bool> agentE2eRequired;
};

// The decoder's rules: an absent or null key keeps the zero value; a value of another JSON
// type fails the whole file.
std::string TextKey(const common::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  if (!it->is_string())
    throw common::Error(fmt::format("json: cannot unmarshal {} into field {} of type string",
                                    it->type_name(), key));
  return it->get<std::string>();
}

std::int64_t IntKey(const common::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return 0;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
      return static_cast<std::int64_t>(v);
  } else if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v >= std::numeric_limits<std::int32_t>::min()) return v;
  }
  throw common::Error(fmt::format("json: cannot unmarshal {} into field {} of type int",
                                  it->is_number() ? "number " + it->dump() : it->type_name(), key));
}

std::optional<bool> BoolKey(const common::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_boolean())
    throw common::Error(fmt::format("json: cannot unmarshal {} into field {} of type bool",
                                    it->type_name(), key));
  return it->get<bool>();
}

Settings Decode(const std::string& text) {
  common::Json doc = common::ParseJson(text);
  if (!doc.is_object())
    throw common::Error(fmt::format("json: cannot unmarshal {} into settings", doc.type_name()));
  Settings s;
  s.bridgePort = IntKey(doc, "bridgePort");
  s.agentAuthUrl = TextKey(doc, "agentAuthUrl");
  s.agentId = TextKey(doc, "agentId");
  s.agentKey = TextKey(doc, "agentKey");
  s.agentReconnectDelay = TextKey(doc, "agentReconnectDelay");
  s.agentPingInterval = TextKey(doc, "agentPingInterval");
  s.agentHealthPort = IntKey(doc, "agentHealthPort");
  s.agentLogLevel = TextKey(doc, "agentLogLevel");
  s.agentLogFile = TextKey(doc, "agentLogFile");
  s.agentE2eRequired = BoolKey(doc, "agentE2eRequired");
  return s;
}

std::chrono::nanoseconds PositiveOr(const std::string& text, std::chrono::nanoseconds fallback) {
  std::optional<std::chrono::nanoseconds> d = ParseDuration(text);
  return d && *d > std::chrono::nanoseconds::zero() ? *d : fallback;
}

// The unit of a duration at text[pos], its length in bytes and its size in nanoseconds.
bool ReadUnit(std::string_view text, std::size_t& pos, std::uint64_t& unit) {
  static constexpr std::pair<std::string_view, std::uint64_t> kUnits[] = {
      {"ns", 1}, {"us", 1000}, {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000}, {"ms", 1000000},
      {"s", 1000000000ULL}, {"m", 60000000000ULL}, {"h", 3600000000000ULL}};
  // Longest names first where one is a prefix of another ("ms" before "m").
  for (const auto& [name, size] : kUnits) {
    if (text.substr(pos, name.size()) == name &&
        !(name == "m" && text.substr(pos, 2) == "ms")) {
      pos += name.size();
      unit = size;
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  std::size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (text.substr(pos) == "0") return std::chrono::nanoseconds::zero();
  if (pos == text.size()) return std::nullopt;
  long double total = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    long double value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      value = value * 10 + (text[pos++] - '0');
    bool whole_digits = pos > start;
    bool frac_digits = false;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      long double scale = 0.1L;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
        value += (text[pos++] - '0') * scale;
        scale /= 10;
        frac_digits = true;
      }
    }
    if (!whole_digits && !frac_digits) return std::nullopt;
    std::uint64_t unit = 0;
    if (!ReadUnit(text, pos, unit)) return std::nullopt;
    total += value * static_cast<long double>(unit);
    if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
  }
  auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

std::chrono::nanoseconds Config::ReconnectDelayDuration() const {
  return PositiveOr(Relay.ReconnectDelay, kDefaultReconnectDelay);
}

std::chrono::nanoseconds Config::PingIntervalDuration() const {
  return PositiveOr(Relay.PingInterval, kDefaultPingInterval);
}

std::string SettingsPath() {
  const char* env = std::getenv("PENDREL_SETTINGS");
  if (env != nullptr && *env != '\0') return env;
  return (std::filesystem::path(common::DataDir()) / "settings.json").string();
}

Config Load() {
  const std::string path = SettingsPath();
  const std::filesystem::path data_dir = common::DataDir();
  std::string text;
  try {
    text = common::ReadFile(path);
  } catch (const std::exception& e) {
    throw common::Error::Wrap(fmt::format("read {}", path), e);
  }
  Settings s;
  try {
    s = Decode(text);
  } catch (const std::exception& e) {
    throw common::Error::Wrap(fmt::format("parse {}", path), e);
  }
  if (s.agentId.empty())
    throw common::Error(fmt::format("{}: agentId is required {}", path, kRequiredHint));
  if (s.agentKey.empty())
    throw common::Error(fmt::format("{}: agentKey is required {}", path, kRequiredHint));

  Config c;
  c.Relay.ReconnectDelay = s.agentReconnectDelay.empty() ? "5s" : s.agentReconnectDelay;
  c.Relay.PingInterval = s.agentPingInterval.empty() ? "30s" : s.agentPingInterval;
  c.Auth.URL = s.agentAuthUrl.empty() ? kDefaultAuthURL : s.agentAuthUrl;
  c.Auth.AgentID = s.agentId;
  c.Auth.Key = s.agentKey;
  const std::int64_t bridge_port = s.bridgePort > 0 ? s.bridgePort : kDefaultBridgePort;
  c.Local.PendrelWsURL = fmt::format("ws://127.0.0.1:{}/internal/ws", bridge_port);
  c.Local.PendrelTokenFile = (data_dir / kTokenFileName).string();
  c.Health.Port = s.agentHealthPort > 0 ? static_cast<int>(s.agentHealthPort) : kDefaultHealthPort;
  c.Log.Level = s.agentLogLevel.empty() ? "info" : s.agentLogLevel;
  c.Log.File = s.agentLogFile.empty() ? (data_dir / "agent.log").string() : s.agentLogFile;
  c.E2E.Required = s.agentE2eRequired.value_or(true);
  return c;
}

}  // namespace pagent::config
