/*
 * Tests the codecs by round trip: helpers build bitmaps, PNG, JPEG and WebP data in memory, the
 * code under test converts them, and Decode turns the result back into RGBA and dimensions for
 * comparison. Clipboard bitmaps are compared byte for byte because PNG is lossless. Thumbnails are
 * checked by format and size, since scaling and JPEG change the pixel values. Refusals are
 * recognised by std::nullopt or by the error text.
 */
#include "pendrel/platform/image_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/encode.h>

#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

struct Pixels {
  // comp is the channel count stored in the file, while rgba is expanded to four channels whatever
  // that count is.
  int w = 0, h = 0, comp = 0;
  std::vector<unsigned char> rgba;
};

Pixels Decode(const std::string& bytes) {
  Pixels p;
  unsigned char* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                              static_cast<int>(bytes.size()), &p.w, &p.h, &p.comp, 4);
  // Undecodable data yields empty pixels and zero sizes, so the caller's comparison fails instead
  // of this helper.
  if (data == nullptr) return p;
  p.rgba.assign(data, data + static_cast<std::size_t>(p.w) * p.h * 4);
  stbi_image_free(data);
  return p;
}

void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  // Least significant byte first, as bitmap headers store numbers: 1000 (0x3e8) becomes e8 03 00
  // 00.
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// A BITMAPINFOHEADER (40 bytes), optionally three masks, then the given pixel bytes.
std::string Dib(std::int32_t width, std::int32_t height, int bits, std::uint32_t compression,
                const std::string& pixels, bool masks = false) {
  // The mask bytes stay zero: they are there to move the pixels from offset 40 to 52.
  std::string s(40 + (masks ? 12 : 0), '\0');
  Put32(s, 0, 40);
  Put32(s, 4, static_cast<std::uint32_t>(width));
  Put32(s, 8, static_cast<std::uint32_t>(height));
  s[12] = 1;
  // The low byte of a 16-bit field; its high byte is already zero, which is enough for depths such
  // as 24 and 32.
  s[14] = static_cast<char>(bits);
  Put32(s, 16, compression);
  return s + pixels;
}

std::string Rgba(int w, int h, bool transparent) {
  std::string px(static_cast<std::size_t>(w) * h * 4, '\0');
  for (int i = 0; i < w * h; ++i) {
    px[i * 4 + 0] = static_cast<char>(i % 251);
    px[i * 4 + 1] = static_cast<char>((i / w) % 253);
    px[i * 4 + 2] = static_cast<char>(0x40);
    // Every seventh pixel, starting with the first, is mostly transparent when asked for, so even
    // a 1 x 1 image has one.
    px[i * 4 + 3] = static_cast<char>(transparent && i % 7 == 0 ? 0x20 : 0xff);
  }
  return px;
}

void Append(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), size); }

std::string Jpeg(int w, int h) {
  std::string out;
  const std::string px = Rgba(w, h, false);
  stbi_write_jpg_to_func(&Append, &out, w, h, 4, px.data(), 90);
  return out;
}

