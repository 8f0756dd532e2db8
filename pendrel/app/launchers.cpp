#include "pendrel/app/launchers.h"

#include <filesystem>
#include <system_error>

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool IsFolder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Cuts ":<digits>" at the end when the last ":" stands after the second character.
std::string WithoutLineSuffix(const std::string& path) {
  const auto colon = path.rfind(':');
  if (colon == std::string::npos || colon < 2 || colon + 1 == path.size()) return path;
  for (std::size_t i = colon + 1; i < path.size(); ++i) {
    if (path[i] < '0' || path[i] > '9') return path;
  }
  return path.substr(0, colon);
}

std::string CollapseSlashes(std::string path) {
  for (auto at = path.find("//"); at != std::string::npos; at = path.find("//")) {
    path.erase(at, 1);
  }
  return path;
}

}  // namespace

std::string cleanPath(const std::string& path) {
  std::string p = CollapseSlashes(Exists(path) ? path : WithoutLineSuffix(path));
  if (Exists(p)) return p;
  fs::path walk = fs::path(p).parent_path();
  while (!walk.empty()) {
    if (IsFolder(walk)) return walk.string();
    const fs::path up = walk.parent_path();
    if (up == walk) break;
    walk = up;
  }
  return p;
}

std::pair<std::vector<std::string>, bool> expandArgs(
    const std::vector<std::string>& args, const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool any = false;
  for (const auto& arg : args) {
    std::string result;
    std::size_t i = 0;
    while (i < arg.size()) {
      bool replaced = false;
      if (arg[i] == '{') {
        const auto close = arg.find('}', i + 1);
        if (close != std::string::npos) {
          const auto hit = values.find(arg.substr(i + 1, close - i - 1));
          if (hit != values.end()) {
            result += hit->second;
            i = close + 1;
            any = replaced = true;
          }
        }
      }
      if (!replaced) result += arg[i++];
    }
    out.push_back(std::move(result));
  }
  return {std::move(out), any};
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::vector<std::string> consoleArgv(const std::string& dir, const std::string& command) {
  return {"x-terminal-emulator", "-T", "运行", "-e", "sh", "-c",
          "cd -- \"$1\" && eval \"$2\"; read -r _", "sh", dir, command};
}

std::string runScriptText(const std::string& dir, const std::string& pre_run,
                          const std::string& command, bool silent) {
  std::string text = "#!/bin/sh\ncd -- " + shellQuote(dir) + " || exit 1\n";
  if (pre_run.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
    std::string lf;
    for (std::size_t i = 0; i < pre_run.size(); ++i) {
      if (pre_run[i] == '\r' && i + 1 < pre_run.size() && pre_run[i + 1] == '\n') continue;
      lf += pre_run[i];
    }
    std::size_t start = 0;
    while (true) {
      const auto end = lf.find('\n', start);
      std::string line = lf.substr(start, end == std::string::npos ? std::string::npos : end - start);
      const auto last = line.find_last_not_of(" \t");
      line.erase(last == std::string::npos ? 0 : last + 1);
      text += line + "\n";
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  text += command + "\n";
  if (!silent) text += "read -r _\n";
  return text;
}

std::vector<std::string> runScriptArgv(const std::string& script, bool silent) {
  if (silent) return {"/bin/sh", script};
  return {"x-terminal-emulator", "-T", "Run", "-e", "/bin/sh", script};
}

}  // namespace pendrel::app
