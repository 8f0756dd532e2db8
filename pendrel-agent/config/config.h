#pragma once
// The agent's settings: the keys it reads from the desktop program's settings.json (or the
// file PENDREL_SETTINGS names), with their defaults applied. Load runs once at start-up;
// the Config it returns is read-only afterwards and safe to read from any thread.
//
//   pagent::config::Config cfg = pagent::config::Load();   // throws common::Error
//   auto delay = cfg.ReconnectDelayDuration();

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pagent::config {

inline constexpr int kDefaultBridgePort = 19721;
inline constexpr int kDefaultHealthPort = 19720;
inline constexpr const char* kDefaultAuthURL = "http://localhost:8766";
inline constexpr const char* kTokenFileName = "agent_token.txt";

// Field names follow the settings record the desktop program documents.
struct Config {
  struct {
    std::string ReconnectDelay;  // duration text, unparsed
    std::string PingInterval;
  } Relay;
  struct {
    std::string URL;
    std::string AgentID;
    std::string Key;
  } Auth;
  struct {
    std::string PendrelWsURL;      // "ws://127.0.0.1:<bridgePort>/internal/ws"
    std::string PendrelTokenFile;  // agent_token.txt in the data directory
  } Local;
  struct {
    int Port = kDefaultHealthPort;
  } Health;
  struct {
    std::string Level;
    std::string File;
  } Log;
  struct {
    bool Required = true;
  } E2E;

  // ReconnectDelay parsed; 5 s when it does not parse or is not above zero.
  std::chrono::nanoseconds ReconnectDelayDuration() const;
  // PingInterval parsed; 30 s when it does not parse or is not above zero.
  std::chrono::nanoseconds PingIntervalDuration() const;
};

// PENDREL_SETTINGS when not empty (used as the whole path), else settings.json in the
// data directory. Throws common::Error when there is no data directory.
std::string SettingsPath();

// Reads and checks the settings. Throws common::Error: "read <path>: <cause>",
// "parse <path>: <cause>", "<path>: agentId is required (...)", the same for agentKey.
Config Load();

// A duration text: an optional sign, then numbers with optional fractions, each with a
// unit (ns, us, µs, ms, s, m, h); "0" alone is zero. nullopt when it does not parse or
// overflows.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace pagent::config
