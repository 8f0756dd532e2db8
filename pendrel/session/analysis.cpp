#include "pendrel/session/analysis.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <string>
#include <cstdlib>
#include <vector>

#include <re2/re2.h>

#include "common/term_escape.h"
#include "common/unicase.h"
#include "common/utf8.h"

namespace pendrel::session {
namespace {

const re2::RE2& Compile(const re2::RE2* re) {
  // A pattern that does not compile is a programming error; fail loudly at first use.
  if (!re->ok()) std::abort();
  return *re;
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

// Start of the code point that DecodeRune reads as the one ending at text's end. A walk
// from the start lands on every byte that is not a continuation byte, and takes a valid
// sequence there whole and anything else as one byte, so the last code point is the
// valid sequence that ends the text, else the last byte alone.
std::size_t LastRuneStart(std::string_view text) {
  const std::size_t end = text.size();
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    const auto c = static_cast<unsigned char>(text[end - back]);
    if ((c & 0xC0) == 0x80) continue;
    char32_t ignored = 0;
    return DecodeRune(text, end - back, ignored) == back ? end - back : end - 1;
  }
  return end - 1;
}

// Drops trailing white space, code point by code point from the end, as a walk from the
// start would read them: a long line costs only its trailing spaces.
std::string_view TrimRightSpace(std::string_view text) {
  while (!text.empty()) {
    const std::size_t start = LastRuneStart(text);
    char32_t c = 0;
    DecodeRune(text, start, c);
    if (!IsSpace(c)) return text;
    text.remove_suffix(text.size() - start);
  }
  return text;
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

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// A UUID's shape at text[pos]: hexadecimal digits of either case in groups of 8, 4, 4, 4
// and 12 joined by hyphens.
bool UuidAt(std::string_view text, std::size_t pos) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  if (text.size() - pos < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    if (kShape[i] == '-' ? text[pos + i] != '-' : !IsHex(text[pos + i])) return false;
  }
  return true;
}

// Whether text holds a UUID's shape or "ses_": every session id pattern needs one, and
// the search for them is far cheaper than the patterns over a window of output.
bool MayHoldSessionID(std::string_view text) {
  constexpr std::size_t kFirstGroup = 8;
  if (text.find("ses_") != std::string_view::npos) return true;
  for (std::size_t dash = text.find('-', kFirstGroup); dash != std::string_view::npos;
       dash = text.find('-', dash + 1)) {
    if (UuidAt(text, dash - kFirstGroup)) return true;
  }
  return false;
}

// Position of the last CR or LF, or npos; two vector scans instead of a byte walk testing
// each byte against both.
std::size_t LastLineBreak(std::string_view text) {
  if (text.empty()) return std::string_view::npos;
  const void* lf = ::memrchr(text.data(), '\n', text.size());
  const std::size_t from = lf == nullptr ? 0 : static_cast<const char*>(lf) - text.data();
  const void* cr = ::memrchr(text.data() + from, '\r', text.size() - from);
  if (cr != nullptr) return static_cast<const char*>(cr) - text.data();
  return lf == nullptr ? std::string_view::npos : from;
}

constexpr std::string_view kC1Csi = "\u009B";

// Bytes of the sequence EscapeSequencePattern matches at chunk[pos], or 0.
std::size_t EscapeLengthAt(std::string_view chunk, std::size_t pos) {
  if (chunk[pos] != '\x1b') {
    const std::size_t tail = common::ControlSequenceTailLength(chunk, pos + kC1Csi.size());
    return tail == 0 ? 0 : kC1Csi.size() + tail;
  }
  if (std::size_t csi = common::ControlSequenceLength(chunk, pos)) return csi;
  return common::OscLength(chunk, pos);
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
  // Every sequence begins with ESC or with C1 CSI; most chunks of a busy stream hold
  // neither, and the scan is the costly part.
  std::size_t c1 = chunk.find(kC1Csi);
  if (c1 == std::string_view::npos && chunk.find('\x1b') == std::string_view::npos) {
    return std::string(chunk);
  }
  // The scanners agree with the pattern on valid UTF-8 only.
  if (!common::IsValidUtf8(chunk)) {
    std::string plain(chunk);
    re2::RE2::GlobalReplace(&plain, EscapeSequencePattern(), "");
    return plain;
  }
  std::string plain;
  plain.reserve(chunk.size());
  for (std::size_t pos = 0; pos < chunk.size();) {
    if (c1 < pos) c1 = chunk.find(kC1Csi, pos);
    const std::size_t next = std::min({chunk.find('\x1b', pos), c1, chunk.size()});
    plain.append(chunk.substr(pos, next - pos));
    if (next == chunk.size()) break;
    const std::size_t len = EscapeLengthAt(chunk, next);
    if (len == 0) plain.push_back(chunk[next]);  // no sequence here: the byte stays
    pos = next + std::max<std::size_t>(len, 1);
  }
  return plain;
}

bool HasErrorLine(std::string_view plain) {
  if (common::SurelyLacksFolded(plain, {"error", "panic", "fatal", "failed", "exit code"})) return false;
  return re2::RE2::PartialMatch(plain, ErrorLinePattern());
}

bool IsInvalidSession(std::string_view plain) {
  if (common::SurelyLacksFolded(plain, {"session", "resume"})) return false;
  return re2::RE2::PartialMatch(plain, InvalidSessionPattern());
}

std::string ResumeCandidate(std::string_view plain) {
  if (!MayHoldSessionID(plain)) return "";
  std::string id = FirstGroup(ResumeOptionPattern(), plain);
  if (id.empty()) id = FirstGroup(SessionTokenPattern(), plain);
  return IsValidSessionID(id) ? id : std::string();
}

std::string extractSessionID(std::string_view text) {
  if (!MayHoldSessionID(text)) return "";
  std::string id = FirstGroup(SessionIdPattern(), text);
  if (id.empty()) id = FirstGroup(SessionTokenPattern(), text);
  return IsValidSessionID(id) ? id : std::string();
}

std::string extractStatusLine(std::string_view chunk) { return StatusLineOfPlain(StripEscapes(chunk)); }

std::string StatusLineOfPlain(std::string_view plain) {
  // Lines are taken from the end without splitting the whole chunk: the last one that
  // qualifies wins, and output chunks are mostly one long line.
  std::string_view rest = plain;
  for (;;) {
    const std::size_t cut = LastLineBreak(rest);
    std::string_view line = TrimSpace(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
    if (line.find("bypass permissions") == std::string_view::npos) {
      line = TrimSpace(TrimLeft(line, IsSpinner));
      if (re2::RE2::PartialMatch(line, LetterOrDigit())) {
        // Counts no further than the limit: a chunk may be one long line.
        if (common::TruncateRunes(line, kStatusMaxRunes).size() < line.size()) {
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
