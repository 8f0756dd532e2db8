#pragma once
// The program's own file and its successor: where the running program lies, starting a
// program that outlives this one, and stopping this user's processes of a named program
// (the relay agent, before its file is replaced).
//
// Thread-safe: nothing is kept between calls.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace pendrel::platform {

// The running program's file with links followed (/proc/self/exe). Throws common::Error.
std::filesystem::path SelfExecutable();

// Starts argv[0] (a path) in a session of its own with standard streams on /dev/null and
// no descriptor of this process, this process's environment, not waited for: it goes on
// when this process ends. Throws common::Error ("启动 %s 失败: cause") when it cannot
// fork; an exec failure is not reported (the child ends with status 127).
void SpawnDetached(const std::vector<std::string>& argv);

// This user's processes (real uid, this process excepted) whose program is named one of
// names: the name of their executable file, of their first argument, or the kernel's
// command name. Read from /proc.
std::vector<pid_t> FindOwnProcessesNamed(const std::vector<std::string>& names);

// SIGTERM to each of pids, then SIGKILL after grace to those still alive (an ended
// process that its parent has not reaped counts as gone). Returns once all are gone or
// killed.
void TerminateProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds grace);

}  // namespace pendrel::platform
