#pragma once
// A release package (a zip archive) and its installation over the program's folder.
//
//   Package pkg = OpenPackage(zip_path);       // every entry checked before anything moves
//   std::vector<Replaced> done = Install(pkg, install_dir);
//
// Install stages each file as "<name>.new" beside its target (written through no link,
// flushed), then renames: an existing target to "<name>.old", the staged file over the
// target. The running program's file is never written to, only renamed. A rename that
// fails puts back what was already replaced. CleanupOldFiles removes the ".old" files at
// the next start.
//
// Not thread-safe for one folder; the updater runs one installation at a time.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pendrel::updater {

struct PackageEntry {
  std::uint64_t index = 0;  // in the archive
  std::string archive_name;
  std::filesystem::path relative;  // below the install folder, prefix removed
  mode_t mode = 0644;              // 0755 or 0644
};

class Package {
 public:
  Package(Package&&) noexcept;
  Package& operator=(Package&&) noexcept;
  ~Package();

  const std::vector<PackageEntry>& Entries() const { return entries_; }
  // Writes the entry's content to fd. Throws common::Error.
  void CopyEntry(const PackageEntry& entry, int fd) const;

 private:
  friend Package OpenPackage(const std::filesystem::path& path);
  struct Archive;
  Package();
  std::unique_ptr<Archive> archive_;
  std::vector<PackageEntry> entries_;
};

// Opens and checks the archive. A common top folder (the first entry's first part, when
// every entry begins with it) is removed from the names; folders and empty names are
// left out. An entry that would land outside the folder (an absolute name, "..") or that
// is a link, a device or another special file, or that carries setuid, setgid or sticky
// bits, refuses the whole package. Throws common::Error ("打开 zip 失败: cause",
// "更新包含不安全的条目: <name>").
Package OpenPackage(const std::filesystem::path& path);

// Installs as described above; returns the targets written. Throws common::Error with the
// folder restored to what it held.
std::vector<std::filesystem::path> Install(const Package& package,
                                           const std::filesystem::path& install_dir);

// Removes, in folder (not below it), every "<name>.old" whose "<name>" exists beside it:
// what an installation moved aside. Links are not followed; failures are ignored.
void CleanupOldFiles(const std::filesystem::path& folder);

}  // namespace pendrel::updater
