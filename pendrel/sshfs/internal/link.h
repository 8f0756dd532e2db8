#pragma once
// The libssh layer under Connection: one SSH session (Link) and its channels (Channel).
// A libssh session is not thread-safe, so Link::mu guards every call on the session, its
// SFTP session and its channels; it is held for one call at a time (or one whole SFTP
// operation), never while waiting for the peer without a time limit. Readers wait for
// data on the socket outside the lock, in short slices.

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pendrel::sshfs::internal {

// How long a reader waits on the socket before it looks again: libssh may have taken
// in the bytes another reader was waiting for.
inline constexpr std::chrono::milliseconds kReadSlice{20};

class Link {
 public:
  // Takes ownership of a connected session.
  explicit Link(ssh_session session) : session_(session), fd_(ssh_get_fd(session)) {}
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::mutex mu;
  // Both guarded by mu.
  ssh_session Session() const { return session_; }
  sftp_session Sftp() const { return sftp_; }
  void SetSftp(sftp_session sftp) { sftp_ = sftp; }
  // Under mu. libssh frees every channel of the session here, so channels check
  // Disconnected() before touching theirs. Idempotent.
  void ShutdownLocked();
  bool Disconnected() const { return disconnected_; }
  // Under mu: the error text of the last failed call, as "connection lost: ..." when the
  // transport is gone and "use of closed network connection" after ShutdownLocked.
  std::string ErrorLocked() const;
  // Blocks up to slice for the socket to become readable, without the lock.
  void WaitReadable(std::chrono::milliseconds slice) const;

 private:
  ssh_session session_;
  sftp_session sftp_ = nullptr;
  bool disconnected_ = false;
  std::atomic<int> fd_;  // the session's socket; -1 once shut down
};

// One SSH channel (an exec or a shell) and its two incoming streams.
class Channel {
 public:
  Channel(std::shared_ptr<Link> link, ssh_channel channel, bool pty)
      : link_(std::move(link)), channel_(channel), pty_(pty) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Requests on the fresh channel; each returns the cause text when refused.
  std::optional<std::string> RequestExec(std::string_view command);
  std::optional<std::string> RequestPty(std::string_view term, int cols, int rows);
  std::optional<std::string> RequestShell();

  // Bytes of one stream: >0 read, 0 at its end (or once closed), std::nullopt at deadline.
  std::optional<std::size_t> Read(char* buf, std::size_t len, bool is_stderr,
                                  std::optional<std::chrono::steady_clock::time_point> deadline);
  void Write(std::string_view data);
  void SendEof();
  // Closes the channel; readers see the end at once. Idempotent, any thread.
  void Close();
  void Resize(int cols, int rows);
  // Output read ahead (past a handshake line) that the next stdout Reads return first.
  void Unread(std::string data);
  // Reads both streams into one text until the remote end closes; then the exit status
  // (-1 when none came).
  int Collect(std::string& out);

 private:
  std::optional<std::size_t> TryReadLocked(char* buf, std::size_t len, bool is_stderr);
  std::shared_ptr<Link> link_;
  ssh_channel channel_;  // guarded by link_->mu; unusable once the link is shut down
  const bool pty_;
  std::atomic<bool> closed_{false};
  bool eof_sent_ = false;  // guarded by link_->mu
  std::mutex pending_mu_;
  std::string pending_;  // guarded by pending_mu_
};

// A session connected to host:port within limit (TCP, handshake, host-key check against
// known_hosts, then authentication with the methods built from home and password).
// Throws common::Error "SSH 连接失败 (%s): %w" or "SSH 握手失败 (%s): %w".
struct DialOptions {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;
  std::string home;  // "" when unknown: no key files, and every host key is unknown
  std::chrono::milliseconds limit{30000};
};
std::shared_ptr<Link> Dial(const DialOptions& options);

}  // namespace pendrel::sshfs::internal
