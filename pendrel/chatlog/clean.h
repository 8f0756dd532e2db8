#pragma once
// Cleaning of raw terminal output for the transcript: screen clears, escape sequences,
// carriage-return redraws, control characters, command tags, banners and each tool's
// interface chrome. Pure functions on UTF-8 text (invalid bytes become U+FFFD); the
// patterns are compiled once and shared, so any thread may call.
#include <string>
#include <string_view>

#include "common/utf8.h"

namespace pendrel::chatlog {

// The interface chrome of a tool whose lines the transcript drops; the tool-kind table says
// which a tool has.
enum class Chrome { kNone, kClaudeCode, kKimi, kCodex };

// The whole cleaning of one flush; chrome selects the chrome filters. The result is trimmed.
std::string processANSIOutput(std::string_view raw, Chrome chrome);
// The same on the caller's buffer, which ends up holding the result: a flush of a
// megabyte then needs no second megabyte.
void processANSIOutputInPlace(std::string& text, Chrome chrome);

// What follows the last screen clear (ESC[H ESC[2J, ESC[1;1H ESC[2J, ESC[2J ESC[H,
// ESC[2J, form feed); the whole text without one.
std::string_view keepAfterLastClear(std::string_view text);
// The escape sequences a flush drops, as RE2 pattern text: control sequences,
// operating-system commands, device-control and similar strings (ESC P, X, ^ or _ up to
// ESC "\"), then any other two-character escape (ESC and a character but "[").
std::string TranscriptEscapePattern();
// Valid UTF-8 text without those sequences and without BEL; scanned without the pattern.
std::string DropEscapes(std::string_view text);
// Carriage-return redraw per line: a shorter piece overwrites the start, a longer or
// equal one replaces the line. Counts code points; text must be valid UTF-8.
std::string processCR(std::string_view text);
// Drops <command-...>/<local-command-...> tag lines and model/ready/token banners.
std::string stripACPCommandTags(std::string_view text);
// Drops the lines the tool's filter list matches.
std::string stripTUIChrome(std::string_view text, Chrome chrome);

// True when the text, trimmed, has at least 14 code points.
bool isWorthRecording(std::string_view text);

using common::TrimSpace;

}  // namespace pendrel::chatlog
