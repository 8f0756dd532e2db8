#pragma once
// Remote operating-system kinds, quoting of values for remote shells, and the command
// line that starts an agent on a remote host. Pure functions; any thread.
//
//   std::string cmd = BuildRemoteLaunchCommand(RemoteOS::kLinux, "/srv/app",
//                                              {{"MODEL", "x"}}, "", "node", {"agent.js"});
//   // bash -lc 'cd '\''/srv/app'\'' && export MODEL='\''x'\'' && exec ...'
//
// Every value (directory, environment value, argument, executable) reaches the remote
// program as one literal word; a value that the remote shell cannot carry literally is
// refused with common::Error rather than passed on. The start-up script is shell code
// and runs as such. For secrets prefer the environment-file form, which keeps values out
// of the remote command line (and so out of the remote process list).

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel::sshfs {

// The kind of a remote host; kUnknown until detection succeeds.
enum class RemoteOS { kUnknown, kLinux, kDarwin, kWindows };

// "linux", "darwin", "windows"; "" for kUnknown.
std::string_view RemoteOSName(RemoteOS os);

using EnvTable = std::map<std::string, std::string>;

// POSIX single quotes: each ' inside becomes '\''. Throws common::Error for a NUL byte,
// which no remote command line can carry.
std::string ShellQuoteSingle(std::string_view text);
// A PowerShell single-quoted literal ('' for each '). Throws for what cmd.exe around it
// would change: ", %, line breaks, NUL.
std::string PowerShellQuoteSingle(std::string_view text);
// One double-quoted word of a cmd.exe command line, by the C runtime's argument rules
// (backslashes before the closing quote doubled). Throws for ", %, line breaks and NUL,
// which cmd.exe cannot pass through a quoted word unchanged.
std::string WindowsQuoteArg(std::string_view text);
// Throws common::Error "环境变量名无效: %q" unless name matches [A-Za-z_][A-Za-z0-9_]*.
void CheckEnvName(std::string_view name);

// The command that starts exe with args in dir on a host of kind os, with env exported
// and script (trimmed; may be empty) run first. linux/darwin: "bash -lc '<inner>'";
// windows: cmd /c "<inner>". Throws "BuildRemoteLaunchCommand: 不支持的 OS: %s" for
// kUnknown, and the errors of the quoting functions above.
std::string BuildRemoteLaunchCommand(RemoteOS os, std::string_view dir, const EnvTable& env,
                                     std::string_view script, std::string_view exe,
                                     const std::vector<std::string>& args);

// The same command, except that the environment comes from env_file (a path on the
// remote host in the form its shell uses: "/home/u/x" or "/C:/Users/u/x"), which the
// command reads and removes before anything else.
std::string BuildRemoteLaunchCommandWithEnvFile(RemoteOS os, std::string_view dir,
                                                std::string_view env_file,
                                                std::string_view script, std::string_view exe,
                                                const std::vector<std::string>& args);
// The content of that file: a POSIX script that first removes itself, or on windows a
// batch file ("@echo off", then set "NAME=value" lines with % doubled).
std::string LaunchEnvFileText(RemoteOS os, const EnvTable& env, std::string_view env_file);

}  // namespace pendrel::sshfs
