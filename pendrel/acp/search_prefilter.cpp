// The raw-bytes test in front of the history search. A term occurs in a stored text only
// when either every character of the occurrence is written literally, as the UTF-8 of
// some character that lower-cases to the term's character, or at least one of them is
// written as a JSON escape. The first is looked for in the bytes directly; for the second
// the file's escapes are decoded, and an escape of one of the term's characters keeps
// the term possible. The query is then evaluated over no / maybe / yes per term.

#include "pendrel/acp/search_prefilter.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>

#include "common/utf8.h"

namespace pendrel::acp {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr char kFoldLetter = 0x20;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
// What the reader makes of invalid bytes (they are made valid before parsing).
constexpr char32_t kReplacementChar = 0xFFFD;
constexpr std::size_t kHexDigits = 4;

enum class Truth { kNo, kMaybe, kYes };

struct Needle {
  std::string bytes;  // letters compared without case are lower case
  std::string fold;   // per byte: kFoldLetter to compare a letter without case, else 0
};
using CharForms = std::vector<Needle>;  // the literal byte forms of one term character

bool IsAsciiLetter(char c) { return (c | kFoldLetter) >= 'a' && (c | kFoldLetter) <= 'z'; }

Needle CaselessNeedle(std::string_view bytes) {
  Needle n;
  for (const char c : bytes) {
    const bool letter = IsAsciiLetter(c);
    n.bytes += letter ? static_cast<char>(c | kFoldLetter) : c;
    n.fold += letter ? kFoldLetter : '\0';
  }
  return n;
}

void Append(Needle& to, const Needle& more) {
  to.bytes += more.bytes;
  to.fold += more.fold;
}

bool MatchesAt(std::string_view hay, std::size_t pos, const Needle& n) {
  if (pos > hay.size() || hay.size() - pos < n.bytes.size()) return false;
  for (std::size_t i = 0; i < n.bytes.size(); ++i) {
    if ((hay[pos + i] | n.fold[i]) != n.bytes[i]) return false;
  }
  return true;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PENDREL_WIDE_SCAN 1
// Thirty-two starts at a time where the processor has AVX2 (the build targets any x86-64):
// the wide blocks from i on, leaving i after the last; returns the match on_match took, or
// kNone.
template <typename OnMatch>
__attribute__((target("avx2"))) std::size_t ScanWideBlocks(std::string_view hay, const Needle& n,
                                                           std::size_t& i, std::size_t last_start,
                                                           OnMatch& on_match) {
  constexpr std::size_t kBlock = 32;
  const std::size_t len = n.bytes.size();
  const __m256i fold_first = _mm256_set1_epi8(n.fold.front());
  const __m256i first = _mm256_set1_epi8(n.bytes.front());
  const __m256i fold_last = _mm256_set1_epi8(n.fold.back());
  const __m256i last = _mm256_set1_epi8(n.bytes.back());
  for (; i + kBlock <= last_start + 1; i += kBlock) {
    const auto* at = reinterpret_cast<const __m256i*>(hay.data() + i);
    const auto* end = reinterpret_cast<const __m256i*>(hay.data() + i + len - 1);
    const __m256i heads =
        _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_loadu_si256(at), fold_first), first);
    const __m256i tails =
        _mm256_cmpeq_epi8(_mm256_or_si256(_mm256_loadu_si256(end), fold_last), last);
    auto mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(heads, tails)));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t start = i + static_cast<std::size_t>(std::countr_zero(mask));
      // First and last byte are the whole of a needle of two.
      if ((len <= 2 || MatchesAt(hay, start, n)) && on_match(start)) return start;
    }
  }
  return kNone;
}

