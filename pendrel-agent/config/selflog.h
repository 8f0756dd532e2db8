#pragma once
// The agent's process log: every line goes to standard error and then to agent-self.log
// in the data directory, once SetupSelfLog has opened it. Thread-safe; each line is
// written whole under one lock. The one process-wide logger of the agent.
//
//   pagent::config::Log("[relay] connected, room_id={}", room);

#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace pagent::config {

// agent-self.log rotates to agent-self.log.prev at start when it is larger than this.
inline constexpr std::uintmax_t kSelfLogRotateBytes = 5u << 20;

// Writes one line (a line feed is added when the message lacks one), prefixed with the
// local date and time.
void LogLine(std::string_view message);
template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Creates folder (mode 0755, with parents), rotates an oversized log, opens
// agent-self.log for appending (mode 0644), points the logger at it and writes the start
// banner to the file alone. exe is the program path of argv[0]. Returns the log's path;
// throws common::Error when the folder or the file cannot be made, the logger then
// staying on standard error.
std::filesystem::path SetupSelfLog(const std::filesystem::path& folder, std::string_view exe);

// Closes the file and returns the logger to standard error alone (tests).
void CloseSelfLog();

}  // namespace pagent::config
