#include "pendrel/settings/builtin.h"

#include <functional>

#include <gtest/gtest.h>

// Test records name only the fields a case is about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace pendrel::settings {
namespace {

const std::vector<std::string> kBuiltinIds = {"orvane",   "claude-code", "kimi-cli",     "codex",
                                              "pi-agent", "qoder",       "codebuddy",    "kilocode",
                                              "hermes",   "opencode",    "pendrel-agent"};

std::vector<std::string> Ids(const Settings& s) {
  std::vector<std::string> ids;
  for (const CLITool& t : s.tools) ids.push_back(t.ID);
  return ids;
}

const CLITool& Tool(const Settings& s, std::string_view id) {
  for (const CLITool& t : s.tools) {
    if (t.ID == id) return t;
  }
  throw std::runtime_error("no tool " + std::string(id));
}

Settings WithTools(std::vector<CLITool> tools) {
  Settings s;
  s.tools = std::move(tools);
  return s;
}

TEST(BuiltinTest, ListsHaveTheirSizes) {
  EXPECT_EQ(BuiltinTools().size(), 11u);
  EXPECT_EQ(BuiltinPreviewExtensions().size(), 68u);
  EXPECT_EQ(BuiltinExternalTools().size(), 3u);
  EXPECT_EQ(BuiltinTerminals().size(), 2u);
  EXPECT_EQ(BuiltinFileExecutors().size(), 1u);
  EXPECT_EQ(Ids(BuiltinSettings()), kBuiltinIds);
}

struct NormaliseCase {
  const char* name;
  Settings given;
  std::function<void(const Settings&)> expect;
};

std::vector<NormaliseCase> NormaliseCases() {
  return {
      {"empty record gets scalar defaults and built-in lists", Settings{},
       [](const Settings& s) {
         EXPECT_EQ(s.bridgePort, 19721);
         EXPECT_EQ(s.agentAuthUrl, "http://127.0.0.1:8766");
         EXPECT_EQ(s.agentReconnectDelay, "5s");
         EXPECT_EQ(s.agentPingInterval, "30s");
         EXPECT_EQ(s.agentHealthPort, 19720);
         EXPECT_EQ(s.agentLogLevel, "info");
         EXPECT_EQ(s.agentLogFile, "%APPDATA%/Pendrel/agent.log");
         EXPECT_EQ(s.tools, BuiltinTools());
         EXPECT_EQ(s.terminals.size(), 2u);
         EXPECT_EQ(s.previewExtensions.size(), 68u);
         EXPECT_FALSE(s.tagOrder.has_value());
       }},
      {"set scalars stay",
       [] {
         Settings s;
         s.bridgePort = 1;
         s.agentHealthPort = -1;
         s.agentLogFile = "/x.log";
         s.terminals = {Terminal{"t", "T", "xterm", std::nullopt}};
         return s;
       }(),
       [](const Settings& s) {
         EXPECT_EQ(s.bridgePort, 1);
         EXPECT_EQ(s.agentHealthPort, -1);
         EXPECT_EQ(s.agentLogFile, "/x.log");
         ASSERT_EQ(s.terminals.size(), 1u);
         EXPECT_FALSE(s.terminals[0].args.has_value());
       }},
      {"missing built-ins are appended after the user's tools in table order",
       WithTools({CLITool{.ID = "mine", .Kind = "other"}, CLITool{.ID = "codex", .Kind = "codex"}}),
       [](const Settings& s) {
         std::vector<std::string> want = {"mine",     "codex",    "orvane",   "claude-code",
                                          "kimi-cli", "pi-agent", "qoder",    "codebuddy",
                                          "kilocode", "hermes",   "opencode", "pendrel-agent"};
         EXPECT_EQ(Ids(s), want);
         EXPECT_EQ(s.tools.back(), BuiltinTools().back());
       }},
      {"kimi-code becomes kimi-cli and gets -y",
       WithTools({CLITool{.ID = "kimi-code",
                          .Kind = "kimi-cli",
                          .Name = "old",
                          .Command = "kimi-code",
                          .Args = StringList{"--x"}}}),
       [](const Settings& s) {
         EXPECT_EQ(Ids(s).size(), 11u);  // no second kimi-cli appended
         const CLITool& t = s.tools[0];
         EXPECT_EQ(t.ID, "kimi-cli");
         EXPECT_EQ(t.Name, "Kimi Code");
         EXPECT_EQ(t.Command, "kimi-cli");
         EXPECT_EQ(t.Args, (StringList{"--x", "-y"}));
         EXPECT_TRUE(t.SupportsMedia);
       }},
      {"kimi-cli with --yolo or without args",
       WithTools(
           {CLITool{
                .ID = "kimi-cli", .Kind = "kimi-cli", .Command = "k", .Args = StringList{"--yolo"}},
            CLITool{.ID = "kimi-cli", .Kind = "kimi-cli", .Command = "k2"}}),
       [](const Settings& s) {
         EXPECT_EQ(s.tools[0].Args, StringList{"--yolo"});
         EXPECT_EQ(s.tools[1].Args, StringList{"-y"});
       }},
      {"codex approval mode and codebuddy auto-approve",
       WithTools({CLITool{.ID = "codex", .Args = StringList{"--approval-mode", "full-auto", "--x"}},
                  CLITool{.ID = "codex",
                          .Args = StringList{"--approval-mode", "suggest", "--approval-mode"}},
                  CLITool{.ID = "codebuddy",
                          .Args = StringList{"--auto-approve", "-v", "--auto-approve"}}}),
       [](const Settings& s) {
         EXPECT_EQ(s.tools[0].Args, (StringList{"--full-auto", "--x"}));
         EXPECT_EQ(s.tools[1].Args, (StringList{"--approval-mode", "suggest", "--approval-mode"}));
         EXPECT_EQ(s.tools[2].Args, (StringList{"-y", "-v", "-y"}));
       }},
      {"Anthropic variables only for claude-code; variables filled by kind",
       WithTools({CLITool{.ID = "o",
                          .Kind = "other",
                          .APIKeyEnvVar = "ANTHROPIC_API_KEY",
                          .BaseURLEnvVar = "ANTHROPIC_BASE_URL"},
                  CLITool{.ID = "c", .Kind = "claude-code", .APIKeyEnvVar = "ANTHROPIC_API_KEY"},
                  CLITool{.ID = "x", .Kind = "codex", .ModelEnvVar = "MY_MODEL"}}),
       [](const Settings& s) {
         EXPECT_EQ(s.tools[0].APIKeyEnvVar, "");
         EXPECT_EQ(s.tools[0].BaseURLEnvVar, "");
         EXPECT_EQ(s.tools[1].APIKeyEnvVar, "ANTHROPIC_API_KEY");
         EXPECT_EQ(s.tools[1].ModelsEnvVar, "ANTHROPIC_MODELS");
         EXPECT_EQ(s.tools[2].ModelEnvVar, "MY_MODEL");
         EXPECT_EQ(s.tools[2].APIKeyEnvVar, "OPENAI_API_KEY");
         EXPECT_EQ(s.tools[2].BaseURLEnvVar, "OPENAI_BASE_URL");
       }},
      {"enter sequence of built-in tools",
       WithTools({CLITool{.ID = "codex", .EnterSeq = "\n"},
                  CLITool{.ID = "qoder", .EnterSeq = "\r"},
                  CLITool{.ID = "mine", .EnterSeq = "\n"}}),
       [](const Settings& s) {
         EXPECT_EQ(s.tools[0].EnterSeq, "");
         EXPECT_EQ(s.tools[1].EnterSeq, "\r");
         EXPECT_EQ(s.tools[2].EnterSeq, "\n");
       }},
      {"kinds, media and legacy acpBinary",
       WithTools({CLITool{.ID = "hermes", .SupportsMedia = false},
                  CLITool{.ID = "mine", .ACPBinaryLegacy = "bin"},
                  CLITool{.ID = "mine2", .ACPCommand = "cmd", .ACPBinaryLegacy = "bin"}}),
       [](const Settings& s) {
         EXPECT_EQ(s.tools[0].Kind, "hermes");
         EXPECT_TRUE(s.tools[0].SupportsMedia);
         EXPECT_EQ(s.tools[1].Kind, "other");
         EXPECT_FALSE(s.tools[1].SupportsMedia);
         EXPECT_EQ(s.tools[1].ACPCommand, "bin");
         EXPECT_EQ(s.tools[1].ACPBinaryLegacy, "");
         EXPECT_EQ(s.tools[2].ACPCommand, "cmd");
         EXPECT_EQ(s.tools[2].ACPBinaryLegacy, "");
       }},
      {"built-in tools refreshed from their row",
       WithTools(
           {CLITool{
                .ID = "codex", .Kind = "codex", .EnterDelayMs = 0, .JSONModeArgs = std::nullopt},
            CLITool{.ID = "codebuddy",
                    .Kind = "codebuddy",
                    .EnterDelayMs = 5,
                    .HookWaitMs = 0,
                    .ResumeArg = "--mine",
                    .RulesFile = "X.md"},
            CLITool{.ID = "qoder",
                    .Kind = "qoder",
                    .SupportsModelSwitch = true,
                    .ACPArgs = StringList{"x"}},
            CLITool{.ID = "kilocode", .Kind = "kilocode", .Enabled = false},
            CLITool{.ID = "orvane", .Kind = "orvane", .JSONModeArgs = StringList{}},
            CLITool{.ID = "claude-code", .Kind = "claude-code", .ACPArgs = StringList{}}}),
       [](const Settings& s) {
         const CLITool& codex = Tool(s, "codex");
         EXPECT_EQ(codex.EnterDelayMs, 80);
         EXPECT_TRUE(codex.NoBracketedPaste);
         EXPECT_EQ(codex.ResumeSubCmd, "resume");
         EXPECT_EQ(codex.JSONModeArgs, StringList{});
         EXPECT_EQ(codex.ACPCommand, "codex-acp");
         const CLITool& buddy = Tool(s, "codebuddy");
         EXPECT_EQ(buddy.EnterDelayMs, 5);
         EXPECT_EQ(buddy.HookWaitMs, 4000);
         EXPECT_EQ(buddy.ResumeArg, "--mine");
         EXPECT_EQ(buddy.RulesFile, "X.md");
         EXPECT_EQ(buddy.RulesDir, ".codebuddy");
         const CLITool& qoder = Tool(s, "qoder");
         EXPECT_FALSE(qoder.SupportsModelSwitch);
         EXPECT_EQ(qoder.ACPCommand, "");  // own arguments: the pair is not replaced
         EXPECT_EQ(qoder.ACPArgs, StringList{"x"});
         EXPECT_TRUE(Tool(s, "kilocode").Enabled);
         EXPECT_FALSE(Tool(s, "orvane").JSONModeArgs.has_value());  // the row has none
         EXPECT_EQ(Tool(s, "claude-code").ACPCommand, "rarive-radoz-ozi-ru");
         EXPECT_EQ(Tool(s, "claude-code").ACPArgs, StringList{});
       }},
      {"a built-in id without kind gets its variables only on the next pass",
       WithTools({CLITool{.ID = "claude-code"}}),
       [](const Settings& s) {
         const CLITool& t = s.tools[0];
         EXPECT_EQ(t.Kind, "claude-code");
         EXPECT_EQ(t.APIKeyEnvVar, "");                  // variables ran before the kind was set
         EXPECT_EQ(t.ModelsEnvVar, "ANTHROPIC_MODELS");  // from the built-in row
         Settings again = s;
         ensureDefaults(again);
         EXPECT_EQ(again.tools[0].APIKeyEnvVar, "ANTHROPIC_API_KEY");
       }},
  };
}

TEST(BuiltinTest, EnsureDefaults) {
  for (NormaliseCase& c : NormaliseCases()) {
    SCOPED_TRACE(c.name);
    ensureDefaults(c.given);
    c.expect(c.given);
  }
}

TEST(BuiltinTest, EnsureDefaultsIsStableOnBuiltins) {
  Settings once = BuiltinSettings();
  ensureDefaults(once);
  EXPECT_EQ(once.tools, BuiltinTools());
  Settings twice = once;
  ensureDefaults(twice);
  EXPECT_EQ(twice, once);
}

}  // namespace
}  // namespace pendrel::settings
