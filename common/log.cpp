#include "common/log.h"

#include <chrono>
#include <iterator>
#include <mutex>

#include "common/fd.h"
#include "common/logfile.h"
#include "common/timefmt.h"
#include "common/utf8.h"

namespace common {
namespace {

// A line buffer up to this size is kept for the next line; a rare longer one is freed.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

// The process log is one of the two process-wide objects the design allows.
struct LogState {
  std::mutex mu;
  std::FILE* file = nullptr;  // guarded by mu; nullptr means standard error
  // Guarded by mu: set by OpenLogFile, which then owns file and rolls it over.
  std::filesystem::path path;
  std::uintmax_t max_bytes = 0;
  std::uintmax_t size = 0;  // of the owned file, as written
  bool waiting = false;     // guarded by mu: lines of LogLineLater not yet flushed
  // Guarded by mu: the time prefix, its date and time of day formatted once per second,
  // and the line being written, whose buffer is kept for the next one.
  LogStamp stamp;
  std::string line;
};

LogState& State() {
  static LogState state;  // constructed on first use, so logging works from any initializer
  return state;
}

// Opens path for appending, starting an empty file with the byte-order mark. Sets size.
std::FILE* OpenAppend(const std::filesystem::path& path, std::uintmax_t& size) {
  UniqueFd fd = OpenAppendLog(path, {.mode = 0644, .bom = true}, &size);
  if (!fd.Valid()) return nullptr;
  std::FILE* file = ::fdopen(fd.Get(), "a");
  if (file != nullptr) (void)fd.Release();
  return file;
}

// Caller holds state.mu.
void FlushWaiting(LogState& state) {
  if (!state.waiting) return;
  std::fflush(state.file != nullptr ? state.file : stderr);
  state.waiting = false;
}

void CloseOwned(LogState& state) {
  FlushWaiting(state);
  if (!state.path.empty() && state.file != nullptr) std::fclose(state.file);
  state.file = nullptr;
  state.path.clear();
}

// The owned file has passed its bound: it becomes path.1 (replacing the one before) and a
// new file is begun, so the log holds at most about twice the bound on disk.
void RollOver(LogState& state) {
  std::fclose(state.file);
  state.waiting = false;
  (void)RotateLog(state.path);
  state.file = OpenAppend(state.path, state.size);
  if (state.file == nullptr) state.path.clear();  // standard error from here on
}

}  // namespace

std::string LogValue(std::string_view value, std::size_t max_runes) {
  return CutRunes(value, max_runes);
}

std::string LogTimePrefix() {
  std::string out;
  LogStamp().AppendTo(out);
  return out;
}

void LogStamp::AppendTo(std::string& out) {
  const TimePoint now = Now();
  const std::int64_t second =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != second_) {
    text_ = FormatLocal(now, "%Y/%m/%d %H:%M:%S");
    second_ = second;
  }
  out.append(text_);
  // Six digits written by hand: this runs for every line of the busiest logs.
  char micros[] = ".000000 ";
  for (int v = MicrosOfSecond(now), i = 6; i > 0 && v > 0; --i, v /= 10) {
    micros[i] = static_cast<char>('0' + v % 10);
  }
  out.append(micros, sizeof micros - 1);
}

namespace {

// Writes one line, flushed now or left in the buffer; true when it is the first line left
// waiting since the last flush.
bool WriteLine(std::string_view tag, std::string_view message, bool flush) {
  LogState& state = State();
  std::lock_guard lock(state.mu);
  std::string& line = state.line;
  line.clear();
  state.stamp.AppendTo(line);
  if (!tag.empty()) line.append("[").append(tag).append("] ");
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::FILE* out = state.file != nullptr ? state.file : stderr;
  const std::size_t written = line.size();
  std::fwrite(line.data(), 1, written, out);
  if (line.capacity() > kKeptLineBytes) std::string().swap(line);
  const bool first_waiting = !flush && !state.waiting;
  if (flush) std::fflush(out);
  state.waiting = !flush;
  if (state.path.empty() || state.file == nullptr) return first_waiting;
  state.size += written;
  if (state.size > state.max_bytes) RollOver(state);  // the close flushes
  return first_waiting;
}

}  // namespace

void LogLine(std::string_view tag, std::string_view message) { WriteLine(tag, message, true); }

bool LogLineLater(std::string_view tag, std::string_view message) {
  return WriteLine(tag, message, false);
}

void FlushLog() {
  LogState& state = State();
  std::lock_guard lock(state.mu);
  FlushWaiting(state);
}

void SetLogFile(std::FILE* file) {
  LogState& state = State();
  std::lock_guard lock(state.mu);
  CloseOwned(state);
  state.file = file;
}

bool OpenLogFile(const std::filesystem::path& path, std::uintmax_t max_bytes) {
  std::uintmax_t size = 0;
  std::FILE* file = OpenAppend(path, size);
  if (file == nullptr) return false;
  LogState& state = State();
  std::lock_guard lock(state.mu);
  CloseOwned(state);
  state.file = file;
  state.path = path;
  state.max_bytes = max_bytes;
  state.size = size;
  return true;
}

void CloseLogFile() {
  LogState& state = State();
  std::lock_guard lock(state.mu);
  CloseOwned(state);
}

}  // namespace common
