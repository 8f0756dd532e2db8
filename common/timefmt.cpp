/*
 * Converts between nanosecond time points, RFC 3339 text, Unix counts and strftime text. A
 * ZonedTime holds the instant and, beside it, the offset to show it in: formatting adds the offset
 * to get clock time, and parsing subtracts it again. Both RFC 3339 formatters share
 * FormatCivilSeconds. The parser reads the fixed front part by position, then an optional
 * fraction, then the offset, which must reach the end of the text.
 */
#include "common/timefmt.h"

#include <ctime>

#include <fmt/format.h>

namespace common {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr int kSecondsPerMinute = 60;
constexpr int kMaxFractionDigits = 9;

// Writes value (below 10^width) as width digits ending before end; returns the start.
char* PutDigits(char* end, unsigned value, int width) {
  // Fills from the right, so missing digits become zeros: 7 with width 2 gives "07".
  for (int i = 0; i < width; ++i, value /= 10) *--end = static_cast<char>('0' + value % 10);
  return end;
}

// "Z" or "+hh:mm" / "-hh:mm"; seconds of an offset are not written, as RFC 3339 has none.
std::string FormatOffset(int offset_seconds) {
  if (offset_seconds == 0) return "Z";
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is kept apart so that division and remainder work on a positive number: -12600
  // seconds are 210 minutes, written "-03:30".
  const int total_minutes =
      (offset_seconds < 0 ? -offset_seconds : offset_seconds) / kSecondsPerMinute;
  // Hours of 100 or more do not fit the two places in the fixed text below, so fmt writes them at
  // full width.
  if (total_minutes / 60 > 99) {
    return fmt::format("{}{:02}:{:02}", sign, total_minutes / 60, total_minutes % 60);
  }
  char text[] = "+hh:mm";
  text[0] = sign;
  PutDigits(text + 3, static_cast<unsigned>(total_minutes / 60), 2);
  PutDigits(text + 6, static_cast<unsigned>(total_minutes % 60), 2);
  return text;
}

// Date and clock time of the zoned time, and the nanoseconds within the second.
std::string FormatCivilSeconds(const ZonedTime& zoned, std::int64_t& nanos_of_second) {
  // Shifted so that its plain calendar fields read as local ones: 23:30 UTC with an offset of 3600
  // becomes 00:30 of the next day.
  const TimePoint local = zoned.time + seconds(zoned.offset_seconds);
  // Rounds down also before 1970: one nanosecond before the epoch belongs to 1969-12-31, and local
  // - day is not negative.
  const auto day = floor<days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<nanoseconds> clock{local - day};
  nanos_of_second = clock.subseconds().count();
  // Digits written by hand: every topic row and stored turn formats its times. A time of
  // nanoseconds lies within the years 1677 to 2262, so its year has four digits.
  char text[] = "yyyy-mm-ddThh:mm:ss";
  // Each pointer is the place just after its field: text + 4 is the first dash, so the year fills
  // places 0 to 3.
  PutDigits(text + 4, static_cast<unsigned>(static_cast<int>(ymd.year())), 4);
  PutDigits(text + 7, static_cast<unsigned>(ymd.month()), 2);
  PutDigits(text + 10, static_cast<unsigned>(ymd.day()), 2);
  PutDigits(text + 13, static_cast<unsigned>(clock.hours().count()), 2);
  PutDigits(text + 16, static_cast<unsigned>(clock.minutes().count()), 2);
  PutDigits(text + 19, static_cast<unsigned>(clock.seconds().count()), 2);
  return text;
}

// Reads exactly count digits at text[pos]; false when any is not a digit.
bool ReadDigits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    // The callers ask for at most four digits, so this cannot overflow.
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

bool Expect(std::string_view text, std::size_t pos, char c) {
  return pos < text.size() && text[pos] == c;
}

// Parses ".fffffffff" at text[pos] when present, advancing pos.
bool ParseFraction(std::string_view text, std::size_t& pos, std::int64_t& nanos) {
  nanos = 0;
  if (!Expect(text, pos, '.')) return true;
  ++pos;
  std::size_t digits = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    // A tenth digit is refused and not cut off, so no precision is lost unnoticed.
    if (++digits > kMaxFractionDigits) return false;
    nanos = nanos * 10 + (text[pos++] - '0');
  }
  if (digits == 0) return false;
  // Scales to nanoseconds: ".25" reads 25 from two digits, and seven more factors of ten make it
  // 250000000.
  for (std::size_t i = digits; i < kMaxFractionDigits; ++i) nanos *= 10;
  return true;
}

