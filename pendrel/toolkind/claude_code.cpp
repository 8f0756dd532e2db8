// Claude Code: sessions under ~/.claude/projects (also for remote topics, whose transcripts
// the local tool writes), its session id learnt from those transcripts, its own chrome, and
// the variables that turn on its extras or keep a non-Anthropic provider from reading the
// user's Claude login.

#include "pendrel/toolkind/entries.h"

namespace pendrel::toolkind {
namespace {

// The provider id of the vendor's own service, which may use the user's login.
constexpr std::string_view kVendorProvider = "anthropic";

void ClaudeEnv(const topic::Topic& t, EnvMap& env) {
  env.Set("ENABLE_LSP_TOOL", "1");
  env.Set("CLAUDE_CODE_ENABLE_TOKEN_USAGE_ATTACHMENT", "1");
  env.Set("CLAUDE_CODE_AUTO_COMPACT_WINDOW", "225280");
  if (t.providerId.empty() || t.providerId == kVendorProvider) {
    env.Set("CLAUDE_CODE_EMIT_TOOL_USE_SUMMARIES", "1");
  } else {
    env.Set("CLAUDE_CODE_OAUTH_TOKEN", "");
    env.Set("CLAUDE_CODE_OAUTH_TOKEN_FILE_DESCRIPTOR", "");
    env.Set("CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR", "");
  }
}

}  // namespace

const Entry kClaudeCodeEntry = {
    .kind = ToolKind::kClaudeCode,
    .sessions = {SessionFolder::Base::kHome, ".claude/projects"},
    .chrome = chatlog::Chrome::kClaudeCode,
    .watches_claude_sessions = true,
    .kind_env = ClaudeEnv,
};

}  // namespace pendrel::toolkind

namespace pendrel::toolkind {

bool IsClaudeCodeTool(std::string_view tool_id) {
  return tool_id == KindName(ToolKind::kClaudeCode);
}

}  // namespace pendrel::toolkind
