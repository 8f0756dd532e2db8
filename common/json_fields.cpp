/*
 * Reads typed members out of a JSON object. Each reader finds its member through FindMember,
 * checks the JSON type and only then converts; a mismatch goes through Fail to the caller's
 * callback. Text, Int, Bool and Number start from a zero value and let the matching Read overload
 * fill it, so the rules for scalars sit in Read alone.
 */
#include "common/json_fields.h"

#include <exception>
#include <limits>

namespace common {

// The pointer leads into j and ends with it; adding a key to j can also invalidate it, as
// ordered_json keeps its members in a vector.
const Json* FindMember(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Readers go straight on to convert after calling this, so it must not come back, whatever the
// callback does.
void JsonFields::Fail(std::string_view key, JsonKind want, const Json& got) const {
  wrong_type_(key, want, got);
  std::terminate();  // a policy that returns is a programming error
}

std::string JsonFields::Text(const Json& j, std::string_view key) const {
  std::string out;
  Read(j, key, out);
  return out;
}

std::int64_t JsonFields::Int(const Json& j, std::string_view key) const {
  std::int64_t out = 0;
  Read(j, key, out);
  return out;
}

bool JsonFields::Bool(const Json& j, std::string_view key) const {
  bool out = false;
  Read(j, key, out);
  return out;
}

double JsonFields::Number(const Json& j, std::string_view key) const {
  double out = 0;
  Read(j, key, out);
  return out;
}

const Json* JsonFields::Object(const Json& j, std::string_view key) const {
  const Json* v = FindMember(j, key);
  if (v != nullptr && !v->is_object()) Fail(key, JsonKind::kObject, *v);
  return v;
}

const Json* JsonFields::Array(const Json& j, std::string_view key) const {
  const Json* v = FindMember(j, key);
  if (v != nullptr && !v->is_array()) Fail(key, JsonKind::kArray, *v);
  return v;
}

void JsonFields::Read(const Json& j, std::string_view key, std::string& out) const {
  const Json* v = FindMember(j, key);
  if (v == nullptr) return;
  if (!v->is_string()) Fail(key, JsonKind::kText, *v);
  out = v->get<std::string>();
}

void JsonFields::Read(const Json& j, std::string_view key, std::int64_t& out) const {
  const Json* v = FindMember(j, key);
  if (v == nullptr) return;
  // Tested first because is_number_integer is true for unsigned values too: 9223372036854775808
  // (2^63) would pass it and turn negative in get.
  if (v->is_number_unsigned()) {
    const auto value = v->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      Fail(key, JsonKind::kIntegerInRange, *v);
    }
    out = static_cast<std::int64_t>(value);
    return;
  }
  // 1.0 is refused like 1.5, since the library stores both as floating point.
  if (!v->is_number_integer()) Fail(key, JsonKind::kInteger, *v);
  out = v->get<std::int64_t>();
}

void JsonFields::Read(const Json& j, std::string_view key, bool& out) const {
  const Json* v = FindMember(j, key);
  if (v == nullptr) return;
  if (!v->is_boolean()) Fail(key, JsonKind::kBool, *v);
  out = v->get<bool>();
}

void JsonFields::Read(const Json& j, std::string_view key, double& out) const {
  const Json* v = FindMember(j, key);
  if (v == nullptr) return;
  if (!v->is_number()) Fail(key, JsonKind::kNumber, *v);
  out = v->get<double>();
}

}  // namespace common