// Parses "Z" or "+hh:mm"/"-hh:mm", which must end the text.
bool ParseOffset(std::string_view text, std::size_t pos, int& offset_seconds) {
  if (Expect(text, pos, 'Z')) {
    offset_seconds = 0;
    return pos + 1 == text.size();
  }
  if (!Expect(text, pos, '+') && !Expect(text, pos, '-')) return false;
  int hh = 0;
  int mm = 0;
  if (!ReadDigits(text, pos + 1, 2, hh) || !Expect(text, pos + 3, ':') ||
      !ReadDigits(text, pos + 4, 2, mm) || pos + 6 != text.size() || hh > 23 || mm > 59) {
    return false;
  }
  // "+05:30" gives (5 * 60 + 30) * 60 = 19800.
  offset_seconds = (hh * 60 + mm) * kSecondsPerMinute * (text[pos] == '-' ? -1 : 1);
  return true;
}

}  // namespace

TimePoint Now() { return std::chrono::time_point_cast<nanoseconds>(Clock::now()); }

ZonedTime ToLocal(TimePoint time) {
  // Floored first, so a time half a second before the epoch counts as second -1 and not 0.
  const std::time_t t = Clock::to_time_t(floor<seconds>(time));
  std::tm tm{};
  localtime_r(&t, &tm);
  // The offset is the one in force at this instant, so summer and winter times of the same zone
  // can differ.
  return ZonedTime{time, static_cast<int>(tm.tm_gmtoff)};
}

std::string FormatRfc3339Nano(const ZonedTime& time) {
  std::int64_t nanos = 0;
  std::string out = FormatCivilSeconds(time, nanos);
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    // 120000000 becomes "12". As nanos is not 0, a digit other than '0' is there to be found.
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out.append(".").append(fraction);
  }
  return out + FormatOffset(time.offset_seconds);
}

std::string FormatRfc3339(const ZonedTime& time) {
  std::int64_t nanos = 0;
  return FormatCivilSeconds(time, nanos) + FormatOffset(time.offset_seconds);
}

std::optional<ZonedTime> ParseRfc3339(std::string_view text) {
  // Left unset here: they are read only after every ReadDigits below has succeeded and filled
  // them.
  int year, month, day, hour, minute, second;
  if (!ReadDigits(text, 0, 4, year) || !Expect(text, 4, '-') || !ReadDigits(text, 5, 2, month) ||
      !Expect(text, 7, '-') || !ReadDigits(text, 8, 2, day) || !Expect(text, 10, 'T') ||
      !ReadDigits(text, 11, 2, hour) || !Expect(text, 13, ':') ||
      !ReadDigits(text, 14, 2, minute) || !Expect(text, 16, ':') ||
      !ReadDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The length of "yyyy-mm-ddThh:mm:ss". ParseFraction moves it past a fraction or leaves it, so
  // ParseOffset starts at the right place either way.
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  int offset = 0;
  if (!ParseFraction(text, pos, nanos) || !ParseOffset(text, pos, offset)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  // ok() refuses days the month does not have, such as 2023-02-29. A leap second written as 60 is
  // refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const TimePoint local = std::chrono::sys_days(ymd) + hours(hour) + minutes(minute) +
                          seconds(second) + nanoseconds(nanos);
  // 10:00 at +02:00 is stored as 08:00 UTC with offset 7200, so the text's own offset survives for
  // formatting.
  return ZonedTime{local - seconds(offset), offset};
}

std::int64_t UnixMillis(TimePoint time) {
  // Rounds toward the past: one nanosecond before the epoch gives -1, not 0.
  return floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

std::int64_t UnixNanos(TimePoint time) { return time.time_since_epoch().count(); }

TimePoint FromUnixMillis(std::int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

std::string FormatLocal(TimePoint time, const char* strftime_format) {
  const std::time_t t = Clock::to_time_t(floor<seconds>(time));
  std::tm tm{};
  localtime_r(&t, &tm);
  // strftime returns 0 both for "too small" and for an empty result; grow a few times.
  constexpr std::size_t kInitialSize = 128;
  constexpr std::size_t kMaxSize = 16384;
  // The sizes tried are 128, 512, 2048 and 8192. A format whose result is empty goes through all
  // four and then returns "".
  for (std::size_t size = kInitialSize; size <= kMaxSize; size *= 4) {
    std::string buf(size, '\0');
    const std::size_t n = std::strftime(buf.data(), buf.size(), strftime_format, &tm);
    if (n > 0) return buf.substr(0, n);
  }
  return "";
}

int MicrosOfSecond(TimePoint time) {
  // Counted from the second at or before time, so it is not negative: -0.25 s lies 0.75 s after
  // second -1 and gives 750000.
  const auto within = time - floor<seconds>(time);
  return static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(within).count());
}

}  // namespace common
