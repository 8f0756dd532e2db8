/*
 * Wraps the POSIX descriptor calls so that a signal arriving during open, read or write does not
 * surface as a failure. The loops also absorb short reads and writes, going on until the data or
 * the file ends.
 */
#include "common/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <utility>

namespace common {

namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

int UniqueFd::Release() { return std::exchange(fd_, -1); }

// The member becomes -1 before the result is known, so the destructor won't close the same number
// again, even after a failed close.
int UniqueFd::Close() { return ::close(std::exchange(fd_, -1)); }

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int OpenNoIntr(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenAtNoIntr(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int ReadAll(int fd, std::string& out) {
  char buf[kReadChunkBytes];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

int ReadAllReusing(int fd, std::string& buffer, std::size_t& length) {
  length = 0;
  for (;;) {
    if (buffer.size() - length < kReadChunkBytes) {
      // Keeps room for a full chunk per read. An empty buffer becomes 64 KiB; once 64 KiB are read
      // it doubles to 128 KiB, and with 100 KiB read it doubles again.
      buffer.resize(std::max(buffer.size() * 2, length + kReadChunkBytes));
    }
    const ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    length += static_cast<std::size_t>(n);
  }
}

}  // namespace common
