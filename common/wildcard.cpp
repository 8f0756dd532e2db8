#include "common/wildcard.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/utf8.h"

namespace common {
namespace {

constexpr char32_t kBackslash = U'\\';
// An invalid byte stays one unit of its own that only the same invalid byte matches.
constexpr char32_t kInvalidBase = 0x110000;

struct Token {
  enum Kind { kStar, kAny, kRune, kSet } kind;
  char32_t rune = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

std::vector<char32_t> Runes(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = DecodeRune(text, pos);
    out.push_back(cp == static_cast<char32_t>(-1)
                      ? kInvalidBase + static_cast<unsigned char>(text[pos])
                      : cp);
    pos += len;
  }
  return out;
}

// The tokens of the whole pattern, or nothing when it is malformed.
std::optional<std::vector<Token>> Parse(const std::vector<char32_t>& p) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  // One member of a set: never "-" or "]" where a member starts, and the set must go on.
  auto member = [&](char32_t& out) {
    if (i >= p.size() || p[i] == U'-' || p[i] == U']') return false;
    out = p[i++];
    return i < p.size();
  };
  while (i < p.size()) {
    const char32_t c = p[i];
    if (c == U'*') {
      if (tokens.empty() || tokens.back().kind != Token::kStar)
        tokens.push_back({Token::kStar, 0, false, {}});
      ++i;
    } else if (c == U'?') {
      tokens.push_back({Token::kAny, 0, false, {}});
      ++i;
    } else if (c == U'[') {
      Token set{Token::kSet, 0, false, {}};
      ++i;
      if (i < p.size() && p[i] == U'^') {
        set.negated = true;
        ++i;
      }
      while (true) {
        if (i < p.size() && p[i] == U']' && !set.ranges.empty()) {
          ++i;
          break;
        }
        char32_t lo = 0;
        if (!member(lo)) return std::nullopt;
        char32_t hi = lo;
        if (p[i] == U'-') {
          ++i;
          if (!member(hi)) return std::nullopt;
        }
        set.ranges.emplace_back(lo, hi);
      }
      tokens.push_back(std::move(set));
    } else {
      tokens.push_back({Token::kRune, c, false, {}});
      ++i;
    }
  }
  return tokens;
}

bool SetHas(const Token& set, char32_t c) {
  bool in = false;
  for (const auto& [lo, hi] : set.ranges) {
    if (lo <= c && c <= hi) in = true;
  }
  return in != set.negated;
}

bool MatchesOne(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::kAny:
      return c != kBackslash;
    case Token::kRune:
      return c == t.rune;
    case Token::kSet:
      return c < kInvalidBase && SetHas(t, c);
    case Token::kStar:
      break;
  }
  return false;
}

// Dynamic programming from the end of the pattern backwards: row[x] says whether the
// tokens from the current one on match text[x..]. Time tokens x text, memory one row.
bool Matches(const std::vector<Token>& tokens, const std::vector<char32_t>& text) {
  const std::size_t n = text.size();
  std::vector<char> next(n + 1, 0), row(n + 1, 0);
  next[n] = 1;
  for (std::size_t ti = tokens.size(); ti-- > 0;) {
    const Token& t = tokens[ti];
    if (t.kind == Token::kStar) {
      row[n] = next[n];
      for (std::size_t x = n; x-- > 0;) {
        row[x] = next[x] || (text[x] != kBackslash && row[x + 1]);
      }
    } else {
      row[n] = 0;
      for (std::size_t x = 0; x < n; ++x) row[x] = MatchesOne(t, text[x]) && next[x + 1];
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view text) {
  const auto tokens = Parse(Runes(pattern));
  if (!tokens) return false;
  const std::vector<char32_t> runes = Runes(text);
  return Matches(*tokens, runes);
}

bool HasWildcard(std::string_view pattern) {
  return pattern.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace common
