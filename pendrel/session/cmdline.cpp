// Command-line and environment builders of the terminal session.
#include "pendrel/session/cmdline.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/random.h"
#include "pendrel/platform/process.h"
#include "pendrel/platform/tool_path.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/private_files.h"

namespace pendrel::session {
namespace {

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
constexpr std::string_view kAuthTokenVar = "ANTHROPIC_AUTH_TOKEN";
constexpr std::string_view kBaseUrlVar = "ANTHROPIC_BASE_URL";
constexpr std::string_view kSettingsDir = "lproc";
constexpr std::string_view kSettingsFile = "pendrel-settings.json";
constexpr mode_t kSettingsMode = 0600;
// Attempts at a fresh random name in the temporary folder before giving up.
constexpr int kTempNameAttempts = 8;
constexpr size_t kTempNameRandomBytes = 8;

std::string_view Trim(std::string_view s) {
  const size_t begin = s.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  const size_t end = s.find_last_not_of(kWhiteSpace);
  return s.substr(begin, end - begin + 1);
}

const std::vector<std::string>& ArgsOf(const settings::OptStringList& args) {
  static const std::vector<std::string> kNone;
  return args ? *args : kNone;
}


std::string SettingsJson(const EnvOverrides& overrides) {
  common::Json env = common::Json::object();
  env[std::string(kAuthTokenVar)] = overrides.at(std::string(kAuthTokenVar));
  if (auto it = overrides.find(std::string(kBaseUrlVar)); it != overrides.end()) {
    env[std::string(kBaseUrlVar)] = it->second;
  }
  return common::DumpCompact(common::Json{{"env", env}});
}

// A new owner-only file "pendrel-settings-*.json" in the private temporary folder.
std::optional<std::string> WriteTempSettings(const std::string& text) {
  try {
    const std::filesystem::path dir = common::PrivateTempDir();
    for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
      const std::string path = (dir / ("pendrel-settings-" +
                                       common::RandomHex(kTempNameRandomBytes) + ".json"))
                                   .string();
      common::UniqueFd fd(
          common::OpenNoIntr(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, kSettingsMode));
      if (!fd.Valid()) {
        if (errno == EEXIST) continue;
        return std::nullopt;
      }
      if (common::WriteAll(fd.Get(), text) == 0 && fd.Close() == 0) return path;
      std::filesystem::remove(path);
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    common::Log("session", "settings file in the temporary folder: {}", e.what());
  }
  return std::nullopt;
}

// The settings-option file for the token, or nothing when it cannot be written.
std::optional<std::string> WriteSettingsFile(const std::string& work_dir,
                                             const EnvOverrides& overrides) {
  const std::string text = SettingsJson(overrides);
  try {
    const std::filesystem::path dir =
        std::filesystem::path(project::LocalPendrelDir(work_dir)) / kSettingsDir;
    const std::filesystem::path file = dir / kSettingsFile;
    project::WritePrivateFileAtomic(file, text, kSettingsMode);
    return file.string();
  } catch (const std::exception& e) {
    common::Log("session", "settings file in the project: {}", e.what());
  }
  return WriteTempSettings(text);
}

}  // namespace

std::vector<std::string> OrderedToolArgs(const settings::CLITool& tool,
                                     const std::vector<std::string>& extra) {
  const std::vector<std::string>& own = ArgsOf(tool.Args);
  const bool sub_command_first =
      !tool.ResumeSubCmd.empty() && extra.size() >= 2 && extra[0] == tool.ResumeSubCmd;
  std::vector<std::string> out = sub_command_first ? extra : own;
  const std::vector<std::string>& rest = sub_command_first ? own : extra;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

// Names match exactly: on this system "Path" and "PATH" are different variables.
EnvList buildEnvList(const std::optional<EnvOverrides>& overrides) {
  if (!overrides || overrides->empty()) return std::nullopt;
  std::vector<std::string> env = platform::ChildEnvironment();
  for (const auto& [name, value] : *overrides) {
    const std::string prefix = name + "=";
    std::string text = prefix + std::string(Trim(value));
    auto it = std::find_if(env.begin(), env.end(),
                           [&](const std::string& e) { return e.starts_with(prefix); });
    if (it != env.end()) {
      *it = std::move(text);
    } else {
      env.push_back(std::move(text));
    }
  }
  return env;
}

std::vector<std::string> splitCommandSteps(std::string_view command) {
  std::vector<std::string> steps;
  size_t start = 0;
  while (start <= command.size()) {
    const size_t end = std::min(command.find(';', start), command.size());
    const std::string_view step = Trim(command.substr(start, end - start));
    if (!step.empty()) steps.emplace_back(step);
    start = end + 1;
  }
  return steps;
}

CmdLine buildCmdLine(const settings::CLITool& tool, const std::string& work_dir,
                     const std::vector<std::string>& extra_args,
                     const std::optional<EnvOverrides>& overrides) {
  const std::vector<std::string> steps = splitCommandSteps(tool.Command);
  if (steps.size() > 1) {
    return buildMultiStepCmd(steps, tool.Args, extra_args, work_dir, overrides);
  }
  const std::string found = platform::FindExecutable(tool.Command);
  CmdLine argv{found.empty() ? tool.Command : found};
  for (std::string& arg : OrderedToolArgs(tool, extra_args)) argv.push_back(std::move(arg));
  if (overrides && overrides->contains(std::string(kAuthTokenVar))) {
    if (auto file = WriteSettingsFile(work_dir, *overrides)) {
      argv.push_back("--settings");
      argv.push_back(std::move(*file));
    }
  }
  return argv;
}

CmdLine buildMultiStepCmd(const std::vector<std::string>& steps,
                          const settings::OptStringList& args,
                          const std::vector<std::string>& extra_args,
                          const std::string& work_dir,
                          const std::optional<EnvOverrides>& overrides) {
  std::string script;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) script += " && ";
    script += steps[i];
  }
  for (const std::string& arg : ArgsOf(args)) script += " " + ShellQuote(arg);
  for (const std::string& arg : extra_args) script += " " + ShellQuote(arg);
  return {"/bin/sh", "-c", script};
}

}  // namespace pendrel::session
