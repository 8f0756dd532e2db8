/*
 * Checks time parsing and formatting against literal texts. Round trips tie the parser to both
 * formatters, and fixed Unix values anchor them to absolute instants, since an error made alike in
 * both directions would cancel out in a round trip. Local-time checks run in a fixture that
 * changes the process-wide TZ variable and puts it back.
 */
#include "common/timefmt.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace common {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// 1700 and 2262 lie near the ends of what 64-bit nanoseconds around 1970 can hold. The half second
// before 1970 is -0.5 s and must round down to second -1; rounding towards zero would print
// 1970-01-01T00:00:00Z.
TEST(TimeFmtTest, Rfc3339RoundTripsKeepOffsetAndTrimFraction) {
  struct Case {
    const char* in;
    const char* nano;    // FormatRfc3339Nano of the parsed value
    const char* second;  // FormatRfc3339
  };
  const Case cases[] = {
      {"2026-01-02T15:04:05.120+08:00", "2026-01-02T15:04:05.12+08:00",
       "2026-01-02T15:04:05+08:00"},
      {"2026-01-02T15:04:05.123456789Z", "2026-01-02T15:04:05.123456789Z", "2026-01-02T15:04:05Z"},
      {"2026-01-02T15:04:05.000-05:30", "2026-01-02T15:04:05-05:30", "2026-01-02T15:04:05-05:30"},
      {"2024-02-29T23:59:59+00:00", "2024-02-29T23:59:59Z", "2024-02-29T23:59:59Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {"1700-03-04T05:06:07.000000001-00:30", "1700-03-04T05:06:07.000000001-00:30",
       "1700-03-04T05:06:07-00:30"},
      {"2262-01-01T23:59:59+23:59", "2262-01-01T23:59:59+23:59", "2262-01-01T23:59:59+23:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::optional<ZonedTime> parsed = ParseRfc3339(c.in);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(FormatRfc3339Nano(*parsed), c.nano);
    EXPECT_EQ(FormatRfc3339(*parsed), c.second);
    EXPECT_EQ(ParseRfc3339(FormatRfc3339Nano(*parsed)), parsed);
  }
}

// An offset of a hundred hours or more, which no zone has, is still written in full.
TEST(TimeFmtTest, OffsetsPastTwoDigitsOfHours) {
  // One hour past the epoch less 100 h 5 min is -99 h 5 min, hence 20:55 on 27 December.
  const ZonedTime t{TimePoint{} + hours(1), -(100 * 3600 + 5 * 60)};
  EXPECT_EQ(FormatRfc3339(t), "1969-12-27T20:55:00-100:05");
}

TEST(TimeFmtTest, ParseAppliesTheOffset) {
  const auto east = ParseRfc3339("2026-01-02T08:00:00+08:00");
  const auto utc = ParseRfc3339("2026-01-02T00:00:00Z");
  ASSERT_TRUE(east && utc);
  EXPECT_EQ(east->time, utc->time);
  EXPECT_EQ(east->offset_seconds, 8 * 3600);
  EXPECT_EQ(UnixMillis(utc->time), 1767312000000);
  EXPECT_EQ(UnixNanos(utc->time), 1767312000000000000);
}

TEST(TimeFmtTest, ParseRejectsMalformedTexts) {
  // The last text has the right length but a sign in place of a digit, which a number parser that
  // takes signs would let through.
  for (const char* bad :
       {"", "2026-01-02", "2026-01-02T15:04:05", "2026-01-02 15:04:05Z", "2026-01-02T15:04:05.Z",
        "2026-01-02T15:04:05.1234567890Z", "2026-13-02T15:04:05Z", "2026-02-30T15:04:05Z",
        "2026-01-02T24:00:00Z", "2026-01-02T15:60:05Z", "2026-01-02T15:04:60Z",
        "2026-01-02T15:04:05+0800", "2026-01-02T15:04:05+08:00x", "2026-01-02T15:04:05z",
        "2026-1-02T15:04:05Z", "2026-01-02T15:04:05+25:00", "+026-01-02T15:04:05Z"}) {
    EXPECT_FALSE(ParseRfc3339(bad).has_value()) << bad;
  }
}

TEST(TimeFmtTest, UnixMillisecondsAndMicroseconds) {
  const TimePoint t = FromUnixMillis(1767312000123);
  EXPECT_EQ(UnixMillis(t), 1767312000123);
  EXPECT_EQ(MicrosOfSecond(t + nanoseconds(456789)), 123456);
  // Before 1970 the sub-second parts still count forward within the second.
  EXPECT_EQ(UnixMillis(TimePoint(nanoseconds(-1))), -1);
  EXPECT_EQ(MicrosOfSecond(TimePoint(milliseconds(-1))), 999000);
}

// Runs the body with TZ set, restoring the previous zone afterwards.
class ZoneTest : public testing::Test {
 protected:
  // tzset must follow setenv, since localtime_r is not required to look at TZ again by itself.
  void SetZone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied, because setenv may overwrite the text getenv points to. nullopt keeps an unset TZ
    // apart from an empty one, so TearDown restores the right state.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(ZoneTest, LocalFormattingUsesTheZone) {
  SetZone("CST-8");  // POSIX form: UTC+8 without a zone database
  const TimePoint t = ParseRfc3339("2026-01-02T00:30:00Z")->time;
  EXPECT_EQ(FormatLocal(t, "%Y-%m-%d %H:%M:%S"), "2026-01-02 08:30:00");
  EXPECT_EQ(ToLocal(t).offset_seconds, 8 * 3600);
  EXPECT_EQ(FormatRfc3339(ToLocal(t)), "2026-01-02T08:30:00+08:00");
  // strftime returns 0 for an empty result as well as for a full buffer, so a loop that grows the
  // buffer on 0 would never end here.
  EXPECT_EQ(FormatLocal(t, ""), "");
}

}  // namespace
}  // namespace common
