/*
 * Checks that splitting a JSON object or array returns the text of each value unchanged: blanks
 * inside a value stay, blanks around it go, and only keys are decoded. Tables pair an input with
 * its expected parts, and the last two tests cover refused input.
 */
#include "common/rawjson.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace common {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

TEST(RawJsonTest, MembersKeepExactValueText) {
  // Several rows aim at places where a scan could stop too early: quotes, braces and brackets
  // inside strings, or an escaped backslash right before the closing quote. Repeated keys stay
  // separate pairs in document order.
  const struct {
    std::string text;
    Members want;
  } cases[] = {
      {"{}", {}},
      {" \n{ }\t", {}},
      {R"({"a":1})", {{"a", "1"}}},
      {R"({ "n" : -1.50e+3 , "t":true,"f":false, "z":null })",
       {{"n", "-1.50e+3"}, {"t", "true"}, {"f", "false"}, {"z", "null"}}},
      {R"({"s":"x\"}]\\","after":"\u00e9"})", {{"s", R"("x\"}]\\")"}, {"after", R"("\u00e9")"}}},
      {R"({"o":{ "in": [1, {"k":"]}"}] } ,"b":[ ]})",
       {{"o", R"({ "in": [1, {"k":"]}"}] })"}, {"b", "[ ]"}}},
      {R"({"k\u00e9y\n":0})", {{"kéy\n", "0"}}},  // keys are decoded
      {R"({"dup":1,"dup":2})", {{"dup", "1"}, {"dup", "2"}}},
      {R"({"中文":"话题"})", {{"中文", R"("话题")"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(RawMembers(c.text), c.want) << c.text;
}

TEST(RawJsonTest, ElementsKeepExactText) {
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"[]", {}},
      {"[ 1 ,2.0,\"a,b\" , [3, [4]] ,{\"x\": \"]\"}, null ]",
       {"1", "2.0", "\"a,b\"", "[3, [4]]", "{\"x\": \"]\"}", "null"}},
      {"\n[\"\\\\\"]\n", {"\"\\\\\""}},
  };
  for (const auto& c : cases) EXPECT_EQ(RawElements(c.text), c.want) << c.text;
}

TEST(RawJsonTest, RejectsWhatIsNotOneValidValueOfTheKind) {
  // Some entries are valid JSON of the wrong kind, such as "[]"; the last is refused for the byte
  // 0xFF, which UTF-8 does not allow.
  for (const std::string text : {"", "  ", "[]", "1", "\"{}\"", "{", R"({"a":})", R"({"a":1,})",
                                 R"({"a":1} {})", R"({a:1})", "{\"a\":\"\xFF\"}"}) {
    EXPECT_THROW(RawMembers(text), Error) << text;
  }
  for (const std::string text : {"", "{}", "[1,]", "[1] x", "[\"unterminated]"}) {
    EXPECT_THROW(RawElements(text), Error) << text;
  }
}

TEST(RawJsonTest, NestingDeeperThanParseJsonTakesIsRefused) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // nested(3) is "[[[]]]": however deep the text, the outermost array has one element.
  EXPECT_EQ(RawElements(nested(kMaxJsonDepth)).size(), 1u);
  EXPECT_THROW(RawElements(nested(kMaxJsonDepth + 1)), Error);
  // The object itself takes one level, so the array inside it may use one less.
  EXPECT_EQ(RawMembers("{\"a\":" + nested(kMaxJsonDepth - 1) + "}").size(), 1u);
  EXPECT_THROW(RawMembers("{\"a\":" + nested(kMaxJsonDepth) + "}"), Error);
}

}  // namespace
}  // namespace common
