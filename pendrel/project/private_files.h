#pragma once
// Writing the files of a work folder's private folder. A cloned repository can bring its
// own ".pendrel" with links in it (to ~/.bashrc, or in place of a folder level); every
// writer below goes through common/nofollow.h from the private folder level down, so a
// link there is refused with a log line and nothing is written through it.
//
//   project::WritePrivateFileAtomic(LocalPendrelDir(work_dir) + "/rules.json", text, 0644);
//
// Thread-safe: nothing is kept between calls.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/fd.h"

namespace pendrel::project {

// The folder below which links are refused for path: the one holding the last
// ".pendrel" level of path, so that level and everything below it are checked; for a
// path without such a level, the folder holding path.
std::filesystem::path PrivateBase(const std::filesystem::path& path);

// The common/nofollow.h writers with PrivateBase(path) as their base. They throw
// common::LinkRefused or common::Error.
void MakePrivateDirs(const std::filesystem::path& dir, mode_t dir_mode = 0755);
[[nodiscard]] common::UniqueFd OpenPrivateFile(const std::filesystem::path& path, int flags,
                                               mode_t mode);
void WritePrivateFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace pendrel::project
