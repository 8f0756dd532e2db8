/*
 * Passes directory creation, opening and atomic writing on to the no-follow helpers, with
 * PrivateBase choosing the folder below which links are refused.
 */
#include "pendrel/project/private_files.h"

#include "common/nofollow.h"
#include "pendrel/project/paths.h"

namespace pendrel::project {

namespace fs = std::filesystem;

fs::path PrivateBase(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // Without this, "/w/other/" would give "/w/other" as its base instead of "/w".
  if (normal.filename().empty()) normal = normal.parent_path();  // a trailing separator
  fs::path base = normal.parent_path();
  fs::path prefix;
  for (const fs::path& part : normal) {
    // prefix does not contain part yet, so base excludes the private level itself. Later matches
    // overwrite earlier ones, which makes the last level win.
    if (part == kPrivateDirName) base = prefix;
    prefix /= part;
  }
  return base;
}

void MakePrivateDirs(const fs::path& dir, mode_t dir_mode) {
  (void)common::OpenDirBelow(PrivateBase(dir), dir, dir_mode);
}

common::UniqueFd OpenPrivateFile(const fs::path& path, int flags, mode_t mode) {
  return common::OpenFileBelow(PrivateBase(path), path, flags, mode);
}

void WritePrivateFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  common::WriteFileAtomicBelow(PrivateBase(path), path, data, mode);
}

}  // namespace pendrel::project
