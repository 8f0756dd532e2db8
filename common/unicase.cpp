#include "common/unicase.h"

#include <langinfo.h>
#include <locale.h>
#include <string.h>
#include <unicase.h>
#include <unistr.h>
#include <uniwidth.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/utf8.h"

namespace common {
namespace {

const std::uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// libunistring wants valid UTF-8; anything else becomes U+FFFD first.
std::string Valid(std::string_view text) {
  if (IsValidUtf8(text)) return std::string(text);
  return SanitizeUtf8(text);
}

// Upper case without "-" and "_", so "Shift_JIS", "SJIS" and "big5-hkscs" compare simply.
std::string CharsetKey(std::string_view charset) {
  std::string key;
  for (char c : charset) {
    if (c == '-' || c == '_') continue;
    key.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return key;
}

bool IsLegacyCjkCharset(std::string_view charset) {
  static const char* const kSets[] = {"GBK",       "GB18030", "GB2312", "EUCCN", "BIG5",
                                      "BIG5HKSCS", "EUCTW",   "EUCJP",  "EUCKR", "SHIFTJIS",
                                      "SJIS",      "CP932",   "CP936",  "CP949", "CP950",
                                      "CP51932",   "UHC",     "JOHAB",  "MS932", "WINDOWS31J"};
  const std::string key = CharsetKey(charset);
  return std::any_of(std::begin(kSets), std::end(kSets), [&](const char* s) { return key == s; });
}

// The character set a locale name stands for: the part after "." (before any "@"), or
// what the C library says for a name without one (such as "zh_CN").
std::string CharsetOfLocale(const std::string& name) {
  if (name == "C" || name == "POSIX") return "ANSI_X3.4-1968";
  const auto dot = name.find('.');
  if (dot != std::string::npos) {
    const auto at = name.find('@', dot);
    return name.substr(dot + 1, at == std::string::npos ? std::string::npos : at - dot - 1);
  }
  locale_t loc = newlocale(LC_CTYPE_MASK, name.c_str(), static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return {};
  std::string codeset = nl_langinfo_l(CODESET, loc);
  freelocale(loc);
  return codeset;
}

// How often a byte turns up in terminal text, as a rank (higher is more often): the
// space and the letters by their English frequency; lead bytes of multi-byte characters
// (every CJK character has one) above all letters; other bytes, continuation bytes among
// them, rank lowest.
int Commonness(char c) {
  constexpr std::string_view kByFrequency = "zqjxkvbywgpfmucdlhrsnioate ";  // rarest first
  const auto b = static_cast<unsigned char>(c);
  if (b >= 0xC0) return static_cast<int>(kByFrequency.size()) + 1;
  const std::size_t at = kByFrequency.find(c);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

// Whether word occurs in text. memchr looks for the word's rarest byte and each hit is
// compared in full: a search led by the first byte would stop at every "e" of "error".
bool Contains(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  if (word.size() > text.size()) return false;
  std::size_t anchor = 0;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (Commonness(word[i]) < Commonness(word[anchor])) anchor = i;
  }
  const char* from = text.data() + anchor;
  // One past the last place where the anchor byte can start a whole word.
  const char* const end = text.data() + text.size() - word.size() + anchor + 1;
  while (from < end) {
    const auto* hit = static_cast<const char*>(::memchr(from, word[anchor], end - from));
    if (hit == nullptr) return false;
    if (::memcmp(hit - anchor, word.data(), word.size()) == 0) return true;
    from = hit + 1;
  }
  return false;
}

}  // namespace

std::string ToLowerUnicode(std::string_view text) {
  const std::string valid = Valid(text);
  if (valid.empty()) return {};
  std::size_t length = 0;
  std::unique_ptr<std::uint8_t, FreeDeleter> out(
      u8_tolower(Bytes(valid), valid.size(), "", nullptr, nullptr, &length));
  if (!out) return valid;  // out of memory: the text as it was beats nothing
  return std::string(reinterpret_cast<const char*>(out.get()), length);
}

bool EqualFold(std::string_view a, std::string_view b) {
  const std::string va = Valid(a);
  const std::string vb = Valid(b);
  int result = 0;
  if (u8_casecmp(Bytes(va), va.size(), Bytes(vb), vb.size(), "", nullptr, &result) != 0) {
    return va == vb;
  }
  return result == 0;
}

std::size_t DisplayWidth(std::string_view text, bool ambiguous_wide) {
  // A CJK encoding name makes uc_width count ambiguous characters two columns.
  const char* encoding = ambiguous_wide ? "GBK" : "UTF-8";
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [cp, len] = DecodeRune(text, pos);
    pos += len;
    if (cp == static_cast<char32_t>(-1)) cp = 0xFFFD;
    const int w = uc_width(static_cast<ucs4_t>(cp), encoding);
    if (w > 0) width += static_cast<std::size_t>(w);
  }
  return width;
}

namespace detail {

bool AmbiguousWideFor(const char* lc_all, const char* lc_ctype, const char* lang,
                      const char* wt_session) {
  if (wt_session != nullptr && *wt_session != '\0') return false;
  const char* name = nullptr;
  for (const char* candidate : {lc_all, lc_ctype, lang}) {
    if (candidate != nullptr && *candidate != '\0') {
      name = candidate;
      break;
    }
  }
  if (name == nullptr) return false;
  return IsLegacyCjkCharset(CharsetOfLocale(name));
}

}  // namespace detail

bool AmbiguousWideConsole() {
  static const bool wide = detail::AmbiguousWideFor(std::getenv("LC_ALL"), std::getenv("LC_CTYPE"),
                                                    std::getenv("LANG"), std::getenv("WT_SESSION"));
  return wide;
}

bool SurelyLacksFolded(std::string_view text, std::initializer_list<std::string_view> words) {
  constexpr std::string_view kKelvin = "\u212A";
  constexpr std::string_view kLongS = "\u017F";
  if (Contains(text, kKelvin) || Contains(text, kLongS)) return false;
  std::size_t longest = 0;
  for (std::string_view w : words) longest = std::max(longest, w.size());
  // Lower-cased a block at a time, each overlapping the last by a word less one byte, so
  // a megabyte of text costs no megabyte of copy.
  constexpr std::size_t kBlock = 4096;
  if (longest == 0 || longest > kBlock) return false;
  std::array<char, kBlock> lower;
  for (std::size_t start = 0;; start += kBlock - (longest - 1)) {
    const std::size_t n = std::min(kBlock, text.size() - start);
    std::transform(text.begin() + start, text.begin() + start + n, lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const std::string_view block(lower.data(), n);
    for (std::string_view w : words) {
      if (Contains(block, w)) return false;
    }
    if (start + n >= text.size()) return true;
  }
}

}  // namespace common
