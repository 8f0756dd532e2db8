#include "pendrel/chatlog/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <exception>
#include <initializer_list>
#include <system_error>
#include <vector>

#include <filesystem>
#include <utility>

#include "common/fd.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/utf8.h"
#include "pendrel/chatlog/clean.h"
#include "pendrel/chatlog/readers.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/private_files.h"

namespace pendrel::chatlog {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0644;
constexpr std::string_view kAISender = "AI";
constexpr std::string_view kUserSender = "用户";
constexpr std::string_view kTerminalSender = "用户（终端）";

// Opens a file of the private folder (creating its folders), never through a link planted
// in the work folder; an invalid descriptor when that fails (a link is logged).
common::UniqueFd OpenInPrivate(const fs::path& path, int flags) {
  try {
    return project::OpenPrivateFile(path, flags, kFileMode);
  } catch (const std::exception&) {
    return {};
  }
}

// One open, one write, one close: the pieces go out in one writev (again for what a
// short write left), so an entry is appended whole without first being joined in memory.
bool AppendOnce(const fs::path& path, std::initializer_list<std::string_view> pieces) {
  common::UniqueFd fd = OpenInPrivate(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!fd.Valid()) return false;
  std::vector<iovec> iov;
  for (std::string_view p : pieces) {
    if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
  }
  bool written = true;
  for (std::size_t first = 0; first < iov.size();) {
    const ssize_t n = ::writev(fd.Get(), iov.data() + first, static_cast<int>(iov.size() - first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t step = std::min(left, iov[first].iov_len);
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + step;
      iov[first].iov_len -= step;
      left -= step;
      if (iov[first].iov_len == 0) ++first;
    }
  }
  return fd.Close() == 0 && written;
}

// Appends one line; when the file's last line was torn (no final line feed), the new
// record starts on a line of its own so that it stays readable.
void AppendLine(const fs::path& path, std::string line) {
  common::UniqueFd fd = OpenInPrivate(path, O_RDWR | O_APPEND | O_CREAT);
  if (!fd.Valid()) return;
  struct stat st {};
  char last = '\n';
  if (::fstat(fd.Get(), &st) == 0 && st.st_size > 0 &&
      ::pread(fd.Get(), &last, 1, st.st_size - 1) == 1 && last != '\n') {
    line.insert(0, "\n");
  }
  (void)common::WriteAll(fd.Get(), line);
  (void)fd.Close();
}

// An entry's lines before its content; the content and a line feed follow it.
std::string FormatBlockHeader(std::string_view sender, common::TimePoint time) {
  std::string header = "\n";
  header.append(kBlockRuleWidth, '=').append("\n");
  header.append(kSenderPrefix).append(sender).append("\n");
  header.append(kTimePrefix).append(common::FormatLocal(time, "%Y-%m-%d %H:%M:%S")).append("\n");
  header.append(kHeaderRuleWidth, '=').append("\n");
  return common::SanitizeUtf8(header);
}

// Removes the last character (all its bytes); a stray byte counts as one.
void PopCharacter(std::string& line) {
  std::size_t start = line.size() - 1;
  while (start > 0 && line.size() - start < 4 &&
         (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) {
    --start;
  }
  if (!common::IsValidUtf8(std::string_view(line).substr(start))) start = line.size() - 1;
  line.erase(start);
}

// Appends one entry to the day file of its time under the data folder dir (none when
// empty).
void AppendEntryIn(const std::string& dir, std::string_view sender, common::TimePoint time,
                   std::string_view content) {
  if (dir.empty()) return;
  // Every piece is sanitised on its own: each is followed by a line feed, so the entry
  // reads as if it had been sanitised whole. Cleaned output already is valid, and a
  // megabyte of it is not checked a second time.
  assert(common::IsValidUtf8(content));
  const fs::path month_dir = fs::path(dir) / kChatDirName / common::FormatLocal(time, "%Y-%m");
  const fs::path file = month_dir / (common::FormatLocal(time, "%Y-%m-%d") + ".txt");
  (void)AppendOnce(file, {FormatBlockHeader(sender, time), content, "\n"});
}

// Moves the legacy JSON array (newest first) into the line file, oldest first, and
// deletes it only once the new file is complete.
void MigrateLegacyHistory(const fs::path& dir) {
  const fs::path jsonl = dir / kHistoryFileName;
  const fs::path legacy = dir / kLegacyHistoryFileName;
  std::error_code ec;
  if (fs::exists(jsonl, ec) || ec) return;
  std::string content;
  common::Json array;
  try {
    if (!common::ReadFileIfExists(legacy, content)) return;
    array = common::ParseJson(content);
  } catch (const std::exception&) {
    return;
  }
  if (!array.is_array() || array.empty()) return;
  std::string lines;
  for (auto it = array.rbegin(); it != array.rend(); ++it) {
    if (!it->is_string()) continue;
    lines += common::DumpCompact(common::Json{{"t", ""}, {"v", *it}}) + "\n";
  }
  common::UniqueFd fd = OpenInPrivate(jsonl, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.Valid()) return;
  const bool written = common::WriteAll(fd.Get(), lines) == 0;
  if (fd.Close() == 0 && written) {
    fs::remove(legacy, ec);
  } else {
    fs::remove(jsonl, ec);  // try again next time rather than lose the legacy texts
  }
}

}  // namespace

Logger::Logger(std::string data_dir, std::string topic_name, Chrome chrome, Clock now)
    : now_(now ? std::move(now) : Clock(common::Now)),
      data_dir_(std::move(data_dir)),
      topic_name_(std::move(topic_name)),
      chrome_(chrome) {
  std::lock_guard lock(mu_);
  loadHistory();
}

std::shared_ptr<Logger> NewLogger(std::string_view work_dir, std::string topic_name, Chrome chrome,
                                  Logger::Clock now) {
  std::string data_dir;
  try {
    data_dir = project::LocalPendrelDir(work_dir);
  } catch (const std::exception&) {
    // A remote work directory without a data directory: nothing can be written.
  }
  return std::make_shared<Logger>(std::move(data_dir), std::move(topic_name), chrome,
                                  std::move(now));
}

void Logger::SetDataDir(const std::string& dir) {
  std::lock_guard lock(mu_);
  data_dir_ = dir;
}

std::string Logger::DataDir() const {
  std::lock_guard lock(mu_);
  return data_dir_;
}

void Logger::loadHistory() {
  if (data_dir_.empty()) return;
  MigrateLegacyHistory(data_dir_);
  std::string content;
  try {
    if (!common::ReadFileIfExists(fs::path(data_dir_) / kHistoryFileName, content)) return;
  } catch (const std::exception&) {
    return;
  }
  history_ = ParseJSONLHistory(content, kMaxHistoryEntries);
}

Logger::~Logger() {
  {
    std::unique_lock lock(mu_);
    WaitWrittenLocked(lock);
    writer_stop_ = true;
  }
  full_ready_.notify_all();
  if (full_writer_.joinable()) full_writer_.join();
}

std::unique_lock<std::mutex> Logger::LockWritten() {
  std::unique_lock lock(mu_);
  WaitWrittenLocked(lock);
  return lock;
}

void Logger::WaitWrittenLocked(std::unique_lock<std::mutex>& lock) {
  full_written_.wait(lock, [&] { return !writing_full_; });
}

void Logger::OnAIOutput(std::string_view chunk) {
  std::unique_lock lock(mu_);
  if (ai_has_data_ && ai_raw_buf_.size() + chunk.size() > kMaxPendingAIOutputBytes) {
    FlushAtBoundaryLocked(lock);
  }
  if (!ai_has_data_) {
    ai_start_time_ = now_();
    ai_has_data_ = true;
  }
  ai_raw_buf_.append(chunk);
  if (ai_raw_buf_.size() > kMaxPendingAIOutputBytes) FlushAtBoundaryLocked(lock);  // one huge chunk
}

// Hands what is pending up to a character boundary to the logger's writer thread, which
// cleans and writes it while the read loop goes on; an incomplete tail starts the next
// entry, stamped now. One such entry is written at a time, which bounds the memory of a
// tool that prints faster than its output is cleaned.
void Logger::FlushAtBoundaryLocked(std::unique_lock<std::mutex>& lock) {
  WaitWrittenLocked(lock);  // lets go of the lock: a FlushAI may have written meanwhile
  if (!ai_has_data_) return;
  const std::size_t complete = common::CompletePrefixLength(ai_raw_buf_);
  std::string tail = ai_raw_buf_.substr(complete);
  ai_raw_buf_.resize(complete);
  if (!data_dir_.empty() && !ai_raw_buf_.empty() && StartWriterLocked()) {
    ai_has_data_ = false;
    full_buf_.swap(ai_raw_buf_);  // the writer's last buffer, emptied, takes the output on
    full_time_ = ai_start_time_;
    full_dir_ = data_dir_;
    writing_full_ = true;
    full_ready_.notify_all();
  } else {
    FlushLocked();  // nothing to write, or no thread to be had: done here
  }
  ai_raw_buf_.clear();
  if (tail.empty()) return;
  ai_raw_buf_.assign(tail);
  ai_start_time_ = now_();
  ai_has_data_ = true;
}

bool Logger::StartWriterLocked() {
  if (full_writer_.joinable()) return true;
  try {
    full_writer_ = std::thread([this] { RunWriter(); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void Logger::RunWriter() {
  std::unique_lock lock(mu_);
  while (true) {
    full_ready_.wait(lock, [&] { return writing_full_ || writer_stop_; });
    if (!writing_full_) return;  // stopped with nothing to write
    std::string text = std::move(full_buf_);
    const common::TimePoint time = full_time_;
    const std::string dir = full_dir_;
    lock.unlock();
    try {
      processANSIOutputInPlace(text, chrome_);
      if (!text.empty()) AppendEntryIn(dir, kAISender, time, text);
    } catch (const std::exception&) {
      // Lost like an entry that cannot be written; the writer and its waiters go on.
    }
    text.clear();
    lock.lock();
    full_buf_ = std::move(text);  // its storage serves the next full buffer
    writing_full_ = false;
    full_written_.notify_all();
  }
}

void Logger::FlushAI() {
  std::unique_lock lock = LockWritten();
  FlushLocked();
}

void Logger::FlushLocked() {
  if (!ai_has_data_) return;
  ai_has_data_ = false;
  // Cleaned where it lies; the buffer keeps its capacity for the output that follows.
  processANSIOutputInPlace(ai_raw_buf_, chrome_);
  if (!ai_raw_buf_.empty()) appendEntry(std::string(kAISender), ai_start_time_, ai_raw_buf_);
  ai_raw_buf_.clear();
}

void Logger::LogUserChat(std::string_view text, std::string_view source) {
  std::unique_lock lock = LockWritten();
  std::string sender(kUserSender);
  if (!source.empty()) sender.append(" [").append(source).append("]");
  appendEntry(sender, now_(), common::SanitizeUtf8(text));
}

void Logger::appendEntry(const std::string& sender, common::TimePoint time,
                         std::string_view content) {
  AppendEntryIn(data_dir_, sender, time, content);
}

void Logger::AddHistory(std::string_view text) {
  std::lock_guard lock(mu_);
  addHistoryLocked(text, "");
}

void Logger::AddHistoryWithSource(std::string_view text, std::string_view source) {
  std::lock_guard lock(mu_);
  addHistoryLocked(text, source);
}

void Logger::addHistoryLocked(std::string_view raw_text, std::string_view source) {
  // The file holds valid UTF-8 only; memory keeps the same text so a reload agrees.
  const std::string text = common::SanitizeUtf8(raw_text);
  if (!data_dir_.empty()) {
    common::Json record{{"t", common::FormatRfc3339(common::ToLocal(now_()))}, {"v", text}};
    common::SetIfNotEmpty(record, "s", std::string(source));
    AppendLine(fs::path(data_dir_) / kHistoryFileName, common::DumpCompact(record) + "\n");
  }
  std::vector<std::string> next{text};
  for (auto& old : history_) {
    if (next.size() >= kMaxHistoryEntries) break;
    if (old != text) next.push_back(std::move(old));
  }
  history_ = std::move(next);
}

std::vector<std::string> Logger::GetHistory() const {
  std::lock_guard lock(mu_);
  return history_;
}

void Logger::OnTerminalInput(std::string_view bytes) {
  std::unique_lock lock = LockWritten();  // a committed line is an entry after the output's
  for (char c : bytes) TerminalByteLocked(static_cast<unsigned char>(c));
}

void Logger::TerminalByteLocked(unsigned char c) {
  constexpr unsigned char kEsc = 0x1B, kCtrlC = 0x03, kCtrlD = 0x04, kCtrlU = 0x15,
                          kBackspace = 0x08, kDel = 0x7F;
  switch (term_esc_) {
    case TermEsc::kAfterEsc:
      term_esc_ = c == '[' ? TermEsc::kInCsi : TermEsc::kNormal;
      return;
    case TermEsc::kInCsi:
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '~') {
        term_esc_ = TermEsc::kNormal;
      }
      return;
    case TermEsc::kNormal:
      break;
  }
  if (c == kCtrlC || c == kCtrlD || c == kCtrlU) {
    term_line_buf_.clear();
  } else if (c == kBackspace || c == kDel) {
    if (!term_line_buf_.empty()) PopCharacter(term_line_buf_);
  } else if (c == '\n' || c == '\r') {
    CommitTerminalLineLocked();
  } else if (c == kEsc) {
    term_esc_ = TermEsc::kAfterEsc;
  } else if ((c >= 0x20 && c <= 0x7E) || c >= 0x80) {
    term_line_buf_ += static_cast<char>(c);
  }
}

void Logger::CommitTerminalLineLocked() {
  const std::string line = std::move(term_line_buf_);
  term_line_buf_.clear();
  const std::string text(TrimSpace(common::SanitizeUtf8(line)));
  if (text.empty()) return;
  appendEntry(std::string(kTerminalSender), now_(), text);
  if (isWorthRecording(text)) addHistoryLocked(text, "");
}

}  // namespace pendrel::chatlog
