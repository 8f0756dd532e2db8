#pragma once
// A program running in a pseudo terminal: started by forkpty as the leader of its own
// session and process group, with an explicit argv, environment, working folder and size.
//
//   PtyOptions o; o.argv = {"/bin/sh"}; o.cols = 220; o.rows = 50;
//   Pty pty = Pty::Start(o);       // throws common::Error when chdir or exec fails
//   pty.Write("echo hi\n");
//   char buf[4096]; size_t n = pty.Read(buf, sizeof buf);   // 0: end of stream
//   pty.Close();
//
// A Pty is move-only and owns the master descriptor and the child; its destructor closes
// it. Threads: one thread reads; Write and Resize may be called from other threads while
// a Read is pending; Close may be called from any thread and wakes a pending Read or
// Write. Moving is not thread-safe.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel::platform {

struct PtyOptions {
  std::vector<std::string> argv;  // argv[0] is looked up in the child's PATH when it has no "/"
  // Full environment as "KEY=VALUE"; std::nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string cwd;  // empty: this process's folder
  unsigned short cols = 80;
  unsigned short rows = 24;
};

class Pty {
 public:
  // How long Close waits after SIGTERM before it sends SIGKILL.
  static constexpr std::chrono::milliseconds kCloseGrace{2000};

  // Starts the program. The child gets default signal dispositions, an empty signal mask
  // and no descriptors but the terminal. A failed chdir or exec throws common::Error
  // ("Failed to create console process: cause") after the child has been reaped; a
  // program that is not found throws CommandNotFound (command_not_found.h).
  [[nodiscard]] static Pty Start(const PtyOptions& options);

  Pty();
  Pty(Pty&& other) noexcept;
  Pty& operator=(Pty&& other) noexcept;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();

  pid_t Pid() const;
  // Blocks until output is available and copies up to len bytes. Returns 0 (end of
  // stream) once the child has exited, been reaped and the output drained (output that
  // a background process writes later is not waited for), and after Close.
  // Throws common::Error on any other failure.
  size_t Read(char* buf, size_t len);
  // Sends all of data as typed input; blocks while the terminal's input is full.
  // Throws common::Error after the end of the stream, after Close or on failure.
  size_t Write(std::string_view data);
  // Sets the terminal size in character cells (the child gets SIGWINCH).
  void Resize(unsigned short cols, unsigned short rows);
  // SIGHUP and SIGTERM to the process group, SIGKILL after grace, reap, close the
  // master. A second Close does nothing.
  void Close(std::chrono::milliseconds grace = kCloseGrace);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pendrel::platform
