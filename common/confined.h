#pragma once
// Reads and writes through a path that must stay inside one folder and out of a few
// others: the file requests an agent sends to its client may reach only its topic's work
// directory, never the program's own data beside or beneath it.
//
// A path is judged by its real path. For a read every link is followed; for a write the
// real path of the nearest existing parent is taken plus the rest, and a final link is
// not followed: the write replaces such a link with a file of its own, never writes
// through it. The file or folder actually opened is judged once more by the path the
// kernel gives for the open descriptor, so a link swapped in after the first check is
// refused as well.
//
//   common::Confinement c{.root = work_dir, .excluded = {data_dir}};
//   std::string text = common::ReadConfined(c, "/work/src/main.cpp");
//
// Thread-safe: nothing is kept between calls.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

struct Confinement {
  std::filesystem::path root;                   // must exist
  std::vector<std::filesystem::path> excluded;  // need not exist
};

enum class PathPlace { kInside, kOutside, kExcluded };

// A path the confinement refuses: where it lies and the real path it was judged by.
class PathRefused : public Error {
 public:
  PathRefused(std::filesystem::path real, PathPlace place);
  const std::filesystem::path& RealPath() const { return real_; }
  PathPlace Place() const { return place_; }

 private:
  std::filesystem::path real_;
  PathPlace place_;
};

// The real path of an absolute path as described above: links of the existing part
// followed (the final one only when follow_final), the part that does not exist appended
// as written, normalised. Throws common::Error when the existing part cannot be resolved.
std::filesystem::path RealPathOf(const std::filesystem::path& path, bool follow_final);

// Where a real path lies: outside the real root, inside it but within an excluded folder
// (by its real path, or the path it would have), or inside. Throws common::Error when the
// root cannot be resolved.
PathPlace PlaceOf(const Confinement& c, const std::filesystem::path& real);

// The whole regular file at the absolute path. Throws PathRefused, or common::Error
// ("读取文件 %s 失败: cause") when it cannot be read.
std::string ReadConfined(const Confinement& c, const std::filesystem::path& path);

// Replaces the file at the absolute path atomically (temporary file in the same folder,
// flush, rename, folder flush) with data and mode. Its folder must exist. Throws
// PathRefused, or common::Error ("写入文件 %s 失败: cause").
void WriteConfined(const Confinement& c, const std::filesystem::path& path,
                   std::string_view data, mode_t mode);

}  // namespace common
