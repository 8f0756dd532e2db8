#include "common/json.h"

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

// The library's own value builder, refusing a level deeper than kMaxJsonDepth as it opens:
// the limit costs no pass of its own over the text.
class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  using Base::Base;

  bool start_object(std::size_t len) { return Enter() && Base::start_object(len); }
  bool start_array(std::size_t len) { return Enter() && Base::start_array(len); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool TooDeep() const { return too_deep_; }

 private:
  bool Enter() {
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }
  int depth_ = 0;
  bool too_deep_ = false;
};

// Throws the library's parse error, or ours for too deep a text.
Json ParseWithinDepth(std::string_view text) {
  Json out;
  DepthLimitedBuilder builder(out);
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
