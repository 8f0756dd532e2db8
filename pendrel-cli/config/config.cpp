#include "pendrel-cli/config/config.h"

#include <cstdint>
#include <filesystem>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace pcli::config {

namespace {

constexpr const char* kSettingsFile = "settings.json";
constexpr const char* kTokenFile = "agent_token.txt";

std::string ReadTokenFile() {
  // DataDir throws its own refusal text when there is no data directory; that text is
  // what the user needs to see, so it goes out unwrapped.
  std::filesystem::path path = std::filesystem::path(common::DataDir()) / kTokenFile;
  try {
    return std::string(common::TrimSpace(common::ReadFile(path)));
  } catch (const std::exception& e) {
    throw common::Error(
        fmt::format("无法读取 token 文件 {}: {}\n请确认 Pendrel 已启动", path.string(), e.what()));
  }
}

}  // namespace

int ReadBridgePort() {
  try {
    std::string text = common::ReadFile(std::filesystem::path(common::DataDir()) / kSettingsFile);
    common::Json doc = common::ParseJson(text);
    if (!doc.is_object()) return kDefaultBridgePort;
    auto it = doc.find("bridgePort");
    // Only a JSON integer counts: a text, a fraction or a value too large for the port's
    // type makes the whole record unreadable, as the desktop's own decoder would see it.
    if (it == doc.end() || !it->is_number_integer()) return kDefaultBridgePort;
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      return v > 0 && v <= static_cast<std::uint64_t>(INT32_MAX) ? static_cast<int>(v)
                                                                 : kDefaultBridgePort;
    }
    auto v = it->get<std::int64_t>();
    return v > 0 && v <= INT32_MAX ? static_cast<int>(v) : kDefaultBridgePort;
  } catch (const std::exception&) {
    return kDefaultBridgePort;
  }
}

Config Load(const std::string& addr, const std::string& token) {
  Config c;
  c.Addr = !addr.empty() ? addr : fmt::format("ws://127.0.0.1:{}/internal/ws", ReadBridgePort());
  c.Token = !token.empty() ? token : ReadTokenFile();
  if (c.Token.empty()) throw common::Error("token 为空");
  return c;
}

std::string WebSocketURL(const Config& c) {
  const char* sep = c.Addr.find('?') == std::string::npos ? "?local_token=" : "&local_token=";
  return c.Addr + sep + c.Token;
}

}  // namespace pcli::config
