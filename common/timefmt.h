#pragma once
// Time texts: RFC 3339 with fractional seconds and the zone offset kept, RFC 3339 to the
// second, Unix milliseconds and nanoseconds, and local calendar formatting.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// A point in time with the zone offset it was written in, so that a parsed text
// formats back to itself.
struct ZonedTime {
  TimePoint time{};
  int offset_seconds = 0;  // east of UTC
  bool operator==(const ZonedTime&) const = default;
};

TimePoint Now();
// The local zone's offset at that time.
ZonedTime ToLocal(TimePoint time);

// "2026-01-02T15:04:05.123456789+08:00", trailing zeros of the fraction dropped, no
// fraction when it is zero, "Z" for offset 0.
std::string FormatRfc3339Nano(const ZonedTime& time);
// "2026-01-02T15:04:05+08:00" ("Z" for offset 0).
std::string FormatRfc3339(const ZonedTime& time);
// Accepts both forms (any fraction length up to 9 digits, "Z" or "+hh:mm"/"-hh:mm").
std::optional<ZonedTime> ParseRfc3339(std::string_view text);

std::int64_t UnixMillis(TimePoint time);
std::int64_t UnixNanos(TimePoint time);
TimePoint FromUnixMillis(std::int64_t ms);

// strftime on the local calendar (localtime_r), e.g. "%Y-%m-%d %H:%M:%S".
std::string FormatLocal(TimePoint time, const char* strftime_format);
// Microseconds within the second, 0..999999, for log lines.
int MicrosOfSecond(TimePoint time);

}  // namespace common
