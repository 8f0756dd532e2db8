/*
 * Opens append-only logs by descriptor and keeps them bounded, by renaming or by cutting to a
 * tail. No state is kept here, so the caller joins the steps: after RotateLog it must open the
 * path again, since a descriptor already open follows the renamed file.
 */
#include "common/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/fileio.h"

namespace common {

UniqueFd OpenAppendLog(const std::filesystem::path& path, const LogFileOptions& options,
                       std::uintmax_t* size) {
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;
  if (options.truncate) flags |= O_TRUNC;
  UniqueFd fd(OpenNoIntr(path.c_str(), flags, options.mode));
  if (!fd.Valid()) return fd;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    // Closing may overwrite errno, so the fstat error is kept across Reset.
    const int err = errno;
    fd.Reset();
    errno = err;
    return fd;
  }
  if (options.enforce_mode && (st.st_mode & 07777) != options.mode) {
    (void)::fchmod(fd.Get(), options.mode);
  }
  auto current = static_cast<std::uintmax_t>(st.st_size);
  // O_TRUNC also leaves size 0, so a truncated log gets its mark again.
  if (current == 0 && options.bom && WriteAll(fd.Get(), kUtf8Bom) == 0) {
    current = kUtf8Bom.size();
  }
  if (size != nullptr) *size = current;
  return fd;
}

bool RotateLog(const std::filesystem::path& path) {
  std::filesystem::path old = path;
  old += ".1";
  std::error_code ec;
  std::filesystem::rename(path, old, ec);
  return !ec;
}

// A tail whose only line feed is its last byte comes back empty.
std::string_view WholeLinesOf(std::string_view tail) {
  const std::size_t lf = tail.find('\n');
  return lf == std::string_view::npos ? tail : tail.substr(lf + 1);
}

std::string_view KeptTail(std::string_view data, std::size_t keep) {
  if (data.size() <= keep) return data;
  return WholeLinesOf(data.substr(data.size() - keep));
}

}  // namespace common
