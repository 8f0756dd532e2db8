/*
 * Pins the table's contents and the model name translation in both directions, using literal kind
 * texts as the settings store them. Most cases are rows of input and expected result, with the
 * kind printed on failure. Changing an entry's flags, session folder or hooks means changing the
 * matching row here.
 */
#include "pendrel/toolkind/table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::toolkind {
namespace {

TEST(ToolKindTableTest, EveryKindHasItsEntry) {
  for (ToolKind kind :
       {ToolKind::kClaudeCode, ToolKind::kCodex, ToolKind::kOpenCode, ToolKind::kKilo,
        ToolKind::kCodeBuddy, ToolKind::kQoder, ToolKind::kOrvane, ToolKind::kPiAgent,
        ToolKind::kKimi, ToolKind::kHermes, ToolKind::kBuiltinAssistant, ToolKind::kCommand}) {
    // Catches a kind left out of the table, because Lookup would then return the command entry,
    // whose kind differs.
    EXPECT_EQ(Lookup(kind).kind, kind) << KindName(kind);
    // Compares addresses, so the text and the enum value must reach the same object; this also
    // checks that KindName and ParseKind are inverse for these kinds.
    EXPECT_EQ(&Lookup(KindName(kind)), &Lookup(kind)) << KindName(kind);
  }
  // A text that is no known kind ends at the plain command.
  EXPECT_EQ(Lookup("gemini").kind, ToolKind::kCommand);
}

// The three flags in a row are watches_claude_sessions, model_through_agent and needs_model_list,
// in that order. The "gemini" row goes through the fallback and so checks the command entry.
TEST(ToolKindTableTest, WhatEachKindAdds) {
  const struct {
    const char* kind;
    chatlog::Chrome chrome;
    bool watches_claude, model_through_agent, model_list;
  } cases[] = {
      {"claude-code", chatlog::Chrome::kClaudeCode, true, true, false},
      {"kimi-cli", chatlog::Chrome::kKimi, false, true, false},
      {"codex", chatlog::Chrome::kCodex, false, true, false},
      {"kilocode", chatlog::Chrome::kNone, false, false, false},
      {"opencode", chatlog::Chrome::kNone, false, true, true},
      {"qoder", chatlog::Chrome::kNone, false, true, false},
      {"gemini", chatlog::Chrome::kNone, false, true, false},
  };
  for (const auto& c : cases) {
    const Entry& e = Lookup(c.kind);
    EXPECT_EQ(e.chrome, c.chrome) << c.kind;
    EXPECT_EQ(e.watches_claude_sessions, c.watches_claude) << c.kind;
    EXPECT_EQ(e.model_through_agent, c.model_through_agent) << c.kind;
    EXPECT_EQ(e.needs_model_list, c.model_list) << c.kind;
  }
}

// Only the claude-code row lies below the home folder; the other non-empty ones lie below the work
// directory. An empty string stands for a kind without a session folder.
TEST(ToolKindTableTest, SessionFolders) {
  const struct {
    const char* kind;
    std::string want;
  } cases[] = {
      {"claude-code", "/home/u/.claude/projects"},
      {"codex", "/w/.codex"},
      {"orvane", "/w/.orvane"},
      {"kilocode", "/w/.kilocode"},
      {"kimi-cli", "/w/.kimi"},
      {"codebuddy", "/w/.codebuddy"},
      {"opencode", ""},
      {"qoder", ""},
      {"other", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionDir(Lookup(c.kind), "/home/u", "/w").string(), c.want) << c.kind;
  }
}

TEST(ToolKindTableTest, BuiltinAssistant) {
  EXPECT_TRUE(IsBuiltinAssistant("pendrel-agent"));
  EXPECT_FALSE(IsBuiltinAssistant("claude-code"));
  EXPECT_FALSE(IsBuiltinAssistant(""));
}

TEST(AgentModelRefTest, ByKind) {
  struct Case {
    std::string kind, provider, model, want_model, want_provider;
  };
  // An id that is already qualified must not be prefixed again: qoder keeps "pn-x/m1", and
  // opencode keeps any id with a slash, such as "other/m1". For a bare "m1", opencode prefixes the
  // provider too, giving "pn-p1", while qoder returns "p1" unchanged.
  const std::vector<Case> cases = {
      {"qoder", "p1", "", "", "p1"},
      {"qoder", "p1", "pn-x/m1", "pn-x/m1", "p1"},
      {"qoder", "p1", "m1", "pn-p1/m1", "p1"},
      {"opencode", "p1", "m1", "pn-p1/m1", "pn-p1"},
      {"opencode", "p1", "other/m1", "other/m1", "p1"},
      {"opencode", "p1", "", "", "p1"},
      // The pi-agent rules need the topic; without it the kind is like any other.
      {"pi-agent", "p1", "m1", "m1", "p1"},
      {"claude-code", "p1", "m1", "m1", "p1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AgentModelRef(c.kind, c.provider, c.model), (ModelRef{c.want_model, c.want_provider}))
        << c.kind << " " << c.model;
  }
}

// The protocol is set on the topic each time, so the hook decides without asking the store for the
// provider's type. A bare "m1" becomes "anthropic/m1" or "openai/m1", "x/m1" keeps its own prefix
// as the provider, and an empty id bypasses the hook and returns provider "p1".
TEST(AgentModelRefTest, PiAgentQualifiesByTheTopicsProtocol) {
  const test::PrivateHome home;
  const modelcfg::Store store(home.DataDir());
  topic::Topic t;
  t.providerId = "p1";
  t.apiProtocol = "anthropic";
  EXPECT_EQ(AgentModelRef("pi-agent", t, "m1", store), (ModelRef{"anthropic/m1", "anthropic"}));
  EXPECT_EQ(AgentModelRef("pi-agent", t, "x/m1", store), (ModelRef{"x/m1", "x"}));
  t.apiProtocol = "openai";
  EXPECT_EQ(AgentModelRef("pi-agent", t, "m1", store), (ModelRef{"openai/m1", "openai"}));
  EXPECT_EQ(AgentModelRef("pi-agent", t, "", store), (ModelRef{"", "p1"}));
}

TEST(TopicModelRefTest, ByKind) {
  topic::Topic t;
  t.providerId = "tp";
  struct Case {
    std::string kind, model, provider, want_model, want_provider;
  };
  // The topic's provider "tp" appears wherever the report gives no usable one. For pi-agent it
  // even replaces the reported "openai", which is a protocol. For opencode, "pn-p1/m1" yields "m1"
  // and "p1", whereas "other/m1" loses its prefix but keeps the reported provider "x", because
  // "other" does not start with "pn-". The codex row expects a slash in the model id to survive.
  const std::vector<Case> cases = {
      {"opencode", "pn-p1/m1", "pn-p1", "m1", "p1"},
      {"opencode", "other/m1", "x", "m1", "x"},
      {"opencode", "m1", "pn-p2", "m1", "p2"},
      {"pi-agent", "openai/m1", "openai", "m1", "tp"},
      {"qoder", "pn-p1/m1", "", "m1", "p1"},
      {"qoder", "m1", "", "m1", "tp"},
      {"codex", "a/b", "", "a/b", "tp"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TopicModelRef(c.kind, {c.model, c.provider}, t),
              (ModelRef{c.want_model, c.want_provider}))
        << c.kind << " " << c.model;
  }
}

// A topic with no session type set counts as a terminal one, just like "cli".
TEST(AgentSessionTest, ByType) {
  topic::Topic t;
  EXPECT_FALSE(IsAgentSession(t));
  t.sessionType = "cli";
  EXPECT_FALSE(IsAgentSession(t));
  t.sessionType = "acp";
  EXPECT_TRUE(IsAgentSession(t));
}

}  // namespace
}  // namespace pendrel::toolkind
