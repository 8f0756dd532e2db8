#pragma once
// Test-only: writes zip archives entry by entry, with the Unix mode (type bits included)
// each entry records, so tests can build packages well-formed or hostile (links, setuid
// files, names that climb out).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace pendrel::test {

struct ZipEntry {
  std::string name;
  std::string content;  // a link's target for S_IFLNK
  mode_t mode = 0100644;
  bool store = false;  // no compression (Deflate otherwise)
  std::filesystem::path from;  // when set, the content is this file's
};

// Throws std::runtime_error when the archive cannot be written.
void WriteZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

}  // namespace pendrel::test
