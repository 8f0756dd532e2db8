#include "pendrel/platform/tool_path.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "pendrel/platform/child_exec.h"

extern char** environ;

namespace pendrel::platform {
namespace {

// The one process-wide value of this file: it stands for the process's PATH, which is
// itself process-wide.
std::mutex g_mu;
std::optional<std::string> g_tool_path;  // guarded by g_mu

}  // namespace

void SetToolPath(std::string path) {
  std::lock_guard lock(g_mu);
  g_tool_path = std::move(path);
}

bool HasToolPath() {
  std::lock_guard lock(g_mu);
  return g_tool_path.has_value();
}

std::string ToolSearchPath() {
  {
    std::lock_guard lock(g_mu);
    if (g_tool_path) return *g_tool_path;
  }
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : std::string(kDefaultSearchPath);
}

std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  bool has_path = false;
  const std::string path = "PATH=" + ToolSearchPath();
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) {
      env.push_back(path);
      has_path = true;
    } else {
      env.emplace_back(*e);
    }
  }
  if (!has_path && HasToolPath()) env.push_back(path);
  return env;
}

}  // namespace pendrel::platform
