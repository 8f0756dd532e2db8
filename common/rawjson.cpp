#include "common/rawjson.h"

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/json.h"

namespace common {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks a text that nlohmann already accepted, so only spans need finding here.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void Expect(char c) {
    SkipBlanks();
    if (Peek() != c) throw Error("invalid JSON text");
    ++pos_;
  }

  // The raw text of the value starting here (after blanks).
  std::string_view Value() {
    SkipBlanks();
    const std::size_t start = pos_;
    const char c = Peek();
    if (c == '"') {
      SkipString();
    } else if (c == '{' || c == '[') {
      SkipNested();
    } else {
      // Numbers and literals end at the first structural character or blank.
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (IsBlank(d) || d == ',' || d == ']' || d == '}' || d == ':') break;
        ++pos_;
      }
    }
    return text_.substr(start, pos_ - start);
  }

  bool AtEnd() {
    SkipBlanks();
    return pos_ == text_.size();
  }

 private:
  void SkipString() {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        ++pos_;  // the escaped character; \uXXXX digits are ordinary characters
      } else if (c == '"') {
        return;
      }
    }
  }
  void SkipNested() {
    int depth = 0;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        SkipString();
        continue;
      }
      ++pos_;
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

void Validate(std::string_view text, char open, const char* what) {
  // Refused as too deep like ParseJson would, so no raw part is deeper than it accepts.
  if (!JsonDepthWithinLimit(text) || !nlohmann::json::accept(text)) {
    throw Error(std::string("invalid JSON ") + what);
  }
  Scanner probe(text);
  probe.SkipBlanks();
  if (probe.Peek() != open) throw Error(std::string("JSON text is not an ") + what);
}

}  // namespace

std::vector<std::pair<std::string, std::string>> RawMembers(std::string_view text) {
  Validate(text, '{', "object");
  Scanner s(text);
  s.Expect('{');
  std::vector<std::pair<std::string, std::string>> members;
  s.SkipBlanks();
  if (s.Peek() == '}') return members;
  while (true) {
    const std::string_view key = s.Value();
    s.Expect(':');
    const std::string_view value = s.Value();
    members.emplace_back(nlohmann::json::parse(key).get<std::string>(), std::string(value));
    s.SkipBlanks();
    if (s.Peek() == '}') break;
    s.Expect(',');
  }
  return members;
}

std::vector<std::string> RawElements(std::string_view text) {
  Validate(text, '[', "array");
  Scanner s(text);
  s.Expect('[');
  std::vector<std::string> elements;
  s.SkipBlanks();
  if (s.Peek() == ']') return elements;
  while (true) {
    elements.emplace_back(s.Value());
    s.SkipBlanks();
    if (s.Peek() == ']') break;
    s.Expect(',');
  }
  return elements;
}

}  // namespace common
