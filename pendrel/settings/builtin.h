#pragma once
// The tools and lists that ship with the program, the scalar defaults, and ensureDefaults,
// which completes and migrates a settings record against them. The built-in lists are
// immutable and built once; every function here is safe from any thread.
//
// The launcher entries (terminals, file executor) are this desktop's: the terminal
// alternative x-terminal-emulator and the code editor, each started by argv.

#include <cstdint>
#include <string_view>
#include <vector>

#include "pendrel/settings/settings.h"

namespace pendrel::settings {

inline constexpr std::int64_t kDefaultBridgePort = 19721;
inline constexpr std::int64_t kDefaultAgentHealthPort = 19720;
// Must equal the relay agent's own default login address.
inline constexpr std::string_view kDefaultAgentAuthUrl = "http://127.0.0.1:8766";
inline constexpr std::string_view kDefaultAgentReconnectDelay = "5s";
inline constexpr std::string_view kDefaultAgentPingInterval = "30s";
inline constexpr std::string_view kDefaultAgentLogLevel = "info";
// Kept in the stored form; the agent-log viewer expands the reference.
inline constexpr std::string_view kDefaultAgentLogFile = "%APPDATA%/Pendrel/agent.log";
inline constexpr std::size_t kMaxSSHPathHistory = 30;

// The eleven built-in tools, in display order.
const std::vector<CLITool>& BuiltinTools();
// The 68 extensions the front end previews as text.
const StringList& BuiltinPreviewExtensions();
const std::vector<ExternalTool>& BuiltinExternalTools();
const std::vector<Terminal>& BuiltinTerminals();
const std::vector<FileExecutor>& BuiltinFileExecutors();

// The record of a first start: only the five built-in lists, every other value empty.
Settings BuiltinSettings();

// Normalises a record in place: scalar defaults, empty lists from the built-ins, tool
// migrations, missing built-in tools appended and built-in tools refreshed.
void ensureDefaults(Settings& s);

}  // namespace pendrel::settings
