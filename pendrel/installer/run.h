#pragma once
// Internal: the child processes of the installer (npm, tar), output captured, each in
// its own process group, killed with its group when the task is cancelled.

#include <stop_token>
#include <string>
#include <vector>

#include "pendrel/installer/installer.h"
#include "pendrel/platform/process.h"

namespace pendrel::installer {

struct RunResult {
  platform::ExitStatus status;
  std::string output;  // standard output and error, in order
  bool cancelled = false;
};

// Throws common::Error when the program cannot be started.
RunResult RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::stop_token stop);

// npm through the tool path, else our Node.js's; throws "未在 PATH 和默认路径找到 npm".
std::string FindNpm(const Options& o);

}  // namespace pendrel::installer
