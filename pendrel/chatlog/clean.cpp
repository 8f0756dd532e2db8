#include "pendrel/chatlog/clean.h"

#include <string.h>

#include <algorithm>
#include <cassert>
#include <memory>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "common/term_escape.h"
#include "common/unicase.h"
#include "common/utf8.h"

namespace pendrel::chatlog {
namespace {

constexpr std::size_t kWorthRecordingRunes = 14;
constexpr std::size_t kRuleLineMinBytes = 4;

// One chrome filter: the pattern, whether it is tested on the trimmed line, and the
// least length of the trimmed line (bytes) for it to apply.
struct LineFilter {
  std::unique_ptr<RE2> re;
  bool on_trimmed = false;
  std::size_t min_trimmed_bytes = 0;
};

// A tool's chrome filters, and for those tested on the untrimmed line one search over the
// whole text that finds a match in every line that one of them matches (and only inside
// lines), so most lines need no search of their own; null when a pattern cannot be
// rewritten so.
struct ChromeRules {
  std::vector<LineFilter> filters;
  std::unique_ptr<RE2> untrimmed_any;
};

struct FilterSpec {
  const char* pattern;
  bool on_trimmed;
  std::size_t min_trimmed_bytes;
};

// A line pattern rewritten for a multi-line search over a whole text (where "^" and "$"
// are line ends): "\s" without the line feed (within a line it never meets one), so that no match can
// leave its line. "." already stops at a line feed.
std::string LineLocal(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 's') {
        out += in_class ? "\\t\\f\\r " : "[\\t\\f\\r ]";
      } else {
        out.append(pattern.substr(i, 2));
      }
      ++i;
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

// The whole-text searches run their DFA over a megabyte at a time; a larger budget than
// the default keeps the bounded repetitions of the chrome patterns in the DFA.
RE2::Options WholeTextOptions() {
  constexpr int64_t kWholeTextMaxMem = 32 << 20;
  RE2::Options o;
  o.set_max_mem(kWholeTextMaxMem);
  return o;
}

// The filters, those that apply alike (trimmed or not, least length) joined into one
// alternation: a line matches it exactly when it matches one of them, and each line costs
// one search per group instead of one per filter.
ChromeRules BuildFilters(std::initializer_list<FilterSpec> specs) {
  std::vector<std::pair<FilterSpec, std::string>> groups;
  std::string untrimmed;
  bool rewritable = true;
  for (const auto& s : specs) {
    auto same = std::find_if(groups.begin(), groups.end(), [&](const auto& g) {
      return g.first.on_trimmed == s.on_trimmed && g.first.min_trimmed_bytes == s.min_trimmed_bytes;
    });
    const std::string alternative = std::string("(?:") + s.pattern + ")";
    if (same == groups.end()) {
      groups.emplace_back(s, alternative);
    } else {
      same->second += "|" + alternative;
    }
    if (s.on_trimmed) continue;
    rewritable = rewritable && std::string_view(s.pattern).find("[^") == std::string_view::npos;
    untrimmed += (untrimmed.empty() ? "" : "|") + LineLocal(alternative);
  }
  ChromeRules rules;
  for (const auto& [spec, pattern] : groups) {
    rules.filters.push_back({std::make_unique<RE2>(pattern), spec.on_trimmed, spec.min_trimmed_bytes});
    assert(rules.filters.back().re->ok());
  }
  if (rewritable && !untrimmed.empty()) {
    rules.untrimmed_any = std::make_unique<RE2>("(?m)" + untrimmed, WholeTextOptions());
    assert(rules.untrimmed_any->ok());
  }
  return rules;
}

struct Patterns {
  RE2 command_tags{R"((?m)^\s*<(command-|local-command-)[^>]*>.*$)"};
  RE2 banners{R"((?i)(?m)^\s*(Model set to|Ready to assist|Set model to|tokens\s*[:：])\s*.*$)"};
  ChromeRules claude = BuildFilters({
      {R"(^[\s─═━╌╍\-]+$)", false, kRuleLineMinBytes},
      {R"((?i)(bypass permissions|esc to interrupt|shift\+tab to cycle|Flibbertigibbeting|tokens\s*[·•]\s*thought for))",
       false, 0},
      {R"((?i)^\s*[└]?\s*Tip\s*[:：])", false, 0},
      {R"(^\s*>\s*$)", false, 0},
      {R"(^.{3,80}[·•].{1,50}\.{2,3}\s*$)", false, 0},
  });
  ChromeRules kimi = BuildFilters({
      {R"(^[\s─═━╌╍\-]+$)", false, kRuleLineMinBytes},
      {R"((?i)^\s*[└]?\s*(Tip|提示)\s*[:：])", false, 0},
      {R"(^\s*[>$]\s*$)", false, 0},
  });
  ChromeRules codex = BuildFilters({
      {R"(^-{8}$)", true, 0},
      {R"((?i)^openai codex v[\d.]+)", false, 0},
      {R"((?i)^(workdir|model|provider|approval|sandbox|reasoning effort|reasoning summaries|session id)\s*:)",
       false, 0},
      {R"((?i)^mcp startup:)", false, 0},
      {R"((?i)^tokens used$)", true, 0},
      {R"(^\d[\d,]+$)", true, 0},
      {R"(^(user|codex|exec)$)", true, 0},
  });
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

const ChromeRules* FiltersFor(Chrome chrome) {
  switch (chrome) {
    case Chrome::kClaudeCode:
      return &P().claude;
    case Chrome::kKimi:
      return &P().kimi;
    case Chrome::kCodex:
      return &P().codex;
    case Chrome::kNone:
      break;
  }
  return nullptr;
}

// Start of the last occurrence of needle (at least one byte) in text, or npos: a search
// from the end for its last byte, which is rare in terminal output where ESC is not.
std::size_t LastOf(std::string_view text, std::string_view needle) {
  for (std::size_t end = text.size(); end >= needle.size();) {
    const void* hit = ::memrchr(text.data(), needle.back(), end);
    if (hit == nullptr) break;
    const std::size_t last = static_cast<const char*>(hit) - text.data();
    if (last + 1 >= needle.size() &&
        text.substr(last + 1 - needle.size(), needle.size()) == needle) {
      return last + 1 - needle.size();
    }
    end = last;
  }
  return std::string_view::npos;
}

// Bytes of the sequence the escape pattern matches at text[pos] (an ESC), or 0. The text
// is valid UTF-8.
std::size_t EscapeAt(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size()) return 0;
  switch (text[pos + 1]) {
    case '[':
      return common::ControlSequenceLength(text, pos);
    case ']':
      if (std::size_t osc = common::OscLength(text, pos)) return osc;
      return 2;  // no end: the two-character escape
    case 'P':
    case 'X':
    case '^':
    case '_': {
      const std::size_t esc = text.find('\x1b', pos + 2);
      if (esc != std::string_view::npos && esc + 1 < text.size() && text[esc + 1] == '\\') {
        return esc + 2 - pos;
      }
      return 2;
    }
    default:
      // ESC and any one character (but "["), the whole of a multi-byte one.
      return 1 + common::DecodeRune(text, pos + 1).second;
  }
}

// Drops escape sequences (the escape pattern's matches) and bells from valid UTF-8 in
// place, with the same result as replacing the pattern and erasing BEL afterwards.
void DropEscapesAndBellsInPlace(std::string& text) {
  const std::string_view view = text;
  std::size_t bel = view.find('\x07');
  std::size_t esc = view.find('\x1b');
  std::size_t out = 0;
  for (std::size_t pos = 0; pos < view.size();) {
    if (bel < pos) bel = view.find('\x07', pos);
    if (esc < pos) esc = view.find('\x1b', pos);
    const std::size_t next = std::min({bel, esc, view.size()});
    std::copy(text.begin() + pos, text.begin() + next, text.begin() + out);  // moves left
    out += next - pos;
    if (next == view.size()) break;
    const std::size_t len = next == bel ? 1 : EscapeAt(view, next);
    if (len == 0) text[out++] = '\x1b';  // a lone ESC stays (and goes with the controls)
    pos = next + std::max<std::size_t>(len, 1);
  }
  text.resize(out);
}

// Code points of valid UTF-8: every byte but the continuation bytes starts one.
std::size_t CodePoints(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Byte length of the first n code points of valid UTF-8 (the whole text when shorter).
std::size_t PrefixOfCodePoints(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t seen = 0; pos < text.size(); ++pos) {
    if ((static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) continue;
    if (seen++ == n) break;
  }
  return pos;
}

// One line's carriage-return pieces applied in turn, appended to out. Works on the bytes
// of valid UTF-8, counting code points, so nothing is decoded and encoded again.
void RedrawLine(std::string_view line, std::string& out) {
  std::string current;
  std::size_t current_points = 0;
  bool first_piece = true;
  for (std::size_t start = 0;;) {
    const std::size_t cr = line.find('\r', start);
    const std::size_t len = cr == std::string_view::npos ? std::string_view::npos : cr - start;
    const std::string_view piece = line.substr(start, len);
    const std::size_t points = CodePoints(piece);
    if (first_piece || points >= current_points) {
      current.assign(piece);
      current_points = points;
    } else {
      current.replace(0, PrefixOfCodePoints(current, points), piece);
    }
    first_piece = false;
    if (cr == std::string_view::npos) break;
    start = cr + 1;
  }
  out.append(current);
}

// Carriage-return redraw of every line, in place: a line's redraw is never longer than
// the line, since each of its bytes comes from a byte of the line.
void ProcessCRInPlace(std::string& text) {
  if (text.find('\r') == std::string::npos) return;
  std::string redrawn;
  std::size_t out = 0;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string::npos ? text.size() : nl;
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (line.find('\r') == std::string_view::npos) {
      std::copy(line.begin(), line.end(), text.begin() + out);
      out += line.size();
    } else {
      redrawn.clear();
      RedrawLine(line, redrawn);
      std::copy(redrawn.begin(), redrawn.end(), text.begin() + out);
      out += redrawn.size();
    }
    if (nl == std::string::npos) break;
    text[out++] = '\n';
    start = nl + 1;
  }
  text.resize(out);
}

// Runs of three or more line feeds become two (what "\n{3,}" -> "\n\n" does), in place.
void CollapseBlankLines(std::string& text) {
  if (text.find("\n\n\n") == std::string::npos) return;
  std::size_t run = 0;
  std::erase_if(text, [&](char c) {
    run = c == '\n' ? run + 1 : 0;
    return run > 2;
  });
}

// Control characters other than line feed and tab go; bytes below 0x20 never occur
// inside a multi-byte character, so a byte walk is enough.
void DropControls(std::string& text) {
  std::erase_if(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t'; });
}

// The command tag lines and banners go, in place.
void StripCommandTagsInPlace(std::string& text) {
  // Each pattern needs its words; most flushes hold none, and a search for them is far
  // cheaper than the pattern's pass.
  if (text.find("<command-") != std::string::npos || text.find("<local-command-") != std::string::npos) {
    RE2::GlobalReplace(&text, P().command_tags, "");
  }
  if (!common::SurelyLacksFolded(text, {"model set to", "ready to assist", "set model to", "tokens"})) {
    RE2::GlobalReplace(&text, P().banners, "");
  }
}

// Tells, line after line in order, whether a line matches one of the filters; the
// untrimmed ones are tried only on the lines where the whole-text search found a match.
class ChromeMatcher {
 public:
  // known_valid: the caller has made sure text is valid UTF-8.
  ChromeMatcher(const ChromeRules& rules, std::string_view text, bool known_valid)
      : rules_(rules), text_(text) {
    // The rewritten search was checked against RE2's reading of valid UTF-8 only.
    if (rules.untrimmed_any == nullptr || !(known_valid || common::IsValidUtf8(text))) {
      next_hit_ = kEverywhere;
    }
  }

  // line is a view into the text, later than the line before.
  bool Matches(std::string_view line) {
    const std::size_t begin = static_cast<std::size_t>(line.data() - text_.data());
    const bool may_match = HitIn(begin, begin + line.size());
    const std::string_view trimmed = TrimSpace(line);
    for (const LineFilter& f : rules_.filters) {
      if (!f.on_trimmed && !may_match) continue;
      if (trimmed.size() < f.min_trimmed_bytes) continue;
      if (RE2::PartialMatch(f.on_trimmed ? trimmed : line, *f.re)) return true;
    }
    return false;
  }

 private:
  static constexpr std::size_t kUnknown = std::string_view::npos - 1;
  static constexpr std::size_t kEverywhere = std::string_view::npos - 2;
  static constexpr std::size_t kNone = std::string_view::npos;

  // Whether the next whole-text match starts within [begin, end]; searches again once the
  // last match found lies behind.
  bool HitIn(std::size_t begin, std::size_t end) {
    if (next_hit_ == kEverywhere) return true;
    if (next_hit_ == kUnknown || (next_hit_ != kNone && next_hit_ < begin)) {
      re2::StringPiece match;
      next_hit_ = rules_.untrimmed_any->Match(text_, begin, text_.size(), RE2::UNANCHORED, &match, 1)
                      ? static_cast<std::size_t>(match.data() - text_.data())
                      : kNone;
    }
    return next_hit_ != kNone && next_hit_ >= begin && next_hit_ <= end;
  }

  const ChromeRules& rules_;
  const std::string_view text_;
  std::size_t next_hit_ = kUnknown;  // the next whole-text match's start, or a marker
};

// stripTUIChrome with the tool's filters on the caller's buffer; known_valid as for
// ChromeMatcher. The kept lines move left over the dropped ones: a line's test reads only
// the text from the byte before it on (a "^" looks one byte back), which no write has
// reached yet.
void StripChromeInPlace(const ChromeRules& filters, std::string& text, bool known_valid) {
  ChromeMatcher matcher(filters, text, known_valid);
  std::size_t out = 0;
  bool first = true;
  for (std::string_view line : common::SplitLines(text)) {
    if (matcher.Matches(line)) continue;
    if (!first) text[out++] = '\n';
    first = false;
    ::memmove(text.data() + out, line.data(), line.size());  // moves left, or stays
    out += line.size();
  }
  text.resize(out);
  CollapseBlankLines(text);
}

}  // namespace

std::string_view keepAfterLastClear(std::string_view text) {
  // The clears are ESC[H ESC[2J, ESC[1;1H ESC[2J, ESC[2J ESC[H, ESC[2J and form feed. The
  // first two end where their ESC[2J ends, and an ESC[2J ESC[H ends after the last ESC[2J
  // unless a later ESC[2J exists, so the cut follows the last ESC[2J (and an ESC[H right
  // after it) or the last form feed, whichever ends later: one pass from the end.
  constexpr std::string_view kClear = "\x1b[2J";
  constexpr std::string_view kHome = "\x1b[H";
  std::size_t cut = 0;
  if (const std::size_t at = LastOf(text, kClear); at != std::string_view::npos) {
    cut = at + kClear.size();
    if (text.substr(cut, kHome.size()) == kHome) cut += kHome.size();
  }
  // memrchr, not rfind: the library's rfind of a character walks a megabyte byte by byte.
  if (const void* ff = text.empty() ? nullptr : ::memrchr(text.data(), '\f', text.size());
      ff != nullptr) {
    cut = std::max(cut, static_cast<std::size_t>(static_cast<const char*>(ff) - text.data()) + 1);
  }
  return text.substr(cut);
}

std::string processCR(std::string_view text) {
  std::string out(text);
  ProcessCRInPlace(out);
  return out;
}

std::string stripACPCommandTags(std::string_view text) {
  std::string out(text);
  StripCommandTagsInPlace(out);
  return out;
}

std::string stripTUIChrome(std::string_view text, Chrome chrome) {
  const ChromeRules* filters = FiltersFor(chrome);
  if (filters == nullptr) return std::string(text);
  std::string out(text);
  StripChromeInPlace(*filters, out, false);
  return out;
}

std::string TranscriptEscapePattern() {
  return std::string(common::kControlSequencePattern) + "|" + std::string(common::kOscPattern) +
         "|" + R"(\x1b[PX^_][^\x1b]*\x1b\\|\x1b[^[])";
}

std::string DropEscapes(std::string_view text) {
  std::string out(text);
  DropEscapesAndBellsInPlace(out);
  return out;
}

bool isWorthRecording(std::string_view text) {
  return common::RuneCount(TrimSpace(text)) >= kWorthRecordingRunes;
}

std::string processANSIOutput(std::string_view raw, Chrome chrome) {
  std::string text(raw);
  processANSIOutputInPlace(text, chrome);
  return text;
}

void processANSIOutputInPlace(std::string& text, Chrome chrome) {
  text.erase(0, text.size() - keepAfterLastClear(text).size());
  // Valid UTF-8 from here on: the patterns count characters and the files stay readable.
  if (!common::IsValidUtf8(text)) text = common::SanitizeUtf8(text);
  DropEscapesAndBellsInPlace(text);
  ProcessCRInPlace(text);
  DropControls(text);
  CollapseBlankLines(text);
  StripCommandTagsInPlace(text);
  if (const ChromeRules* filters = FiltersFor(chrome)) StripChromeInPlace(*filters, text, true);
  const std::string_view trimmed = TrimSpace(text);
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - text.data());
  text.resize(begin + trimmed.size());
  text.erase(0, begin);
}

}  // namespace pendrel::chatlog
