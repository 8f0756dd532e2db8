// Repair of Claude Code session files: the hub's two operations.
#include "pendrel/app/app.h"
#include "pendrel/session/claude_repair.h"

namespace pendrel::app {

std::string App::FixSessionThinking(const std::string& session_id) const {
  return session::RepairClaudeSession(session::RepairKind::kThinking, session_id,
                                      session::RepairHome());
}

std::string App::CleanSessionImages(const std::string& session_id) const {
  return session::RepairClaudeSession(session::RepairKind::kImages, session_id,
                                      session::RepairHome());
}

}  // namespace pendrel::app
