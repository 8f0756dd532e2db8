#include "common/utf8.h"

#include <iconv.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Decoded {
  std::size_t length;  // bytes taken: the character, or the maximal invalid subpart
  bool valid;
  bool incomplete;  // invalid only because the text ended: more bytes could complete it
};

bool InRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The allowed range of the second byte and the total length for a lead byte (Unicode
// Table 3-7). A length of 0 marks a byte that never starts a character.
struct LeadInfo {
  std::size_t length;
  unsigned char second_lo;
  unsigned char second_hi;
};

LeadInfo Lead(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (InRange(c, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};
  if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (InRange(c, 0xE1, 0xEF)) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};
  if (InRange(c, 0xF1, 0xF3)) return {4, 0x80, 0xBF};
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Decodes the character at text[pos]. An invalid sequence takes the lead byte and the
// continuation bytes that were still acceptable, so each maximal subpart is one error.
Decoded DecodeAt(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  const LeadInfo info = Lead(lead);
  if (info.length == 0) return {1, false, false};
  if (info.length == 1) return {1, true, false};
  std::size_t taken = 1;
  while (taken < info.length) {
    if (pos + taken >= text.size()) return {taken, false, true};
    const auto c = static_cast<unsigned char>(text[pos + taken]);
    const bool ok =
        taken == 1 ? InRange(c, info.second_lo, info.second_hi) : InRange(c, 0x80, 0xBF);
    if (!ok) return {taken, false, false};
    ++taken;
  }
  return {taken, true, false};
}

// Bytes of the first character counted as RuneCount counts: an invalid byte is one.
std::size_t RuneWidthAt(std::string_view text, std::size_t pos) {
  const Decoded d = DecodeAt(text, pos);
  return d.valid ? d.length : 1;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII, the bulk of terminal output, a word at a time.
    std::uint64_t word;
    if (pos + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + pos, sizeof word);
      const std::uint64_t high = word & 0x8080808080808080ULL;
      if (high == 0) {
        pos += sizeof word;
        continue;
      }
      // The ASCII bytes before the first other one (mixed text: words between CJK).
      if constexpr (std::endian::native == std::endian::little) {
        pos += static_cast<std::size_t>(std::countr_zero(high)) / 8;
      }
    }
    const Decoded d = DecodeAt(text, pos);
    if (!d.valid) return false;
    pos += d.length;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded d = DecodeAt(text, pos);
    if (d.valid) {
      out.append(text.substr(pos, d.length));
    } else {
      out.append(kReplacement);
    }
    pos += d.length;
  }
  return out;
}

std::size_t RuneCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += RuneWidthAt(text, pos)) ++count;
  return count;
}

std::string TruncateRunes(std::string_view text, std::size_t max_runes) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_runes && pos < text.size(); ++n) pos += RuneWidthAt(text, pos);
  return std::string(text.substr(0, pos));
}

std::size_t CompletePrefixLength(std::string_view text) {
  constexpr std::size_t kMaxTail = 3;  // a 4-byte character missing its last byte
  for (std::size_t back = 1; back <= kMaxTail && back <= text.size(); ++back) {
    const std::size_t start = text.size() - back;
    const auto c = static_cast<unsigned char>(text[start]);
    if (InRange(c, 0x80, 0xBF)) continue;  // continuation byte: look further back
    // Carry only a tail that more bytes could still turn into a valid character.
    const Decoded d = DecodeAt(text, start);
    return d.incomplete ? start : text.size();
  }
  return text.size();
}

std::string Utf8Carry::Feed(std::string_view chunk) {
  if (tail_.empty()) {
    // The usual case: one copy of the chunk, less its incomplete tail.
    const std::size_t keep_from = CompletePrefixLength(chunk);
    tail_.assign(chunk.substr(keep_from));
    return std::string(chunk.substr(0, keep_from));
  }
  tail_.append(chunk);
  const std::size_t keep_from = CompletePrefixLength(tail_);
  std::string out = tail_.substr(0, keep_from);
  tail_.erase(0, keep_from);
  return out;
}

std::string Utf8Carry::Flush() {
  std::string out;
  out.swap(tail_);
  return out;
}

bool IsUnicodeSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Byte length of the white-space code point that starts at text[pos], or 0. Every space
// is at most 3 bytes long.
std::size_t SpaceAt(std::string_view text, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const std::size_t left = text.size() - pos;
  if (b(0) < 0x80) return IsUnicodeSpace(b(0)) ? 1 : 0;
  if ((b(0) & 0xE0) == 0xC0 && left >= 2 && (b(1) & 0xC0) == 0x80) {
    return IsUnicodeSpace(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)) ? 2 : 0;
  }
  if ((b(0) & 0xF0) == 0xE0 && left >= 3 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    return IsUnicodeSpace(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)) ? 3 : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  std::size_t begin = 0;
  for (std::size_t n; begin < text.size() && (n = SpaceAt(text, begin)) > 0;) begin += n;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = 0;
    for (std::size_t k = 1; k <= 3 && k <= end - begin; ++k) {
      if (SpaceAt(text.substr(0, end), end - k) == k) {
        n = k;
        break;
      }
    }
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

namespace {

std::optional<std::string> DecodeGb18030(std::string_view bytes) {
  const iconv_t cd = ::iconv_open("UTF-8", "GB18030");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  // A GB18030 character of n bytes never needs more than 2n bytes of UTF-8.
  std::string out(bytes.size() * 2 + 4, '\0');
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  char* next = out.data();
  size_t out_left = out.size();
  const bool ok = ::iconv(cd, &in, &in_left, &next, &out_left) != static_cast<size_t>(-1) &&
                  ::iconv(cd, nullptr, nullptr, &next, &out_left) != static_cast<size_t>(-1);
  ::iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(next - out.data()));
  return out;
}

}  // namespace

std::string DecodeLocalText(std::string_view bytes) {
  if (IsValidUtf8(bytes)) return std::string(bytes);
  if (auto decoded = DecodeGb18030(bytes)) return *decoded;
  return SanitizeUtf8(bytes);
}

std::pair<char32_t, std::size_t> DecodeRune(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || b0 > 0xF4 || pos + len > text.size()) return {char32_t(-1), 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {char32_t(-1), 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMinForLen[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinForLen[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {char32_t(-1), 1};
  }
  return {cp, len};
}

void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::string CutRunes(std::string_view text, std::size_t max) {
  if (RuneCount(text) <= max) return std::string(text);
  return TruncateRunes(text, max) + "\u2026";
}

}  // namespace common
