/*
 * Turns image files into thumbnails and clipboard bitmaps into PNG. ThumbnailEncode picks libwebp
 * or stb by the leading bytes; both decoders hold the header's dimensions against the pixel cap
 * before decoding, then return the same RGBA Image, which is shrunk if too wide and written as PNG
 * or JPEG by its alpha. ClipboardDIBToPNG reads its format by hand: its header checks run in an
 * order that keeps the later arithmetic and reads in range, and it shares EncodePNG. Failures are
 * exceptions on the first path and std::nullopt on the second.
 */
#include "pendrel/platform/image_codec.h"

#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <webp/decode.h>

#include "common/error.h"

namespace pendrel::platform {
namespace {

constexpr int kChannels = 4;  // decoded and scaled images are 8-bit RGBA
constexpr int kAlphaIndex = 3;
constexpr unsigned char kOpaque = 255;
constexpr std::string_view kPNGSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::size_t kMinInfoHeader = 40;     // BITMAPINFOHEADER
constexpr std::size_t kBitFieldMasksEnd = 52;  // a 40-byte header and three 4-byte masks
constexpr std::uint32_t kBIRGB = 0;
constexpr std::uint32_t kBIBitFields = 3;

struct Image {
  // The deleter is stored with the pointer because libwebp and stb each need their own release
  // function.
  std::unique_ptr<unsigned char, void (*)(void*)> pixels{nullptr, &std::free};
  int width = 0;
  int height = 0;
  bool alpha_channel = false;  // the file's own pixels carry alpha
};

// Bytes 4 to 7 hold the RIFF size, which varies from file to file and is not compared.
bool IsWebP(std::string_view b) { return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP"; }

// The formats the endpoint serves; stb also knows TGA, PSD and more, which we never want.
bool IsStbFormat(std::string_view b) {
  return b.starts_with(kPNGSignature) || b.starts_with("\xff\xd8\xff") || b.starts_with("GIF8") ||
         b.starts_with("BM");
}

bool WithinPixelCap(int w, int h) {
  // The sign tests come first, since a negative int would become a huge unsigned value. The
  // product is taken in 64 bits: 8000 x 8000 is exactly 64,000,000 and still passes.
  return w > 0 && h > 0 && static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) <= kMaxDecodePixels;
}

Image DecodeWebP(std::string_view b) {
  const auto* data = reinterpret_cast<const uint8_t*>(b.data());
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data, b.size(), &features) != VP8_STATUS_OK) throw common::Error("decode: bad WebP header");
  if (!WithinPixelCap(features.width, features.height)) throw common::Error("decode: image too large");
  Image img;
  img.pixels = {WebPDecodeRGBA(data, b.size(), &img.width, &img.height), &WebPFree};
  if (!img.pixels) throw common::Error("decode: bad WebP data");
  img.alpha_channel = features.has_alpha != 0;
  return img;
}

Image DecodeStb(std::string_view b) {
  // stb takes the length as an int, so a larger buffer is refused before the cast below could
  // change its size.
  if (!IsStbFormat(b) || b.size() > static_cast<std::size_t>(INT_MAX)) throw common::Error("decode: unknown format");
  const auto* data = reinterpret_cast<const stbi_uc*>(b.data());
  const int len = static_cast<int>(b.size());
  int w = 0, h = 0, comp = 0;
  if (stbi_info_from_memory(data, len, &w, &h, &comp) == 0) throw common::Error(std::string("decode: ") + stbi_failure_reason());
  if (!WithinPixelCap(w, h)) throw common::Error("decode: image too large");
  Image img;
  img.pixels = {stbi_load_from_memory(data, len, &img.width, &img.height, &comp, kChannels), &stbi_image_free};
  if (!img.pixels) throw common::Error(std::string("decode: ") + stbi_failure_reason());
  // comp is the channel count of the file, not the four channels asked for: 2 is grey with alpha
  // and 4 is RGBA.
  img.alpha_channel = comp == 2 || comp == 4;
  return img;
}

// An image whose pixels have an alpha channel reports opacity by looking at every pixel,
// as an image type that knows its own opacity does; one without is opaque.
bool ImageHasAlpha(const Image& img) {
  if (!img.alpha_channel) return false;
  const std::size_t count = static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height);
  const unsigned char* p = img.pixels.get();
  for (std::size_t i = 0; i < count; ++i) {
    if (p[i * kChannels + kAlphaIndex] != kOpaque) return true;
  }
  return false;
}

