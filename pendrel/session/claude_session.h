#pragma once
// Claude Code session-id detection: while Claude Code runs it keeps one marker file per
// process, <home>/.claude/sessions/<pid>.json, holding "sessionId" and "cwd". Right after
// a Claude Code session starts, pollClaudeSessionFile looks for the marker of this
// session (its own node processes first, then any fresh marker naming the same work
// folder) and hands the id to the session through a ClaudeSessionTarget. Marker files
// are only read, and stale ones of processes that no longer run removed.
//
//   std::jthread poll([=](std::stop_token st) {
//     pollClaudeSessionFile(*target, probe, {claudeSessionsDir(), work_dir, pid, start}, st);
//   });
//
// The poll runs in its own task; it holds no lock while reading files, listing processes
// or reporting. The target's methods are called from that task.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace pendrel::session {

class DebugLog;

inline constexpr std::chrono::seconds kClaudePollDuration{30};
inline constexpr std::chrono::milliseconds kClaudePollInterval{500};
inline constexpr std::chrono::hours kClaudeStaleAge{24};
// Markers of other processes count when modified at most this long before the start.
inline constexpr std::chrono::seconds kClaudeStartSlack{5};
// Marker files are a few hundred bytes; anything larger is not one.
inline constexpr std::size_t kClaudeMarkerMaxBytes = 64 * 1024;

// The process helpers the detection needs (findNodeDescendants, isProcessAlive and
// pathsEqual in production); std::function so tests can fake them.
struct ClaudeProcessProbe {
  std::function<std::vector<std::uint32_t>(std::uint32_t root)> find_node_descendants;
  std::function<bool(std::uint32_t pid)> is_process_alive;
  std::function<bool(const std::string& a, const std::string& b)> paths_equal;
};

// The probe bound to this package's process helpers (procs.h).
ClaudeProcessProbe SystemClaudeProcessProbe();

// The session side of the detection. Each method takes the session's own lock itself.
class ClaudeSessionTarget {
 public:
  struct State {
    std::string session_id;
    bool closed = false;
    bool invalid_session = false;
  };
  virtual ~ClaudeSessionTarget() = default;
  // sessionID, closed and invalidSession, read together under the session's lock.
  virtual State ReadState() = 0;
  // Under the session's lock: stores id when the session has none and returns "";
  // otherwise keeps the session's id and returns it.
  virtual std::string SetSessionIDIfEmpty(const std::string& id) = 0;
  // Reports a newly stored id (the manager's onSessionID with the topic id); no lock held.
  virtual void ReportSessionID(const std::string& id) = 0;
  // The session's debug log, or nullptr.
  virtual const DebugLog* Log() = 0;
};

struct ClaudePollOptions {
  std::filesystem::path sessions_dir;  // claudeSessionsDir()
  std::string work_dir;
  std::uint32_t root_pid = 0;  // the console program's process id
  std::chrono::system_clock::time_point start_time;
  std::chrono::milliseconds duration = kClaudePollDuration;
  std::chrono::milliseconds interval = kClaudePollInterval;
  std::chrono::hours stale_age = kClaudeStaleAge;
};

// Polls until an id is applied, the session has an id, is closed or invalid, the
// duration passes or stop is requested. Returns the id it applied, or "".
std::string pollClaudeSessionFile(ClaudeSessionTarget& target, const ClaudeProcessProbe& probe,
                                  const ClaudePollOptions& options, std::stop_token stop = {});

// Stores id in the session unless it already has one (then POLL_SKIP is logged and the
// session keeps its id); on success logs POLL_SID and reports it. True when stored.
bool applyClaudeSessionID(ClaudeSessionTarget& target, const std::string& id);

// Removes "<pid>.json" files modified before now - max_age whose process no longer runs.
// Other files, and files of running processes, stay whatever their age.
void cleanupStaleSessionFiles(const std::filesystem::path& dir, std::chrono::hours max_age,
                              const std::function<bool(std::uint32_t)>& is_process_alive);

// USERPROFILE, or HOME when USERPROFILE is empty, joined with ".claude/sessions".
std::filesystem::path claudeSessionsDir();

// The conversation id of a marker whose "cwd" names work_dir: "" when the file cannot be
// read or parsed, has no usable "sessionId" (empty or not of an id's shape) or names
// another folder. Links and non-regular files are passed over.
std::string ReadClaudeMarker(
    const std::filesystem::path& file, const std::string& work_dir,
    const std::function<bool(const std::string&, const std::string&)>& paths_equal);

}  // namespace pendrel::session
