#pragma once
// Terminal output history: the last 2 MiB of a session's screen output, kept in memory
// and saved whole to one file per topic (<history dir>/<sanitised topic id>.bin, mode
// 0644) 3 seconds after the last chunk, so a topic's terminal can be redrawn later, also
// after a restart.
//
//   HistoryDir dirs;  dirs.SetHistoryDir(project_private_dir + "/session_history");
//   History hist(topic_id, dirs.getHistDir(), debug_sink);   // dir noted at start
//   hist.LoadAtStart();            // previous output + separator, when a file exists
//   hist.Append(chunk);            // read loop: every chunk; (re)schedules the save
//   hist.CancelPendingSave(); hist.Save();   // end of read loop, Stop, StopAll
//
// Thread-safety: every member may be called from any thread. A History owns its save
// timer task; the destructor stops it and performs a save that is still pending. Saves
// of one History never overlap, so the file always holds one whole copy of the buffer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/timefmt.h"

namespace pendrel::session {

inline constexpr std::size_t kHistoryLimitBytes = 2 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kHistorySaveDelay{3000};

// The topic id with every character other than A-Z, a-z, 0-9, "_" and "-" replaced by
// "_" (one per code point), followed by ".bin".
std::string HistoryFileName(std::string_view topic_id);
// dir joined with the topic's file name; empty when dir is empty.
std::string histFilePath(const std::string& dir, std::string_view topic_id);
// The dim separator line put after loaded history, stamped with the local time.
std::string HistorySeparator(common::TimePoint now);
// The file's bytes, or nothing when there is no directory, no file, an unreadable file
// or an empty one.
std::optional<std::string> loadHistFromDisk(const std::string& dir, std::string_view topic_id);
// History of a topic without a session: the file followed by a separator with the
// current time, or the empty text; writes the "[hist] GetHistory(...)" process-log line.
std::string GetHistoryFromDisk(const std::string& dir, std::string_view topic_id);

// The manager's current history directory (histDir under histDirMu).
class HistoryDir {
 public:
  // Creates dir with its parents (0755); on failure the current directory stays.
  void SetHistoryDir(const std::string& dir);
  std::string getHistDir() const;

 private:
  mutable std::shared_mutex mu_;
  std::string dir_;  // guarded by mu_
};

class History {
 public:
  // Receives the session's debug records (HIST_LOAD, HIST_SAVE, HIST_GET).
  using DebugSink = std::function<void(const std::string&)>;

  // dir is the history directory current when the session starts; every save of this
  // History goes there, whatever the manager's directory becomes later.
  History(std::string topic_id, std::string dir, DebugSink debug = {},
          std::chrono::milliseconds save_delay = kHistorySaveDelay);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Start of a session: the buffer becomes the file's bytes plus a separator when the
  // file has content, else stays empty.
  void LoadAtStart();
  // Appends a chunk, keeps the last kHistoryLimitBytes (cut at a character boundary) and
  // postpones the save to save_delay from now.
  void Append(std::string_view chunk);
  // A copy of the buffer.
  std::string Snapshot() const;
  // Snapshot for the front end; writes HIST_GET.
  std::string GetHistory() const;
  void CancelPendingSave();
  // Writes the buffer as the whole file now (atomic replace) and records HIST_SAVE.
  // Nothing happens without a directory. A failed write is only recorded.
  void Save();
  // Cancels the pending save, copies the buffer, saves at once and returns the copy.
  std::string GetInMemoryHistory();

  const std::string& Dir() const { return dir_; }
  std::string FilePath() const { return histFilePath(dir_, topic_id_); }

 private:
  // The last kHistoryLimitBytes of output in a buffer of that size that a chunk
  // overwrites from its oldest byte on, so keeping the limit moves nothing.
  class Ring {
   public:
    void Append(std::string_view chunk);
    // The bytes kept, oldest first, from a character's start once output was cut.
    std::string Text() const;

   private:
    std::string bytes_;        // up to kHistoryLimitBytes
    std::size_t oldest_ = 0;   // start of the oldest byte once bytes_ is full
    bool cut_ = false;         // output beyond the limit was dropped
  };

  void TimerLoop(std::stop_token stop);
  void Debug(const std::string& line) const;

  const std::string topic_id_;
  const std::string dir_;
  const DebugSink debug_;
  const std::chrono::milliseconds save_delay_;

  mutable std::mutex mu_;  // histMu: taken alone, never while writing the file
  std::condition_variable_any timer_cv_;
  Ring ring_;                                                     // guarded by mu_
  std::optional<std::chrono::steady_clock::time_point> save_at_;  // guarded by mu_
  std::mutex save_mu_;  // held while one save writes the file
  std::jthread timer_;  // last member: starts after, stops before the rest
};

}  // namespace pendrel::session
