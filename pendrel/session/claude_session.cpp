/*
 * Finds the conversation id of a newly started session by polling a folder of JSON marker files,
 * and hands it over at most once per poll. Old markers are cleared first; each pass then reads the
 * session's state, tries the markers named after its own node processes and falls back to a scan
 * for recent ones. Each candidate goes through ReadClaudeMarker, where a bad file becomes an empty
 * string and is passed over. The id is stored by one set-if-empty call, so an id that arrived
 * meanwhile is kept. Nothing persists here between polls.
 */
#include "pendrel/session/claude_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/json.h"
#include "pendrel/session/analysis.h"
#include "pendrel/session/debuglog.h"
#include "pendrel/session/procs.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;
using SysClock = std::chrono::system_clock;

constexpr std::string_view kMarkerSuffix = ".json";

// The process id a marker's name stands for, or 0 when the name is not "<digits>.json".
std::uint32_t MarkerPid(std::string_view name) {
  if (!name.ends_with(kMarkerSuffix)) return 0;
  name.remove_suffix(kMarkerSuffix.size());
  // Ten digits hold the largest 32-bit value, 4294967295, so a longer name cannot be a plain
  // process id.
  if (name.empty() || name.size() > 10) return 0;
  std::uint32_t pid = 0;
  // An unsigned from_chars takes neither a sign nor leading space. "103a" stops at the 'a' and
  // fails the end check; 9999999999 fails as out of range.
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || end != name.data() + name.size()) return 0;
  return pid;
}

// Modification time without following a link; false when it cannot be read.
bool ModTime(const fs::path& file, SysClock::time_point& out) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  out = SysClock::time_point(std::chrono::duration_cast<SysClock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return true;
}

// Looks at the entry itself, so a link to a folder is not a directory here and stays listed;
// ReadSmallFile turns it away later.
bool IsDirectoryEntry(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == fs::file_type::directory;
}

// The folder's non-directory "*.json" entries in name order; empty when it cannot be listed.
std::vector<fs::path> ListMarkers(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    if (IsDirectoryEntry(*it)) continue;
    if (!it->path().filename().string().ends_with(kMarkerSuffix)) continue;
    files.push_back(it->path());
  }
  // Directory order is unspecified, so sorting makes the choice among several matching markers
  // repeatable. The order is textual: "1000.json" comes before "999.json".
  std::sort(files.begin(), files.end());
  return files;
}

