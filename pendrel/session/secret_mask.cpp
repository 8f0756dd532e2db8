#include "pendrel/session/secret_mask.h"

#include <array>
#include <cctype>

namespace pendrel::session {
namespace {

constexpr std::size_t kShowBytes = 4;
// A value this long or shorter shows nothing: its ends would give away too much of it.
constexpr std::size_t kShortSecretBytes = 31;
constexpr std::array<std::string_view, 8> kSecretWords = {
    "KEY", "TOKEN", "PASSWORD", "PASSWD", "SECRET", "PRIVATE", "CREDENTIAL", "AUTHORIZATION"};
constexpr std::string_view kEmptyMark = "<empty>";

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

bool IsValueEnd(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == ',' || c == ';' || c == '&' ||
         c == ')' || c == ']' || c == '}' || c == '"' || c == '\'';
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The end of a quoted value that starts at open (the quote), backslash escapes skipped;
// text.size() when it never closes.
std::size_t QuotedEnd(std::string_view text, std::size_t open) {
  const char quote = text[open];
  for (std::size_t i = open + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return text.size();
}

std::size_t PlainEnd(std::string_view text, std::size_t from) {
  while (from < text.size() && !IsValueEnd(text[from])) ++from;
  return from;
}

// Copies the value at from (quoted or plain) to out masked; returns where it ends.
std::size_t MaskValueAt(std::string_view text, std::size_t from, std::string& out) {
  if (from < text.size() && (text[from] == '"' || text[from] == '\'')) {
    const std::size_t close = QuotedEnd(text, from);
    const std::string_view value = text.substr(from + 1, close - from - 1);
    out += text[from];
    out += value.empty() ? std::string() : MaskSecretValue(value);
    if (close < text.size()) out += text[close];
    return close < text.size() ? close + 1 : close;
  }
  const std::size_t end = PlainEnd(text, from);
  const std::string_view value = text.substr(from, end - from);
  out += value.empty() || value == kEmptyMark ? std::string(value) : MaskSecretValue(value);
  return end;
}

std::size_t SkipBlanks(std::string_view text, std::size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  return i;
}

// Where the value of the name ending at end begins, or npos when no value follows in a
// form this masker knows: "=", ":" (JSON or "name: value"), or a space after a flag.
std::size_t ValueStart(std::string_view text, std::size_t begin, std::size_t end) {
  if (end >= text.size()) return std::string_view::npos;
  if (text[end] == '=') return end + 1;
  const bool quoted = begin > 0 && text[begin - 1] == '"' && text[end] == '"';
  const std::size_t colon = SkipBlanks(text, quoted ? end + 1 : end);
  if (colon < text.size() && text[colon] == ':' && (quoted || colon + 1 < text.size())) {
    const std::size_t v = SkipBlanks(text, colon + 1);
    if (quoted || v > colon + 1) return v;
  }
  if (text[begin] == '-' && text[end] == ' ') {
    const std::size_t v = SkipBlanks(text, end);
    if (v < text.size() && text[v] != '-') return v;
  }
  return std::string_view::npos;
}

// Past "Bearer " or "Basic " at v: the credential is the word after the scheme.
std::size_t SkipAuthScheme(std::string_view text, std::size_t v) {
  std::size_t end = v;
  while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end])) != 0) ++end;
  const std::string scheme = Upper(text.substr(v, end - v));
  if ((scheme != "BEARER" && scheme != "BASIC") || end >= text.size() || text[end] != ' ') return v;
  return SkipBlanks(text, end);
}

}  // namespace

bool IsSecretName(std::string_view name) {
  const std::string upper = Upper(name);
  for (std::string_view word : kSecretWords) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string MaskSecretValue(std::string_view value) {
  // Already masked (a record masked where it was made passes the log's mask again).
  if (value == "***" ||
      (value.size() == 2 * kShowBytes + 3 && value.substr(kShowBytes, 3) == "...")) {
    return std::string(value);
  }
  if (value.size() <= kShortSecretBytes) return "***";
  return std::string(value.substr(0, kShowBytes)) + "..." +
         std::string(value.substr(value.size() - kShowBytes));
}

std::string MaskSecrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!IsNameChar(text[i]) || (i > 0 && IsNameChar(text[i - 1]))) {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && IsNameChar(text[end])) ++end;
    const std::string_view name = text.substr(i, end - i);
    const bool bearer = Upper(name) == "BEARER" && end < text.size() && text[end] == ' ';
    const std::size_t value = bearer ? SkipBlanks(text, end) : ValueStart(text, i, end);
    if (value == std::string_view::npos || (!bearer && !IsSecretName(name))) {
      out += name;
      i = end;
      continue;
    }
    const std::size_t credential = SkipAuthScheme(text, value);
    out += text.substr(i, credential - i);
    i = MaskValueAt(text, credential, out);
  }
  return out;
}

}  // namespace pendrel::session
