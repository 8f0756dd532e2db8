#pragma once
// Where the desktop's agent bridge listens and its access token: from the flags when
// given, else from settings.json (bridgePort) and agent_token.txt in the data directory.

#include <string>

namespace pcli::config {

inline constexpr int kDefaultBridgePort = 19721;

struct Config {
  std::string Addr;
  std::string Token;
};

// addr and token are the values of --addr and --token (empty when not given). Throws
// common::Error "无法读取 token 文件 <path>: <cause>\n请确认 Pendrel 已启动" or "token 为空";
// with no data directory at all (no usable APPDATA, HOME...) the token read fails with
// common::DataDirError's text, never falling back to a relative folder.
Config Load(const std::string& addr, const std::string& token);

// bridgePort of settings.json in the data directory; 19721 when the file is missing,
// unreadable, not JSON, or the value is not a positive integer.
int ReadBridgePort();

// Addr, then "?local_token=" (or "&local_token=" when Addr holds a "?"), then Token.
std::string WebSocketURL(const Config& c);

}  // namespace pcli::config
