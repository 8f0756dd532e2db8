/*
 * Runs the address and token lookup against real files in a data directory private to the test.
 * The fixture writes settings.json and agent_token.txt there, then the tests call ReadBridgePort,
 * Load and WebSocketURL and compare exact strings. Files stay in place between the steps of a
 * test, so a step that needs one to be absent removes it first.
 */
#include "pendrel-cli/config/config.h"

#include <gtest/gtest.h>

#include "common/paths.h"
#include "tests/support/test_support.h"

namespace pcli::config {
namespace {

using pendrel::test::ErrorOf;
using pendrel::test::PrivateHome;
using pendrel::test::WriteText;

class ConfigTest : public ::testing::Test {
 protected:
  void Settings(const std::string& text) { WriteText(home_.DataDir() / "settings.json", text); }
  void TokenFile(const std::string& text) { WriteText(home_.DataDir() / "agent_token.txt", text); }
  PrivateHome home_;
};

TEST_F(ConfigTest, PortFromSettings) {
  struct Case {
    const char* settings;  // nullptr: no settings.json
    int port;
  };
  const Case cases[] = {
      {nullptr, 19721},
      {R"({"bridgePort": 20001, "theme": {"x": [1]}})", 20001},
      {R"({"bridgePort": 0})", 19721},
      {R"({"bridgePort": -1})", 19721},
      {R"({"bridgePort": "20001"})", 19721},
      {R"({"bridgePort": 20001.5})", 19721},
      {R"({"bridgePort": 99999999999})", 19721},
      {R"({"bridgePort": null})", 19721},
      {R"({"other": 1})", 19721},
      {R"([20001])", 19721},
      {"not json", 19721},
  };
  // Load throws without a token, so one has to exist before its address can be checked.
  TokenFile("abc");
  for (const Case& c : cases) {
    // Removing a file that is not there is no error, so the nullptr case runs without settings and
    // no case reads the text of the one before.
    std::filesystem::remove(home_.DataDir() / "settings.json");
    if (c.settings) Settings(c.settings);
    SCOPED_TRACE(c.settings ? c.settings : "(none)");
    EXPECT_EQ(ReadBridgePort(), c.port);
    EXPECT_EQ(Load("", "").Addr, "ws://127.0.0.1:" + std::to_string(c.port) + "/internal/ws");
  }
}

TEST_F(ConfigTest, TokenFileIsTrimmedAndFlagsWin) {
  Settings(R"({"bridgePort": 20001})");
  TokenFile(" \tdeadbeef\r\n\u00a0");
  Config c = Load("", "");
  EXPECT_EQ(c.Token, "deadbeef");
  EXPECT_EQ(WebSocketURL(c), "ws://127.0.0.1:20001/internal/ws?local_token=deadbeef");

  // A flag is used as given and the file is never read, even when it is missing.
  std::filesystem::remove(home_.DataDir() / "agent_token.txt");
  c = Load("ws://h:1/p?x=1", " tok\n");
  EXPECT_EQ(c.Addr, "ws://h:1/p?x=1");
  EXPECT_EQ(c.Token, " tok\n");
  EXPECT_EQ(WebSocketURL(c), "ws://h:1/p?x=1&local_token= tok\n");
}

TEST_F(ConfigTest, TokenFailures) {
  TokenFile(" \r\n\t ");
  EXPECT_EQ(ErrorOf([] { Load("", ""); }), "token 为空");

  std::filesystem::remove(home_.DataDir() / "agent_token.txt");
  std::string path = (home_.DataDir() / "agent_token.txt").string();
  std::string err = ErrorOf([] { Load("", ""); });
  // rfind from position 0 is a prefix test; the cause that follows depends on the system and is
  // left open.
  EXPECT_EQ(err.rfind("无法读取 token 文件 " + path + ": ", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with("\n请确认 Pendrel 已启动")) << err;
}

TEST_F(ConfigTest, NoDataDirectoryNeverFallsBackToRelative) {
  home_.Env().Unset("APPDATA");
  home_.Env().Unset("HOME");
  std::string want = ErrorOf([] { common::DataDir(); });
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(ErrorOf([] { Load("", ""); }), want);
  // The port lookup swallows the same error that the token read lets through.
  EXPECT_EQ(ReadBridgePort(), 19721);
  EXPECT_EQ(Load("", "t").Addr, "ws://127.0.0.1:19721/internal/ws");
}

}  // namespace
}  // namespace pcli::config
