#include "common/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

#include "common/random.h"

namespace common {

namespace {
constexpr std::size_t kTempSuffixBytes = 8;  // random bytes in a temporary file's name
}  // namespace
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

int UniqueFd::Release() { return std::exchange(fd_, -1); }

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

int FillAndClose(UniqueFd& fd, std::string_view data, mode_t mode) {
  if (::fchmod(fd.Get(), mode) != 0) return errno;
  if (int err = WriteAll(fd.Get(), data)) return err;
  if (::fsync(fd.Get()) != 0) return errno;
  if (fd.Close() != 0) return errno;
  return 0;
}

int ReplaceInFolder(int dir, const std::string& name, std::string_view data, mode_t mode,
                    bool* flush_failed) {
  *flush_failed = false;
  const std::string temp = "." + name + ".tmp-" + RandomHex(kTempSuffixBytes);
  UniqueFd out(OpenAtNoIntr(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (!out.Valid()) return errno;
  int err = FillAndClose(out, data, mode);
  if (err == 0 && ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlinkat(dir, temp.c_str(), 0);
    return err;
  }
  // Some file systems cannot flush a folder; the rename itself has then been done.
  if (::fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP) {
    *flush_failed = true;
    return errno;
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

}  // namespace common
