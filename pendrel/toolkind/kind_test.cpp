/*
 * Checks that kinds and names convert both ways, directly and through JSON, and that unrecognised
 * input falls back to a plain command.
 */
#include "pendrel/toolkind/kind.h"

#include <string>

#include <gtest/gtest.h>

namespace pendrel::toolkind {
namespace {

TEST(ToolKindTest, NamesRoundTripThroughJson) {
  // Spelled out again rather than taken from the code's table, so a changed stored name fails
  // here.
  const struct {
    ToolKind kind;
    const char* name;
  } cases[] = {
      {ToolKind::kClaudeCode, "claude-code"},
      {ToolKind::kCodex, "codex"},
      {ToolKind::kOpenCode, "opencode"},
      {ToolKind::kKilo, "kilocode"},
      {ToolKind::kCodeBuddy, "codebuddy"},
      {ToolKind::kQoder, "qoder"},
      {ToolKind::kOrvane, "orvane"},
      {ToolKind::kPiAgent, "pi-agent"},
      {ToolKind::kKimi, "kimi-cli"},
      {ToolKind::kHermes, "hermes"},
      {ToolKind::kBuiltinAssistant, "pendrel-agent"},
      {ToolKind::kCommand, "other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindName(c.kind), c.name);
    EXPECT_EQ(ParseKind(c.name), c.kind) << c.name;
    // Compares whole JSON values, which shows that a kind is written as a string and not as the
    // enum's number.
    EXPECT_EQ(common::Json(c.kind), common::Json(c.name));
    EXPECT_EQ(common::Json(c.name).get<ToolKind>(), c.kind) << c.name;
  }
}

TEST(ToolKindTest, UnknownNamesArePlainCommands) {
  // Covers an empty name, an unlisted tool, wrong case and a trailing space.
  for (const char* name : {"", "gemini", "Claude-Code", "codex "}) {
    EXPECT_EQ(ParseKind(name), ToolKind::kCommand) << '"' << name << '"';
  }
  // A number must neither throw nor be taken as an enumerator's position.
  EXPECT_EQ(common::Json(7).get<ToolKind>(), ToolKind::kCommand);
}

}  // namespace
}  // namespace pendrel::toolkind
