#include "common/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/logfile.h"
#include "common/timefmt.h"

namespace common {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowFileError(std::string_view action, const fs::path& path, int errnum) {
  throw Error::FromErrno(fmt::format("{}文件 {} 失败", action, path.string()), errnum);
}

fs::path FolderOf(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

// Renames without replacing an existing target. Returns 0 or errno (EEXIST when taken).
int RenameNoReplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: link() also refuses an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

std::string ReadFile(const fs::path& path) {
  std::string content;
  if (!ReadFileIfExists(path, content)) ThrowFileError("读取", path, ENOENT);
  return content;
}

bool ReadFileIfExists(const fs::path& path, std::string& content) {
  UniqueFd fd(OpenNoIntr(path.c_str(), O_RDONLY));
  if (!fd.Valid()) {
    if (errno == ENOENT) return false;
    ThrowFileError("读取", path, errno);
  }
  std::string read;
  if (int err = ReadAll(fd.Get(), read)) ThrowFileError("读取", path, err);
  content = std::move(read);
  return true;
}

std::optional<std::string_view> ReadFileIfExistsInto(const fs::path& path, std::string& buffer) {
  UniqueFd fd(OpenNoIntr(path.c_str(), O_RDONLY));
  if (!fd.Valid()) {
    if (errno == ENOENT) return std::nullopt;
    ThrowFileError("读取", path, errno);
  }
  std::size_t length = 0;
  if (int err = ReadAllReusing(fd.Get(), buffer, length)) ThrowFileError("读取", path, err);
  return std::string_view(buffer).substr(0, length);
}

void WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path folder = FolderOf(path);
  UniqueFd dir(OpenNoIntr(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dir.Valid()) ThrowFileError("写入", path, errno);
  const ReplaceResult r =
      ReplaceInFolder(dir.Get(), path.filename().string(), data, {.mode = mode});
  if (r.step == ReplaceStep::kFlush) {
    throw Error::FromErrno(fmt::format("同步目录 {} 失败", folder.string()), r.err);
  }
  if (r.err != 0) ThrowFileError("写入", path, r.err);
}

void WriteInPlace(const fs::path& path, std::string_view data, mode_t mode) {
  // Overwritten, then cut to length, rather than opened with O_TRUNC: ext4 treats a
  // truncation to zero as a file being replaced and starts writing it out at close, which
  // competes with the next save's flush for a copy that needs no flush.
  UniqueFd fd(OpenNoIntr(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW, mode));
  if (!fd.Valid()) ThrowFileError("写入", path, errno);
  if (int err = WriteAll(fd.Get(), data)) ThrowFileError("写入", path, err);
  if (::ftruncate(fd.Get(), static_cast<off_t>(data.size())) != 0) {
    ThrowFileError("写入", path, errno);
  }
  if (fd.Close() != 0) ThrowFileError("写入", path, errno);
}

fs::path SetAsideCorrupt(const fs::path& path) {
  constexpr int kMaxCounter = 1000;  // far more than can occur within one second
  const std::string base = path.string() + ".corrupt-" + FormatLocal(Now(), "%Y%m%d-%H%M%S");
  for (int counter = 0; counter <= kMaxCounter; ++counter) {
    fs::path target = counter == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, counter));
    const int err = RenameNoReplace(path, target);
    if (err == 0) return target;
    if (err != EEXIST) ThrowFileError("移走损坏的", path, err);
  }
  ThrowFileError("移走损坏的", path, EEXIST);
}

fs::path SetAsideAsBackup(const fs::path& path, std::string_view bytes, mode_t mode) {
  constexpr int kMaxCopiesPerSecond = 100;
  const std::string stem = path.string() + ".corrupt-" + FormatLocal(Now(), "%Y%m%d-%H%M%S");
  fs::path copy = stem + ".bak";
  for (int n = 2; n <= kMaxCopiesPerSecond; ++n) {
    const int err = RenameNoReplace(path, copy);
    if (err == 0) return copy;
    if (err != EEXIST) break;
    copy = fmt::format("{}-{}.bak", stem, n);
  }
  // The copy is a courtesy: the caller starts afresh whether or not it can be made.
  UniqueFd fd(OpenNoIntr(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode));
  if (fd.Valid()) (void)WriteAll(fd.Get(), bytes);
  return copy;
}

void AppendWithBom(const fs::path& path, std::string_view data, mode_t mode) {
  std::uintmax_t size = 0;
  UniqueFd fd = OpenAppendLog(path, {.mode = mode}, &size);
  if (!fd.Valid()) ThrowFileError("追加", path, errno);
  int err;
  if (size == 0) {
    // One write of mark and data, so a reader never sees the mark without its line.
    std::string whole;
    whole.reserve(kUtf8Bom.size() + data.size());
    whole.append(kUtf8Bom).append(data);
    err = WriteAll(fd.Get(), whole);
  } else {
    err = WriteAll(fd.Get(), data);
  }
  if (err != 0) ThrowFileError("追加", path, err);
  if (fd.Close() != 0) ThrowFileError("追加", path, errno);
}

void MakeDirs(const fs::path& path, mode_t mode) {
  fs::path current;
  for (const fs::path& part : path.lexically_normal()) {
    current /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(current.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw Error::FromErrno(fmt::format("创建目录 {} 失败", current.string()),
                           err == EEXIST ? ENOTDIR : err);
  }
}

}  // namespace common
