#pragma once
// File writing as the stores need it: atomic replacement, setting aside unreadable files,
// and appends to logs that begin with a byte-order mark. All functions are thread-safe
// for distinct paths; callers serialise writes to one path.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// Reads a whole file. Throws common::Error ("读取文件 %s 失败: cause").
std::string ReadFile(const std::filesystem::path& path);
// True and the content when the file exists; false when it does not exist. Other read
// errors throw common::Error.
bool ReadFileIfExists(const std::filesystem::path& path, std::string& content);
// As ReadFileIfExists, the content being a view of buffer (see ReadAllReusing in fd.h),
// valid until buffer's next use; nullopt when the file does not exist.
std::optional<std::string_view> ReadFileIfExistsInto(const std::filesystem::path& path,
                                                     std::string& buffer);

// Replaces path atomically as ReplaceInFolder (atomic_write.h) does, in path's folder,
// with the given mode. Throws common::Error ("写入文件 %s 失败: cause", or "同步目录 %s
// 失败: cause" when only the final folder flush failed); the old file is otherwise
// untouched and no temporary file is left.
void WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Writes data over path in place (created with mode, cut to length), without flushing and
// never through a link at its name: for a second copy that only matters when the first is
// damaged. Throws common::Error ("写入文件 %s 失败: cause").
void WriteInPlace(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Renames an unparsable file to its name + ".corrupt-YYYYMMDD-HHMMSS" (local time; a
// counter is added when that name exists) and returns the new path. Throws common::Error
// when the rename fails; the file then stays where it was.
std::filesystem::path SetAsideCorrupt(const std::filesystem::path& path);
// The form of the chat files: renames an unparsable file to its name +
// ".corrupt-YYYYMMDD-HHMMSS.bak" ("-2.bak", "-3.bak"... when taken, up to 100 a second);
// when it cannot be moved, writes bytes (what was read of it) to that name instead, a
// courtesy that may fail silently. Returns the name either way; never throws.
std::filesystem::path SetAsideAsBackup(const std::filesystem::path& path, std::string_view bytes,
                                       mode_t mode = 0644);

// Appends data; when the file is created or empty, the UTF-8 byte-order mark comes first.
// A link at path's name is refused (OpenAppendLog in logfile.h).
// One write per call, so concurrent appends of whole lines do not interleave.
// Throws common::Error on failure.
void AppendWithBom(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Creates a folder with its parents (mode 0755). Throws common::Error on failure.
void MakeDirs(const std::filesystem::path& path, mode_t mode = 0755);

}  // namespace common
