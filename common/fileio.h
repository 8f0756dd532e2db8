#pragma once
// File writing as the stores need it: atomic replacement, setting aside unreadable files,
// and appends to logs that begin with a byte-order mark. All functions are thread-safe
// for distinct paths; callers serialise writes to one path.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Reads a whole file. Throws common::Error ("读取文件 %s 失败: cause").
std::string ReadFile(const std::filesystem::path& path);
// True and the content when the file exists; false when it does not exist. Other read
// errors throw common::Error.
bool ReadFileIfExists(const std::filesystem::path& path, std::string& content);

// Writes data to a temporary file in the same folder with the given mode, flushes it to
// disk, renames it over path and flushes the folder. A failure removes the temporary
// file and throws common::Error; the old file is then untouched.
void WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                     mode_t mode = 0644);

// Renames an unparsable file to its name + ".corrupt-YYYYMMDD-HHMMSS" (local time; a
// counter is added when that name exists) and returns the new path. Throws common::Error
// when the rename fails; the file then stays where it was.
std::filesystem::path SetAsideCorrupt(const std::filesystem::path& path);

// Appends data; when the file is created or empty, the UTF-8 byte-order mark comes first.
// One write per call, so concurrent appends of whole lines do not interleave.
// Throws common::Error on failure.
void AppendWithBom(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Creates a folder with its parents (mode 0755). Throws common::Error on failure.
void MakeDirs(const std::filesystem::path& path, mode_t mode = 0755);

}  // namespace common
