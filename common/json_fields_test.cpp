/*
 * Pins down what each typed reader accepts, refuses and leaves alone. Throw turns a wrong-type
 * report into a WrongTypeSeen exception, and KindOfFailure turns that exception back into a value,
 * so one table can state what the four Read overloads make of a JSON value. Object and Array are
 * checked by address, since they return pointers into the document.
 */
#include "common/json_fields.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace common {
namespace {

struct WrongTypeSeen {
  std::string key;
  JsonKind want;
};

// A plain function, as JsonFields holds a function pointer and a capturing lambda does not convert
// to one; what was seen therefore travels in the exception, with the key copied out of its view.
[[noreturn]] void Throw(std::string_view key, JsonKind want, const Json&) {
  throw WrongTypeSeen{std::string(key), want};
}

constexpr JsonFields kFields(Throw);

// The kind a read reports for j["v"], or std::nullopt when it reads without error.
template <typename T>
std::optional<JsonKind> KindOfFailure(const Json& j) {
  try {
    T out{};
    kFields.Read(j, "v", out);
    return std::nullopt;
  } catch (const WrongTypeSeen& seen) {
    EXPECT_EQ(seen.key, "v");
    return seen.want;
  }
}

TEST(JsonFieldsTest, AbsentAndNullGiveTheZeroValueAndLeaveTargetsAlone) {
  // The array stands for a j that is no object: it reads like a missing member, not as an error.
  for (const Json& j : {Json::object(), Json{{"v", nullptr}}, Json::array()}) {
    EXPECT_EQ(kFields.Text(j, "v"), "");
    EXPECT_EQ(kFields.Int(j, "v"), 0);
    EXPECT_FALSE(kFields.Bool(j, "v"));
    EXPECT_EQ(kFields.Number(j, "v"), 0.0);
    EXPECT_EQ(kFields.Object(j, "v"), nullptr);
    EXPECT_EQ(kFields.Array(j, "v"), nullptr);
    std::string kept = "kept";
    kFields.Read(j, "v", kept);
    EXPECT_EQ(kept, "kept");
  }
}

TEST(JsonFieldsTest, EachTypeReadsOnlyItsOwnKind) {
  struct Case {
    Json value;
    std::optional<JsonKind> text, integer, boolean, number;
  };
  // One above the int64 maximum, so the integer reader refuses it while the double reader takes
  // it.
  const std::uint64_t beyond = std::uint64_t{1} << 63;
  const Case cases[] = {
      {"x", std::nullopt, JsonKind::kInteger, JsonKind::kBool, JsonKind::kNumber},
      {7, JsonKind::kText, std::nullopt, JsonKind::kBool, std::nullopt},
      {-7, JsonKind::kText, std::nullopt, JsonKind::kBool, std::nullopt},
      {beyond, JsonKind::kText, JsonKind::kIntegerInRange, JsonKind::kBool, std::nullopt},
      {1.5, JsonKind::kText, JsonKind::kInteger, JsonKind::kBool, std::nullopt},
      {true, JsonKind::kText, JsonKind::kInteger, std::nullopt, JsonKind::kNumber},
      {Json::object(), JsonKind::kText, JsonKind::kInteger, JsonKind::kBool, JsonKind::kNumber},
  };
  for (const Case& c : cases) {
    const Json j = {{"v", c.value}};
    EXPECT_EQ(KindOfFailure<std::string>(j), c.text) << c.value;
    EXPECT_EQ(KindOfFailure<std::int64_t>(j), c.integer) << c.value;
    EXPECT_EQ(KindOfFailure<bool>(j), c.boolean) << c.value;
    EXPECT_EQ(KindOfFailure<double>(j), c.number) << c.value;
  }
  // Outside the 32-bit range, so a narrowing on the way would show.
  EXPECT_EQ(kFields.Int(Json{{"v", std::int64_t{-9'000'000'000}}}, "v"), -9'000'000'000);
  EXPECT_EQ(kFields.Text(Json{{"v", "text"}}, "v"), "text");
}

TEST(JsonFieldsTest, ObjectsAndListsAreFoundInPlace) {
  const Json j = {{"o", {{"a", 1}}}, {"l", {1, 2}}};
  ASSERT_NE(kFields.Object(j, "o"), nullptr);
  // j is const, so operator[] only looks up and inserts nothing.
  EXPECT_EQ(kFields.Object(j, "o"), &j["o"]);
  EXPECT_EQ(kFields.Array(j, "l"), &j["l"]);
  EXPECT_THROW(kFields.Object(j, "l"), WrongTypeSeen);
  EXPECT_THROW(kFields.Array(j, "o"), WrongTypeSeen);
  EXPECT_EQ(FindMember(j, "o"), &j["o"]);
  EXPECT_EQ(FindMember(Json("not an object"), "o"), nullptr);
}

}  // namespace
}  // namespace common
