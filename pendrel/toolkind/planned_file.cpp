#include "pendrel/toolkind/planned_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/error.h"
#include "common/fileio.h"

namespace pendrel::toolkind {
namespace {

enum class FileState { kAbsent, kPresent };

// Whether path exists; other stat failures throw "<context>: <cause>".
FileState StatFile(const std::filesystem::path& path, const std::string& context) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return FileState::kPresent;
  const int err = errno;
  if (err == ENOENT) return FileState::kAbsent;
  throw common::Error::FromErrno(context, err);
}

}  // namespace

// Content-named files are reused unchecked, so the write is atomic: a crash never leaves
// half a file.
std::string EnsurePlannedFile(const PlannedFile& file) {
  const std::filesystem::path folder(file.folder);
  const std::filesystem::path path = folder / file.name;
  if (StatFile(path, file.texts.check) == FileState::kPresent) return path.string();
  try {
    common::MakeDirs(folder, 0755);
  } catch (const common::Error& e) {
    throw common::Error::Wrap(file.texts.mkdir, e);
  }
  try {
    common::WriteFileAtomic(path, file.content, static_cast<mode_t>(file.mode));
  } catch (const common::Error& e) {
    throw common::Error::Wrap(file.texts.write, e);
  }
  return path.string();
}

}  // namespace pendrel::toolkind
