/*
 * Checks the base64 and hex functions against fixed texts, by round trips and with malformed input
 * that must throw.
 */
#include "common/encoding.h"

#include <gtest/gtest.h>

#include "common/error.h"

namespace common {
namespace {

TEST(EncodingTest, Base64KnownVectorsRoundTrip) {
  // RFC 4648 section 10 test vectors.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string_view("\x00\xFF\xFE", 3), "AP/+"},
  };
  // The last pair yields the 6-bit values 0, 15, 63 and 62, so it covers both "/" and "+".
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Decode(encoded), plain);
  }
  std::string all;
  // 256 bytes are 85 groups of three and one byte over, so this also ends in "==".
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(EncodingTest, Base64RejectsBadInput) {
  // "Zh==" has valid characters and padding, but h is 33, binary 100001, and its low four bits
  // must be zero.
  for (std::string_view bad : {"Zg", "Zg=", "Zm9", "Z===", "====", "Zm9v====", "Zg==Zg==", "Zm 9v",
                               "Zm9v\n", "Zm-v", "Zm_v", "Zh==", "Zm9=", "=Zm9"}) {
    SCOPED_TRACE(bad);
    try {
      Base64Decode(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "base64 解码失败");
    }
  }
}

TEST(EncodingTest, Sha256AndHex) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // The length is given because the literal begins with a null byte, which would otherwise end it.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0F\xA0\xFF", 4)), "000fa0ff");
}

}  // namespace
}  // namespace common
