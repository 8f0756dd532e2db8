#pragma once
// Append-only log files (app.log, frontend.log, run.log, the debug logs): opened for
// appending with their mode, never through a link at their own name, an empty file begun
// with the UTF-8 byte-order mark where the format has one, and the two ways a log stays
// bounded: rotation to name.1 and a cut to its last whole lines.
//
//   std::uintmax_t size = 0;
//   common::UniqueFd fd = common::OpenAppendLog(path, {.bom = true}, &size);
//   if (!fd.Valid()) return;  // errno tells why
//
// Thread-safe: nothing is kept between calls; callers serialise writers of one file.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/fd.h"

namespace common {

struct LogFileOptions {
  mode_t mode = 0644;         // when the file is created
  bool bom = false;           // an empty file begins with the byte-order mark
  bool truncate = false;      // emptied when opened (a log of this run only)
  bool enforce_mode = false;  // an existing file is given mode too
};

// Opens path write-only for appending, created when missing, refusing a link at its name
// (ELOOP). size, when given, receives the size after the mark. An invalid descriptor with
// errno set on failure; a mark that cannot be written leaves the file empty.
[[nodiscard]] UniqueFd OpenAppendLog(const std::filesystem::path& path,
                                     const LogFileOptions& options, std::uintmax_t* size = nullptr);

// Renames path to path + ".1", replacing the one before. False when it could not.
bool RotateLog(const std::filesystem::path& path);

// What remains of a log's tail once its first, partial line is dropped: everything after
// the first line feed, or the whole tail when it has none.
std::string_view WholeLinesOf(std::string_view tail);
// The last keep bytes of data as whole lines (WholeLinesOf); data itself when it is no
// longer than keep.
std::string_view KeptTail(std::string_view data, std::size_t keep);

}  // namespace common