// The encoder may hand over its output in several pieces, so each one is added to the string
// behind context.
void AppendBytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::uint32_t U32(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  // Little-endian: 10 27 00 00 gives 0x2710, or 10000. The top byte is widened before its shift
  // because a value of 0x80 or more would not fit a signed int. There is no bounds check, so
  // callers must know that at + 4 lies within b.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t U16(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

bool HasPNGSignature(std::string_view bytes) { return bytes.starts_with(kPNGSignature); }

std::string EncodePNG(const unsigned char* rgba, int width, int height) {
  std::string out;
  if (stbi_write_png_to_func(&AppendBytes, &out, width, height, kChannels, rgba, width * kChannels) == 0) {
    throw common::Error("encode: PNG");
  }
  return out;
}

Thumbnail ThumbnailEncode(std::string_view bytes, int max_width) {
  Image img = IsWebP(bytes) ? DecodeWebP(bytes) : DecodeStb(bytes);
  int w = img.width, h = img.height;
  const unsigned char* pixels = img.pixels.get();
  std::vector<unsigned char> scaled;
  if (w > max_width) {
    // Multiplied in 64 bits and before dividing, to keep precision: 2000 x 1000 at 800 gives 400.
    // A 3000 x 2 strip gives 1600 / 3000 = 0, which the next line lifts to one row.
    const std::int64_t nh64 = static_cast<std::int64_t>(h) * max_width / w;
    const int nh = nh64 <= 0 ? 1 : static_cast<int>(nh64);
    scaled.resize(static_cast<std::size_t>(max_width) * static_cast<std::size_t>(nh) * kChannels);
    // Strides of 0 mean tightly packed rows. Naming the alpha channel makes stb weight colours by
    // alpha, so the hidden colour of transparent pixels does not bleed into their neighbours.
    if (stbir_resize_uint8_generic(pixels, w, h, 0, scaled.data(), max_width, nh, 0, kChannels, kAlphaIndex, 0,
                                   STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR,
                                   nullptr) == 0) {
      throw common::Error("encode: resize");
    }
    // From here pixels points into scaled, which therefore lives until the encoders are done.
    pixels = scaled.data();
    w = max_width;
    h = nh;
  }
  Thumbnail t;
  // Asks the decoded image, not the scaled one, so the format does not depend on what the filter
  // did to a few transparent pixels.
  if (ImageHasAlpha(img)) {
    t.bytes = EncodePNG(pixels, w, h);
    t.ext = ".png";
    return t;
  }
  if (stbi_write_jpg_to_func(&AppendBytes, &t.bytes, w, h, kChannels, pixels, kThumbnailJpegQuality) == 0) {
    throw common::Error("encode: JPEG");
  }
  t.ext = ".jpg";
  return t;
}

std::optional<std::string> ClipboardDIBToPNG(std::string_view dib) {
  // U32 and U16 do not check bounds; the fields read below end at byte 20, well inside these 40.
  if (dib.size() < kMinInfoHeader) return std::nullopt;
  const std::uint64_t header = U32(dib, 0);
  if (header < kMinInfoHeader || header > dib.size()) return std::nullopt;
  const auto width = static_cast<std::int32_t>(U32(dib, 4));
  const auto height = static_cast<std::int32_t>(U32(dib, 8));
  const std::uint16_t bits = U16(dib, 14);
  const std::uint32_t compression = U32(dib, 16);
  // INT32_MIN has no absolute value in 32 bits: widen before negating.
  const std::int64_t rows64 = height < 0 ? -static_cast<std::int64_t>(height) : height;
  // A height of INT32_MIN becomes 2147483648 rows, one more than an int holds, and is refused
  // before the cast to int.
  if (width <= 0 || rows64 == 0 || rows64 > INT_MAX) return std::nullopt;
  if ((bits != 24 && bits != 32) || (compression != kBIRGB && compression != kBIBitFields)) return std::nullopt;
  const int rows = static_cast<int>(rows64);
  if (!WithinPixelCap(width, rows)) return std::nullopt;
  // With a 40-byte header the three masks follow it, so pixels start at 52. Larger headers hold
  // the masks themselves, and pixels start right after them.
  const std::uint64_t offset = (header == kMinInfoHeader && compression == kBIBitFields) ? kBitFieldMasksEnd : header;
  // Rows are padded to four bytes: width 3 at 24 bits is 72 bits, (72 + 31) / 32 = 3 words, so 12
  // bytes.
  const std::uint64_t stride = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
  // Both factors are below 2^32 after the pixel cap, so the product cannot wrap.
  if (offset + static_cast<std::uint64_t>(rows) * stride > dib.size()) return std::nullopt;

  const std::size_t bytes_per_pixel = bits / 8;
  std::vector<unsigned char> rgba(static_cast<std::size_t>(width) * rows * kChannels);
  bool any_alpha = false;
  const auto* src = reinterpret_cast<const unsigned char*>(dib.data()) + offset;
  for (int y = 0; y < rows; ++y) {
    // A positive height means the bottom row is stored first: with two rows, output row 0 reads
    // stored row 1.
    const int stored = height < 0 ? y : rows - 1 - y;
    const unsigned char* row = src + static_cast<std::size_t>(stored) * stride;
    unsigned char* out = rgba.data() + static_cast<std::size_t>(y) * width * kChannels;
    for (int x = 0; x < width; ++x) {
      const unsigned char* px = row + static_cast<std::size_t>(x) * bytes_per_pixel;
      // The bitmap stores blue, green, red; the output wants red first.
      out[x * kChannels + 0] = px[2];
      out[x * kChannels + 1] = px[1];
      out[x * kChannels + 2] = px[0];
      out[x * kChannels + 3] = bits == 32 ? px[3] : kOpaque;
      any_alpha = any_alpha || (bits == 32 && px[3] != 0);
    }
  }
  // Screenshot tools often leave the fourth byte 0 everywhere: that means no alpha at all.
  if (bits == 32 && !any_alpha) {
    for (std::size_t i = kAlphaIndex; i < rgba.size(); i += kChannels) rgba[i] = kOpaque;
  }
  // An encoder failure becomes std::nullopt too, so a caller handles it like a bitmap that was
  // refused.
  try {
    return EncodePNG(rgba.data(), width, rows);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

}  // namespace pendrel::platform
