#pragma once
// The data-directory and private temporary-folder rules of all three programs. Nothing
// is cached: every call reads the environment anew.

#include <filesystem>
#include <string>

#include "common/error.h"

namespace common {

// The per-user roaming base, first that applies: APPDATA when absolute; USERPROFILE
// joined with "AppData/Roaming" when USERPROFILE is absolute and that folder exists;
// XDG_CONFIG_HOME when absolute; HOME joined with ".config" when HOME is absolute.
// Empty when none applies. Never a relative path.
std::string RoamingBase();

// The data directory: RoamingBase() joined with "Pendrel". Throws DataDirError when there
// is no roaming base. The folder is not created here.
std::string DataDir();

// Thrown by DataDir; its text is the documented refusal message.
class DataDirError : public Error {
 public:
  DataDirError();
};

// The private temporary folder: $TMPDIR (when absolute, else /tmp) joined with
// "pendrel-<uid>", created with mode 0700 when missing. Throws common::Error when it is a
// link, not a folder, or owned by another user; a folder with wider mode is narrowed.
std::filesystem::path PrivateTempDir();
// The path PrivateTempDir uses, without creating or checking it.
std::filesystem::path PrivateTempDirPath();

}  // namespace common
