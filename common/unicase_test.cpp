/*
 * Runs the text helpers over tables of literal inputs and wanted results, one loop per table, so a
 * new case needs just a new row. The locale check gets its variables as arguments, which keeps the
 * environment of the test run out of the results.
 */
#include "common/unicase.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(UnicaseTest, ToLowerUnicode) {
  // U+0130 grows from two bytes to three, so the output length cannot be taken from the input. The
  // literal with the invalid byte is split because a hex escape would take the B as one more
  // digit.
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"MiXeD 123", "mixed 123"},
      {"ÄÖÜ ÉÈ", "äöü éè"},
      {"ΣΟΦΟΣ", "σοφος"},         // final sigma
      {"\xC4\xB0", "i\xCC\x87"},  // U+0130 lowers to two code points
      {"ＡＢＣ", "ａｂｃ"},       // full-width letters
      {"话题 Topic", "话题 topic"},
      {"A\xFF"
       "B",
       "a\xEF\xBF\xBD"
       "b"},  // invalid byte becomes U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(ToLowerUnicode(c.in), c.want) << c.in;
}

TEST(UnicaseTest, EqualFold) {
  // ß folds to "ss", so texts of six and seven characters can be equal and comparing character
  // counts first would be wrong.
  const struct {
    std::string a, b;
    bool want;
  } cases[] = {
      {"", "", true},           {"Build", "bUILD", true}, {"Straße", "STRASSE", true},
      {"ΣΟΦΟΣ", "σοφος", true}, {"Ǆ", "ǆ", true},         {"话题", "话题", true},
      {"abc", "abd", false},    {"abc", "ab", false},     {"a", "", false},
      {"\xFF", "\xFE", true},  // both are U+FFFD once sanitised
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// False means that a word may occur, not that it does: the rows with U+212A and U+017F hold none
// of the words, yet must give false.
TEST(UnicaseTest, SurelyLacksFolded) {
  // The longest word has 9 bytes, so blocks start 4096 - 8 = 4088 bytes apart. The "error" at 4094
  // crosses the end of the first block and is found whole in the second, which starts at 4088.
  const std::string filler(5000, 'e');  // the words straddle the 4096-byte blocks
  const struct {
    std::string text;
    bool lacks;
  } cases[] = {
      {"", true},
      {"all good here", true},
      {"an ERROR occurred", false},
      {"Exit Code 1", false},
      {"erro r, eror, rerror", false},     // the last one holds "error"
      {"errorless? no: erro", false},
      {"err", true},                          // shorter than every word
      {"error", false},                       // the whole text
      {"xerrox", true},
      {"✓ 编译完成 fine", true},
      {"the \u212A: K", false},         // KELVIN SIGN folds with "k"
      {"ſ", false},                      // LONG S folds with "s"
      {filler.substr(0, 4094) + "error" + filler, false},
      {filler + "fatal", false},
      {filler + "fata", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SurelyLacksFolded(c.text, {"error", "fatal", "exit code"}), c.lacks)
        << c.text.substr(0, 40);
  }
}

TEST(UnicaseTest, DisplayWidth) {
  const struct {
    std::string text;
    std::size_t narrow, wide;
  } cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"中文", 4, 4},
      {"ａｂ", 4, 4},
      {"e\xCC\x81", 1, 1},  // combining acute
      {"a\xE2\x80\x8B"
       "b",
       2, 2},  // zero-width space
      {"\t\x01\x7F"
       "a",
       1, 1},  // controls count nothing
      {"●○◐", 3, 6},
      {"└─", 2, 4},
      {"名称: x", 7, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DisplayWidth(c.text, false), c.narrow) << c.text;
    EXPECT_EQ(DisplayWidth(c.text, true), c.wide) << c.text;
  }
}

// Calls the decision function directly, as AmbiguousWideConsole keeps its first answer for the
// life of the process and could not show a second row.
TEST(UnicaseTest, AmbiguousWideFromLocale) {
  const struct {
    const char *lc_all, *lc_ctype, *lang, *wt;
    bool want;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "zh_CN.GBK", nullptr, true},
      {nullptr, nullptr, "zh_CN.gb18030", nullptr, true},
      {nullptr, nullptr, "zh_TW.Big5@stroke", nullptr, true},
      {nullptr, nullptr, "ja_JP.Shift_JIS", nullptr, true},
      {nullptr, nullptr, "ja_JP.eucJP", nullptr, true},
      {nullptr, nullptr, "ko_KR.EUC-KR", nullptr, true},
      {nullptr, nullptr, "zh_CN.UTF-8", nullptr, false},
      {nullptr, nullptr, "C", nullptr, false},
      {nullptr, "zh_CN.UTF-8", "zh_CN.GBK", nullptr, false},  // LC_CTYPE before LANG
      {"zh_CN.GBK", "en_US.UTF-8", nullptr, nullptr, true},   // LC_ALL first
      {"", "", "zh_CN.GBK", nullptr, true},                   // empty counts as unset
      {nullptr, nullptr, "zh_CN.GBK", "{guid}", false},       // Windows Terminal
      {nullptr, nullptr, "zh_CN.GBK", "", true},
  };
  for (const auto& c : cases) {
    // A null pointer must not be streamed as text, hence the dashes for unset variables in the
    // message.
    EXPECT_EQ(detail::AmbiguousWideFor(c.lc_all, c.lc_ctype, c.lang, c.wt), c.want)
        << (c.lc_all ? c.lc_all : "-") << " " << (c.lc_ctype ? c.lc_ctype : "-") << " "
        << (c.lang ? c.lang : "-") << " " << (c.wt ? c.wt : "-");
  }
}

}  // namespace
}  // namespace common
