#include "common/random.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(RandomTest, UuidV4HasCanonicalFormVersionAndVariant) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = NewUuidV4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomTest, RandomHexAndNumbers) {
  EXPECT_EQ(RandomHex(0), "");
  const std::string hex = RandomHex(16);
  EXPECT_TRUE(std::regex_match(hex, std::regex("^[0-9a-f]{32}$"))) << hex;
  EXPECT_NE(RandomHex(16), hex);
  // 64 random bits: two equal draws in a row mean the generator is not used.
  EXPECT_NE(RandomU64(), RandomU64());
}

}  // namespace
}  // namespace common
