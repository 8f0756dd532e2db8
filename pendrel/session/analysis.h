#pragma once
// Terminal output analysis: the fixed output patterns of the session package and the
// pure computations on them (plain text, error line, invalid session, resume candidate,
// session id, status line). Patterns are compiled once and shared; every function is
// pure and may be called from any thread. Inputs are raw terminal bytes (escape
// sequences included) of at most a few KiB.
//
//   std::string status = extractStatusLine(chunk);      // "" when nothing qualifies
//   std::string plain = StripEscapes(chunk);
//   if (HasErrorLine(plain)) ...

#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace pendrel::session {

// Status texts longer than this many code points are cut to kStatusKeepRunes + "...".
inline constexpr std::size_t kStatusMaxRunes = 55;
inline constexpr std::size_t kStatusKeepRunes = 52;
// Longest session id accepted from outside (output or files).
inline constexpr std::size_t kMaxSessionIdBytes = 128;

// The compiled patterns, for callers that apply them themselves.
const re2::RE2& EscapeSequencePattern();
const re2::RE2& ErrorLinePattern();
const re2::RE2& SessionIdPattern();
const re2::RE2& ResumeOptionPattern();
const re2::RE2& SessionTokenPattern();
const re2::RE2& InvalidSessionPattern();

// The chunk with every escape sequence removed.
std::string StripEscapes(std::string_view chunk);
// True when a plain chunk holds a line that begins (after white space) with an error word.
bool HasErrorLine(std::string_view plain);
// True when a plain chunk says that the resumed conversation id was rejected.
bool IsInvalidSession(std::string_view plain);
// The id of a "--resume ID" / "codex resume ID" option, else of a "-s ses_..." token,
// else "".
std::string ResumeCandidate(std::string_view plain);

// The conversation id shown in raw output (a UUID after "session", "--resume" and the
// like, else a "ses_" token), or "".
std::string extractSessionID(std::string_view text);
// The last meaningful line of a raw chunk, spinner and bullets stripped, or "".
std::string extractStatusLine(std::string_view chunk);
// The same of a chunk already stripped (StripEscapes), so a caller that needs both strips once.
std::string StatusLineOfPlain(std::string_view plain);

// True when id has the shape of a conversation id (a UUID, any case, or "ses_" and
// letters and digits) and is at most kMaxSessionIdBytes long. Ids from outside that
// fail this are never reported, since they end up as one argument of a tool's command.
bool IsValidSessionID(std::string_view id);

}  // namespace pendrel::session
