#pragma once
// The rows and previews of the file panel, shared by the local explorer and the SSH
// explorer: FileEntry and FileContentResult with their JSON forms, the classification of
// files by name, the names a listing never shows, the listing order and the preview rules.
// Pure functions and value types; any thread.
//
//   std::vector<FileEntry> rows;
//   for (const auto& item : items) rows.push_back(EntryOf(item.name, path, item.dir, ...));
//   FinishListing(rows);                        // ignored names out, folders first
//   common::Json j = ListingToJson(rows);       // null when nothing is left

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"

namespace pendrel::fsexplorer {

// One row of a listing, of the recent files or of an information answer.
struct FileEntry {
  std::string Name;  // last element of the path
  std::string Path;  // local paths with "/" separators; remote rows carry the ssh:// text
  bool IsDir = false;
  std::int64_t Size = 0;  // bytes as the file system reports them
  common::TimePoint ModTime{};
  std::string FileType;  // "dir", "image", "code", "pdf", "text" or "binary"
  std::string Ext;       // lower-cased, with its dot; "" when none
  // Set only by the hub on its virtual entry for the local data folder of an SSH project.
  bool IsLocalSpecial = false;
  std::string LocalNote;
};

// A text preview: the first kPreviewContentLimit bytes, not decoded.
struct FileContentResult {
  std::string Content;
  bool Truncated = false;  // the file is larger than kPreviewContentLimit
  std::int64_t TotalSize = 0;
};

// modTime is RFC 3339 in the local zone with only the fraction digits needed;
// isLocalSpecial and localNote are left out when false and empty. Content that is not
// valid UTF-8 becomes U+FFFD when the JSON is dumped.
void to_json(common::Json& j, const FileEntry& e);
void to_json(common::Json& j, const FileContentResult& r);

// A listing as the front end expects it: JSON null when there is nothing to show.
common::Json ListingToJson(const std::vector<FileEntry>& entries);

// The text from the last "." to the end, when no "/" or "\" follows that "."; otherwise
// "". A name that begins with its only dot (".gitignore") is all extension. Case kept.
std::string filepathExt(std::string_view name);

// "image", "code", "pdf", "text" or "binary" by the lower-cased extension; a name without
// one is "code" for makefile, dockerfile and procfile (any case) and "text" otherwise.
std::string detectFileType(std::string_view name);

// The six names a listing never shows and a scan never enters (exact, case-sensitive).
bool isIgnoredDir(std::string_view name);

// The entry of a file (IsDir false) from the four values.
FileEntry newFileEntry(std::string name, std::string path, std::int64_t size,
                       common::TimePoint mod_time);
// The entry of any item: FileType "dir" for a folder, else by name; Ext from the name.
FileEntry EntryOf(std::string name, std::string path, bool is_dir, std::int64_t size,
                  common::TimePoint mod_time);

// The lower-cased form that the listing and recent-file orders compare (full Unicode
// lower case; invalid UTF-8 compares as U+FFFD).
std::string LowerKey(std::string_view text);

// Leaves out the rows whose name is ignored, then sorts folders before files and each
// group by lower-cased name in ascending byte order.
void FinishListing(std::vector<FileEntry>& entries);

// Previews read at most this much of a file...
inline constexpr std::int64_t kPreviewContentLimit = 1024 * 1024;
// ...and refuse files above this size (exactly this size passes).
inline constexpr std::int64_t kPreviewSizeLimit = 20 * 1024 * 1024;
// A zero byte within this many leading bytes marks a file as binary.
inline constexpr std::size_t kBinarySniffBytes = 512;

// A zero byte among the first kBinarySniffBytes bytes of content.
bool isBinary(std::string_view content);

// Throws common::Error "文件太大（%.1f MB > 20 MB），无法预览" for a size above
// kPreviewSizeLimit.
void CheckPreviewSize(std::int64_t size);

// The preview of a file of the given size from the bytes read of it: content cut to
// kPreviewContentLimit when the file is larger, Truncated set then. Throws common::Error
// "二进制文件，无法预览文本内容" when the kept content is binary.
FileContentResult PreviewOf(std::string content, std::int64_t size);

}  // namespace pendrel::fsexplorer
