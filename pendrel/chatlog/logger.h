#pragma once
// Logger: one topic's daily transcript (chat/YYYY-MM/YYYY-MM-DD.txt) and input history
// (input_history.jsonl, newest first in memory) in the topic's private folder.
//
//   auto logger = NewLogger(work_dir, topic_name, chrome);   // loads the history
//   logger->SetDataDir(topic_private_dir);
//   logger->OnAIOutput(chunk);   // read loop, every chunk
//   logger->FlushAI();           // idle, before a composer message, end of read loop
//   logger->LogUserChat(text, ""); logger->AddHistory(text);
//   logger->OnTerminalInput(keystrokes);
//
// Thread-safety: every member may be called from any thread; one mutex serialises all of
// them and every file write. The one exception is the entry of a full output buffer: it
// is cleaned and written by a thread of its own while the read loop goes on filling the
// next, and every later write of the transcript waits for it, so entries keep their order.
// No failure is reported: an entry or record that cannot be written is lost, the memory
// history is updated all the same. The logger holds no open file between calls.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/timefmt.h"
#include "pendrel/chatlog/clean.h"

namespace pendrel::chatlog {

inline constexpr std::size_t kMaxHistoryEntries = 1000;
// Pending terminal output beyond this is written out as an entry of its own, so a tool
// that prints without pause cannot grow the buffer without bound.
inline constexpr std::size_t kMaxPendingAIOutputBytes = 1024 * 1024;

class Logger {
 public:
  using Clock = std::function<common::TimePoint()>;

  // data_dir is the folder of "chat" and "input_history.jsonl"; empty: nothing is
  // written. Loads the input history from it.
  Logger(std::string data_dir, std::string topic_name, Chrome chrome, Clock now);
  // Waits for the entry of a full buffer still being written.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Later writes go to dir; the history is not reloaded.
  void SetDataDir(const std::string& dir);
  std::string DataDir() const;

  // Buffers a raw output chunk; the first after a flush stamps the entry's time.
  void OnAIOutput(std::string_view chunk);
  // Writes everything pending, cleaned, as one "AI" entry (none when nothing is left).
  void FlushAI();
  // A composer message: sender "用户", or "用户 [source]".
  void LogUserChat(std::string_view text, std::string_view source);
  void AddHistory(std::string_view text);
  void AddHistoryWithSource(std::string_view text, std::string_view source);
  // The input history, newest first, at most kMaxHistoryEntries texts.
  std::vector<std::string> GetHistory() const;
  // Raw keystrokes typed into the terminal; a committed line becomes a "用户（终端）"
  // entry, and a history record when it is long enough.
  void OnTerminalInput(std::string_view bytes);

 private:
  enum class TermEsc { kNormal = 0, kAfterEsc = 1, kInCsi = 2 };

  void loadHistory();
  // Locks mu_ once no entry of a full buffer is being written.
  std::unique_lock<std::mutex> LockWritten();
  void WaitWrittenLocked(std::unique_lock<std::mutex>& lock);
  void FlushLocked();
  void FlushAtBoundaryLocked(std::unique_lock<std::mutex>& lock);
  bool StartWriterLocked();
  void RunWriter();
  void appendEntry(const std::string& sender, common::TimePoint time, std::string_view content);
  void addHistoryLocked(std::string_view text, std::string_view source);
  void TerminalByteLocked(unsigned char c);
  void CommitTerminalLineLocked();

  const Clock now_;
  mutable std::mutex mu_;
  std::string data_dir_;                 // guarded by mu_
  const std::string topic_name_;         // kept with the logger; no file carries it
  const Chrome chrome_;                  // selects the chrome filters
  std::string ai_raw_buf_;               // guarded by mu_
  common::TimePoint ai_start_time_{};    // guarded by mu_
  bool ai_has_data_ = false;             // guarded by mu_
  std::string term_line_buf_;            // guarded by mu_
  TermEsc term_esc_ = TermEsc::kNormal;  // guarded by mu_
  std::vector<std::string> history_;     // guarded by mu_; newest first, no duplicates
  // The writer of full output buffers, started with the first: full_buf_ waits for it
  // or holds the storage of the last one it wrote.
  bool writing_full_ = false;            // guarded by mu_: full_buf_ is handed over
  bool writer_stop_ = false;             // guarded by mu_
  std::string full_buf_;                 // guarded by mu_
  common::TimePoint full_time_{};        // guarded by mu_
  std::string full_dir_;                 // guarded by mu_
  std::condition_variable full_ready_;   // the writer: a buffer handed over, or stop
  std::condition_variable full_written_; // the others: the writer took and wrote it
  std::thread full_writer_;              // guarded by mu_
};

// The logger of a topic: data folder = the work directory's private folder
// (project::LocalPendrelDir); now defaults to common::Now.
std::shared_ptr<Logger> NewLogger(std::string_view work_dir, std::string topic_name, Chrome chrome,
                                  Logger::Clock now = {});

}  // namespace pendrel::chatlog
