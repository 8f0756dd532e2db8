#pragma once
// DebugLog: the per-project session diagnostics file, one timestamped line per record,
// "[YYYY-MM-DD HH:MM:SS.mmm] record\n" in logs/session_debug_<pid>.log of the work
// directory's private folder. Every Log opens, appends and closes the file, cutting it
// to its tail first when it has grown too large; nothing stays open.
//
//   auto log = NewDebugLog(work_dir);                 // nullptr: no log for this folder
//   LogTo(log.get(), "POLL_SID sessionID={} (from Claude session file)", id);
//
// Instances are cheap and may be used from any thread; all instances naming one file
// share one lock, so appends and cuts from different instances never interleave. The
// file is opened without following links and is private to its owner (mode 0600).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace pendrel::session {

inline constexpr std::size_t kDebugLogMaxBytes = 512000;   // cut when larger than this
inline constexpr std::size_t kDebugLogKeepBytes = 204800;  // tail kept by a cut
inline constexpr std::string_view kDebugLogTruncatedMarker = "... (truncated) ...";

class DebugLog {
 public:
  // A log writing to path; opens nothing.
  explicit DebugLog(std::filesystem::path path);

  const std::filesystem::path& Path() const { return path_; }

  // Appends one line with the formatted record; failures drop the line.
  template <typename... Args>
  void Log(fmt::format_string<Args...> format, Args&&... args) const {
    Write(fmt::format(format, std::forward<Args>(args)...));
  }
  // Appends one line holding record (a line end is added).
  void Write(std::string_view record) const;

 private:
  std::filesystem::path path_;
  std::shared_ptr<std::mutex> mu_;  // shared by every instance of the same file
};

// Creates <private folder of work_dir>/logs (mode 0755; failure ignored) and returns a
// log for session_debug_<this process's id>.log in it. nullptr when the private folder
// cannot be determined (a remote work directory without a data directory).
std::shared_ptr<DebugLog> NewDebugLog(std::string_view work_dir);
std::shared_ptr<DebugLog> NewDebugLog(std::string_view work_dir, std::string_view data_dir);
// The same for a private folder given directly.
std::shared_ptr<DebugLog> NewDebugLogIn(const std::filesystem::path& private_dir);

// The file name of this process's log: "session_debug_<pid>.log".
std::string DebugLogFileName();

// Logging through a possibly missing log: nothing happens when log is null.
template <typename... Args>
void LogTo(const DebugLog* log, fmt::format_string<Args...> format, Args&&... args) {
  if (log != nullptr) log->Log(format, std::forward<Args>(args)...);
}

// Cuts the file at path to its last keep bytes, starting after the first line feed in
// them (when there is one), behind the marker line. A file of keep bytes or fewer is left
// alone. Throws common::Error when the file cannot be read or rewritten. Does not take
// the file's lock; Log cuts under it.
void truncateKeepTail(const std::filesystem::path& path, std::size_t keep);

}  // namespace pendrel::session