bool HasWideScan() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// Calls on_match(pos) for each position at or after from where needle occurs, in order,
// until it returns true; returns that position, or kNone.
template <typename OnMatch>
std::size_t ScanFor(std::string_view hay, const Needle& n, std::size_t from, OnMatch&& on_match) {
  const std::size_t len = n.bytes.size();
  if (len == 0 || hay.size() < len) return kNone;
  const std::size_t last_start = hay.size() - len;
  std::size_t i = from;
#if defined(PENDREL_WIDE_SCAN)
  if (HasWideScan()) {
    if (const std::size_t at = ScanWideBlocks(hay, n, i, last_start, on_match); at != kNone) {
      return at;
    }
  }
#endif
#if defined(__SSE2__)
  // Sixteen starts at a time: those whose first and last bytes fit are checked whole.
  constexpr std::size_t kBlock = 16;
  const __m128i fold_first = _mm_set1_epi8(n.fold.front());
  const __m128i first = _mm_set1_epi8(n.bytes.front());
  const __m128i fold_last = _mm_set1_epi8(n.fold.back());
  const __m128i last = _mm_set1_epi8(n.bytes.back());
  for (; i + kBlock <= last_start + 1; i += kBlock) {
    const auto* at = reinterpret_cast<const __m128i*>(hay.data() + i);
    const auto* end = reinterpret_cast<const __m128i*>(hay.data() + i + len - 1);
    const __m128i heads = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(at), fold_first), first);
    const __m128i tails = _mm_cmpeq_epi8(_mm_or_si128(_mm_loadu_si128(end), fold_last), last);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(heads, tails)));
    for (; mask != 0; mask &= mask - 1) {
      const std::size_t start = i + static_cast<std::size_t>(std::countr_zero(mask));
      if ((len <= 2 || MatchesAt(hay, start, n)) && on_match(start)) return start;
    }
  }
#endif
  for (; i <= last_start; ++i) {
    if (MatchesAt(hay, i, n) && on_match(i)) return i;
  }
  return kNone;
}

// Every character that LowerRune changes, as (its lower case, itself), sorted; built on
// first use and constant after.
const std::vector<std::pair<char32_t, char32_t>>& ChangedByLowering() {
  static const auto table = [] {
    std::vector<std::pair<char32_t, char32_t>> out;
    for (char32_t cp = 0; cp <= kMaxCodePoint; ++cp) {
      if (cp >= 0xD800 && cp <= 0xDFFF) continue;
      if (const char32_t lower = LowerRune(cp); lower != cp) out.emplace_back(lower, cp);
    }
    std::sort(out.begin(), out.end());
    return out;
  }();
  return table;
}

char32_t FirstUtf16Unit(char32_t c) {
  constexpr char32_t kFirstAstral = 0x10000;
  return c < kFirstAstral ? c : 0xD800 + ((c - kFirstAstral) >> 10);
}

// Every character x with LowerRune(x) == c.
std::vector<char32_t> CharsLoweringTo(char32_t c) {
  std::vector<char32_t> out;
  if (LowerRune(c) == c) out.push_back(c);
  const auto& table = ChangedByLowering();
  for (auto it = std::lower_bound(table.begin(), table.end(), std::pair{c, char32_t{0}});
       it != table.end() && it->first == c; ++it) {
    out.push_back(it->second);
  }
  return out;
}

// A JSON string holds these only escaped.
bool NeedsEscape(char32_t c) { return c < 0x20 || c == '"' || c == '\\'; }

// Stands for no character where one is decoded (plain values keep the hot loop in
// registers, which std::optional did not).
constexpr char32_t kNoChar = 0xFFFFFFFF;

// The character of a two-byte escape by its second byte.
char32_t ShortEscape(char c) {
  switch (c) {
    case '"':
      return U'"';
    case '\\':
      return U'\\';
    case '/':
      return U'/';
    case 'b':
      return U'\b';
    case 'f':
      return U'\f';
    case 'n':
      return U'\n';
    case 'r':
      return U'\r';
    case 't':
      return U'\t';
    default:
      return kNoChar;
  }
}

bool HasShortEscape(char32_t c) {
  return c == '"' || c == '\\' || c == '/' || c == '\b' || c == '\f' || c == '\n' || c == '\r' ||
         c == '\t';
}

// Hex digit values by byte, -1 for the others.
constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int d = 0; d < 10; ++d) t['0' + d] = static_cast<std::int8_t>(d);
  for (int d = 0; d < 6; ++d) t['a' + d] = t['A' + d] = static_cast<std::int8_t>(10 + d);
  return t;
}();

