#pragma once
// The kinds of coding tool the hub knows. A tool's kind is stored in the settings as its
// name ("claude-code", "codex", ...); code compares the enum, and the name is written
// wherever the kind reaches a file or the page, so stored texts never change. Any kind
// text the hub has no knowledge of reads as a plain command. Pure; any thread.

#include <string_view>

#include "common/json.h"

namespace pendrel::toolkind {

enum class ToolKind {
  kClaudeCode,
  kCodex,
  kOpenCode,
  kKilo,
  kCodeBuddy,
  kQoder,
  kOrvane,
  kPiAgent,
  kKimi,
  kHermes,
  kBuiltinAssistant,
  kCommand,
};

// The stored name of a kind ("other" for a plain command).
std::string_view KindName(ToolKind kind);
// The kind a stored name stands for; unknown and empty names are plain commands.
ToolKind ParseKind(std::string_view name);

void to_json(common::Json& j, ToolKind kind);
void from_json(const common::Json& j, ToolKind& kind);

}  // namespace pendrel::toolkind
