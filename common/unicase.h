#pragma once
// Unicode-aware lower-casing, case-insensitive comparison and terminal column widths
// (libunistring), for matching names typed by people and lining up console tables.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace common {

// Full Unicode lower case. Invalid UTF-8 is made valid first.
std::string ToLowerUnicode(std::string_view text);

// Equal under Unicode case folding ("Straße" and "STRASSE" too).
bool EqualFold(std::string_view a, std::string_view b);

// Terminal columns of the text: East Asian wide and full-width characters two, combining
// and zero-width characters none, control characters none, all others one; characters of
// ambiguous East Asian width (such as "●", "○", "└", "─") two when ambiguous_wide.
std::size_t DisplayWidth(std::string_view text, bool ambiguous_wide);

// Whether this console draws ambiguous-width characters two columns wide: the locale's
// character set (LC_ALL, LC_CTYPE, LANG) is one of the legacy CJK sets (GBK, GB18030,
// GB2312, BIG5, BIG5-HKSCS, EUC-JP, EUC-KR, SHIFT_JIS, CP949...) and the process does not
// run inside Windows Terminal (WT_SESSION set). Read once and remembered.
bool AmbiguousWideConsole();

// True when none of the words (lower-case ASCII) can occur in text under the case
// folding of a case-insensitive RE2 pattern: a cheap test that spares the pattern. Besides
// the ASCII cases, "k" folds with U+212A KELVIN SIGN and "s" with U+017F LONG S, so text
// holding either of those is never excluded.
bool SurelyLacksFolded(std::string_view text, std::initializer_list<std::string_view> words);

namespace detail {
// The decision of AmbiguousWideConsole from the given variable values (null when unset).
bool AmbiguousWideFor(const char* lc_all, const char* lc_ctype, const char* lang,
                      const char* wt_session);
}  // namespace detail

}  // namespace common
