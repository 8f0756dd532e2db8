/*
 * Picks the folders for the program's data and its private temporary files from environment
 * variables, read through one helper that treats unset, empty and relative values alike. DataDir
 * adds a fixed folder name to what RoamingBase finds and turns an empty base into an exception, so
 * no relative path leaves it. PrivateTempDir first creates its folder and then has
 * SecurePrivateDir check it, whether mkdir made it or found it there.
 */
#include "common/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

namespace common {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPrivateMode = 0700;

// The environment value when it is an absolute path, else empty.
std::string AbsoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return "";
  return value;
}

bool IsDirectory(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Closes the descriptor when the scope ends.
struct ScopedFd {
  int fd;
  ~ScopedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Refuses a folder that another user could have prepared for us, and narrows its mode.
// The checks and the chmod use an fd opened without following links, so the folder that
// was checked is the one changed.
void SecurePrivateDir(const fs::path& dir) {
  const std::string shown = dir.string();
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    // Saved at once, because building the message may call library functions that overwrite errno.
    const int err = errno;
    throw Error::FromErrno(fmt::format("检查临时目录 {} 失败", shown), err);
  }
  if (S_ISLNK(st.st_mode)) throw Error(fmt::format("临时目录 {} 是符号链接，拒绝使用", shown));
  if (!S_ISDIR(st.st_mode)) throw Error(fmt::format("临时目录 {} 不是目录，拒绝使用", shown));
  const ScopedFd dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat opened {};
  // A failed open leaves fd negative; the short circuit then skips fstat, and errno still holds
  // the error of open.
  if (dir_fd.fd < 0 || ::fstat(dir_fd.fd, &opened) != 0) {
    const int err = errno;
    throw Error::FromErrno(fmt::format("打开临时目录 {} 失败", shown), err);
  }
  // lstat looked at the name, fstat at the open descriptor. Equal device and inode numbers show
  // that both saw the same folder, so a swap between the two calls ends here.
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    throw Error(fmt::format("临时目录 {} 在检查时被替换，拒绝使用", shown));
  }
  if (opened.st_uid != ::geteuid()) {
    throw Error(fmt::format("临时目录 {} 属于其他用户，拒绝使用", shown));
  }
  // The mask 07777 includes the set-id and sticky bits, so 01700 is reset to 0700 as well. A
  // folder already at 0700 needs no fchmod.
  if ((opened.st_mode & 07777) != kPrivateMode && ::fchmod(dir_fd.fd, kPrivateMode) != 0) {
    const int err = errno;
    throw Error::FromErrno(fmt::format("设置临时目录 {} 权限失败", shown), err);
  }
}

}  // namespace

DataDirError::DataDirError()
    : Error(
          "apppaths: 无法解析用户数据基目录（APPDATA / USERPROFILE / KnownFolder 均不可用），"
          "拒绝退化为相对路径以免丢失 %APPDATA%\\Pendrel 下的既有数据") {}

std::string RoamingBase() {
  if (std::string appdata = AbsoluteEnv("APPDATA"); !appdata.empty()) return appdata;
  if (std::string profile = AbsoluteEnv("USERPROFILE"); !profile.empty()) {
    const fs::path roaming = fs::path(profile) / "AppData" / "Roaming";
    if (IsDirectory(roaming)) return roaming.string();
  }
  if (std::string xdg = AbsoluteEnv("XDG_CONFIG_HOME"); !xdg.empty()) return xdg;
  if (std::string home = AbsoluteEnv("HOME"); !home.empty()) {
    return (fs::path(home) / ".config").string();
  }
  return "";
}

std::string DataDir() {
  const std::string base = RoamingBase();
  if (base.empty()) throw DataDirError();
  return (fs::path(base) / "Pendrel").string();
}

fs::path PrivateTempDirPath() {
  std::string base = AbsoluteEnv("TMPDIR");
  if (base.empty()) base = "/tmp";
  return fs::path(base) / fmt::format("pendrel-{}", ::getuid());
}

fs::path PrivateTempDir() {
  const fs::path dir = PrivateTempDirPath();
  // EEXIST is no error: the folder of an earlier call is used again, and whatever else holds the
  // name is refused by the check below.
  if (::mkdir(dir.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    const int err = errno;
    throw Error::FromErrno(fmt::format("创建临时目录 {} 失败", dir.string()), err);
  }
  SecurePrivateDir(dir);
  return dir;
}

}  // namespace common
