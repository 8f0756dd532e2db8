/*
 * Measures terminal escape sequences byte by byte and changes nothing. The three scanners return a
 * length counted from pos, with 0 for no complete sequence; ControlSequenceLength checks the two
 * introducer bytes and leaves the rest to ControlSequenceTailLength.
 */
#include "common/term_escape.h"

namespace common {
namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

bool InRange(char c, unsigned char lo, unsigned char hi) {
  const auto b = static_cast<unsigned char>(c);
  return b >= lo && b <= hi;
}

}  // namespace

std::size_t ControlSequenceTailLength(std::string_view text, std::size_t pos) {
  std::size_t i = pos;
  while (i < text.size() && InRange(text[i], 0x30, 0x3F)) ++i;  // parameter bytes
  while (i < text.size() && InRange(text[i], 0x20, 0x2F)) ++i;  // intermediate bytes
  // In "1;31m" four parameter bytes are passed and "m" ends the sequence, which gives 5.
  if (i >= text.size() || !InRange(text[i], 0x40, 0x7E)) return 0;
  return i + 1 - pos;
}

std::size_t ControlSequenceLength(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != kEsc || text[pos + 1] != '[') return 0;
  const std::size_t tail = ControlSequenceTailLength(text, pos + 2);
  // A complete tail is at least 1 long, as the final byte counts, so 0 is free to mean failure.
  return tail == 0 ? 0 : tail + 2;
}

std::size_t OscLength(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size() || text[pos] != kEsc || text[pos + 1] != ']') return 0;
  // The text may hold any character but BEL and ESC, so the first of them ends it.
  for (std::size_t i = pos + 2; i < text.size(); ++i) {
    if (text[i] == kBel) return i + 1 - pos;
    if (text[i] != kEsc) continue;
    // An ESC without a backslash after it ends the search with 0, even when a BEL follows later.
    return i + 1 < text.size() && text[i + 1] == '\\' ? i + 2 - pos : 0;
  }
  return 0;
}

}  // namespace common
