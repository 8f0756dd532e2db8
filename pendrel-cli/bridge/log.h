#pragma once
// Log lines of pendrel-cli's long-running parts (the bridge client's reconnection, the MCP
// server): standard error, "YYYY/MM/DD HH:MM:SS " in local time and the line. Standard
// output stays free for results and protocol messages. Thread-safe: one write per line.

#include <string_view>

namespace pcli::bridge {

void LogStderr(std::string_view line);

}  // namespace pcli::bridge
