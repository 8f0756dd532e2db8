#pragma once
// The session's pseudo console: the `PTY` interface that the session manager uses;
// `newPTY`, which starts a command line (an argv) in a pseudo terminal of a given size,
// work directory and environment; and `newRemotePTY`, a tool already started in a
// pseudo terminal of an SSH host, behind the same interface.
//
// Threads: `Read` is called by one task only (the session's read loop); `Write` and
// `Resize` may be called from other tasks while a `Read` is pending; `Close` may be called
// from any task and ends a pending `Read`. The caller owns the returned object.
// Errors are thrown as common::Error.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/sshfs/streams.h"

namespace pendrel::sshfs {
class Connection;
}

namespace pendrel::session {

// A command line: the program and its arguments, each passed to exec unchanged.
using CmdLine = std::vector<std::string>;
// "NAME=value" entries; std::nullopt means the program's own environment is inherited.
using EnvList = std::optional<std::vector<std::string>>;

class PTY {
 public:
  virtual ~PTY() = default;
  // Stops the program (SIGTERM to its process group, SIGKILL after a grace period),
  // reaps it and closes the terminal. A second call does nothing.
  virtual void Close() = 0;
  // The process id of the program started in the console.
  virtual int Pid() const = 0;
  // Blocks until output is available and copies up to buffer.size() bytes. Returns 0
  // (end of stream) once the program has exited and its output has been read, and
  // after Close.
  virtual size_t Read(std::span<char> buffer) = 0;
  // Changes the size in character cells; throws once the console has been closed.
  virtual void Resize(int cols, int rows) = 0;
  // Sends bytes as typed input; throws once the console has been closed.
  virtual size_t Write(std::string_view data) = 0;
};

// Starts cmd in a console of cols x rows cells in work_dir (empty: this program's
// folder) with env. Throws common::Error ("Failed to create console process: cause")
// when the program cannot be started, e.g. it is not found (then as
// platform::CommandNotFound) or work_dir cannot be entered; nothing is left running then.
std::unique_ptr<PTY> newPTY(const CmdLine& cmd, unsigned cols, unsigned rows,
                            const std::string& work_dir, const EnvList& env);

// The tool that conn started with ExecRemotePTYStream, as a console of cols x rows cells
// (set here; throws the resize's error). Read is its output, Write and Resize go to its
// input channel, Pid is 0 (the remote process is not ours to signal). Close, unless the
// output had ended, terminates the remote process (TerminatePTYProcess); then it closes
// conn, which ends a pending Read. The console owns conn from here on.
std::unique_ptr<PTY> newRemotePTY(std::shared_ptr<sshfs::Connection> conn,
                                  sshfs::ExecStreams streams, unsigned cols, unsigned rows);

}  // namespace pendrel::session
