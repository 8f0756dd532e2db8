#pragma once
// The terminal escape sequences that output cleaning removes, as RE2 pattern text to
// compose into a cleaner's own pattern (each is one alternative, without anchors):
//
//   static const re2::RE2 re(std::string(common::kControlSequencePattern) + "|" +
//                            std::string(common::kOscPattern));
//
// and as scanners that measure the same sequences without a regular expression, for the
// cleaners on the hot path of terminal output:
//
//   if (std::size_t n = common::ControlSequenceLength(text, pos)) pos += n;
//
// Shapes follow ECMA-48. A control sequence is ESC "[", any parameter bytes 0x30-0x3F
// ("0"-"9", ":", ";", "<", "=", ">", "?"), any intermediate bytes 0x20-0x2F and one final
// byte 0x40-0x7E, so private modes such as ESC "[?2004h" (bracketed paste, which every
// bash prompt switches on) and cursor styles such as ESC "[ q" go whole. An
// operating-system command is ESC "]" up to the first BEL or ESC "\": a hyperlink
// ESC "]8;;url" ESC "\" text ESC "]8;;" ESC "\" keeps its text. A sequence cut off at the
// end of a chunk does not match and is left as it is.
//
// The scanners are pure and agree with the patterns on valid UTF-8 (an operating-system
// command's text may hold any character); on invalid bytes RE2 has quirks of its own, so
// callers with such text use the patterns.

#include <cstddef>
#include <string_view>

namespace common {

inline constexpr std::string_view kControlSequencePattern = R"(\x1b\[[0-?]*[ -/]*[@-~])";
inline constexpr std::string_view kOscPattern = R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))";

// Bytes of the control sequence (kControlSequencePattern) at text[pos], or 0.
std::size_t ControlSequenceLength(std::string_view text, std::size_t pos);
// Bytes of the operating-system command (kOscPattern) at text[pos], or 0.
std::size_t OscLength(std::string_view text, std::size_t pos);
// Bytes of the parameter, intermediate and final bytes of a control sequence whose
// introducer ends just before text[pos], or 0 when no final byte follows them.
std::size_t ControlSequenceTailLength(std::string_view text, std::size_t pos);

}  // namespace common
