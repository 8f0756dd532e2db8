#include "pendrel/session/analysis.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <cstdlib>
#include <vector>

#include <re2/re2.h>

#include "common/term_escape.h"
#include "common/utf8.h"

namespace pendrel::session {
namespace {

const re2::RE2& Compile(const re2::RE2* re) {
  // A pattern that does not compile is a programming error; fail loudly at first use.
  if (!re->ok()) std::abort();
  return *re;
}

// True when text is ASCII and holds none of the (lower-case) words in any case: a
// pattern that needs one of them cannot match then, and the cheap search spares the
// regular expression on most chunks of a busy stream. Non-ASCII text could fold onto a
// word under Unicode case folding, so it is never excluded.
bool SurelyLacks(std::string_view text, std::initializer_list<std::string_view> words) {
  std::string lower(text);
  for (char& c : lower) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::none_of(words.begin(), words.end(), [&](std::string_view w) {
    return lower.find(w) != std::string::npos;
  });
}

// Unicode White_Space, as a trim of text for display expects.
bool IsSpace(char32_t c) {
  if (c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0) return true;
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200A)) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

constexpr std::array<char32_t, 30> kSpinnerSet = {
    0x28FE, 0x28FD, 0x28FB, 0x28BF, 0x287F, 0x28DF, 0x28EF, 0x28F7, 0x280B, 0x2819,
    0x2839, 0x2838, 0x283C, 0x2834, 0x2826, 0x2827, 0x2807, 0x280F, 0x25CF, 0x2713,
    0x2717, 0x2726, 0x2022, 0x25B8, 0x25BE, 0x25B6, 0x25BA, 0x2192, ' ',    '\t'};

bool IsSpinner(char32_t c) {
  return std::find(kSpinnerSet.begin(), kSpinnerSet.end(), c) != kSpinnerSet.end();
}

// Decodes the code point at text[pos]; an invalid byte decodes as U+FFFD of length 1.
std::size_t DecodeRune(std::string_view text, std::size_t pos, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 1) {
    out = b0;
    return 1;
  }
  const std::string_view rest = text.substr(pos, len);
  if (len == 0 || rest.size() < len || !common::IsValidUtf8(rest)) {
    out = 0xFFFD;
    return 1;
  }
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (rest[i] & 0x3F);
  out = cp;
  return len;
}

// Drops leading code points for which drop(c) holds.
template <typename Pred>
std::string_view TrimLeft(std::string_view text, Pred drop) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    const std::size_t len = DecodeRune(text, pos, c);
    if (!drop(c)) break;
    pos += len;
  }
  return text.substr(pos);
}

