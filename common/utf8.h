#pragma once
// UTF-8 helpers: sanitising text from outside, cutting by code points and carrying an
// incomplete tail between chunks of a stream.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

bool IsValidUtf8(std::string_view text);
// Every invalid byte sequence becomes U+FFFD (one per maximal invalid subpart).
std::string SanitizeUtf8(std::string_view text);
// Number of code points (an invalid byte counts as one).
std::size_t RuneCount(std::string_view text);
// The first max_runes code points of text (never splits a character).
std::string TruncateRunes(std::string_view text, std::size_t max_runes);
// Length of the longest prefix of text that does not end inside a character that could
// still be completed by more bytes; text.substr(result) is the incomplete tail (0-3 bytes).
std::size_t CompletePrefixLength(std::string_view text);

// Cuts a byte stream at character boundaries. Not thread-safe; one per stream.
//   Utf8Carry carry;  out(carry.Feed(chunk)); ... out(carry.Flush());
class Utf8Carry {
 public:
  // Returns the carried tail plus the chunk, minus an incomplete tail kept for next time.
  std::string Feed(std::string_view chunk);
  // Returns whatever is still carried (at end of stream), leaving the carry empty.
  std::string Flush();
  bool Empty() const { return tail_.empty(); }

 private:
  std::string tail_;
};

// Output of tools that may write the Simplified-Chinese code page: valid UTF-8 unchanged,
// else decoded as GB18030, else every invalid sequence as U+FFFD.
std::string DecodeLocalText(std::string_view bytes);

// One code point at text[pos] (pos < text.size()): its value and byte length; an invalid
// byte gives (char32_t(-1), 1).
std::pair<char32_t, std::size_t> DecodeRune(std::string_view text, std::size_t pos);
// Appends the UTF-8 form of a valid code point.
void AppendRune(std::string& out, char32_t cp);

// White space as Unicode defines it (the ASCII controls \t to \r, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t cp);
// text without leading and trailing white space (IsUnicodeSpace); invalid bytes are kept.
std::string_view TrimSpace(std::string_view text);
// The text split at line feeds; a text without one is one line, a final line feed leaves
// an empty last line.
std::vector<std::string_view> SplitLines(std::string_view text);
// The first max code points of text, with "…" (U+2026) after them when something was cut.
std::string CutRunes(std::string_view text, std::size_t max);

}  // namespace common
