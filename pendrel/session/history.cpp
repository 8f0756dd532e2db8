#include "pendrel/session/history.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "common/fileio.h"
#include "common/log.h"
#include "pendrel/project/private_files.h"

namespace pendrel::session {
namespace {

constexpr mode_t kHistoryFileMode = 0644;
constexpr mode_t kHistoryDirMode = 0755;
constexpr std::size_t kMaxContinuationBytes = 3;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsFileNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Whether the continuation byte at text[pos] belongs to a character begun before it
// (a lead byte at most three bytes back whose length reaches pos).
bool InCharacter(std::string_view text, std::size_t pos) {
  for (std::size_t back = 1; back <= kMaxContinuationBytes && back <= pos; ++back) {
    const auto c = static_cast<unsigned char>(text[pos - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return back < length;
  }
  return false;
}

// Keeps the last kHistoryLimitBytes, moved forward past continuation bytes so the
// buffer never begins inside a character.
void TrimToLimit(std::string& buf) {
  if (buf.size() <= kHistoryLimitBytes) return;
  std::size_t start = buf.size() - kHistoryLimitBytes;
  for (std::size_t skipped = 0;
       skipped < kMaxContinuationBytes && start < buf.size() && IsContinuation(buf[start]);
       ++skipped) {
    ++start;
  }
  buf.erase(0, start);
}

}  // namespace

std::string HistoryFileName(std::string_view topic_id) {
  std::string name;
  for (std::size_t i = 0; i < topic_id.size(); ++i) {
    const char c = topic_id[i];
    if (IsFileNameChar(c)) {
      name += c;
    } else if (!IsContinuation(c) || i == 0 || !InCharacter(topic_id, i)) {
      name += '_';  // one per character: continuation bytes of the same one add nothing
    }
  }
  return name + ".bin";
}

std::string histFilePath(const std::string& dir, std::string_view topic_id) {
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / HistoryFileName(topic_id)).string();
}

std::string HistorySeparator(common::TimePoint now) {
  constexpr std::string_view kRule =
      "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500"
      "\u2500\u2500";
  return fmt::format("\r\n\x1b[2m{} 以上为历史输出（{}）{}\x1b[0m\r\n", kRule,
                     common::FormatLocal(now, "%Y-%m-%d %H:%M:%S"), kRule);
}

std::optional<std::string> loadHistFromDisk(const std::string& dir, std::string_view topic_id) {
  const std::string path = histFilePath(dir, topic_id);
  if (path.empty()) return std::nullopt;
  std::string content;
  try {
    if (!common::ReadFileIfExists(path, content)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable counts as empty
  }
  if (content.empty()) return std::nullopt;
  return content;
}

std::string GetHistoryFromDisk(const std::string& dir, std::string_view topic_id) {
  std::optional<std::string> content = loadHistFromDisk(dir, topic_id);
  if (!content) {
    common::Log("hist", "GetHistory({}): no data (no session, no disk file)", topic_id);
    return "";
  }
  common::Log("hist", "GetHistory({}): from disk, bytes={}", topic_id, content->size());
  return *content + HistorySeparator(common::Now());
}

void HistoryDir::SetHistoryDir(const std::string& dir) {
  try {
    project::MakePrivateDirs(dir, kHistoryDirMode);
  } catch (const std::exception&) {
    return;  // the current directory stays
  }
  std::unique_lock lock(mu_);
  dir_ = dir;
}

std::string HistoryDir::getHistDir() const {
  std::shared_lock lock(mu_);
  return dir_;
}

History::History(std::string topic_id, std::string dir, DebugSink debug,
                 std::chrono::milliseconds save_delay)
    : topic_id_(std::move(topic_id)),
      dir_(std::move(dir)),
      debug_(std::move(debug)),
      save_delay_(save_delay),
      timer_([this](std::stop_token stop) { TimerLoop(stop); }) {}

History::~History() {
  timer_.request_stop();
  timer_.join();
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    pending = save_at_.has_value();
    save_at_.reset();
  }
  if (pending) Save();
}

void History::Debug(const std::string& line) const {
  if (debug_) debug_(line);
}

void History::LoadAtStart() {
  std::optional<std::string> content = loadHistFromDisk(dir_, topic_id_);
  if (!content) return;
  Debug(fmt::format("HIST_LOAD bytes={} from disk", content->size()));
  std::string buf = std::move(*content) + HistorySeparator(common::Now());
  TrimToLimit(buf);
  std::lock_guard lock(mu_);
  ring_ = Ring();
  ring_.Append(buf);
}

void History::Append(std::string_view chunk) {
  bool disarmed;
  {
    std::lock_guard lock(mu_);
    ring_.Append(chunk);
    disarmed = !save_at_.has_value();
    save_at_ = std::chrono::steady_clock::now() + save_delay_;
  }
  // An armed timer finds the later deadline by itself when it wakes; only a disarmed one
  // needs waking, which keeps a busy stream free of a wake-up per chunk.
  if (disarmed) timer_cv_.notify_all();
}

std::string History::Snapshot() const {
  std::lock_guard lock(mu_);
  return ring_.Text();
}

void History::Ring::Append(std::string_view chunk) {
  if (chunk.size() >= kHistoryLimitBytes) {
    cut_ = cut_ || !bytes_.empty() || chunk.size() > kHistoryLimitBytes;
    bytes_.assign(chunk.substr(chunk.size() - kHistoryLimitBytes));
    oldest_ = 0;
    return;
  }
  const std::size_t fill = std::min(chunk.size(), kHistoryLimitBytes - bytes_.size());
  bytes_.append(chunk.substr(0, fill));
  chunk.remove_prefix(fill);
  if (chunk.empty()) return;
  // Full: the chunk's rest overwrites the oldest bytes, wrapping at the end.
  cut_ = true;
  const std::size_t first = std::min(chunk.size(), bytes_.size() - oldest_);
  std::copy_n(chunk.data(), first, bytes_.begin() + oldest_);
  std::copy_n(chunk.data() + first, chunk.size() - first, bytes_.begin());
  oldest_ = (oldest_ + chunk.size()) % bytes_.size();
}

std::string History::Ring::Text() const {
  std::string_view older = std::string_view(bytes_).substr(oldest_);
  const std::string_view newer = std::string_view(bytes_).substr(0, oldest_);
  // Once output was cut, the text starts at the first whole character kept.
  for (std::size_t skipped = 0; cut_ && skipped < kMaxContinuationBytes && !older.empty() &&
                                IsContinuation(older.front());
       ++skipped) {
    older.remove_prefix(1);
  }
  std::string text;
  text.reserve(older.size() + newer.size());
  text.append(older).append(newer);
  return text;
}

std::string History::GetHistory() const {
  std::string copy = Snapshot();
  Debug(fmt::format("HIST_GET from memory, bytes={}", copy.size()));
  return copy;
}

void History::CancelPendingSave() {
  {
    std::lock_guard lock(mu_);
    save_at_.reset();
  }
  timer_cv_.notify_all();
}

void History::Save() {
  const std::string path = FilePath();
  if (path.empty()) return;
  std::lock_guard save_lock(save_mu_);
  const std::string copy = Snapshot();
  std::string err = "<nil>";
  try {
    project::WritePrivateFileAtomic(path, copy, kHistoryFileMode);
  } catch (const std::exception& e) {
    err = e.what();
  }
  Debug(fmt::format("HIST_SAVE bytes={} path={} err={}", copy.size(), path, err));
}

std::string History::GetInMemoryHistory() {
  std::string copy;
  {
    std::lock_guard lock(mu_);
    save_at_.reset();
    copy = ring_.Text();
  }
  timer_cv_.notify_all();
  Save();
  return copy;
}

// Runs the delayed save: waits for a deadline, starts over when a chunk moves it or a
// cancel clears it, and saves when it passes untouched.
void History::TimerLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!save_at_) {
      timer_cv_.wait(lock, stop, [this] { return save_at_.has_value(); });
      continue;
    }
    const auto at = *save_at_;
    // Woken early only by a cancel or the stop; a deadline moved later meanwhile is
    // noticed here, at the earlier one.
    const bool cancelled = timer_cv_.wait_until(lock, stop, at, [&] { return !save_at_; });
    if (cancelled || stop.stop_requested()) continue;
    if (std::chrono::steady_clock::now() < *save_at_) continue;
    save_at_.reset();
    lock.unlock();
    Save();
    lock.lock();
  }
}

}  // namespace pendrel::session
