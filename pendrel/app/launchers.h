#pragma once
// The pure half of the desktop launchers: path cleaning, placeholder expansion, and the
// argv and script texts of a command run in a new terminal or silently. No value is ever
// spliced into shell text except the user's own command: paths and folders travel as argv
// elements, or single-quoted in a run script. Thread-safe: plain functions.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pendrel/project/config.h"

namespace pendrel::app {

// A clicked path made openable: a trailing ":<digits>" (a line number, app.py:42) goes
// when the whole path does not exist; "//" collapses to "/"; then the path itself when it
// exists, else its nearest existing parent folder, else the path as cleaned.
std::string cleanPath(const std::string& path);

// Every "{NAME}" of the table in each argument replaced by its value, in one pass (a value
// is not searched again); the flag tells whether any placeholder occurred.
std::pair<std::vector<std::string>, bool> expandArgs(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& values);

// text in single quotes for /bin/sh ("'" becomes '\'').
std::string shellQuote(const std::string& text);

// The terminal that runs command (shell code by design) in dir, titled "运行", waiting for
// Enter at the end: x-terminal-emulator -T 运行 -e sh -c '...' sh DIR CMD.
std::vector<std::string> consoleArgv(const std::string& dir, const std::string& command);

// The run script: "#!/bin/sh", a cd into dir (quoted; exit when it fails), the pre-run
// lines when they hold more than white space (CR LF read as LF, trailing blanks and tabs
// cut, every line kept), the command, and without silent a pause for Enter.
std::string runScriptText(const std::string& dir, const std::string& pre_run,
                          const std::string& command, bool silent);

// The argv that runs a run script: /bin/sh script when silent (started in a session of
// its own), else in a terminal titled "Run".
std::vector<std::string> runScriptArgv(const std::string& script, bool silent);

// Runs a run configuration: its folder is config.workDir, else work_dir; the script goes
// into a new pendrel_run_XXXXXX.sh (mode 0700) in the private temporary folder and is
// started without waiting (it stays for the temporary-file clean-up). Returns the
// script's path. Throws "创建临时脚本失败: %w", "写入临时脚本失败: %w" or the start error.
std::string execRunConfig(const std::string& work_dir, const project::RunConfig& config);

}  // namespace pendrel::app
