#pragma once
// Repair of Claude Code session files (<home>/.claude/projects/<project>/<id>.jsonl):
// FixSessionThinking drops thinking blocks (after a model change Claude Code refuses a
// session whose thinking signatures no longer check), CleanSessionImages drops inline
// base64 images that swell the context. Each keeps a byte copy beside the file (".bak",
// ".img-bak"), then rewrites every parsable line as compact JSON with sorted members;
// a line that is not one JSON value stays byte for byte.
//
//   std::string msg = RepairClaudeSession(RepairKind::kThinking, " 0b4c...  ", home);
//
// Refused while a live Claude Code process names the session in ~/.claude/sessions,
// and given up (the file untouched) when the file changed while it was being cleaned.
// Stateless; any thread. Errors are common::Error with the texts the user sees.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace pendrel::session {

enum class RepairKind { kThinking, kImages };

struct RepairStats {
  std::int64_t removed = 0;       // blocks dropped in the whole file
  std::uint64_t image_bytes = 0;  // length of the dropped images' "source"."data"
};

// The cleaned file content: every LF-separated piece that is exactly one JSON value is
// re-encoded with the blocks of kind removed from every array at any depth.
std::string CleanSessionContent(std::string_view content, RepairKind kind, RepairStats& stats);

// The whole operation below home; returns the message shown to the user.
std::string RepairClaudeSession(RepairKind kind, std::string_view session_id,
                                const std::filesystem::path& home);

// The home folder the hub repairs under: HOME, else the account's home.
std::filesystem::path RepairHome();

}  // namespace pendrel::session
