#include "common/utf8.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Utf8Test, SanitiseReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The expectations follow the Unicode recommendation that the WHATWG decoder uses.
  const Case cases[] = {
      {"plain 中文 😀", "plain 中文 😀"},
      {"a\xFF!", "a\xEF\xBF\xBD!"},
      {"\xC3(", "\xEF\xBF\xBD("},                                // lead without tail
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated: one
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated 4-byte
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: 3
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // C0 never valid
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // stray continuations
      {"\xF1\x80\x80\xE1\x80\xC2", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(SanitizeUtf8(c.in), c.out);
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
    EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(c.in)));
  }
}

TEST(Utf8Test, RuneCountAndTruncateRunes) {
  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a中😀"), 3u);
  EXPECT_EQ(RuneCount("a\xFF\xFE"), 3u);  // an invalid byte counts as one
  EXPECT_EQ(TruncateRunes("a中😀b", 0), "");
  EXPECT_EQ(TruncateRunes("a中😀b", 2), "a中");
  EXPECT_EQ(TruncateRunes("a中😀b", 3), "a中😀");
  EXPECT_EQ(TruncateRunes("a中😀b", 99), "a中😀b");
  EXPECT_EQ(TruncateRunes("\xFF\xFE!", 1), "\xFF");
}

TEST(Utf8Test, CompletePrefixLengthCarriesOnlyCompletableTails) {
  struct Case {
    std::string_view in;
    std::size_t prefix;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\xE4", 1},             // 中 missing two bytes
      {"a\xE4\xB8", 1},         // 中 missing one byte
      {"a\xE4\xB8\xAD", 4},     // complete
      {"\xF0\x9F\x98", 0},      // 😀 missing one byte
      {"a\xE0\x80", 3},         // overlong start can never complete: not carried
      {"a\xED\xA0", 3},         // surrogate start
      {"a\xF5", 2},             // never a lead byte
      {"a\x80\x80\x80", 4},     // continuations without a lead
      {"\xE4\xB8\xAD\x80", 4},  // a complete character then a stray byte
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(CompletePrefixLength(c.in), c.prefix);
  }
}

// Feeds text in chunks cut at the given positions and checks each output ends whole.
std::string FeedCut(std::string_view text, std::size_t cut) {
  Utf8Carry carry;
  std::string out;
  for (std::string_view chunk : {text.substr(0, cut), text.substr(cut)}) {
    const std::string part = carry.Feed(chunk);
    EXPECT_TRUE(IsValidUtf8(part)) << testing::PrintToString(part);
    out += part;
  }
  EXPECT_TRUE(carry.Empty());
  return out;
}

TEST(Utf8Test, CarryReassemblesCharactersSplitAtEveryPosition) {
  const std::string text = "x中é😀y";
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(FeedCut(text, cut), text);
  }
}

TEST(Utf8Test, CarryOverFourKilobyteChunks) {
  // 4096-byte chunks of a text of 3- and 4-byte characters split characters at every offset.
  std::string text;
  while (text.size() < 5 * 4096) text += "中😀";
  constexpr std::size_t kChunk = 4096;
  Utf8Carry carry;
  std::string out;
  for (std::size_t pos = 0; pos < text.size(); pos += kChunk) {
    const std::string part = carry.Feed(std::string_view(text).substr(pos, kChunk));
    ASSERT_TRUE(IsValidUtf8(part));
    out += part;
  }
  out += carry.Flush();
  EXPECT_EQ(out, text);
}

TEST(Utf8Test, CarryDoesNotHoldInvalidBytes) {
  Utf8Carry carry;
  EXPECT_EQ(carry.Feed("a\xE0\x80"), "a\xE0\x80");  // cannot complete: passed on at once
  EXPECT_TRUE(carry.Empty());
  EXPECT_EQ(carry.Feed("b\xE4"), "b");
  EXPECT_FALSE(carry.Empty());
  EXPECT_EQ(carry.Feed("z"), "\xE4z");  // the next chunk shows it was invalid after all
  EXPECT_EQ(carry.Feed("\xF0\x9F"), "");
  EXPECT_EQ(carry.Flush(), "\xF0\x9F");  // the end of stream gives back what is left
  EXPECT_TRUE(carry.Empty());
}

}  // namespace
}  // namespace common

TEST(Utf8Test, TrimSpaceCutsUnicodeSpaceOnly) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u3000 规范\u00A0\u2029", "规范"},
      {"\u0085x\u205F", "x"},
      {"a b", "a b"},
      {"\xE3\x80", "\xE3\x80"},            // a cut-off U+3000 is not space
      {" \xFFx\xE2\x80\x80", "\xFFx"},     // invalid bytes stay, U+2000 goes
      {"中\u3000", "中"},                  // a space right after a 3-byte character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::TrimSpace(c.in), c.want) << c.in;
  }
}
