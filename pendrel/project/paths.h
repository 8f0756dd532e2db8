#pragma once
// Where a work directory's private folder lies. A work directory beginning with "ssh://"
// (exact, case-sensitive) is remote and gets a local mirror under the data directory:
// <data dir>/ssh_projects/<16 hex of SHA-256 of the text>/.pendrel. Any other text is a
// local path and its private folder is ".pendrel" inside it. Nothing is created here.
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace pendrel::project {

inline constexpr std::string_view kRemotePrefix = "ssh://";
inline constexpr std::string_view kPrivateDirName = ".pendrel";

bool IsRemoteWorkDir(std::string_view work_dir);

// The private folder. The one-argument forms take the data directory from
// common::DataDir() (only for remote work directories; it throws DataDirError when
// there is none).
std::string LocalPendrelDir(std::string_view work_dir);
std::string LocalPendrelDir(std::string_view work_dir, std::string_view data_dir);

// The folder that holds the private folder: the work directory itself, or the mirror
// folder <data dir>/ssh_projects/<16 hex> of a remote one.
std::string LocalDataRoot(std::string_view work_dir);
std::string LocalDataRoot(std::string_view work_dir, std::string_view data_dir);

}  // namespace pendrel::project
