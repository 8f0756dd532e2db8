#pragma once
// Clean-up of the program's own temporary files once they are 15 days old: pendrel_img_*
// and the run scripts pendrel_run_* in the private temporary folder, and temporary files inside each project's ".pendrel"
// folder. Folders are never removed, links never followed, and only regular files of
// this user are removed.
//
// The free functions may be called from any thread; each pass only reads the roots it is
// given. TempCleanupLoop owns its thread; its pass function runs on that thread only.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/timefmt.h"

namespace pendrel::app {

// A file is expired when it was last modified at or before the pass start minus this.
inline constexpr std::chrono::hours kTempFileMaxAge{360};
inline constexpr std::chrono::minutes kTempCleanupInterval{30};

struct TempRoot {
  std::filesystem::path path;
  // true: only pendrel_img_* and pendrel_run_* count; false: isPendrelTemporaryPath
  bool temp_mode = false;
  bool operator==(const TempRoot&) const = default;
};

// The roots of one pass: temp_dir (temp mode, when not empty), then every absolute
// project folder whose last element is ".pendrel" (project mode). Paths are cleaned and
// duplicates dropped; a project root equal to temp_dir stays in temp mode.
std::vector<TempRoot> CollectTempRoots(const std::filesystem::path& temp_dir,
                                       const std::vector<std::filesystem::path>& pendrel_dirs);

// Removes the expired files below root and returns how many. A missing root, a root that
// is not a folder and a root that is a symbolic link give 0. Throws common::Error when
// the root cannot be looked up or a removal fails (the walk stops there).
[[nodiscard]] int cleanupPendrelTempRoot(const std::filesystem::path& root,
                                         common::TimePoint cutoff, bool temp_mode);

// Project mode: path lies below root, and a folder between them is a temporary folder
// (tmp, temp, clip, clips, uploads, attachments) or the name is temporary
// (pendrel_img_*, *.tmp, *.temp, *.part, *.partial, *.download). Case-insensitive.
bool isPendrelTemporaryPath(const std::filesystem::path& root, const std::filesystem::path& path);

// One pass: cleanupPendrelTempRoot on each root with the cut-off now - kTempFileMaxAge.
// The first failing root ends the pass with its error.
[[nodiscard]] int cleanupPendrelTempFiles(const std::vector<TempRoot>& roots,
                                          common::TimePoint now);

// Runs pass once at once and then every interval until stopped, logging failures and
// non-zero counts under "temp-cleanup". pass returns the number removed or throws.
class TempCleanupLoop {
 public:
  using Pass = std::function<int()>;
  explicit TempCleanupLoop(Pass pass, std::chrono::milliseconds interval = kTempCleanupInterval);
  TempCleanupLoop(const TempCleanupLoop&) = delete;
  TempCleanupLoop& operator=(const TempCleanupLoop&) = delete;
  // Stops and joins; a pass in progress is finished first.
  ~TempCleanupLoop();
  // Ends the wait at once and joins the thread. Not from inside pass.
  void Stop();

 private:
  void Run(std::stop_token stop);
  void RunPass();

  Pass pass_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;                     // only for the wait
  std::condition_variable_any wake_;  // never notified: the stop token ends the wait
  std::jthread thread_;               // last: starts after the members it uses exist
};

}  // namespace pendrel::app
