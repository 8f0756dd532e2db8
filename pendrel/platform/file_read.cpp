#include "pendrel/platform/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace pendrel::platform {

ReadResult ReadRegularFile(const std::string& path, std::int64_t max_bytes) {
  ReadResult out;
  common::UniqueFd fd(common::OpenNoIntr(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) {
    out.status = errno == EACCES || errno == EPERM ? ReadStatus::kReadFailed : ReadStatus::kMissing;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return out;
  out.size = st.st_size;
  if (!S_ISREG(st.st_mode)) {
    out.status = ReadStatus::kNotRegular;
    return out;
  }
  if (st.st_size > max_bytes) {
    out.status = ReadStatus::kTooLarge;
    return out;
  }
  // One byte more than allowed tells a file that grew since the fstat.
  out.data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < out.data.size()) {
    const ssize_t n = ::read(fd.Get(), out.data.data() + got, out.data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.status = ReadStatus::kReadFailed;
      out.data.clear();
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == out.data.size() && static_cast<std::int64_t>(got) <= max_bytes) out.data.resize(got * 2);
    if (static_cast<std::int64_t>(got) > max_bytes) {
      out.status = ReadStatus::kTooLarge;
      out.data.clear();
      return out;
    }
  }
  out.data.resize(got);
  out.status = ReadStatus::kOk;
  return out;
}

}  // namespace pendrel::platform
