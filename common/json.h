#pragma once
// JSON writing in the stores' format. Keys keep their insertion order (ordered_json);
// serialising never throws: invalid UTF-8 becomes U+FFFD.
//
//   common::Json j = {{"id", id}};
//   common::SetIfNotEmpty(j, "alias", alias);     // left out when empty
//   WriteFileAtomic(path, common::DumpPretty(j));   // 2-space indent, no final line feed

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

using Json = nlohmann::ordered_json;

struct DumpOptions {
  int indent = 2;           // < 0: compact, one line
  bool escape_html = true;  // "<", ">", "&" as \u003c, \u003e, \u0026 (also U+2028/U+2029)
};

// Never throws; invalid UTF-8 inside strings becomes U+FFFD. No final line feed.
std::string Dump(const Json& value, const DumpOptions& options);
// Two-space indent, HTML characters escaped: the store-file form.
std::string DumpPretty(const Json& value);
// One line without blanks, HTML characters escaped: the wire form.
std::string DumpCompact(const Json& value);

// The deepest nesting of arrays and objects accepted from outside. Copying, printing
// and comparing a value recurse once per level, so deeper text must never become a value.
inline constexpr int kMaxJsonDepth = 256;

// True when no array or object in text (brackets inside strings do not count) is nested
// deeper than kMaxJsonDepth; a top-level array is one level. One linear pass, nothing
// built. For valid JSON it is exact; invalid text may pass, and its parse then fails.
bool JsonDepthWithinLimit(std::string_view text);

// Parses text from outside: invalid UTF-8 is made valid first. Throws common::Error
// ("JSON 解析失败: ...") on a syntax error and on nesting deeper than kMaxJsonDepth,
// which is refused as the parser reaches it, before any value that deep is built.
Json ParseJson(std::string_view text);

// Sets j[key] only when the value is not empty (empty text, empty list, empty object,
// null). Use for keys that the format leaves out when empty. Note that an explicit empty
// Json array or object passed to the Json overload is left out too: a key that must be
// written as [] or {} is set directly, j[key] = Json::array().
void SetIfNotEmpty(Json& j, std::string_view key, const std::string& value);
// For literals, which would otherwise match both the text and the Json overload.
void SetIfNotEmpty(Json& j, std::string_view key, const char* value);
void SetIfNotEmpty(Json& j, std::string_view key, const std::vector<std::string>& value);
void SetIfNotEmpty(Json& j, std::string_view key, const Json& value);

// Reads j[key] as text when present and a string, otherwise the fallback.
std::string GetString(const Json& j, std::string_view key, const std::string& fallback = "");

// Strict reading of a hand-editable record: an absent or null key gives the default, any
// other wrong type throws common::Error("<record>字段 <key> 类型错误: 需要<kind>"), so a
// file is read whole or not at all.
class StrictFields {
 public:
  explicit constexpr StrictFields(std::string_view record) : record_(record) {}
  [[noreturn]] void ThrowType(std::string_view key, std::string_view want) const;
  void RequireObject(const Json& j, std::string_view what) const;
  std::string Text(const Json& j, std::string_view key) const;
  bool Bool(const Json& j, std::string_view key) const;

 private:
  std::string_view record_;
};

}  // namespace common
