#pragma once
// Image codecs of the local-image endpoint and the clipboard: thumbnails of PNG, JPEG,
// GIF (first frame), BMP and WebP files, and clipboard bitmaps (DIB) as PNG.
//
//   auto thumb = platform::ThumbnailEncode(file_bytes, 800);   // {bytes, ".png" | ".jpg"}
//   auto png = platform::ClipboardDIBToPNG(dib);               // std::nullopt when unusable
//
// Decoding is bounded: an image whose header names more than kMaxDecodePixels pixels is
// refused before any pixel is decoded, so a small file cannot ask for gigabytes.
// Thread-safe: nothing is kept between calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pendrel::platform {

// 64 megapixels: a 8000 x 8000 photo decodes (256 MB of RGBA); larger ones are sent as
// they are instead of thumbnailed.
inline constexpr std::uint64_t kMaxDecodePixels = 64ull * 1000 * 1000;
inline constexpr int kThumbnailJpegQuality = 85;

struct Thumbnail {
  std::string bytes;
  std::string ext;  // ".png" with transparency, else ".jpg"
};

// Decodes bytes, scales the image to at most max_width pixels wide (height by the integer
// rule h * max_width / w, at least 1) with the triangle (bilinear) filter, and encodes PNG
// when it has any transparent pixel, else JPEG at quality 85. Throws common::Error
// "decode: %s" for data it cannot decode (or too large), "encode: %s" for an encoder
// failure.
[[nodiscard]] Thumbnail ThumbnailEncode(std::string_view bytes, int max_width);

// The bytes begin with the PNG signature.
[[nodiscard]] bool HasPNGSignature(std::string_view bytes);

// A device-independent bitmap (BITMAPINFOHEADER or a later header, 24 or 32 bits per
// pixel, uncompressed or bit fields; bottom-up or top-down) as PNG. 32-bit alpha is
// straight; an image whose alpha bytes are all 0 is made opaque. std::nullopt for
// anything else, for sizes that do not fit the data and for more than kMaxDecodePixels.
[[nodiscard]] std::optional<std::string> ClipboardDIBToPNG(std::string_view dib);

// 8-bit RGBA rows, top first, as PNG at the encoder's default compression.
[[nodiscard]] std::string EncodePNG(const unsigned char* rgba, int width, int height);

}  // namespace pendrel::platform
