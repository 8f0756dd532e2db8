/*
 * Builds the text that starts a program on a remote host, in the dialect of bash or cmd.exe. Both
 * public builders trim the script and hand their parts to PosixCommand or WindowsCommand, which
 * chain the steps with && so that a failed step stops the launch. They differ in where the
 * environment goes: inline after the directory change, or as a prefix that loads a file before it.
 * LaunchEnvFileText writes that file, and its self-removal on POSIX pairs with the del that the
 * Windows command adds.
 */
#include "pendrel/sshfs/launch.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/utf8.h"
#include "pendrel/sshfs/paths.h"

namespace pendrel::sshfs {

namespace {

// What cmd.exe expands or ends a line at even inside double quotes.
constexpr std::string_view kCmdUnsafe{"\"%\r\n\0", 5};

void RefuseCmdUnsafe(std::string_view text) {
  if (text.find_first_of(kCmdUnsafe) != std::string_view::npos) {
    throw common::Error(fmt::format("无法在 Windows 命令行中原样传递的值: {}", common::Quote(text)));
  }
}

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// The separator depends on out being non-empty, so an empty first part would get none after it;
// the parts passed here are quoted words or assignments and so not empty.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

std::string QuotedArgs(RemoteOS os, const std::vector<std::string>& args) {
  std::vector<std::string> quoted;
  for (const std::string& a : args) {
    quoted.push_back(os == RemoteOS::kWindows ? WindowsQuoteArg(a) : ShellQuoteSingle(a));
  }
  return Join(quoted, " ");
}

// env_part: the text that sets the environment, placed where the OS form wants it
// ("" for none).
std::string PosixCommand(std::string_view dir, std::string_view env_prefix,
                         std::string_view env_part, std::string_view script,
                         std::string_view exe, const std::vector<std::string>& args) {
  std::string inner = std::string(env_prefix) + "cd " + ShellQuoteSingle(dir);
  if (!env_part.empty()) inner += fmt::format(" && export {}", env_part);
  // The braces make && cover the whole script. With "a; b" and no group, the shell would run b
  // even after a failed cd.
  if (!script.empty()) inner += fmt::format(" && {{ {} ; }}", script);
  // exec replaces bash with the program, so no shell stays between it and the SSH channel.
  inner += fmt::format(" && exec {} {}", ShellQuoteSingle(exe), QuotedArgs(RemoteOS::kLinux, args));
  // The inner text is quoted a second time as a whole, so quotes already in it are escaped again;
  // bash undoes one layer and the inner command the other.
  return "bash -lc " + ShellQuoteSingle(inner);
}

std::string WindowsCommand(std::string_view dir, std::string_view env_prefix,
                           std::string_view env_part, std::string_view script,
                           std::string_view exe, const std::vector<std::string>& args) {
  // Plain cd would not leave the current drive; /d switches it too.
  std::string inner = std::string(env_prefix) + "cd /d " + WindowsQuoteArg(ToWindowsPath(dir));
  if (!env_part.empty()) inner += fmt::format(" && {}", env_part);
  if (!script.empty()) inner += fmt::format(" && {}", script);
  inner += fmt::format(" && {} {}", WindowsQuoteArg(exe), QuotedArgs(RemoteOS::kWindows, args));
  // cmd strips the first and last quote when the text after /c holds more than two, which it does
  // here because the directory and exe are quoted as well.
  return fmt::format("cmd /c \"{}\"", inner);
}

// Being noreturn, it lets the builders end after their switch without a return value.
[[noreturn]] void UnsupportedOS(RemoteOS os) {
  throw common::Error(fmt::format("BuildRemoteLaunchCommand: 不支持的 OS: {}", RemoteOSName(os)));
}

}  // namespace

std::string_view RemoteOSName(RemoteOS os) {
  switch (os) {
    case RemoteOS::kLinux: return "linux";
    case RemoteOS::kDarwin: return "darwin";
    case RemoteOS::kWindows: return "windows";
    case RemoteOS::kUnknown: break;
  }
  return "";
}

std::string ShellQuoteSingle(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    throw common::Error(fmt::format("含 NUL 字符的值无法放入远端命令: {}", common::Quote(text)));
  }
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and opens it again: it's becomes 'it'\''s'. Empty
      // text yields '', which still counts as a word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string PowerShellQuoteSingle(std::string_view text) {
  RefuseCmdUnsafe(text);
  std::string out = "'";
  for (const char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string WindowsQuoteArg(std::string_view text) {
  RefuseCmdUnsafe(text);
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\\') ++trailing;
  return "\"" + std::string(text) + std::string(trailing, '\\') + "\"";
}

// Names go into export and set lines unquoted, so this check keeps shell syntax out of them. It
// accepts _1 but refuses 1A and the empty name.
void CheckEnvName(std::string_view name) {
  bool ok = !name.empty() && IsNameStart(name[0]);
  for (const char c : name) ok = ok && (IsNameStart(c) || (c >= '0' && c <= '9'));
  if (!ok) throw common::Error(fmt::format("环境变量名无效: {}", common::Quote(name)));
}

std::string BuildRemoteLaunchCommand(RemoteOS os, std::string_view dir, const EnvTable& env,
                                     std::string_view script, std::string_view exe,
                                     const std::vector<std::string>& args) {
  script = common::TrimSpace(script);
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) {
    CheckEnvName(name);
    if (os == RemoteOS::kWindows) {
      RefuseCmdUnsafe(value);
      // The quotes enclose the whole assignment, so the space before the next && does not become
      // part of the value.
      entries.push_back(fmt::format("set \"{}={}\"", name, value));
    } else {
      entries.push_back(name + "=" + ShellQuoteSingle(value));
    }
  }
  switch (os) {
    case RemoteOS::kLinux:
    case RemoteOS::kDarwin: return PosixCommand(dir, "", Join(entries, " "), script, exe, args);
    case RemoteOS::kWindows: return WindowsCommand(dir, "", Join(entries, " && "), script, exe, args);
    case RemoteOS::kUnknown: break;
  }
  UnsupportedOS(os);
}

std::string BuildRemoteLaunchCommandWithEnvFile(RemoteOS os, std::string_view dir,
                                                std::string_view env_file,
                                                std::string_view script, std::string_view exe,
                                                const std::vector<std::string>& args) {
  script = common::TrimSpace(script);
  switch (os) {
    case RemoteOS::kLinux:
    case RemoteOS::kDarwin:
      // The dot runs the file in this same shell, so its exports reach the program; a child shell
      // would lose them.
      return PosixCommand(dir, ". " + ShellQuoteSingle(env_file) + " && ", "", script, exe, args);
    case RemoteOS::kWindows: {
      const std::string file = WindowsQuoteArg(ToWindowsPath(env_file));
      // call runs the batch file within this cmd process, so its set lines stay in force for the
      // commands that follow.
      return WindowsCommand(dir, fmt::format("call {} && del {} && ", file, file), "", script, exe,
                            args);
    }
    case RemoteOS::kUnknown: break;
  }
  UnsupportedOS(os);
}

std::string LaunchEnvFileText(RemoteOS os, const EnvTable& env, std::string_view env_file) {
  if (os == RemoteOS::kUnknown) UnsupportedOS(os);
  const bool windows = os == RemoteOS::kWindows;
  // The shell already has the file open, so removing it in the first line does not stop the rest
  // from being read. The -- keeps a path that begins with a dash from being taken as an option.
  std::string out = windows ? "@echo off\r\n" : "rm -f -- " + ShellQuoteSingle(env_file) + "\n";
  for (const auto& [name, value] : env) {
    CheckEnvName(name);
    if (!windows) {
      out += fmt::format("export {}={}\n", name, ShellQuoteSingle(value));
      continue;
    }
    // Unlike on a command line, % is allowed here, because a batch file reads %% as one literal %:
    // 50% is written as 50%%. The explicit length keeps the NUL in the search set.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw common::Error(fmt::format("无法在 Windows 命令行中原样传递的值: {}", common::Quote(value)));
    }
    std::string doubled;
    for (const char c : value) doubled += c == '%' ? std::string("%%") : std::string(1, c);
    out += fmt::format("set \"{}={}\"\r\n", name, doubled);
  }
  return out;
}

}  // namespace pendrel::sshfs
