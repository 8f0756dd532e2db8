#pragma once
// Command lines of the terminal session: a tool description, the extra arguments of a
// start and the environment overrides become an argv for exec plus an environment list.
// Nothing is ever parsed by a shell except the tool's own multi-step command, and every
// value spliced into that script is single-quoted. The environment reaches the tool only
// through the environment list (`buildEnvList`), never through the command line.
//
//   CmdLine argv = buildCmdLine(tool, work_dir, {"--resume", id}, overrides);
//   EnvList env = buildEnvList(overrides);
//   auto pty = newPTY(argv, 220, 50, work_dir, env);
//
// Stateless; any thread. buildCmdLine writes the settings-option file (below).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/session/pty.h"
#include "pendrel/settings/settings.h"

namespace pendrel::session {

// Variable name to value.
using EnvOverrides = std::map<std::string, std::string>;

// This process's environment with the overrides applied: an entry of the same name is
// replaced in place, others are appended; values are trimmed of surrounding white space;
// an empty value gives a set, empty variable. No (or empty) overrides: std::nullopt.
EnvList buildEnvList(const std::optional<EnvOverrides>& overrides);

// The command split at ";", each step trimmed, empty steps dropped.
std::vector<std::string> splitCommandSteps(std::string_view command);

// The tool's Args and the extra arguments in the order that buildCmdLine uses.
std::vector<std::string> OrderedToolArgs(const settings::CLITool& tool,
                                         const std::vector<std::string>& extra);

// The argv for the tool: the program (resolved through PATH when found) followed by the
// tool's Args and the extra arguments (the extra ones first when they begin with the
// tool's resume sub-command and hold at least two entries), each one argument. When the
// overrides hold ANTHROPIC_AUTH_TOKEN, a settings file carrying it (and
// ANTHROPIC_BASE_URL) is written owner-only and "--settings <file>" is appended.
// A command of several steps goes to buildMultiStepCmd. Never fails.
CmdLine buildCmdLine(const settings::CLITool& tool, const std::string& work_dir,
                     const std::vector<std::string>& extra_args,
                     const std::optional<EnvOverrides>& overrides);

// {"/bin/sh", "-c", script}: the steps joined by " && ", the last one followed by Args
// and then the extra arguments, each single-quoted. The work directory and the
// overrides are not part of it: the console starts in the one and gets the other
// through the environment list.
CmdLine buildMultiStepCmd(const std::vector<std::string>& steps,
                          const settings::OptStringList& args,
                          const std::vector<std::string>& extra_args,
                          const std::string& work_dir,
                          const std::optional<EnvOverrides>& overrides);

// s in single quotes for /bin/sh, each ' written as '\''.
std::string ShellQuote(std::string_view s);

}  // namespace pendrel::session
