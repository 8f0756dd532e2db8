#pragma once
// File-descriptor helpers: UniqueFd, a move-only owner that closes its descriptor, and
// open, read and write loops that retry on EINTR. A UniqueFd is not thread-safe; one
// object must not be used from two threads at once.

#include <sys/types.h>

#include <string>
#include <string_view>

namespace common {

// Owns one file descriptor (-1: none) and closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing and returns the descriptor.
  int Release();
  // Closes now and returns close()'s result, so a delayed write error is not lost.
  int Close();
  // Closes the owned descriptor, if any, and takes fd instead.
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open() with O_CLOEXEC added, retried on EINTR. Returns the descriptor or -1 (errno set).
int OpenNoIntr(const char* path, int flags, mode_t mode = 0);
// openat with O_CLOEXEC, retried on EINTR.
int OpenAtNoIntr(int dir, const char* name, int flags, mode_t mode = 0);

// Writes all of data; returns 0 or the errno of the failed write (EIO when a write
// makes no progress).
int WriteAll(int fd, std::string_view data);

// Reads to end of file, appending to out; returns 0 or the errno of the failed read.
int ReadAll(int fd, std::string& out);
// Reads to end of file into buffer from its start and sets length to the bytes read.
// The buffer only grows (bytes past length are left as they are), so one buffer serves a
// loop over many files without allocating. Returns 0 or the errno of the failed read.
int ReadAllReusing(int fd, std::string& buffer, std::size_t& length);

}  // namespace common
