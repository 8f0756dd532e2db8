#pragma once
// A child's output gathered as the set-up scripts and the assistant's shell tool need it:
// the last kMaxOutputBytes of each captured stream, and a time limit and a stop that end
// the child's whole process group.
//
//   platform::Process child = platform::Spawn(options);   // capture_stdout (and _stderr)
//   Collected c = CollectOutput(child, 30s, stop);
//   if (!c.status) ... the time limit or the stop ended it ...
//
// Blocks its caller; one thread at a time per Process.

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "pendrel/platform/process.h"

namespace pendrel::toolscript {

// Only the end of a runaway command's output is worth keeping.
inline constexpr std::size_t kMaxOutputBytes = 1 << 20;

struct Collected {
  std::string out;  // standard output (with standard error when the two share a pipe)
  std::string err;  // standard error when captured on its own
  // How the child ended; nullopt when the time limit or the stop ended it first.
  std::optional<platform::ExitStatus> status;
};

// Reads the captured pipes until end of file, or until a short drain after the child
// ended (a background child may keep a pipe open for ever), or until the time limit or
// the stop. A child still running then has its group stopped (SIGTERM, SIGKILL after a
// grace period) and is reaped.
Collected CollectOutput(platform::Process& child, std::chrono::milliseconds timeout,
                        std::stop_token stop = {});

}  // namespace pendrel::toolscript