// The four hex digits at pos, or kNoChar.
char32_t Hex4(std::string_view raw, std::size_t pos) {
  if (pos > raw.size() || raw.size() - pos < kHexDigits) return kNoChar;
  int v = 0;
  for (std::size_t i = 0; i < kHexDigits; ++i) {
    const int digit = kHexValue[static_cast<unsigned char>(raw[pos + i])];
    if (digit < 0) return kNoChar;
    v = v * 16 + digit;
  }
  return static_cast<char32_t>(v);
}

// The code unit an escape at pos writes: the UTF-16 unit of \uXXXX or the character of
// a two-byte escape; kNoChar when there is none.
char32_t EscapedUnit(std::string_view raw, std::size_t pos) {
  if (pos + 1 >= raw.size()) return kNoChar;
  return raw[pos + 1] == 'u' ? Hex4(raw, pos + 2) : ShortEscape(raw[pos + 1]);
}

// The character of the escape whose backslash is at pos, or kNoChar for what is no valid
// escape: the parser rejects such a file, a lone surrogate half included, so it holds no
// hit.
char32_t DecodeEscape(std::string_view raw, std::size_t pos) {
  constexpr std::size_t kUnitBytes = 2 + kHexDigits;  // \uXXXX
  if (pos + 1 >= raw.size()) return kNoChar;
  if (raw[pos + 1] != 'u') return ShortEscape(raw[pos + 1]);
  const char32_t unit = Hex4(raw, pos + 2);
  if (unit == kNoChar || (unit >= 0xDC00 && unit <= 0xDFFF)) return kNoChar;
  if (unit < 0xD800 || unit > 0xDBFF) return unit;
  if (raw.substr(pos + kUnitBytes, 2) != "\\u") return kNoChar;
  const char32_t low = Hex4(raw, pos + kUnitBytes + 2);
  if (low == kNoChar || low < 0xDC00 || low > 0xDFFF) return kNoChar;
  return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
}

// The characters forms[0..n) written literally, ending at end (before) or from pos on.
// Literal UTF-8 forms are prefix- and suffix-free, so at most one form fits each step.
bool FormsEndAt(std::string_view raw, std::size_t end, const std::vector<CharForms>& forms) {
  for (std::size_t k = forms.size(); k-- > 0;) {
    const auto it = std::find_if(forms[k].begin(), forms[k].end(), [&](const Needle& n) {
      return end >= n.bytes.size() && MatchesAt(raw, end - n.bytes.size(), n);
    });
    if (it == forms[k].end()) return false;
    end -= it->bytes.size();
  }
  return true;
}

bool FormsStartAt(std::string_view raw, std::size_t pos, const std::vector<CharForms>& forms) {
  for (const CharForms& f : forms) {
    const auto it =
        std::find_if(f.begin(), f.end(), [&](const Needle& n) { return MatchesAt(raw, pos, n); });
    if (it == f.end()) return false;
    pos += it->bytes.size();
  }
  return true;
}

}  // namespace

struct RawPrefilter::TermPattern {
  enum class Kind { kEveryText, kNoText, kUnknown, kScan };
  Kind kind = Kind::kScan;
  std::vector<char32_t> chars;  // sorted: the term's characters, for its escapes
  bool literal = false;         // every character has a literal form
  // What is looked for first: the forms of the longest run of characters with one literal
  // form each, else those of the character with the fewest forms.
  CharForms anchors;
  std::vector<CharForms> before, after;  // the characters around the anchor, in term order
};

struct RawPrefilter::Node {
  enum class Op { kTerm, kAnd, kOr, kNot, kTrue, kUnknown };
  Op op = Op::kUnknown;
  std::size_t a = 0, b = 0;  // children, or the term's index for kTerm
};

