#include "pendrel-agent/config/config.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pagent::config {
namespace {

using namespace std::chrono_literals;
using pendrel::test::ErrorOf;

class ConfigTest : public ::testing::Test {
 protected:
  void Write(const std::string& json) { pendrel::test::WriteText(home_.DataDir() / "settings.json", json); }
  std::string SettingsFile() const { return (home_.DataDir() / "settings.json").string(); }
  pendrel::test::PrivateHome home_;
  pendrel::test::ScopedEnv env_{"PENDREL_SETTINGS"};
};

TEST_F(ConfigTest, Defaults) {
  env_.Unset("PENDREL_SETTINGS");
  Write(R"({"agentId":"a1","agentKey":"k1","other":[1,2]})");
  Config c = Load();
  EXPECT_EQ(c.Auth.URL, "http://localhost:8766");
  EXPECT_EQ(c.Auth.AgentID, "a1");
  EXPECT_EQ(c.Local.PendrelWsURL, "ws://127.0.0.1:19721/internal/ws");
  EXPECT_EQ(c.Local.PendrelTokenFile, (home_.DataDir() / "agent_token.txt").string());
  EXPECT_EQ(c.Health.Port, 19720);
  EXPECT_EQ(c.Relay.ReconnectDelay, "5s");
  EXPECT_EQ(c.Relay.PingInterval, "30s");
  EXPECT_EQ(c.Log.Level, "info");
  EXPECT_EQ(c.Log.File, (home_.DataDir() / "agent.log").string());
  EXPECT_TRUE(c.E2E.Required);
}

TEST_F(ConfigTest, ValuesAndFallbacks) {
  env_.Unset("PENDREL_SETTINGS");
  struct Case {
    const char* extra;
    const char* ws_url;
    int health;
    bool required;
  };
  const Case cases[] = {
      {R"("bridgePort":0,"agentHealthPort":-1)", "ws://127.0.0.1:19721/internal/ws", 19720, true},
      {R"("bridgePort":-1,"agentHealthPort":0,"agentE2eRequired":null)",
       "ws://127.0.0.1:19721/internal/ws", 19720, true},
      {R"("bridgePort":4000,"agentHealthPort":4001,"agentE2eRequired":false)",
       "ws://127.0.0.1:4000/internal/ws", 4001, false},
      {R"("agentE2eRequired":true)", "ws://127.0.0.1:19721/internal/ws", 19720, true},
  };
  for (const Case& c : cases) {
    Write(std::string(R"({"agentId":"a","agentKey":"k",)") + c.extra + "}");
    Config cfg = Load();
    EXPECT_EQ(cfg.Local.PendrelWsURL, c.ws_url) << c.extra;
    EXPECT_EQ(cfg.Health.Port, c.health) << c.extra;
    EXPECT_EQ(cfg.E2E.Required, c.required) << c.extra;
  }
}

TEST_F(ConfigTest, Failures) {
  env_.Unset("PENDREL_SETTINGS");
  const std::string path = SettingsFile();
  EXPECT_EQ(ErrorOf([] { Load(); }).rfind("read " + path + ": ", 0), 0u);
  struct Case {
    const char* json;
    std::string prefix;
  };
  const Case cases[] = {
      {"{not json", "parse " + path + ": "},
      {R"({"agentId":"a","agentKey":"k","bridgePort":"80"})", "parse " + path + ": "},
      {R"({"agentId":"a","agentKey":"k","bridgePort":1.5})", "parse " + path + ": "},
      {R"({"agentId":"a","agentKey":"k","agentE2eRequired":"yes"})", "parse " + path + ": "},
      {R"({"agentId":"a","agentKey":""})",
       path + ": agentKey is required (run Pendrel → 设置 → Agent 注册)"},
      {R"({"agentId":"","agentKey":""})",
       path + ": agentId is required (run Pendrel → 设置 → Agent 注册)"},
  };
  for (const Case& c : cases) {
    Write(c.json);
    EXPECT_EQ(ErrorOf([] { Load(); }).rfind(c.prefix, 0), 0u) << c.json << ": " << ErrorOf([] { Load(); });
  }
}

TEST_F(ConfigTest, SettingsEnvMovesOnlyTheSettingsFile) {
  auto other = home_.Root() / "elsewhere.json";
  pendrel::test::WriteText(other, R"({"agentId":"x","agentKey":"y","bridgePort":5555})");
  env_.Set("PENDREL_SETTINGS", other.string());
  EXPECT_EQ(SettingsPath(), other.string());
  Config c = Load();
  EXPECT_EQ(c.Local.PendrelWsURL, "ws://127.0.0.1:5555/internal/ws");
  EXPECT_EQ(c.Local.PendrelTokenFile, (home_.DataDir() / "agent_token.txt").string());
}

TEST(Duration, ParseTable) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"5s", 5s},         {"30s", 30s},     {"0", 0ns},          {"-5s", -5s},
      {"1m30s", 90s},     {"1.5s", 1500ms}, {"250ms", 250ms},    {"3us", 3us},
      {"3µs", 3us},       {"2h", 2h},       {"+1s", 1s},         {"", std::nullopt},
      {"5", std::nullopt}, {"s", std::nullopt}, {"5 s", std::nullopt}, {"abc", std::nullopt},
      {"1d", std::nullopt}, {"-", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDuration(c.text), c.want) << c.text;

  Config cfg;
  const std::pair<const char*, std::chrono::nanoseconds> delays[] = {
      {"0s", 5s}, {"-5s", 5s}, {"soon", 5s}, {"2s", 2s}};
  for (const auto& [text, want] : delays) {
    cfg.Relay.ReconnectDelay = text;
    EXPECT_EQ(cfg.ReconnectDelayDuration(), want) << text;
  }
  cfg.Relay.PingInterval = "10s";
  EXPECT_EQ(cfg.PingIntervalDuration(), 10s);
  cfg.Relay.PingInterval = "0";
  EXPECT_EQ(cfg.PingIntervalDuration(), 30s);
}

}  // namespace
}  // namespace pagent::config
