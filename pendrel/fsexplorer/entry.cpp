/*
 * Builds, orders and serializes file rows, and decides how much of a file's bytes is shown as
 * text. EntryOf makes a row and derives its type and extension from the name through filepathExt,
 * LowerKey and the constant tables; FinishListing then filters and sorts the rows, and
 * ListingToJson turns them into JSON. For previews, CheckPreviewSize needs only the size and so
 * can run before anything is read, while PreviewOf takes the bytes. No function here opens a file
 * or keeps state between calls.
 */
#include "pendrel/fsexplorer/entry.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/unicase.h"
#include "pendrel/fsexplorer/internal/keyed_sort.h"

namespace pendrel::fsexplorer {
namespace {

constexpr std::array<std::string_view, 8> kImageExts = {".png", ".jpg",  ".jpeg", ".gif",
                                                        ".bmp", ".webp", ".svg",  ".ico"};
// Entries need lower case and the leading dot, because detectFileType looks up the lower-cased
// extension.
constexpr std::array<std::string_view, 43> kCodeExts = {
    ".go",    ".py",   ".js",   ".ts",   ".tsx", ".jsx",        ".rs",      ".c",    ".cpp",
    ".h",     ".java", ".cs",   ".rb",   ".php", ".swift",      ".kt",      ".sh",   ".bash",
    ".zsh",   ".fish", ".ps1",  ".lua",  ".r",   ".scala",      ".clj",     ".html", ".css",
    ".scss",  ".less", ".json", ".yaml", ".yml", ".toml",       ".xml",     ".sql",  ".graphql",
    ".proto", ".tf",   ".md",   ".mdx",  ".rst", ".dockerfile", ".makefile"};
constexpr std::array<std::string_view, 4> kTextExts = {".txt", ".log", ".csv", ".tsv"};
constexpr std::string_view kPdfExt = ".pdf";
constexpr std::array<std::string_view, 3> kCodeNames = {"makefile", "dockerfile", "procfile"};
// The array size must match the list: a spare element would be an empty string, and rows with an
// empty name would then be ignored.
constexpr std::array<std::string_view, 6> kIgnoredNames = {
    "node_modules", "__pycache__", "vendor", ".git", ".idea", ".vscode"};

template <std::size_t N>
bool In(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

constexpr double kBytesPerMiB = 1024.0 * 1024.0;

}  // namespace

// Has to stay in the namespace of FileEntry, where the JSON conversion looks it up. The
// assignments also set the key order of the dumped text.
void to_json(common::Json& j, const FileEntry& e) {
  j = common::Json::object();
  j["name"] = e.Name;
  j["path"] = e.Path;
  j["isDir"] = e.IsDir;
  j["size"] = e.Size;
  j["modTime"] = common::FormatRfc3339Nano(common::ToLocal(e.ModTime));
  j["fileType"] = e.FileType;
  j["ext"] = e.Ext;
  if (e.IsLocalSpecial) j["isLocalSpecial"] = true;
  common::SetIfNotEmpty(j, "localNote", e.LocalNote);
}

void to_json(common::Json& j, const FileContentResult& r) {
  j = common::Json::object();
  j["content"] = r.Content;
  j["truncated"] = r.Truncated;
  j["totalSize"] = r.TotalSize;
}

common::Json ListingToJson(const std::vector<FileEntry>& entries) {
  if (entries.empty()) return nullptr;
  return entries;
}

std::string filepathExt(std::string_view name) {
  // Walks back from the end with i one past the character looked at, so the unsigned index never
  // drops below zero. "a.tar.gz" gives ".gz"; "x.d/file" meets the "/" first and gives "".
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(name.substr(i - 1));
  }
  return "";
}

std::string detectFileType(std::string_view name) {
  const std::string ext = LowerKey(filepathExt(name));
  // The whole text is compared, not its last element: "Makefile" is code, but "x.d/Makefile" is
  // text.
  if (ext.empty()) return In(kCodeNames, LowerKey(name)) ? "code" : "text";
  if (In(kImageExts, ext)) return "image";
  if (In(kCodeExts, ext)) return "code";
  if (ext == kPdfExt) return "pdf";
  if (In(kTextExts, ext)) return "text";
  return "binary";
}

bool isIgnoredDir(std::string_view name) { return In(kIgnoredNames, name); }

FileEntry newFileEntry(std::string name, std::string path, std::int64_t size,
                       common::TimePoint mod_time) {
  return EntryOf(std::move(name), std::move(path), false, size, mod_time);
}

FileEntry EntryOf(std::string name, std::string path, bool is_dir, std::int64_t size,
                  common::TimePoint mod_time) {
  FileEntry e;
  // Type and extension are read from name before it is moved from below. A folder keeps its
  // extension too: "conf.d" has type "dir" and Ext ".d".
  e.FileType = is_dir ? "dir" : detectFileType(name);
  e.Ext = LowerKey(filepathExt(name));
  e.Name = std::move(name);
  e.Path = std::move(path);
  e.IsDir = is_dir;
  e.Size = size;
  e.ModTime = mod_time;
  return e;
}

std::string LowerKey(std::string_view text) {
  // Most names are ASCII; only the others pay for the Unicode tables.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return common::ToLowerUnicode(text);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void FinishListing(std::vector<FileEntry>& entries) {
  // Drops files as well as folders with these names.
  std::erase_if(entries, [](const FileEntry& e) { return isIgnoredDir(e.Name); });
  internal::StableSortByKey(
      entries, [](const FileEntry& e) { return LowerKey(e.Name); },
      [](const FileEntry& a, const std::string& ka, const FileEntry& b, const std::string& kb) {
        if (a.IsDir != b.IsDir) return a.IsDir;
        // Bytes compare as unsigned, so "é" comes after "z". Names that differ only in case have
        // equal keys, and their order then rests on the sort being stable.
        return ka < kb;
      });
}

bool isBinary(std::string_view content) {
  // Looks at indexes 0 to 511; shorter content is searched whole, and empty content is not binary.
  return content.substr(0, kBinarySniffBytes).find('\0') != std::string_view::npos;
}

void CheckPreviewSize(std::int64_t size) {
  if (size <= kPreviewSizeLimit) return;
  throw common::Error(fmt::format("文件太大（{:.1f} MB > 20 MB），无法预览",
                                  static_cast<double>(size) / kBytesPerMiB));
}

FileContentResult PreviewOf(std::string content, std::int64_t size) {
  const bool truncated = size > kPreviewContentLimit;
  // Without the length check, resize would pad a short read with zero bytes: 10 bytes of a 25 MiB
  // file would grow to 1 MiB and then be refused as binary.
  if (truncated && content.size() > static_cast<std::size_t>(kPreviewContentLimit)) {
    content.resize(static_cast<std::size_t>(kPreviewContentLimit));
  }
  if (isBinary(content)) throw common::Error("二进制文件，无法预览文本内容");
  return FileContentResult{std::move(content), truncated, size};
}

}  // namespace pendrel::fsexplorer
