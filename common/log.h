#pragma once
// The process log: one line per message, "YYYY/MM/DD HH:MM:SS.uuuuuu [tag] message".
// Thread-safe; each line is written whole. Goes to standard error until SetLogFile.
//
//   common::Log("app", "ClearTopicSession topic={} tool={}", short_id, tool);

#include <cstdio>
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

// Makes file the destination (not owned; nullptr returns to standard error).
void SetLogFile(std::FILE* file);
// The line prefix for the current time: "YYYY/MM/DD HH:MM:SS.uuuuuu ".
std::string LogTimePrefix();

}  // namespace common
