#pragma once
// The compression rule of sealed frames: plaintexts of 4096 bytes or more are gzipped
// when that makes them shorter; a received compressed frame inflates to at most 16 MiB.
// Thread-safe (no state).

#include <string>
#include <string_view>

namespace pagent::bridge {

inline constexpr std::size_t kGzipFrom = 4096;
inline constexpr std::size_t kMaxInflated = std::size_t{16} << 20;

// The bytes to seal and whether they are compressed.
struct MaybeCompressed {
  std::string bytes;
  bool compressed = false;
};
MaybeCompressed MaybeGzip(std::string_view plain);

// The gzip stream of data at the default level (an empty input gives just the header and trailer).
// Throws common::Error when the deflater fails.
std::string Gzip(std::string_view data);

// Throws common::Error "gunzip output exceeds 16777216 bytes" or the inflater's error.
std::string Gunzip(std::string_view data);

}  // namespace pagent::bridge
