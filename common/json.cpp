#include "common/json.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json_fields.h"
#include "common/utf8.h"

namespace common {
namespace {

// Escapes the characters that a browser could misread when the JSON is embedded in HTML
// or script. They occur only inside strings in serialised JSON, so a pass over the whole
// output is safe.
std::string EscapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '<') {
      out.append("\\u003c");
    } else if (c == '>') {
      out.append("\\u003e");
    } else if (c == '&') {
      out.append("\\u0026");
    } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Builds the value as the library's own builder does, but gathers each object's members
// and each array's items first and moves them in at its end, sized once: inserted one by
// one, a container whose storage grows moves every element it already holds, which was a
// tenth of a parse. The gathering space is the thread's, kept from one parse to the next.
// Refuses a level deeper than kMaxJsonDepth as it opens: the limit costs no pass of its
// own over the text.
class ValueBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit ValueBuilder(Json& root) : root_(root), s_(ThreadScratch()) { s_.Clear(); }
  ~ValueBuilder() { s_.Release(); }
  ValueBuilder(const ValueBuilder&) = delete;
  ValueBuilder& operator=(const ValueBuilder&) = delete;

  bool null() { return Put(Json(nullptr)); }
  bool boolean(bool v) { return Put(Json(v)); }
  bool number_integer(number_integer_t v) { return Put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) { return Put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) { return Put(Json(v)); }
  bool string(string_t& v) { return Put(Json(v)); }
  bool binary(binary_t& v) { return Put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return Open(true); }
  bool key(string_t& k) {
    s_.members.emplace_back(k, Json());
    return true;
  }
  bool end_object() {
    const std::size_t begin = s_.levels.back().begin;
    s_.levels.pop_back();
    Json value(Json::value_t::object);
    auto& object = value.get_ref<Json::object_t&>();
    auto& members = static_cast<Json::object_t::Container&>(object);
    members.reserve(s_.members.size() - begin);
    for (auto it = s_.members.begin() + static_cast<std::ptrdiff_t>(begin); it != s_.members.end();
         ++it) {
      // A key given twice keeps its first place and its last value, as in the library.
      auto same = std::find_if(members.begin(), members.end(),
                               [&](const auto& m) { return m.first == it->first; });
      if (same != members.end()) {
        same->second = std::move(it->second);
      } else {
        members.emplace_back(std::move(it->first), std::move(it->second));
      }
    }
    s_.members.resize(begin);
    return Put(std::move(value));
  }

  bool start_array(std::size_t) { return Open(false); }
  bool end_array() {
    const std::size_t begin = s_.levels.back().begin;
    s_.levels.pop_back();
    Json value(Json::value_t::array);
    auto& items = value.get_ref<Json::array_t&>();
    items.reserve(s_.items.size() - begin);
    for (auto it = s_.items.begin() + static_cast<std::ptrdiff_t>(begin); it != s_.items.end();
         ++it) {
      items.push_back(std::move(*it));
    }
    s_.items.resize(begin);
    return Put(std::move(value));
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  bool TooDeep() const { return too_deep_; }

 private:
  struct Level {
    bool object;
    std::size_t begin;  // of its members or items in the scratch
  };
  struct Scratch {
    std::vector<std::pair<std::string, Json>> members;
    std::vector<Json> items;
    std::vector<Level> levels;
    void Clear() {
      members.clear();
      items.clear();
      levels.clear();
    }
    // What a rare large text needed is not kept for the thread's next parse.
    void Release() {
      constexpr std::size_t kKept = 4096;
      if (members.capacity() > kKept) decltype(members)().swap(members);
      if (items.capacity() > kKept) decltype(items)().swap(items);
      Clear();
    }
  };
  static Scratch& ThreadScratch() {
    thread_local Scratch scratch;
    return scratch;
  }

  bool Open(bool object) {
    if (s_.levels.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    s_.levels.push_back({object, object ? s_.members.size() : s_.items.size()});
    return true;
  }

  bool Put(Json&& value) {
    if (s_.levels.empty()) {
      root_ = std::move(value);
    } else if (s_.levels.back().object) {
      s_.members.back().second = std::move(value);
    } else {
      s_.items.push_back(std::move(value));
    }
    return true;
  }

  Json& root_;
  Scratch& s_;
  bool too_deep_ = false;
};

// Throws the library's parse error, or ours for too deep a text.
Json ParseWithinDepth(std::string_view text) {
  Json out;
  ValueBuilder builder(out);
  if (!Json::sax_parse(text.begin(), text.end(), &builder) && builder.TooDeep()) {
    throw Error::Wrap("JSON 解析失败", fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  }
  return out;
}

bool NeedsHtmlEscape(const std::string& text) {
  return text.find_first_of("<>&") != std::string::npos ||
         text.find("\xE2\x80\xA8") != std::string::npos ||
         text.find("\xE2\x80\xA9") != std::string::npos;
}

bool IsEmptyValue(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

}  // namespace

std::string Dump(const Json& value, const DumpOptions& options) {
  const int indent = options.indent < 0 ? -1 : options.indent;
  std::string out = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  if (options.escape_html && NeedsHtmlEscape(out)) return EscapeHtml(out);
  return out;
}

std::string DumpPretty(const Json& value) { return Dump(value, DumpOptions{}); }

std::string DumpCompact(const Json& value) {
  return Dump(value, DumpOptions{.indent = -1, .escape_html = true});
}

bool JsonDepthWithinLimit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

Json ParseJson(std::string_view text) {
  try {
    // The parser accepts only valid UTF-8, so the usual text is parsed where it lies and
    // only a failed one is looked at again.
    try {
      return ParseWithinDepth(text);
    } catch (const Json::exception&) {
      if (IsValidUtf8(text)) throw;
    }
    return ParseWithinDepth(SanitizeUtf8(text));
  } catch (const Json::exception& e) {
    throw Error::Wrap("JSON 解析失败", e);
  }
}

void SetIfNotEmpty(Json& j, std::string_view key, const std::string& value) {
  if (!value.empty()) j[std::string(key)] = value;
}

void SetIfNotEmpty(Json& j, std::string_view key, const char* value) {
  if (value != nullptr && *value != '\0') j[std::string(key)] = value;
}

void SetIfNotEmpty(Json& j, std::string_view key, const std::vector<std::string>& value) {
  if (!value.empty()) j[std::string(key)] = value;
}

void SetIfNotEmpty(Json& j, std::string_view key, const Json& value) {
  if (!IsEmptyValue(value)) j[std::string(key)] = value;
}

std::string GetString(const Json& j, std::string_view key, const std::string& fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

void StrictFields::ThrowType(std::string_view key, std::string_view want) const {
  throw Error(fmt::format("{}字段 {} 类型错误: 需要{}", record_, key, want));
}

void StrictFields::RequireObject(const Json& j, std::string_view what) const {
  if (!j.is_object()) ThrowType(what, "对象");
}

std::string StrictFields::Text(const Json& j, std::string_view key) const {
  const Json* v = FindMember(j, key);
  if (v == nullptr) return "";
  if (!v->is_string()) ThrowType(key, "文本");
  return v->get<std::string>();
}

bool StrictFields::Bool(const Json& j, std::string_view key) const {
  const Json* v = FindMember(j, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) ThrowType(key, "布尔值");
  return v->get<bool>();
}

}  // namespace common
