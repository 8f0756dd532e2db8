#pragma once
// Texts in the forms other programs of this system expect: a double-quoted text with
// backslash escapes (%q) and a duration such as "1m30s" (%v of a duration).

#include <chrono>
#include <string>
#include <string_view>

namespace common {

// Double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, other control and
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid bytes as \xNN,
// printable Unicode kept as it is.
std::string Quote(std::string_view text);

// "0s", "1.5s", "1m30s", "2h0m0s", "500ms", "1.2µs", "800ns", "-3s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace common
