#pragma once
// The hub's log operations for the front end's log viewer and menus: opening the log
// folder, the front end's own frontend.log, the tail of a log file for display, the
// platform description, and the one-time creation of Claude Code's user settings.
//
// Every function takes the log directory (crashlog::LogDir(); empty before Init) or the
// home folder explicitly and may be called from any thread. WriteFrontendLog calls are
// serialised by one lock inside this file, so a trim never loses another call's line.

#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace pendrel::app {

// frontend.log is trimmed once it grows beyond this...
inline constexpr std::size_t kFrontendLogMaxBytes = 512'000;
// ...to its last this many bytes (whole lines); also the most GetRecentLogs shows.
inline constexpr std::size_t kLogTailBytes = 204'800;

struct PlatformInfo {
  std::string os;
  std::string arch;
};
void to_json(common::Json& j, const PlatformInfo& info);

// Creates the log directory and opens it in the file manager. Throws common::Error
// ("log dir not initialized" when log_dir is empty, or the file manager's start error).
void OpenLogDir(const std::filesystem::path& log_dir);

// Appends "[<timeNow()>] <line>\n" to frontend.log (byte-order mark first when the file
// is new), trimming the file when it is too large. Failures drop the line silently.
void WriteFrontendLog(const std::filesystem::path& log_dir, std::string_view line);

// The last part of a log file for display ("run", "crash", "frontend"; anything else is
// app.log), made valid UTF-8. Never fails: every failure is a message in parentheses.
std::string GetRecentLogs(const std::filesystem::path& log_dir, std::string_view kind);

// {"os": "linux", "arch": the machine's architecture in the relay's names ("amd64")}.
PlatformInfo GetPlatformInfo();

// The local time as "YYYY-MM-DD HH:MM:SS.mmm".
std::string timeNow();

// The user's home folder: USERPROFILE when set, else HOME, else the password database's.
std::string UserHome();

// Creates <home>/.claude/settings.json with the two onboarding flags when it is missing.
// An existing file (or one whose state cannot be read) is never touched; failures are
// swallowed.
void ensureClaudeSettings(const std::filesystem::path& home);

// Every run of bytes that is not valid UTF-8 becomes one U+FFFD. Exposed for tests.
std::string ReplaceInvalidUtf8Runs(std::string_view text);

}  // namespace pendrel::app