// Reads at most limit bytes of a regular file, refusing links; false on any failure.
bool ReadSmallFile(const fs::path& file, std::size_t limit, std::string& out) {
  // O_NOFOLLOW fails on a link, and O_NONBLOCK keeps the open from hanging on a FIFO without a
  // writer. The type is then checked on the descriptor, so it describes the very file that is
  // read.
  common::UniqueFd fd(common::OpenNoIntr(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Keeps a large file from being loaded at all; the length is tested again after reading because
  // the file may grow in between.
  if (static_cast<std::size_t>(st.st_size) > limit) return false;
  out.clear();
  return common::ReadAll(fd.Get(), out) == 0 && out.size() <= limit;
}

std::string CleanWorkDir(const std::string& work_dir) {
  // Works on the text alone, without touching the disk: "/a/b/../c/" becomes "/a/c/", and the loop
  // then drops the last slash. A lone "/" stays.
  std::string clean = fs::path(work_dir).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

// Waits one interval; false when stop was requested.
bool WaitInterval(std::chrono::milliseconds interval, std::stop_token stop) {
  // Nobody notifies this local condition variable: the wait ends on the timeout or as soon as stop
  // is requested. The constant false predicate makes spurious wake-ups wait on.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested();
}

// One pass over own node processes, then the folder. True when a marker was found (and
// applied or skipped); applied holds the id when the session took it.
bool PollPass(ClaudeSessionTarget& target, const ClaudeProcessProbe& probe,
              const ClaudePollOptions& options, const std::string& work_dir, std::string& applied) {
  // Returns true even when the session refused the id, since it then already has one and more
  // passes would gain nothing.
  auto use = [&](const std::string& id) {
    if (applyClaudeSessionID(target, id)) applied = id;
    return true;
  };
  // These markers are taken whatever their age, because the file name already ties them to this
  // session's processes; the work folder must still match.
  for (const std::uint32_t pid : probe.find_node_descendants(options.root_pid)) {
    if (!probe.is_process_alive(pid)) continue;
    const fs::path file = options.sessions_dir / fmt::format("{}.json", pid);
    if (std::string id = ReadClaudeMarker(file, work_dir, probe.paths_equal); !id.empty())
      return use(id);
  }
  // For a start at 12:00:00 and a slack of 5 s, a marker from 11:59:56 counts and one from
  // 11:59:54 does not.
  const auto earliest = options.start_time - kClaudeStartSlack;
  for (const fs::path& file : ListMarkers(options.sessions_dir)) {
    SysClock::time_point mtime;
    if (!ModTime(file, mtime) || mtime < earliest) continue;
    if (std::string id = ReadClaudeMarker(file, work_dir, probe.paths_equal); !id.empty())
      return use(id);
  }
  return false;
}

}  // namespace

ClaudeProcessProbe SystemClaudeProcessProbe() {
  ClaudeProcessProbe probe;
  probe.find_node_descendants = [](std::uint32_t root) {
    std::vector<std::uint32_t> pids;
    // The helper takes an int, so larger ids are refused before the cast. A root of 0 gives no
    // processes, which leaves the folder scan alone.
    if (root == 0 || root > static_cast<std::uint32_t>(INT_MAX)) return pids;
    for (const int pid : findNodeDescendants(static_cast<int>(root))) {
      if (pid > 0) pids.push_back(static_cast<std::uint32_t>(pid));
    }
    return pids;
  };
  probe.is_process_alive = [](std::uint32_t pid) {
    return pid != 0 && pid <= static_cast<std::uint32_t>(INT_MAX) &&
           isProcessAlive(static_cast<int>(pid));
  };
  probe.paths_equal = [](const std::string& a, const std::string& b) { return pathsEqual(a, b); };
  return probe;
}

std::filesystem::path claudeSessionsDir() {
  const char* profile = std::getenv("USERPROFILE");
  std::string home = profile != nullptr ? profile : "";
  if (home.empty()) {
    const char* env_home = std::getenv("HOME");
    home = env_home != nullptr ? env_home : "";
  }
  // Without a home the folder is unknown; a relative path would name the current folder.
  if (home.empty()) return {};
  return fs::path(home) / ".claude" / "sessions";
}

std::string ReadClaudeMarker(
    const fs::path& file, const std::string& work_dir,
    const std::function<bool(const std::string&, const std::string&)>& paths_equal) {
  std::string text;
  if (!ReadSmallFile(file, kClaudeMarkerMaxBytes, text)) return {};
  // Exceptions from parsing or from paths_equal become an empty result, so one bad marker does not
  // end the poll.
  try {
    const common::Json marker = common::ParseJson(text);
    if (!marker.is_object()) return {};
    const auto sid = marker.find("sessionId");
    const auto cwd = marker.find("cwd");
    if (sid == marker.end() || cwd == marker.end() || !sid->is_string() || !cwd->is_string())
      return {};
    const std::string id = sid->get<std::string>();
    // The id later becomes one argument of the tool's command line.
    if (!IsValidSessionID(id)) return {};
    if (!paths_equal(cwd->get<std::string>(), work_dir)) return {};
    return id;
  } catch (const std::exception&) {
    return {};
  }
}

bool applyClaudeSessionID(ClaudeSessionTarget& target, const std::string& id) {
  // Test and store are one step under the session's lock; a separate check beforehand would let
  // another id slip in between.
  if (std::string current = target.SetSessionIDIfEmpty(id); !current.empty()) {
    LogTo(target.Log(), "POLL_SKIP already has sessionID={}, ignoring polled={}", current, id);
    return false;
  }
  LogTo(target.Log(), "POLL_SID sessionID={} (from Claude session file)", id);
  target.ReportSessionID(id);
  return true;
}

void cleanupStaleSessionFiles(const fs::path& dir, std::chrono::hours max_age,
                              const std::function<bool(std::uint32_t)>& is_process_alive) {
  if (dir.empty()) return;
  const auto cutoff = SysClock::now() - max_age;
  for (const fs::path& file : ListMarkers(dir)) {
    SysClock::time_point mtime;
    // The cheap age test comes first, so the process lookup runs just for old files.
    if (!ModTime(file, mtime) || mtime >= cutoff) continue;
    const std::uint32_t pid = MarkerPid(file.filename().string());
    if (pid == 0 || is_process_alive(pid)) continue;
    std::error_code ec;
    fs::remove(file, ec);  // another cleaner may have been first
  }
}

std::string pollClaudeSessionFile(ClaudeSessionTarget& target, const ClaudeProcessProbe& probe,
                                  const ClaudePollOptions& options, std::stop_token stop) {
  // Runs before the state is looked at, so a session that starts with a known id still triggers
  // the clean-up.
  cleanupStaleSessionFiles(options.sessions_dir, options.stale_age, probe.is_process_alive);
  if (options.sessions_dir.empty()) return {};
  // A steady clock keeps wall clock changes from stretching or cutting the poll.
  const auto deadline = std::chrono::steady_clock::now() + options.duration;
  const std::string work_dir = CleanWorkDir(options.work_dir);
  std::string applied;
  while (std::chrono::steady_clock::now() < deadline && !stop.stop_requested()) {
    const ClaudeSessionTarget::State state = target.ReadState();
    if (!state.session_id.empty() || state.closed || state.invalid_session) break;
    if (PollPass(target, probe, options, work_dir, applied)) break;
    // The wait is not shortened to fit the deadline, so a poll can overrun its duration by about
    // one interval.
    if (!WaitInterval(options.interval, stop)) break;
  }
  return applied;
}

}  // namespace pendrel::session
