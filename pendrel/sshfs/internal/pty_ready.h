#pragma once
// The ready handshake of a pseudo-terminal start: the shell prints a marker line with
// its process id once the start line ran, after whatever banner or prompt came first.
// PtyReadyScanner is fed the output as it arrives and finds that line. Not thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace pendrel::sshfs::internal {

inline constexpr std::string_view kPtyReadyMarker = "__PENDREL_ACP_PTY_READY__:";

class PtyReadyScanner {
 public:
  struct Ready {
    int pid = 0;
    std::string rest;  // output after the marker line, for the command's reader
  };
  // std::nullopt until a whole line holding the marker came; lines before it are
  // dropped. Throws common::Error "无效的远端 PTY PID: %q" when the text after the
  // marker does not begin with a number above 0.
  std::optional<Ready> Feed(std::string_view chunk);

 private:
  std::string buffered_;  // the unfinished last line, at most 64 KiB
};

}  // namespace pendrel::sshfs::internal
