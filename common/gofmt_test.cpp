#include "common/gofmt.h"

#include <limits>

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(GoFmtTest, QuoteMatchesGoStrconvQuote) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Expected outputs as Go's strconv.Quote (fmt %q) writes them.
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {"a\"b\\c'd", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"中文 é 😀 \xEF\xBF\xBD", "\"中文 é 😀 \xEF\xBF\xBD\""},  // printable and a real U+FFFD
      {"\xC2\x80", R"("\u0080")"},                             // C1 control
      {"\xC2\xA0", R"("\u00a0")"},                             // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},                         // zero-width space
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEF\xBF\xBF", R"("\uffff")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},  // private use, plane 15
      {"\xFF", R"("\xff")"},
      {"a\xE2\x82!", R"("a\xe2\x82!")"},      // each invalid byte alone
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},          // overlong
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(Quote(c.in), c.out);
  }
}

TEST(GoFmtTest, FormatDurationMatchesGoDurationString) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  struct Case {
    nanoseconds in;
    std::string_view out;
  };
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(800), "800ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {nanoseconds(1200), "1.2µs"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(3300000000), "3.3s"},
      {seconds(90), "1m30s"},
      {minutes(4) + seconds(5), "4m5s"},
      {minutes(4) + milliseconds(5001), "4m5.001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(2), "2h0m0s"},
      {seconds(-3), "-3s"},
      {nanoseconds(-1500), "-1.5µs"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.count());
    EXPECT_EQ(FormatDuration(c.in), c.out);
  }
}

}  // namespace
}  // namespace common