// Drops trailing white space (checked per code point from the start, so multi-byte
// spaces are found).
std::string_view TrimRightSpace(std::string_view text) {
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    pos += DecodeRune(text, pos, c);
    if (!IsSpace(c)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view TrimSpace(std::string_view text) {
  return TrimRightSpace(TrimLeft(text, IsSpace));
}

// First capture group of the leftmost match, or "".
std::string FirstGroup(const re2::RE2& re, std::string_view text) {
  std::string group;
  if (!re2::RE2::PartialMatch(text, re, &group)) return {};
  return group;
}

const re2::RE2& LetterOrDigit() {
  static const re2::RE2* re = new re2::RE2(R"([\p{L}\p{Nd}])");
  return Compile(re);
}

}  // namespace

const re2::RE2& EscapeSequencePattern() {
  // Whole control sequences (ESC "[" or the one-character CSI U+009B, then parameter,
  // intermediate and final bytes) and operating-system commands.
  static const re2::RE2* re =
      new re2::RE2(std::string(common::kControlSequencePattern) + "|" +
                   std::string(common::kOscPattern) + "|" + R"(\x9b[0-?]*[ -/]*[@-~])");
  return Compile(re);
}

const re2::RE2& ErrorLinePattern() {
  static const re2::RE2* re =
      new re2::RE2(R"((?m)(?:^|\n)\s*(?:(?i:error|panic|fatal)[:\s]|FAILED\b|exit code [1-9]))");
  return Compile(re);
}

const re2::RE2& SessionIdPattern() {
  static const re2::RE2* re = new re2::RE2(
      R"((?i)(?:session(?:\s+id)?[:\s]+|resuming session\s+|--(?:resume|session)[=\s]+|codex\s+resume\s+)([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}))");
  return Compile(re);
}

const re2::RE2& ResumeOptionPattern() {
  static const re2::RE2* re = new re2::RE2(
      R"((?:--(?:resume|session)[=\s]+|codex\s+resume\s+)([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}))");
  return Compile(re);
}

const re2::RE2& SessionTokenPattern() {
  static const re2::RE2* re =
      new re2::RE2(R"((?:kilo\s+-s\s+|-s\s+|--session[=\s]+)(ses_[A-Za-z0-9]+))");
  return Compile(re);
}

const re2::RE2& InvalidSessionPattern() {
  static const re2::RE2* re = new re2::RE2(
      R"((?i)(?:invalid session|session not found|no such session|session.*(?:invalid|expired|not found|does not exist)|cannot resume|unable to resume|no conversation found with session id))");
  return Compile(re);
}

std::string StripEscapes(std::string_view chunk) {
  std::string plain(chunk);
  // Every sequence begins with ESC or with C1 CSI (whose UTF-8 form holds 0x9b); most
  // chunks of a busy stream hold neither, and the scan is the costly part.
  if (plain.find('\x1b') == std::string::npos && plain.find('\x9b') == std::string::npos) {
    return plain;
  }
  re2::RE2::GlobalReplace(&plain, EscapeSequencePattern(), "");
  return plain;
}

bool HasErrorLine(std::string_view plain) {
  if (SurelyLacks(plain, {"error", "panic", "fatal", "failed", "exit code"})) return false;
  return re2::RE2::PartialMatch(plain, ErrorLinePattern());
}

bool IsInvalidSession(std::string_view plain) {
  if (SurelyLacks(plain, {"session", "resume"})) return false;
  return re2::RE2::PartialMatch(plain, InvalidSessionPattern());
}

std::string ResumeCandidate(std::string_view plain) {
  // Both patterns need an option ("--resume", "-s"), hence a hyphen.
  if (plain.find('-') == std::string_view::npos) return "";
  std::string id = FirstGroup(ResumeOptionPattern(), plain);
  if (id.empty()) id = FirstGroup(SessionTokenPattern(), plain);
  return IsValidSessionID(id) ? id : std::string();
}

std::string extractSessionID(std::string_view text) {
  // A UUID and the "-s"/"--session" options all hold a hyphen.
  if (text.find('-') == std::string_view::npos) return "";
  std::string id = FirstGroup(SessionIdPattern(), text);
  if (id.empty()) id = FirstGroup(SessionTokenPattern(), text);
  return IsValidSessionID(id) ? id : std::string();
}

std::string extractStatusLine(std::string_view chunk) {
  const std::string plain = StripEscapes(chunk);
  // Lines are taken from the end without splitting the whole chunk: the last one that
  // qualifies wins, and output chunks are mostly one long line.
  std::string_view rest = plain;
  for (;;) {
    const std::size_t cut = rest.find_last_of("\r\n");
    std::string_view line = TrimSpace(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
    if (line.find("bypass permissions") == std::string_view::npos) {
      line = TrimSpace(TrimLeft(line, IsSpinner));
      if (re2::RE2::PartialMatch(line, LetterOrDigit())) {
        if (common::RuneCount(line) > kStatusMaxRunes) {
          return common::TruncateRunes(line, kStatusKeepRunes) + "...";
        }
        return std::string(line);
      }
    }
    if (cut == std::string_view::npos) return {};
    rest = rest.substr(0, cut);
  }
}

bool IsValidSessionID(std::string_view id) {
  static const re2::RE2* re = new re2::RE2(
      R"((?:[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}|ses_[A-Za-z0-9]+))");
  return !id.empty() && id.size() <= kMaxSessionIdBytes && re2::RE2::FullMatch(id, Compile(re));
}

}  // namespace pendrel::session
