#include "pendrel/app/short_id.h"

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace pendrel::app {
namespace {

// The definition the fast computation must keep: try every length from the minimum on
// against every other id.
std::string ReferenceShortID(const std::string& id, const std::vector<std::string>& all) {
  const std::string own = StripDashes(id);
  std::vector<std::string> others;
  for (const auto& o : all) {
    if (o != id) others.push_back(StripDashes(o));
  }
  for (std::size_t len = kShortIdMinLength; len < own.size(); ++len) {
    const std::string_view prefix(own.data(), len);
    bool clash = false;
    for (const auto& o : others) clash = clash || std::string_view(o).starts_with(prefix);
    if (!clash) return std::string(prefix);
  }
  return own;
}

void ExpectLikeReference(const std::vector<std::string>& ids) {
  const std::vector<std::string> fast = UniqueShortIDs(ids);
  ASSERT_EQ(fast.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string want = ReferenceShortID(ids[i], ids);
    EXPECT_EQ(fast[i], want) << "id " << ids[i] << " in " << testing::PrintToString(ids);
    EXPECT_EQ(UniqueShortID(ids[i], ids), want) << ids[i];
  }
}

TEST(ShortIdTest, KeepsTheDefinitionOnTrickySets) {
  const std::vector<std::vector<std::string>> sets = {
      {},
      {"abcd-efgh-ijkl"},
      {"abcd-efgh-ijkl", "zzzz-zzzz"},
      {"abcd-efgh-ijkl", "abcdefghi"},  // shares 9: 10 characters
      {"abcd-efgh-ijkl", "abcdefg"},    // a shorter id never clashes
      {"abcd-efgh", "abcdefgh"},        // the same without dashes: every length clashes
      {"abcdefgh12", "abcdefgh123"},    // one id begins the other
      {"ab-c"},                         // shorter than the minimum
      {"ab-c", "abc"},
      {"x", "x"},  // one id twice counts as one topic
      {"abcdefghij", "abcdefghij", "abcdefghik"},
      {"", "-", "--", "a"},
      {"0123456789ab", "0123456789ac", "0123456789", "01234567", "0123"},
      {"01234567-8a00-0000-0000-000000000001", "01234567-8b00-0000-0000-000000000002",
       "012fffff-0000-0000-0000-000000000003", "fedcba98-0000-0000-0000-000000000004"},
      {"aaaaaaaaaaaa", "aaaaaaaaaaab", "aaaaaaaaaab", "aaaaaaaab", "b"},
      {"ABCDEFGHIJ", "abcdefghij"},  // case counts
  };
  for (const auto& ids : sets) ExpectLikeReference(ids);
}

TEST(ShortIdTest, KeepsTheDefinitionOnCrowdedRandomSets) {
  // A two-letter alphabet makes long shared prefixes and exact repeats common.
  std::mt19937 rng(20250102);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> ids;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      std::string id;
      const int len = static_cast<int>(rng() % 14);
      for (int k = 0; k < len; ++k) id += "ab-"[rng() % 3];
      ids.push_back(id);
    }
    ExpectLikeReference(ids);
  }
}

TEST(ShortIdTest, TwentyThousandTopicsGetTheirShortIds) {
  std::vector<std::string> ids;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    ids.push_back(fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", rng() & 0xffffffffu,
                              rng() & 0xffffu, rng() & 0xffffffffffffu));
  }
  const std::vector<std::string> fast = UniqueShortIDs(ids);
  ASSERT_EQ(fast.size(), ids.size());
  // A sample against the definition; the whole list against it would be quadratic.
  for (std::size_t i = 0; i < ids.size(); i += 997) {
    EXPECT_EQ(fast[i], ReferenceShortID(ids[i], ids)) << ids[i];
  }
}

TEST(ShortIdTest, PrefixesNameATopicOnlyFromItsShortIdOn) {
  // A and B share their first 9 dash-less characters (short ids of 10), C only 3.
  const std::string a = "01234567-8a00-0000-0000-000000000001";
  const std::string b = "01234567-8b00-0000-0000-000000000002";
  const std::string c = "012fffff-0000-0000-0000-000000000003";
  const std::vector<std::string> ids = {a, b, c, "abcdefgh12", "abcdefgh123"};
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"-", ""},
      {"--", ""},
      {"-----", ""},
      {"0", ""},
      {"012ffff", ""},   // one shorter than the short id
      {"012fffff", c},   // the short id
      {"012f-ffff", c},  // dashes ignored
      {"012fffff0", c},
      {"01234567", ""},   // long enough, but fits A and B
      {"012345678", ""},  // one shorter than A's short id
      {"012345678a", a},  // A's short id
      {"01234567-8b", b},
      {a, a},
      {b, b},
      {StripDashes(a), a},  // the whole id without dashes
      {"012FFFFF", ""},     // ids are compared as written
      {"012FFFFF-0000-0000-0000-000000000003", ""},
      {"zzzzzzzz", ""},
      {"abcdefgh1", ""},             // fits both of the last two
      {"abcdefgh12", "abcdefgh12"},  // the whole id, although the other begins with it
      {"abcdefgh123", "abcdefgh123"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ResolveTopicPrefix(k.text, ids), k.want) << testing::PrintToString(k.text);
  }
  EXPECT_EQ(ResolveTopicPrefix("-", {}), "");
}

}  // namespace
}  // namespace pendrel::app
