#pragma once
// Writing below a base folder without ever going through a link: the files the program
// keeps inside a work folder (a cloned repository may plant links there, to ~/.bashrc or
// anywhere else). The base itself is taken as given, links in its own path included:
// it is the folder the user chose. Below it, every folder level is looked at with lstat,
// opened with O_NOFOLLOW and checked to be what was looked at (created with dir_mode
// when missing), and the file is opened relative to the folder's descriptor with
// O_NOFOLLOW, so no link swapped in between two steps is followed either.
//
// A link found is refused: one line in the process log ("[nofollow] ..."), then
// LinkRefused; nothing is written through it.
//
//   common::UniqueFd fd = common::OpenFileBelow(work_dir, private_dir / "input.jsonl",
//                                               O_WRONLY | O_APPEND | O_CREAT, 0644);
//
// Thread-safe: nothing is kept between calls.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace common {

// A link where a folder level or the file should be.
class LinkRefused : public Error {
 public:
  explicit LinkRefused(const std::filesystem::path& at);
  const std::filesystem::path& At() const { return at_; }

 private:
  std::filesystem::path at_;
};

// Opens the folder path, which lies below base (or is base), creating missing levels.
// base is created with its parents when missing. Throws LinkRefused, or common::Error
// ("创建目录 %s 失败: cause") for any other failure, and for a path not below base.
[[nodiscard]] UniqueFd OpenDirBelow(const std::filesystem::path& base,
                                    const std::filesystem::path& path, mode_t dir_mode = 0755);

// Opens the file path below base with flags | O_NOFOLLOW | O_CLOEXEC (mode when it is
// created), its folders as OpenDirBelow. Throws LinkRefused, or common::Error
// ("打开文件 %s 失败: cause").
[[nodiscard]] UniqueFd OpenFileBelow(const std::filesystem::path& base,
                                     const std::filesystem::path& path, int flags, mode_t mode,
                                     mode_t dir_mode = 0755);

// Replaces the file path below base atomically: a new temporary file beside it (random
// name, O_EXCL), flush, rename within the opened folder, folder flush. A link at the
// file's own name is refused too, although the rename would only replace it. Throws
// LinkRefused, or common::Error ("写入文件 %s 失败: cause"); the old file is then
// untouched and no temporary file is left.
void WriteFileAtomicBelow(const std::filesystem::path& base, const std::filesystem::path& path,
                          std::string_view data, mode_t mode, mode_t dir_mode = 0755);

// Throws LinkRefused (logged as above) when path itself is a link; anything else, a
// missing file included, passes. For a writer that reads a file before replacing it.
void EnsureNotLink(const std::filesystem::path& path);

}  // namespace common