TEST(ClipboardDIBTest, ConvertsOrRefusesByTheHeader) {
  // Bottom-up 24 bits, width 3: rows of 9 bytes padded to 12; stored row 0 is the bottom.
  std::string bottom_up = std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\0\0\0", 12) +
                          std::string("\x11\x12\x13\x14\x15\x16\x17\x18\x19\0\0\0", 12);
  struct Case {
    const char* what;
    std::string dib;
    // An empty list can stand for refusal because an accepted bitmap has at least one pixel, so at
    // least four bytes.
    std::vector<unsigned char> want;  // RGBA of the output, top row first; empty: refused
  } cases[] = {
      {"bottom-up 24-bit, width 3", Dib(3, 2, 24, 0, bottom_up),
       {0x13, 0x12, 0x11, 255, 0x16, 0x15, 0x14, 255, 0x19, 0x18, 0x17, 255,
        0x03, 0x02, 0x01, 255, 0x06, 0x05, 0x04, 255, 0x09, 0x08, 0x07, 255}},
      {"32-bit, alpha all zero: opaque", Dib(1, -2, 32, 0, std::string("\x01\x02\x03\0\x04\x05\x06\0", 8)),
       {3, 2, 1, 255, 6, 5, 4, 255}},
      {"32-bit straight alpha kept, top-down", Dib(1, -2, 32, 0, std::string("\x01\x02\x03\x80\x04\x05\x06\0", 8)),
       {3, 2, 1, 0x80, 6, 5, 4, 0}},
      {"bit fields after a 40-byte header: pixels at 52", Dib(1, 1, 32, 3, std::string("\x0a\x0b\x0c\xff", 4), true),
       {0x0c, 0x0b, 0x0a, 255}},
      {"16 bits per pixel", Dib(1, 1, 16, 0, std::string(4, '\0')), {}},
      {"run-length compression", Dib(1, 1, 24, 1, std::string(4, '\0')), {}},
      {"pixels shorter than rows x stride", Dib(3, 2, 24, 0, bottom_up.substr(0, 23)), {}},
      {"width 0", Dib(0, 1, 24, 0, std::string(4, '\0')), {}},
      {"height 0", Dib(1, 0, 24, 0, std::string(4, '\0')), {}},
      {"negative width", Dib(-1, 1, 24, 0, std::string(4, '\0')), {}},
      {"height INT32_MIN", Dib(1, INT32_MIN, 24, 0, std::string(4, '\0')), {}},
      {"stride x rows beyond 64 bits of a 32-bit size", Dib(0x7fffffff, 0x7fffffff, 32, 0, std::string(16, '\0')), {}},
      {"more pixels than the cap", Dib(10000, 10000, 24, 0, std::string(16, '\0')), {}},
      {"shorter than a header", std::string(39, '\0'), {}},
  };
  for (const auto& c : cases) {
    auto png = ClipboardDIBToPNG(c.dib);
    if (c.want.empty()) {
      EXPECT_FALSE(png.has_value()) << c.what;
      // A refused case has no PNG to look at, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(png.has_value()) << c.what;
    EXPECT_TRUE(HasPNGSignature(*png)) << c.what;
    Pixels p = Decode(*png);
    EXPECT_EQ(p.rgba, c.want) << c.what;
  }
  std::string header_too_big = Dib(1, 1, 24, 0, std::string(4, '\0'));
  // The data is 44 bytes long but its header now claims 1000, so the pixels would start past the
  // end.
  Put32(header_too_big, 0, 1000);
  EXPECT_FALSE(ClipboardDIBToPNG(header_too_big).has_value());
}

TEST(ThumbnailTest, ScalesByWidthAndPicksTheFormatByTransparency) {
  const std::string alpha_px = Rgba(2000, 1000, true);
  std::string alpha_png = EncodePNG(reinterpret_cast<const unsigned char*>(alpha_px.data()), 2000, 1000);
  // 1000 * 800 / 2000 gives the 400 rows expected below.
  Thumbnail t = ThumbnailEncode(alpha_png, 800);
  EXPECT_EQ(t.ext, ".png");
  Pixels p = Decode(t.bytes);
  EXPECT_EQ(p.w, 800);
  EXPECT_EQ(p.h, 400);
  // Four channels in the output file itself show that transparency was stored; rgba could not
  // tell, as Decode adds an alpha channel when there is none.
  EXPECT_EQ(p.comp, 4);

  // Already narrower than 800, so it keeps its size: thumbnails are never enlarged.
  t = ThumbnailEncode(Jpeg(600, 400), 800);
  EXPECT_EQ(t.ext, ".jpg");
  p = Decode(t.bytes);
  EXPECT_EQ(p.w, 600);
  EXPECT_EQ(p.h, 400);

  // An opaque PNG becomes a JPEG; a very wide strip keeps at least one row.
  const std::string opaque = Rgba(3000, 2, false);
  // 2 * 800 / 3000 rounds down to 0 rows, which the code raises to 1.
  t = ThumbnailEncode(EncodePNG(reinterpret_cast<const unsigned char*>(opaque.data()), 3000, 2), 800);
  EXPECT_EQ(t.ext, ".jpg");
  p = Decode(t.bytes);
  EXPECT_EQ(p.w, 800);
  EXPECT_EQ(p.h, 1);

  // WebP with transparency, through libwebp.
  uint8_t* webp = nullptr;
  const std::string small = Rgba(1600, 100, true);
  std::size_t size = WebPEncodeLosslessRGBA(reinterpret_cast<const uint8_t*>(small.data()), 1600, 100, 1600 * 4, &webp);
  // libwebp reports failure as size 0, and then there is nothing to decode.
  ASSERT_GT(size, 0u);
  // The bytes are copied into a string first, so libwebp's buffer can be released right after the
  // call. The height becomes 100 * 800 / 1600 = 50.
  t = ThumbnailEncode(std::string(reinterpret_cast<char*>(webp), size), 800);
  WebPFree(webp);
  EXPECT_EQ(t.ext, ".png");
  p = Decode(t.bytes);
  EXPECT_EQ(p.w, 800);
  EXPECT_EQ(p.h, 50);
}

TEST(ThumbnailTest, RefusesWhatItCannotOrMustNotDecode) {
  // rfind from position 0 tests for a prefix: the rest of the message is left open. The filler
  // matches no known signature.
  EXPECT_EQ(test::ErrorOf([] { (void)ThumbnailEncode(std::string(300 * 1024, 'x'), 800); }).rfind("decode: ", 0), 0u);
  // A PNG header that names 10000 x 10000 pixels is refused before decoding.
  const std::string px = Rgba(1, 1, false);
  std::string png = EncodePNG(reinterpret_cast<const unsigned char*>(px.data()), 1, 1);
  // Width and height follow the 8-byte signature and the chunk's 4-byte length and 4-byte type, so
  // they sit at 16 and 20. They are big-endian: 00 00 27 10 is 10000. The product of 100,000,000
  // is over the cap, while the file stays tiny, so a refusal can only come from the header.
  for (int at : {16, 20}) {
    png[at] = 0; png[at + 1] = 0; png[at + 2] = 0x27; png[at + 3] = 0x10;
  }
  EXPECT_EQ(test::ErrorOf([&] { (void)ThumbnailEncode(png, 800); }), "decode: image too large");
  // TGA and other formats stb knows are not ours.
  EXPECT_EQ(test::ErrorOf([] { (void)ThumbnailEncode(std::string("\0\0\2\0\0\0\0\0\0\0\0\0\1\0\1\0\x18\0\0\0\0", 21), 800); }),
            "decode: unknown format");
}

}  // namespace
}  // namespace pendrel::platform
