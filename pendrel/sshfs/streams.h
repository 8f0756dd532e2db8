#pragma once
// The streams of a command started on a remote host: its standard input (RemoteInput)
// and its output and error (RemoteOutput), each over one SSH channel.
//
// A stream is used by one thread at a time, except that Close may be called from any
// thread while another is blocked in Read or Write; the blocked call then returns (Read:
// 0) within a fraction of a second. Reads never hold the connection's lock while they
// wait for data, so the output and error of one command, and other commands of the same
// connection, go on side by side. Streams keep the SSH session they use alive; after the
// connection is closed they fail with "use of closed network connection".

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

namespace pendrel::sshfs {

namespace internal {
class Channel;
}

class RemoteInput {
 public:
  explicit RemoteInput(std::shared_ptr<internal::Channel> channel);
  ~RemoteInput();
  RemoteInput(const RemoteInput&) = delete;
  RemoteInput& operator=(const RemoteInput&) = delete;

  // Writes all of data or throws common::Error.
  void Write(std::string_view data);
  // Sends end of input. Idempotent.
  void Close();
  // New size of the remote pseudo terminal; throws common::Error for a command that was
  // not started through one.
  void Resize(int cols, int rows);

 private:
  std::shared_ptr<internal::Channel> channel_;
};

class RemoteOutput {
 public:
  enum class Kind { kStdout, kStderr };
  RemoteOutput(std::shared_ptr<internal::Channel> channel, Kind kind);
  ~RemoteOutput();
  RemoteOutput(const RemoteOutput&) = delete;
  RemoteOutput& operator=(const RemoteOutput&) = delete;

  // Up to len bytes; 0 at the end of the stream (or once closed). Throws common::Error
  // when the transport fails.
  std::size_t Read(char* buf, std::size_t len);
  // As Read, but gives up at deadline with std::nullopt.
  std::optional<std::size_t> ReadUntil(char* buf, std::size_t len,
                                       std::chrono::steady_clock::time_point deadline);
  // Standard output: ends the whole remote session (channel). Standard error: nothing.
  void Close();

 private:
  std::shared_ptr<internal::Channel> channel_;
  Kind kind_;
};

// The three streams of a started command.
struct ExecStreams {
  std::unique_ptr<RemoteInput> in;
  std::unique_ptr<RemoteOutput> out;
  std::unique_ptr<RemoteOutput> err;
};

}  // namespace pendrel::sshfs