namespace {

using TermPattern = RawPrefilter::TermPattern;
using Kind = TermPattern::Kind;

TermPattern OfKind(Kind kind) {
  TermPattern t;
  t.kind = kind;
  return t;
}

// Picks the anchor among the term's characters (never empty, each has a form).
void SetAnchor(std::vector<CharForms> forms, TermPattern& t) {
  std::size_t best = 0, best_end = 0, best_bytes = 0;
  for (std::size_t start = 0; start < forms.size();) {
    std::size_t end = start, bytes = 0;
    while (end < forms.size() && forms[end].size() == 1) bytes += forms[end++].front().bytes.size();
    if (bytes > best_bytes) std::tie(best, best_end, best_bytes) = std::tuple(start, end, bytes);
    start = end + 1;
  }
  if (best_bytes > 0) {
    t.anchors.emplace_back();
    for (std::size_t k = best; k < best_end; ++k) Append(t.anchors.front(), forms[k].front());
  } else {
    const auto fewest = std::min_element(forms.begin(), forms.end(),
                                         [](auto& a, auto& b) { return a.size() < b.size(); });
    best = static_cast<std::size_t>(fewest - forms.begin());
    best_end = best + 1;
    t.anchors = *fewest;
  }
  t.before.assign(forms.begin(), forms.begin() + static_cast<std::ptrdiff_t>(best));
  t.after.assign(forms.begin() + static_cast<std::ptrdiff_t>(best_end), forms.end());
}

// short_escapes is set when a character lowering to one of the term's has a two-byte escape.
TermPattern BuildTerm(std::string_view term, bool& short_escapes) {
  TermPattern t;
  if (term.empty()) return OfKind(Kind::kEveryText);
  // A byte-wise match could begin inside a character of the text.
  if (!common::IsValidUtf8(term)) return OfKind(Kind::kUnknown);
  std::vector<CharForms> forms;
  bool escapes = false;
  for (std::size_t pos = 0; pos < term.size();) {
    const auto [c, len] = common::DecodeRune(term, pos);
    pos += len;
    if (c == kReplacementChar) return OfKind(Kind::kUnknown);
    const std::vector<char32_t> sources = CharsLoweringTo(c);
    if (sources.empty()) return OfKind(Kind::kNoText);
    CharForms& f = forms.emplace_back();
    for (const char32_t x : sources) {
      escapes = escapes || HasShortEscape(x);
      if (NeedsEscape(x)) continue;
      std::string utf8;
      common::AppendRune(utf8, x);
      Needle n = CaselessNeedle(utf8);
      const bool known =
          std::any_of(f.begin(), f.end(), [&](const Needle& m) { return m.bytes == n.bytes; });
      if (!known) f.push_back(std::move(n));
    }
    t.chars.push_back(c);
  }
  std::sort(t.chars.begin(), t.chars.end());
  t.chars.erase(std::unique(t.chars.begin(), t.chars.end()), t.chars.end());
  t.literal =
      std::none_of(forms.begin(), forms.end(), [](const CharForms& f) { return f.empty(); });
  if (t.literal) SetAnchor(std::move(forms), t);
  short_escapes = short_escapes || escapes;
  return t;
}

}  // namespace

// One file's evaluation; terms and escapes are looked at only when the query needs them.
class RawPrefilter::FileScan {
 public:
  FileScan(const RawPrefilter& p, std::string_view raw)
      : p_(p), raw_(raw), truth_(p.terms_.size()) {}

  Truth Eval(std::size_t node) {
    const Node& n = p_.nodes_[node];
    switch (n.op) {
      case Node::Op::kTerm:
        if (!truth_[n.a]) truth_[n.a] = TermTruth(n.a);
        return *truth_[n.a];
      case Node::Op::kAnd: {
        const Truth x = Eval(n.a);
        if (x == Truth::kNo) return x;
        const Truth y = Eval(n.b);
        return y == Truth::kNo ? y : (x == Truth::kYes && y == Truth::kYes ? x : Truth::kMaybe);
      }
      case Node::Op::kOr: {
        const Truth x = Eval(n.a);
        if (x == Truth::kYes) return x;
        const Truth y = Eval(n.b);
        return y == Truth::kYes ? y : (x == Truth::kNo && y == Truth::kNo ? x : Truth::kMaybe);
      }
      case Node::Op::kNot: {
        const Truth x = Eval(n.a);
        return x == Truth::kMaybe ? x : (x == Truth::kYes ? Truth::kNo : Truth::kYes);
      }
      case Node::Op::kTrue:
        return Truth::kYes;
      case Node::Op::kUnknown:
        return Truth::kMaybe;
    }
    return Truth::kMaybe;
  }

