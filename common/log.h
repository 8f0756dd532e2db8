#pragma once
// The process log: one line per message, "YYYY/MM/DD HH:MM:SS.uuuuuu [tag] message".
// Thread-safe; each line is written whole. Goes to standard error until SetLogFile.
//
//   common::Log("app", "ClearTopicSession topic={} tool={}", short_id, tool);

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace common {

// Writes one line; tag may be empty (then no "[tag] " part). A line end in the message
// is not added twice.
void LogLine(std::string_view tag, std::string_view message);

template <typename... Args>
void Log(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  LogLine(tag, fmt::format(format, std::forward<Args>(args)...));
}

// Like LogLine, but the line may wait in the log's buffer until the next LogLine, FlushLog
// or a full buffer, so a line written per call at a high rate costs no write of its own.
// True when no line was waiting before it: the caller then arranges a FlushLog soon.
[[nodiscard]] bool LogLineLater(std::string_view tag, std::string_view message);

template <typename... Args>
[[nodiscard]] bool LogLater(std::string_view tag, fmt::format_string<Args...> format,
                            Args&&... args) {
  return LogLineLater(tag, fmt::format(format, std::forward<Args>(args)...));
}

// Writes out the lines waiting from LogLineLater.
void FlushLog();

// How much of an outside value (a name, an id, a model id a client sent) a line shows.
inline constexpr std::size_t kLogValueRunes = 128;
// A value from outside as a line shows it: its first max_runes code points and "…" when
// cut, so a client sending a 4 MiB name cannot put 4 MiB into the log per call.
std::string LogValue(std::string_view value, std::size_t max_runes = kLogValueRunes);

// Makes file the destination (not owned; nullptr returns to standard error). Closes a file
// opened by OpenLogFile.
void SetLogFile(std::FILE* file);
// Makes the file at path the destination, opened for appending (created with mode 0644 and
// begun with the UTF-8 byte-order mark when empty) and owned by the log. Once it passes
// max_bytes it is renamed to path + ".1", replacing the one before, and a new file is
// begun, so one run cannot fill the disk. False, and nothing changes, when it cannot be
// opened. A file that cannot be begun anew sends the log to standard error.
[[nodiscard]] bool OpenLogFile(const std::filesystem::path& path, std::uintmax_t max_bytes);
// Closes the file of OpenLogFile and returns to standard error.
void CloseLogFile();
// The line prefix for the current time: "YYYY/MM/DD HH:MM:SS.uuuuuu ".
std::string LogTimePrefix();

// LogTimePrefix for a writer of many lines: the local date and time of day are formatted
// once per second. Not thread-safe; its owner guards it.
class LogStamp {
 public:
  // Appends the prefix for the current time to out.
  void AppendTo(std::string& out);

 private:
  std::int64_t second_ = -1;  // the Unix second that text_ shows
  std::string text_;          // "YYYY/MM/DD HH:MM:SS"
};

}  // namespace common
