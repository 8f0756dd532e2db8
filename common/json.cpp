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
  if (!JsonDepthWithinLimit(text)) {
    throw Error::Wrap("JSON 解析失败",
                      fmt::format("nesting deeper than {} levels", kMaxJsonDepth));
  }
  try {
    // Valid text, the usual case, is parsed where it lies rather than copied first.
    return IsValidUtf8(text) ? Json::parse(text) : Json::parse(SanitizeUtf8(text));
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
