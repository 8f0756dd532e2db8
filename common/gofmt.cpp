#include "common/gofmt.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace common {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// Characters that are not graphic: controls, separators other than the ASCII space,
// format characters, surrogates, private use and noncharacters. Unassigned code points
// are treated as printable, which keeps this table small.
constexpr std::array kNonPrintable = {
    Range{0x0000, 0x001F},    Range{0x007F, 0x00A0},   Range{0x00AD, 0x00AD},
    Range{0x0600, 0x0605},    Range{0x061C, 0x061C},   Range{0x06DD, 0x06DD},
    Range{0x070F, 0x070F},    Range{0x1680, 0x1680},   Range{0x180E, 0x180E},
    Range{0x2000, 0x200F},    Range{0x2028, 0x202F},   Range{0x205F, 0x206F},
    Range{0x3000, 0x3000},    Range{0xD800, 0xF8FF},   Range{0xFDD0, 0xFDEF},
    Range{0xFEFF, 0xFEFF},    Range{0xFFF9, 0xFFFB},   Range{0x110BD, 0x110BD},
    Range{0x1D173, 0x1D17A},  Range{0xE0001, 0xE0001}, Range{0xE0020, 0xE007F},
    Range{0xF0000, 0x10FFFF},
};

bool IsPrint(char32_t r) {
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNonPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

// Decodes one valid character at text[pos]; width 0 means the byte there is invalid.
struct Rune {
  char32_t value;
  std::size_t width;
};

Rune DecodeRune(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t width;
  char32_t value;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    width = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    width = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    width = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (pos + width > text.size()) return {0, 0};
  for (std::size_t i = 1; i < width; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    value = (value << 6) | (b & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {0, 0};
  return {value, width};
}

void AppendEscaped(std::string& out, char32_t r, std::string_view bytes) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    out.append(bytes);
    return;
  }
  // The one-letter escapes, in the same order as their letters.
  constexpr std::string_view kEscaped = "\a\b\f\n\r\t\v";
  constexpr std::string_view kLetters = "abfnrtv";
  if (const std::size_t i = kEscaped.find(static_cast<char>(r)); r < 0x80 && i != kEscaped.npos) {
    out.push_back('\\');
    out.push_back(kLetters[i]);
    return;
  }
  if (r < ' ' || r == 0x7F) {
    out.append(fmt::format("\\x{:02x}", static_cast<std::uint32_t>(r)));
  } else if (r < 0x10000) {
    out.append(fmt::format("\\u{:04x}", static_cast<std::uint32_t>(r)));
  } else {
    out.append(fmt::format("\\U{:08x}", static_cast<std::uint32_t>(r)));
  }
}

// Writes the digits of v / 10^prec after the point into the tail of buf, leaving out
// trailing zeros (and the point when the fraction is zero). Returns the new start.
std::size_t FormatFraction(char* buf, std::size_t w, std::uint64_t& v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

std::size_t FormatInt(char* buf, std::size_t w, std::uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  return w;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const Rune rune = DecodeRune(text, pos);
    if (rune.width == 0) {
      out.append(fmt::format("\\x{:02x}", static_cast<unsigned char>(text[pos])));
      ++pos;
      continue;
    }
    AppendEscaped(out, rune.value, text.substr(pos, rune.width));
    pos += rune.width;
  }
  out.push_back('"');
  return out;
}

// Time's Duration.String: units below a second use the largest unit that fits (ns, µs,
// ms) with a fraction; from a second on, h/m/s with the fraction on the seconds.
std::string FormatDuration(std::chrono::nanoseconds d) {
  constexpr std::uint64_t kMicro = 1000;
  constexpr std::uint64_t kMilli = 1000 * kMicro;
  constexpr std::uint64_t kSecond = 1000 * kMilli;
  char buf[32];  // the longest, "-2562047h47m16.854775808s", needs 25
  std::size_t w = sizeof buf;
  const bool negative = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = ~u + 1;  // well defined also for the most negative value
  buf[--w] = 's';
  if (u < kSecond) {
    int prec = 0;
    if (u == 0) return "0s";
    if (u < kMicro) {
      buf[--w] = 'n';
    } else if (u < kMilli) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFraction(buf, w, u, prec);
    w = FormatInt(buf, w, u);
  } else {
    w = FormatFraction(buf, w, u, 9);
    w = FormatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace common
