#include "pendrel-agent/bridge/gzip.h"

#include <gtest/gtest.h>

#include "common/random.h"
#include "tests/support/test_support.h"

namespace pagent::bridge {
namespace {

std::string RandomText(std::size_t n) {
  std::string s(n, '\0');
  common::RandomBytes(s.data(), s.size());
  return s;
}

TEST(Gzip, CompressionRule) {
  struct Case {
    const char* name;
    std::string plain;
    bool compressed;
  };
  const Case cases[] = {
      {"4095 repeated bytes", std::string(4095, 'a'), false},
      {"4096 random bytes", RandomText(4096), false},
      {"100000 bytes of text", std::string(100000, 'x'), true},
  };
  for (const Case& c : cases) {
    MaybeCompressed m = MaybeGzip(c.plain);
    EXPECT_EQ(m.compressed, c.compressed) << c.name;
    EXPECT_EQ(m.compressed ? Gunzip(m.bytes) : m.bytes, c.plain) << c.name;
  }
}

TEST(Gzip, InflateLimit) {
  const std::string exact(kMaxInflated, 'z');
  EXPECT_EQ(Gunzip(MaybeGzip(exact).bytes).size(), kMaxInflated);
  const std::string over(kMaxInflated + 1, 'z');
  EXPECT_EQ(pendrel::test::ErrorOf([&] { Gunzip(MaybeGzip(over).bytes); }),
            "gunzip output exceeds 16777216 bytes");
  EXPECT_FALSE(pendrel::test::ErrorOf([] { Gunzip("not gzip at all"); }).empty());
  std::string cut = MaybeGzip(std::string(100000, 'q')).bytes;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(pendrel::test::ErrorOf([&] { Gunzip(cut); }).empty());
}

}  // namespace
}  // namespace pagent::bridge
