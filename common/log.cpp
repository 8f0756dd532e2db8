#include "common/log.h"

#include <mutex>

#include "common/timefmt.h"

namespace common {
namespace {

// The process log is one of the two process-wide objects the design allows.
struct LogState {
  std::mutex mu;
  std::FILE* file = nullptr;  // guarded by mu; nullptr means standard error; not owned
};

LogState& State() {
  static LogState state;  // constructed on first use, so logging works from any initializer
  return state;
}

}  // namespace

std::string LogTimePrefix() {
  const TimePoint now = Now();
  return FormatLocal(now, "%Y/%m/%d %H:%M:%S") + fmt::format(".{:06} ", MicrosOfSecond(now));
}

void LogLine(std::string_view tag, std::string_view message) {
  std::string line = LogTimePrefix();
  if (!tag.empty()) line.append("[").append(tag).append("] ");
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  LogState& state = State();
  std::lock_guard lock(state.mu);
  std::FILE* out = state.file != nullptr ? state.file : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void SetLogFile(std::FILE* file) {
  LogState& state = State();
  std::lock_guard lock(state.mu);
  state.file = file;
}

}  // namespace common
