#include "pendrel/settings/settings.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"

// Test records name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pendrel::settings {
namespace {

using common::Json;

Settings Decode(std::string_view text) { return common::ParseJson(text).get<Settings>(); }

TEST(SettingsJsonTest, AbsentAndEmptyListsStayApart) {
  const Settings s = Decode(R"({"tagOrder": null, "tools": [
      {"id": "a", "args": [], "jsonModeArgs": null, "acpArgs": ["x"]}]})");
  EXPECT_FALSE(s.tagOrder.has_value());
  ASSERT_EQ(s.tools.size(), 1u);
  EXPECT_EQ(s.tools[0].Args, StringList{});
  EXPECT_FALSE(s.tools[0].JSONModeArgs.has_value());
  EXPECT_FALSE(s.tools[0].BlockedACPCommands.has_value());  // missing key: absent too

  const Json j = s;
  EXPECT_TRUE(j["tagOrder"].is_null());
  EXPECT_EQ(j["tools"][0]["args"], Json::array());
  EXPECT_TRUE(j["tools"][0]["jsonModeArgs"].is_null());
  EXPECT_TRUE(j["tools"][0]["blockedAcpCommands"].is_null());
  EXPECT_EQ(j["tools"][0]["acpArgs"], Json::array({"x"}));
}

TEST(SettingsJsonTest, OptionalKeysLeftOutWhenEmpty) {
  Settings s;
  s.tools.push_back(CLITool{.ID = "a"});
  Json j = s;
  EXPECT_FALSE(j.contains("sshPathHistory"));
  EXPECT_FALSE(j.contains("notifySoundOn"));
  EXPECT_FALSE(j["tools"][0].contains("acpBinary"));
  EXPECT_FALSE(j["tools"][0].contains("setupScript"));
  EXPECT_EQ(j.size(), 19u);

  s.sshPathHistory = {"ssh://h/p"};
  s.notifySoundOn = false;
  s.tools[0].ACPBinaryLegacy = "old";
  s.tools[0].SetupScript = "echo";
  j = s;
  EXPECT_EQ(j["sshPathHistory"], Json::array({"ssh://h/p"}));
  EXPECT_EQ(j["notifySoundOn"], false);
  // Written keys keep their fixed places: acpBinary between acpArgs and blockedAcpCommands.
  std::vector<std::string> keys;
  for (const auto& [key, value] : j["tools"][0].items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 28u);
  EXPECT_EQ(keys[21], "acpArgs");
  EXPECT_EQ(keys[22], "acpBinary");
  EXPECT_EQ(keys[23], "blockedAcpCommands");
  EXPECT_EQ(keys[27], "setupScript");
}

TEST(SettingsJsonTest, RoundTripKeepsEveryValue) {
  Settings s;
  s.defaultWorkDir = "/w";
  s.tools.push_back(CLITool{.ID = "t",
                            .Kind = "other",
                            .Args = StringList{"-a"},
                            .Enabled = true,
                            .EnterSeq = "\r",
                            .EnterDelayMs = 7,
                            .HookWaitMs = 9,
                            .ACPBinaryLegacy = "b",
                            .SetupScript = "s"});
  s.previewExtensions = {".x"};
  s.externalTools.push_back({"e", "E", "ed", std::nullopt});
  s.terminals.push_back({"t", "T", "term", StringList{"{DIR}"}});
  s.fileExecutors.push_back({"f", "F", StringList{".f"}, "run", StringList{}, "p"});
  s.smartHooks = {true, "prov", "m", true};
  s.closeAction = "exit";
  s.tagOrder = StringList{};
  s.bridgePort = 1;
  s.agentHealthPort = 4'000'000'000;  // beyond 32 bits
  s.agentAutoStart = true;
  s.sshPathHistory = {"ssh://a"};
  s.notifySoundOn = true;
  EXPECT_EQ(Decode(common::DumpPretty(s)), s);
}

TEST(SettingsJsonTest, WrongTypeFailsTheWholeRead) {
  const char* cases[] = {
      R"({"bridgePort": "19721"})",
      R"({"bridgePort": 1.5})",
      R"({"bridgePort": 18446744073709551615})",
      R"({"closeAction": 1})",
      R"({"agentAutoStart": "true"})",
      R"({"tagOrder": "a"})",
      R"({"tagOrder": [1]})",
      R"({"tools": {}})",
      R"({"tools": [1]})",
      R"({"tools": [{"enabled": 1}]})",
      R"({"smartHooks": []})",
      R"({"notifySoundOn": 0})",
      R"({"terminals": [{"args": [true]}]})",
      R"([])",
      R"("text")",
  };
  for (const char* text : cases) {
    EXPECT_THROW(Decode(text), common::Error) << text;
  }
}

TEST(SettingsJsonTest, NullsUnknownKeysAndKeyCase) {
  const Settings s = Decode(R"({"closeAction": null, "bridgePort": null, "smartHooks": null,
      "tools": [null, {"ID": "x", "Enabled": true}], "futureKey": {"a": 1},
      "BRIDGEPORT": 5, "notifySoundOn": null})");
  EXPECT_EQ(s.closeAction, "");
  EXPECT_EQ(s.bridgePort, 5);
  ASSERT_EQ(s.tools.size(), 2u);
  EXPECT_EQ(s.tools[0], CLITool{});
  EXPECT_EQ(s.tools[1].ID, "x");
  EXPECT_TRUE(s.tools[1].Enabled);
  EXPECT_FALSE(s.notifySoundOn.has_value());
  EXPECT_EQ(Decode("null"), Settings{});
}

TEST(SettingsJsonTest, CarriedKeys) {
  EXPECT_TRUE(IsSettingsKey("sshPathHistory"));
  EXPECT_TRUE(IsSettingsKey("notifySoundOn"));
  EXPECT_TRUE(IsSettingsKey("defaultWorkDir"));
  EXPECT_FALSE(IsSettingsKey("agentE2eRequired"));
  EXPECT_FALSE(IsSettingsKey("BridgePort"));
}

TEST(SettingsRecordTest, SupportsAcpAndNotifySound) {
  EXPECT_FALSE(CLITool{}.SupportsACP());
  EXPECT_FALSE(CLITool{.ACPArgs = StringList{}}.SupportsACP());
  EXPECT_TRUE(CLITool{.ACPArgs = StringList{"acp"}}.SupportsACP());
  EXPECT_TRUE(CLITool{.ACPCommand = "x"}.SupportsACP());

  Settings s;
  EXPECT_TRUE(s.IsNotifySoundOn());
  s.notifySoundOn = false;
  EXPECT_FALSE(s.IsNotifySoundOn());
  s.notifySoundOn = true;
  EXPECT_TRUE(s.IsNotifySoundOn());
}

}  // namespace
}  // namespace pendrel::settings
