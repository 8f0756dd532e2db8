#pragma once
// The records of settings.json and their JSON form. Plain values: safe to copy between
// threads, no shared state.
//
// Writing gives the keys in the file's fixed order; "left out when empty" keys are
// omitted, and lists that may be absent are std::optional (absent is written as null,
// an empty list as []). Reading ignores keys it does not know, matches key names without
// regard to ASCII case, treats null as "leave the value as it is" and throws
// common::Error on a value of the wrong type, so a file is either read whole or not at all.
//
//   common::Json j = settings;                // to_json
//   auto s = common::ParseJson(text).get<Settings>();

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pendrel::settings {

using StringList = std::vector<std::string>;
using OptStringList = std::optional<StringList>;  // nullopt: absent, written as null

// One AI coding tool that a topic can be bound to.
struct CLITool {
  std::string ID;  // "id"
  std::string Kind;
  std::string Name;
  std::string Command;
  OptStringList Args;
  bool Enabled = false;
  bool SupportsMedia = false;
  std::string ModelEnvVar;
  std::string ModelsEnvVar;
  std::string APIKeyEnvVar;
  std::string BaseURLEnvVar;
  std::string EnterSeq;
  std::int64_t EnterDelayMs = 0;
  bool NoBracketedPaste = false;
  std::int64_t HookWaitMs = 0;
  std::string ResumeArg;
  std::string ResumeSubCmd;
  OptStringList JSONModeArgs;
  std::string ModelArg;
  bool SupportsModelSwitch = false;
  std::string ACPCommand;
  OptStringList ACPArgs;
  std::string ACPBinaryLegacy;  // "acpBinary": read only to migrate it, left out when empty
  OptStringList BlockedACPCommands;
  std::string RulesFile;
  std::string RulesDir;
  std::string RulesFormat;
  std::string SetupScript;  // left out when empty

  // True when the tool speaks the agent protocol (a command or arguments for it are set).
  bool SupportsACP() const;
  bool operator==(const CLITool&) const = default;
};

// An editor or IDE that opens a file or folder.
struct ExternalTool {
  std::string id;
  std::string name;
  std::string command;
  OptStringList args;
  bool operator==(const ExternalTool&) const = default;
};

// A terminal launcher; args may hold "{DIR}".
struct Terminal {
  std::string id;
  std::string name;
  std::string command;
  OptStringList args;
  bool operator==(const Terminal&) const = default;
};

// A runner of files by extension; args may hold "{FILE}" and "{NAME}".
struct FileExecutor {
  std::string id;
  std::string name;
  OptStringList extensions;
  std::string command;
  OptStringList args;
  std::string previewCmd;
  bool operator==(const FileExecutor&) const = default;
};

struct SmartHookConfig {
  bool enabled = false;
  std::string providerId;
  std::string model;
  bool fallbackOnError = false;
  bool operator==(const SmartHookConfig&) const = default;
};

// The whole settings document.
struct Settings {
  std::string defaultWorkDir;
  std::vector<CLITool> tools;
  StringList previewExtensions;
  std::vector<ExternalTool> externalTools;
  std::vector<Terminal> terminals;
  std::vector<FileExecutor> fileExecutors;
  SmartHookConfig smartHooks;
  std::string closeAction;
  OptStringList tagOrder;
  std::int64_t bridgePort = 0;
  std::string agentAuthUrl;
  std::string agentId;
  std::string agentKey;
  bool agentAutoStart = false;
  std::string agentReconnectDelay;
  std::string agentPingInterval;
  std::int64_t agentHealthPort = 0;
  std::string agentLogLevel;
  std::string agentLogFile;
  StringList sshPathHistory;          // left out when empty
  std::optional<bool> notifySoundOn;  // left out when unset

  // Absent means on.
  bool IsNotifySoundOn() const;
  bool operator==(const Settings&) const = default;
};

// The tool with exactly this id; else the first enabled tool in list order; else nothing.
std::optional<CLITool> FindToolIn(const std::vector<CLITool>& tools, std::string_view id);

// Whether key is one of the top-level keys that Settings carries (exact spelling); the
// store keeps every other top-level key of the file when it rewrites it.
bool IsSettingsKey(const std::string& key);

void to_json(common::Json& j, const CLITool& v);
void from_json(const common::Json& j, CLITool& v);
void to_json(common::Json& j, const ExternalTool& v);
void from_json(const common::Json& j, ExternalTool& v);
void to_json(common::Json& j, const Terminal& v);
void from_json(const common::Json& j, Terminal& v);
void to_json(common::Json& j, const FileExecutor& v);
void from_json(const common::Json& j, FileExecutor& v);
void to_json(common::Json& j, const SmartHookConfig& v);
void from_json(const common::Json& j, SmartHookConfig& v);
void to_json(common::Json& j, const Settings& v);
void from_json(const common::Json& j, Settings& v);

}  // namespace pendrel::settings
