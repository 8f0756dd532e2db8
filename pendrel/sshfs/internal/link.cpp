/*
 * Carries bytes and requests between callers and one libssh session, and tears both down in an
 * order libssh tolerates. Channel methods lock the link, check that it is still connected, and
 * only then touch their handle, because a shutdown frees the handles underneath them. Both Read
 * and Collect go through TryReadLocked, and wait on the socket after dropping the lock when it has
 * nothing. Closing works through the atomic closed_ flag, which is set before the lock is taken.
 */
#include "pendrel/sshfs/internal/link.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "common/error.h"

namespace pendrel::sshfs::internal {

namespace {

constexpr const char* kClosedText = "use of closed network connection";
// Bytes asked of libssh per read of a collected command.
constexpr std::size_t kCollectChunk = 16 * 1024;

}  // namespace

// Each Channel shares ownership of its link, so this runs after the last channel is gone and
// ssh_free cannot pull the session from under one.
Link::~Link() {
  std::lock_guard lock(mu);
  ShutdownLocked();
  ssh_free(session_);
}

void Link::ShutdownLocked() {
  if (disconnected_) return;
  disconnected_ = true;
  // From here on WaitReadable returns at once instead of polling a descriptor number that may be
  // reused.
  fd_.store(-1);
  // The SFTP session runs over a channel of this session, so it goes before the disconnect; the
  // exchange leaves Sftp() null afterwards.
  if (sftp_ != nullptr) sftp_free(std::exchange(sftp_, nullptr));
  // libssh leaves a socket it was handed open until ssh_free, which waits for the last
  // stream; the host must see the end now, or a remote pseudo terminal outlives Close.
  // Shut before the disconnect, while the descriptor is surely still this session's.
  if (const socket_t fd = ssh_get_fd(session_); fd != SSH_INVALID_SOCKET) ::shutdown(fd, SHUT_RDWR);
  ssh_disconnect(session_);
}

std::string Link::ErrorLocked() const {
  if (disconnected_) return kClosedText;
  const std::string text = ssh_get_error(session_);
  if (ssh_is_connected(session_) == 0) return "connection lost: " + text;
  return text;
}

void Link::WaitReadable(std::chrono::milliseconds slice) const {
  const int fd = fd_.load();
  if (fd < 0) return;
  // A descriptor closed meanwhile only ends the wait early; the caller then sees the
  // shut-down under the lock.
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(slice.count()));
}

// After a shutdown libssh has already freed the handle, and freeing it here would be a double
// free. The guard unlocks at the end of this body, before link_ is released, so the mutex still
// exists even if this was the last owner.
Channel::~Channel() {
  std::lock_guard lock(link_->mu);
  if (link_->Disconnected() || channel_ == nullptr) return;
  ssh_channel_close(channel_);
  ssh_channel_free(channel_);
}

std::optional<std::string> Channel::RequestExec(std::string_view command) {
  std::lock_guard lock(link_->mu);
  if (link_->Disconnected()) return link_->ErrorLocked();
  if (ssh_channel_request_exec(channel_, std::string(command).c_str()) != SSH_OK) {
    return link_->ErrorLocked();
  }
  return std::nullopt;
}

std::optional<std::string> Channel::RequestPty(std::string_view term, int cols, int rows) {
  std::lock_guard lock(link_->mu);
  if (link_->Disconnected()) return link_->ErrorLocked();
  if (ssh_channel_request_pty_size(channel_, std::string(term).c_str(), cols, rows) != SSH_OK) {
    return link_->ErrorLocked();
  }
  return std::nullopt;
}

std::optional<std::string> Channel::RequestShell() {
  std::lock_guard lock(link_->mu);
  if (link_->Disconnected()) return link_->ErrorLocked();
  if (ssh_channel_request_shell(channel_) != SSH_OK) return link_->ErrorLocked();
  return std::nullopt;
}

