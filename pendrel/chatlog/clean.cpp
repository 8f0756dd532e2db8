#include "pendrel/chatlog/clean.h"

#include <cassert>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "common/term_escape.h"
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

struct FilterSpec {
  const char* pattern;
  bool on_trimmed;
  std::size_t min_trimmed_bytes;
};

std::vector<LineFilter> BuildFilters(std::initializer_list<FilterSpec> specs) {
  std::vector<LineFilter> filters;
  for (const auto& s : specs) {
    filters.push_back({std::make_unique<RE2>(s.pattern), s.on_trimmed, s.min_trimmed_bytes});
    assert(filters.back().re->ok());
  }
  return filters;
}

struct Patterns {
  // Control sequences, operating-system commands, device-control and similar strings
  // (ESC P, X, ^ or _ up to ESC "\"), then any other two-character escape (ESC and a
  // character but "[").
  RE2 escape{std::string(common::kControlSequencePattern) + "|" + std::string(common::kOscPattern) +
             "|" + R"(\x1b[PX^_][^\x1b]*\x1b\\|\x1b[^[])"};
  RE2 blank_lines{"\n{3,}"};
  RE2 command_tags{R"((?m)^\s*<(command-|local-command-)[^>]*>.*$)"};
  RE2 banners{R"((?i)(?m)^\s*(Model set to|Ready to assist|Set model to|tokens\s*[:：])\s*.*$)"};
  std::vector<LineFilter> claude = BuildFilters({
      {R"(^[\s─═━╌╍\-]+$)", false, kRuleLineMinBytes},
      {R"((?i)(bypass permissions|esc to interrupt|shift\+tab to cycle|Flibbertigibbeting|tokens\s*[·•]\s*thought for))",
       false, 0},
      {R"((?i)^\s*[└]?\s*Tip\s*[:：])", false, 0},
      {R"(^\s*>\s*$)", false, 0},
      {R"(^.{3,80}[·•].{1,50}\.{2,3}\s*$)", false, 0},
  });
  std::vector<LineFilter> kimi = BuildFilters({
      {R"(^[\s─═━╌╍\-]+$)", false, kRuleLineMinBytes},
      {R"((?i)^\s*[└]?\s*(Tip|提示)\s*[:：])", false, 0},
      {R"(^\s*[>$]\s*$)", false, 0},
  });
  std::vector<LineFilter> codex = BuildFilters({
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

const std::vector<LineFilter>* FiltersFor(Chrome chrome) {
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

// Decodes valid UTF-8 (callers sanitise first) into code points.
std::u32string Decode(std::string_view text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n && i + k < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Byte length of the white-space code point at text[pos], or 0.
std::size_t SpaceAt(std::string_view text, std::size_t pos) {
  for (std::size_t n = 1; n <= 3 && pos + n <= text.size(); ++n) {
    const std::string_view piece = text.substr(pos, n);
    if (!common::IsValidUtf8(piece)) continue;
    const std::u32string cp = Decode(piece);
    return cp.size() == 1 && IsSpace(cp[0]) ? n : 0;
  }
  return 0;
}

// Byte length of the white-space code point ending at text[end-1], or 0.
std::size_t SpaceBefore(std::string_view text, std::size_t end) {
  for (std::size_t n = 1; n <= 3 && n <= end; ++n) {
    if (SpaceAt(text, end - n) == n) return n;
  }
  return 0;
}

// One line's carriage-return pieces applied in turn, appended to out.
void RedrawLine(std::string_view line, std::string& out) {
  std::u32string current;
  bool first_piece = true;
  for (std::size_t start = 0;;) {
    const std::size_t cr = line.find('\r', start);
    const std::size_t len = cr == std::string_view::npos ? std::string_view::npos : cr - start;
    const std::u32string piece = Decode(line.substr(start, len));
    if (first_piece || piece.size() >= current.size()) {
      current = piece;
    } else {
      current.replace(0, piece.size(), piece);
    }
    first_piece = false;
    if (cr == std::string_view::npos) break;
    start = cr + 1;
  }
  for (char32_t cp : current) common::AppendRune(out, cp);
}

std::string CollapseBlankLines(std::string text) {
  RE2::GlobalReplace(&text, P().blank_lines, "\n\n");
  return text;
}

// Control characters other than line feed and tab go; bytes below 0x20 never occur
// inside a multi-byte character, so a byte walk is enough.
std::string DropControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t') out += c;
  }
  return out;
}

bool LineMatches(const std::vector<LineFilter>& filters, std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  for (const auto& f : filters) {
    if (trimmed.size() < f.min_trimmed_bytes) continue;
    if (RE2::PartialMatch(f.on_trimmed ? trimmed : line, *f.re)) return true;
  }
  return false;
}

}  // namespace

std::string_view keepAfterLastClear(std::string_view text) {
  static constexpr std::string_view kClears[] = {"\x1b[H\x1b[2J", "\x1b[1;1H\x1b[2J",
                                                 "\x1b[2J\x1b[H", "\x1b[2J", "\f"};
  std::size_t cut = 0;
  for (std::string_view clear : kClears) {
    const std::size_t at = text.rfind(clear);
    if (at != std::string_view::npos) cut = std::max(cut, at + clear.size());
  }
  return text.substr(cut);
}

std::string processCR(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : common::SplitLines(text)) {
    if (!first) out += '\n';
    first = false;
    if (line.find('\r') == std::string_view::npos) {
      out.append(line);
    } else {
      RedrawLine(line, out);
    }
  }
  return out;
}

std::string stripACPCommandTags(std::string_view text) {
  std::string out(text);
  RE2::GlobalReplace(&out, P().command_tags, "");
  RE2::GlobalReplace(&out, P().banners, "");
  return out;
}

std::string stripTUIChrome(std::string_view text, Chrome chrome) {
  const std::vector<LineFilter>* filters = FiltersFor(chrome);
  if (filters == nullptr) return std::string(text);
  std::string out;
  bool first = true;
  for (std::string_view line : common::SplitLines(text)) {
    if (LineMatches(*filters, line)) continue;
    if (!first) out += '\n';
    first = false;
    out.append(line);
  }
  return CollapseBlankLines(std::move(out));
}

bool isWorthRecording(std::string_view text) {
  return common::RuneCount(TrimSpace(text)) >= kWorthRecordingRunes;
}

std::string processANSIOutput(std::string_view raw, Chrome chrome) {
  if (raw.empty()) return "";
  // Valid UTF-8 from here on: the patterns count characters and the files stay readable.
  std::string text = common::SanitizeUtf8(keepAfterLastClear(raw));
  RE2::GlobalReplace(&text, P().escape, "");
  std::erase(text, '\x07');
  text = processCR(text);
  text = DropControls(text);
  text = CollapseBlankLines(std::move(text));
  text = stripACPCommandTags(text);
  text = stripTUIChrome(text, chrome);
  return std::string(TrimSpace(text));
}

}  // namespace pendrel::chatlog
