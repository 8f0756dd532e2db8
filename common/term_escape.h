#pragma once
// The terminal escape sequences that output cleaning removes, as RE2 pattern text to
// compose into a cleaner's own pattern (each is one alternative, without anchors):
//
//   static const re2::RE2 re(std::string(common::kControlSequencePattern) + "|" +
//                            std::string(common::kOscPattern));
//
// Shapes follow ECMA-48. A control sequence is ESC "[", any parameter bytes 0x30-0x3F
// ("0"-"9", ":", ";", "<", "=", ">", "?"), any intermediate bytes 0x20-0x2F and one final
// byte 0x40-0x7E, so private modes such as ESC "[?2004h" (bracketed paste, which every
// bash prompt switches on) and cursor styles such as ESC "[ q" go whole. An
// operating-system command is ESC "]" up to the first BEL or ESC "\": a hyperlink
// ESC "]8;;url" ESC "\" text ESC "]8;;" ESC "\" keeps its text. A sequence cut off at the
// end of a chunk does not match and is left as it is.

#include <string_view>

namespace common {

inline constexpr std::string_view kControlSequencePattern = R"(\x1b\[[0-?]*[ -/]*[@-~])";
inline constexpr std::string_view kOscPattern = R"(\x1b\][^\x07\x1b]*(?:\x07|\x1b\\))";

}  // namespace common
