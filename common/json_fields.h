#pragma once
// Strict reading of JSON members, as typed decoders read them: an absent or null member
// gives its zero value (or leaves the target as it was), a member of another type is an
// error the caller words, so a record is read whole or not at all.
//
//   [[noreturn]] void WrongType(std::string_view key, common::JsonKind want, const Json& got) {
//     throw common::Error(fmt::format("usage report: {} is not {}", key, ...));
//   }
//   constexpr common::JsonFields kFields(WrongType);
//   std::int64_t total = kFields.Int(j, "totalTokens");
//
// Integers: a fraction is of the wrong type, and an unsigned value beyond the int64 range
// is reported as JsonKind::kIntegerInRange. Thread-safe; nothing is kept.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"

namespace common {

// What a reader wanted where it found another type.
enum class JsonKind { kText, kInteger, kIntegerInRange, kBool, kNumber, kObject, kArray };

// The member of object j, or nullptr when it is absent or null (or j is no object).
const Json* FindMember(const Json& j, std::string_view key);

class JsonFields {
 public:
  // Called with the key, what was wanted and what was found; must throw.
  using WrongType = void (*)(std::string_view key, JsonKind want, const Json& got);

  explicit constexpr JsonFields(WrongType wrong_type) : wrong_type_(wrong_type) {}

  std::string Text(const Json& j, std::string_view key) const;   // "" when absent
  std::int64_t Int(const Json& j, std::string_view key) const;   // 0 when absent
  bool Bool(const Json& j, std::string_view key) const;          // false when absent
  double Number(const Json& j, std::string_view key) const;      // 0 when absent
  const Json* Object(const Json& j, std::string_view key) const;  // nullptr when absent
  const Json* Array(const Json& j, std::string_view key) const;   // nullptr when absent

  // The same, leaving out as it was when the member is absent or null.
  void Read(const Json& j, std::string_view key, std::string& out) const;
  void Read(const Json& j, std::string_view key, std::int64_t& out) const;
  void Read(const Json& j, std::string_view key, bool& out) const;
  void Read(const Json& j, std::string_view key, double& out) const;

 private:
  [[noreturn]] void Fail(std::string_view key, JsonKind want, const Json& got) const;

  WrongType wrong_type_;
};

}  // namespace common
