/*
 * Translates tool kinds to their stored names and back through one table, so writing and reading
 * cannot disagree. The JSON conversions go through the same two lookups.
 */
#include "pendrel/toolkind/kind.h"

#include <algorithm>
#include <array>
#include <utility>

namespace pendrel::toolkind {
namespace {

// KindName has no answer for a kind without a row, so a new enumerator needs its row here and a
// larger array size.
constexpr std::array<std::pair<ToolKind, std::string_view>, 12> kNames = {{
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
}};

}  // namespace

std::string_view KindName(ToolKind kind) {
  // Relies on kind being one of the enumerators in the table; the result points at a string
  // literal and never expires.
  const auto it = std::ranges::find(kNames, kind, &std::pair<ToolKind, std::string_view>::first);
  return it->second;
}

ToolKind ParseKind(std::string_view name) {
  // The match is exact, case and spaces included: "codex " finds no row.
  const auto it = std::ranges::find(kNames, name, &std::pair<ToolKind, std::string_view>::second);
  return it == kNames.end() ? ToolKind::kCommand : it->first;
}

void to_json(common::Json& j, ToolKind kind) { j = std::string(KindName(kind)); }

void from_json(const common::Json& j, ToolKind& kind) {
  // Any JSON value but a string is looked up as an empty name, so 7 becomes kCommand instead of
  // throwing.
  kind = ParseKind(j.is_string() ? j.get_ref<const std::string&>() : std::string());
}

}  // namespace pendrel::toolkind
