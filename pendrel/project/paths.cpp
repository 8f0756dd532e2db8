/*
 * Maps the text of a work directory to its private folder and to the folder holding it. A remote
 * text is hashed into a mirror path, which MirrorRoot alone builds, so both results agree; any
 * other text is used as a path directly.
 */
#include "pendrel/project/paths.h"

#include <filesystem>

#include "common/encoding.h"
#include "common/paths.h"

namespace pendrel::project {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMirrorsDirName = "ssh_projects";
constexpr std::size_t kMirrorNameHexDigits = 16;  // first 8 bytes of the SHA-256

std::string MirrorRoot(std::string_view work_dir, std::string_view data_dir) {
  // The exact text is hashed without normalizing, so a trailing slash alone gives another mirror.
  const std::string name = common::Sha256Hex(work_dir).substr(0, kMirrorNameHexDigits);
  return (fs::path(data_dir) / kMirrorsDirName / name).lexically_normal().string();
}

}  // namespace

bool IsRemoteWorkDir(std::string_view work_dir) { return work_dir.starts_with(kRemotePrefix); }

std::string LocalPendrelDir(std::string_view work_dir) {
  // The empty data directory is never read for a local path, and DataDir(), which can throw, is
  // not called.
  if (!IsRemoteWorkDir(work_dir)) return LocalPendrelDir(work_dir, "");
  return LocalPendrelDir(work_dir, common::DataDir());
}

std::string LocalPendrelDir(std::string_view work_dir, std::string_view data_dir) {
  const fs::path root =
      IsRemoteWorkDir(work_dir) ? fs::path(MirrorRoot(work_dir, data_dir)) : fs::path(work_dir);
  return (root / kPrivateDirName).lexically_normal().string();
}

std::string LocalDataRoot(std::string_view work_dir) {
  if (!IsRemoteWorkDir(work_dir)) return std::string(work_dir);
  return LocalDataRoot(work_dir, common::DataDir());
}

std::string LocalDataRoot(std::string_view work_dir, std::string_view data_dir) {
  // Returned as given, unlike the normalized result of LocalPendrelDir.
  if (!IsRemoteWorkDir(work_dir)) return std::string(work_dir);
  return MirrorRoot(work_dir, data_dir);
}

}  // namespace pendrel::project