 private:
  Truth TermTruth(std::size_t i) {
    const TermPattern& t = p_.terms_[i];
    switch (t.kind) {
      case Kind::kEveryText:
        return Truth::kYes;
      case Kind::kNoText:
        return Truth::kNo;
      case Kind::kUnknown:
        return Truth::kMaybe;
      case Kind::kScan:
        break;
    }
    if (t.literal && HasLiteral(t)) return Truth::kMaybe;
    if (!escaped_) ScanEscapes();
    return (*escaped_)[i] ? Truth::kMaybe : Truth::kNo;
  }

  bool HasLiteral(const TermPattern& t) const {
    return std::any_of(t.anchors.begin(), t.anchors.end(), [&](const Needle& anchor) {
      return ScanFor(raw_, anchor, 0, [&](std::size_t at) {
               return FormsEndAt(raw_, at, t.before) &&
                      FormsStartAt(raw_, at + anchor.bytes.size(), t.after);
             }) != kNone;
    });
  }

  // Marks every scanned term that one of the file's escapes writes a character of. Most
  // escapes are of other characters (\u003c, \n ...): their code unit rules them out.
  void ScanEscapes() {
    escaped_.emplace(p_.terms_.size(), false);
    const auto mark = [this](std::size_t at) {
      const char32_t unit = EscapedUnit(raw_, at);
      if (unit != kNoChar && p_.escape_units_[unit]) MarkTerms(DecodeEscape(raw_, at));
      return false;
    };
    if (!p_.all_escapes_) {
      static const Needle kUnicodeEscape{"\\u", std::string(2, '\0')};
      (void)ScanFor(raw_, kUnicodeEscape, 0, mark);
      return;
    }
    for (std::size_t at = raw_.find('\\'); at != kNone; at = raw_.find('\\', at + 1)) mark(at);
  }

  void MarkTerms(char32_t c) {
    if (c == kNoChar) return;
    const char32_t lower = LowerRune(c);
    for (std::size_t i = 0; i < p_.terms_.size(); ++i) {
      const std::vector<char32_t>& chars = p_.terms_[i].chars;
      if (std::binary_search(chars.begin(), chars.end(), lower)) (*escaped_)[i] = true;
    }
  }

  const RawPrefilter& p_;
  std::string_view raw_;
  std::vector<std::optional<Truth>> truth_;
  std::optional<std::vector<bool>> escaped_;
};

namespace {

// Appends the nodes of q, children first, and returns the index of its own.
std::size_t AddNode(const Query& q, std::vector<RawPrefilter::Node>& nodes,
                    const std::function<std::size_t(const std::string&)>& add_term) {
  using Op = RawPrefilter::Node::Op;
  RawPrefilter::Node node;
  if (const auto* t = dynamic_cast<const queryTerm*>(&q)) {
    node = {Op::kTerm, add_term(t->term)};
  } else if (const auto* a = dynamic_cast<const queryAnd*>(&q)) {
    node = {Op::kAnd, AddNode(*a->a, nodes, add_term), AddNode(*a->b, nodes, add_term)};
  } else if (const auto* o = dynamic_cast<const queryOr*>(&q)) {
    node = {Op::kOr, AddNode(*o->a, nodes, add_term), AddNode(*o->b, nodes, add_term)};
  } else if (const auto* n = dynamic_cast<const queryNot*>(&q)) {
    node = {Op::kNot, AddNode(*n->a, nodes, add_term)};
  } else if (dynamic_cast<const queryAlwaysTrue*>(&q) != nullptr) {
    node = {Op::kTrue};
  }  // any other kind of query is evaluated on the parsed file only
  nodes.push_back(node);
  return nodes.size() - 1;
}

}  // namespace

RawPrefilter::RawPrefilter(const Query& query) {
  AddNode(query, nodes_, [this](const std::string& term) {
    terms_.push_back(BuildTerm(term, all_escapes_));
    for (const char32_t c : terms_.back().chars) {
      for (const char32_t x : CharsLoweringTo(c)) escape_units_.set(FirstUtf16Unit(x));
    }
    return terms_.size() - 1;
  });
}

RawPrefilter::~RawPrefilter() = default;

bool RawPrefilter::MayMatch(std::string_view raw) const {
  return FileScan(*this, raw).Eval(nodes_.size() - 1) != Truth::kNo;
}

}  // namespace pendrel::acp
