#pragma once
// Reading a whole local file that the page names, without the traps of such a path: it is
// opened without blocking (a FIFO or a device never stalls the reader), and the file type
// and size are checked on that same descriptor, so a file swapped after a check is never
// the one read.
//
//   auto got = platform::ReadRegularFile("/home/me/shot.png", 50 << 20);
//   if (got.status == platform::ReadStatus::kOk) use(got.data);
//
// Thread-safe: nothing is kept between calls.

#include <cstdint>
#include <string>

namespace pendrel::platform {

enum class ReadStatus {
  kOk,
  kMissing,     // cannot be opened or examined
  kNotRegular,  // a folder, FIFO, socket or device
  kTooLarge,    // larger than the limit (by its size, or by what the read found)
  kReadFailed,
};

struct ReadResult {
  ReadStatus status = ReadStatus::kMissing;
  std::string data;       // the whole file when kOk
  std::int64_t size = 0;  // as fstat gave it
};

[[nodiscard]] ReadResult ReadRegularFile(const std::string& path, std::int64_t max_bytes);

}  // namespace pendrel::platform