// Tells three cases apart: a count above 0 is data, 0 is the end of the stream, and std::nullopt
// means nothing has arrived yet.
std::optional<std::size_t> Channel::TryReadLocked(char* buf, std::size_t len, bool is_stderr) {
  if (link_->Disconnected()) throw common::Error(link_->ErrorLocked());
  const int avail = ssh_channel_poll(channel_, is_stderr ? 1 : 0);
  if (avail == SSH_EOF) return 0;
  if (avail == SSH_ERROR) throw common::Error(link_->ErrorLocked());
  if (avail == 0) {
    // A closed channel can have no bytes left without reporting EOF; without this check a reader
    // would wait forever.
    if (ssh_channel_is_closed(channel_) != 0) return 0;
    return std::nullopt;
  }
  const int n = ssh_channel_read_nonblocking(
      channel_, buf, static_cast<uint32_t>(std::min<std::size_t>(len, static_cast<std::size_t>(avail))),
      is_stderr ? 1 : 0);
  if (n < 0) throw common::Error(link_->ErrorLocked());
  if (n == 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

std::optional<std::size_t> Channel::Read(
    char* buf, std::size_t len, bool is_stderr,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (len == 0) return 0;
  if (!is_stderr) {
    std::lock_guard lock(pending_mu_);
    if (!pending_.empty()) {
      // With 10 bytes pending and len 4, this returns 4 and keeps 6 for the next call.
      const std::size_t n = std::min(len, pending_.size());
      std::copy_n(pending_.data(), n, buf);
      pending_.erase(0, n);
      return n;
    }
  }
  for (;;) {
    if (closed_.load()) return 0;
    {
      std::lock_guard lock(link_->mu);
      if (channel_ == nullptr) return 0;
      if (auto n = TryReadLocked(buf, len, is_stderr)) return n;
    }
    auto slice = kReadSlice;
    if (deadline) {
      // The deadline is checked after a read attempt, so data already there is returned even when
      // time is up. With 7 ms left the slice shrinks from 20 to 7; less than 1 ms truncates to 0
      // and ends the wait.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      slice = std::min(slice, left);
    }
    link_->WaitReadable(slice);
  }
}

// The lock is held until all data is out, so writes from two threads do not mix. If libssh takes
// 60 of 100 bytes, the loop goes round with the other 40, and looks at closed_ again first.
void Channel::Write(std::string_view data) {
  std::lock_guard lock(link_->mu);
  while (!data.empty()) {
    if (closed_.load() || channel_ == nullptr || link_->Disconnected()) {
      throw common::Error(link_->Disconnected() ? link_->ErrorLocked() : "write on closed channel");
    }
    // Blocking write: libssh waits for window space, bounded by the session's time limit.
    const int n = ssh_channel_write(channel_, data.data(), static_cast<uint32_t>(data.size()));
    if (n < 0) throw common::Error(link_->ErrorLocked());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Channel::SendEof() {
  std::lock_guard lock(link_->mu);
  if (closed_.load() || channel_ == nullptr || link_->Disconnected()) return;
  if (eof_sent_ || ssh_channel_is_open(channel_) == 0) return;
  eof_sent_ = true;
  ssh_channel_send_eof(channel_);
}

void Channel::Close() {
  // Set before locking, so a Read between slices or a Write between chunks notices it without
  // waiting for this thread. The handle is closed but not freed, since other threads may still use
  // it; the destructor frees it.
  if (closed_.exchange(true)) return;
  std::lock_guard lock(link_->mu);
  if (link_->Disconnected() || channel_ == nullptr) return;
  ssh_channel_close(channel_);
}

void Channel::Resize(int cols, int rows) {
  if (!pty_) throw common::Error("远端命令没有伪终端，无法调整大小");
  std::lock_guard lock(link_->mu);
  if (closed_.load() || channel_ == nullptr || link_->Disconnected()) {
    throw common::Error(link_->Disconnected() ? link_->ErrorLocked() : "write on closed channel");
  }
  if (ssh_channel_change_pty_size(channel_, cols, rows) != SSH_OK) {
    throw common::Error(link_->ErrorLocked());
  }
}

void Channel::Unread(std::string data) {
  std::lock_guard lock(pending_mu_);
  // Goes in front of what is already pending: Unread("b") followed by Unread("a") reads back as
  // "ab".
  pending_.insert(0, data);
}

int Channel::Collect(std::string& out) {
  char buf[kCollectChunk];
  for (;;) {
    bool progress = false;
    // Stays true only if both streams report their end in the same pass. Reading them in turn
    // keeps the remote command from stalling on a stream that nobody drains.
    bool ended = true;
    {
      std::lock_guard lock(link_->mu);
      for (const bool is_stderr : {false, true}) {
        const auto n = TryReadLocked(buf, sizeof buf, is_stderr);
        if (!n) ended = false;
        if (n && *n > 0) {
          out.append(buf, *n);
          progress = true;
          ended = false;
        }
      }
      if (ended) {
        // The status comes with (or just after) the end of output; libssh waits for it
        // within the session's time limit.
        return ssh_channel_get_exit_status(channel_);
      }
    }
    // After progress libssh may hold more bytes already, and polling the socket for those could
    // waste a whole slice.
    if (!progress) link_->WaitReadable(kReadSlice);
  }
}

}  // namespace pendrel::sshfs::internal
