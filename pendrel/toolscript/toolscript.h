#pragma once
// Tool set-up scripts: a POSIX shell script that runs each time a tool is started for a
// topic, with the topic's work folder, provider key, endpoints and model choice in PN_
// variables. The script text comes from the user's file <data>/tool_scripts/<id>.sh, else
// the tool's inline setupScript, else the script set built into the program.
//
//   RunArgs a;  a.tool_id = "claude"; a.data_dir = data_dir; a.work_dir = topic_dir; ...
//   Run(a);     // blocks until the script ends (or its time limit); throws common::Error
//
// No state lives between calls; every function may be called from any thread. Run blocks
// its caller while the script runs; concurrent runs each use their own temporary file.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/json.h"

namespace pendrel::toolscript {

// Long enough for a script that installs something; a hung script must not hold the
// tool's start for ever.
inline constexpr std::chrono::seconds kDefaultTimeout{120};

struct Resolved {
  std::string text;
  std::string source;  // "external:<path>", "inline", "embedded", or empty for none
};

// The script text and its source label, first that yields text: the external file (only
// when data_dir is given; an existing file wins even when empty, an unreadable one counts
// as absent), inline text that is not all white space, the built-in script for the id.
// Throws common::Error for a tool id that ExternalPath refuses when data_dir is given.
Resolved resolve(std::string_view tool_id, std::string_view inline_script,
                 const std::string& data_dir);

// <data_dir>/tool_scripts/<tool_id>.sh. Throws common::Error ("无效的工具 ID: %q") for an id
// that would name something outside that folder (empty, ".", "..", "/", "\" or NUL).
std::filesystem::path ExternalPath(const std::string& data_dir, std::string_view tool_id);

struct RunArgs {
  std::string tool_id, inline_script, data_dir, work_dir, api_key, base_url, anthropic_url,
      model_id, model_list, provider_id;
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// Resolves and runs the script with /bin/sh in work_dir; returns when it succeeded or
// there is no script. The output (standard output and error together, the last MiB) is
// logged under the tag "toolscript:<id>" with the API key shown as "***". Throws
// common::Error: "create temp script: ...", "write script: ...",
// "script failed: <cause>\noutput: <output>" or "script timed out after <d>\noutput: ...".
void Run(const RunArgs& a);

// A process's output as UTF-8: valid UTF-8 unchanged, else decoded as GB18030, else every
// invalid sequence replaced by U+FFFD.
std::string bytesToUTF8(std::string_view bytes);

// Writes the tool's external file (mode 0644, a leading byte-order mark dropped), creating
// tool_scripts first ("创建目录失败: ..."). Throws common::Error.
void SaveToolScript(const std::string& data_dir, std::string_view tool_id,
                    std::string_view content);

// {"content", "source", "externalPath"} for the script editor: the resolved text as
// stored and its label, and the external file's path whether or not it exists (empty
// without a data directory). Never throws: a refused id gives three empty texts.
common::Json GetToolScript(const std::string& data_dir, std::string_view tool_id,
                           std::string_view inline_script);

}  // namespace pendrel::toolscript
