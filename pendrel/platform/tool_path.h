#pragma once
// The tool search path: the PATH that every child of the program gets and that every
// program lookup uses (FindExecutable, Spawn, Pty). The installer widens it when it puts
// new commands in place, so they are found without a restart. The process's own PATH is
// never changed once threads run (setenv is not thread-safe); children see the tool path
// through their envp instead.
//
//   platform::SetToolPath(merged);            // any thread
//   std::vector<std::string> env = platform::ChildEnvironment();
//
// Until SetToolPath is called the process's PATH is the tool path. Thread-safe.

#include <string>
#include <vector>

namespace pendrel::platform {

void SetToolPath(std::string path);
// The tool path: the one set, else PATH, else the default search path.
std::string ToolSearchPath();
// True once SetToolPath was called.
bool HasToolPath();
// This process's environment ("KEY=VALUE") with PATH replaced by the tool path.
std::vector<std::string> ChildEnvironment();

}  // namespace pendrel::platform
