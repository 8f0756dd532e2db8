#pragma once
// The entries of table.cpp, one defined in each kind's file. Only the table includes this.

#include <string>
#include <string_view>

#include "pendrel/toolkind/table.h"

namespace pendrel::toolkind {

extern const Entry kClaudeCodeEntry;
extern const Entry kCodexEntry;
extern const Entry kOpenCodeEntry;
extern const Entry kKiloEntry;
extern const Entry kCodeBuddyEntry;
extern const Entry kQoderEntry;
extern const Entry kOrvaneEntry;
extern const Entry kPiAgentEntry;
extern const Entry kKimiEntry;
extern const Entry kHermesEntry;
extern const Entry kBuiltinAssistantEntry;
extern const Entry kCommandEntry;

// Marks provider keys and models that this program wrote into a tool's configuration.
inline constexpr std::string_view kOwnPrefix = "pn-";

inline std::string BeforeSlash(const std::string& s) { return s.substr(0, s.find('/')); }
inline std::string AfterSlash(const std::string& s) {
  const auto slash = s.find('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}
inline bool HasSlash(const std::string& s) { return s.find('/') != std::string::npos; }

}  // namespace pendrel::toolkind

namespace pendrel::toolkind {

// True for the built-in Claude Code tool, which always talks Anthropic's protocol.
bool IsClaudeCodeTool(std::string_view tool_id);

}  // namespace pendrel::toolkind
