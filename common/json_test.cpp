/*
 * Checks the JSON writer and parser largely through exact output text, so a change in key order,
 * blanks, escaping or the replacement of invalid bytes shows up as a differing string. Parsing is
 * compared with the library's own result and with the error text callers get, and the depth check
 * runs beside ParseJson on the same inputs, so the two must agree on them. The last tests cover
 * the helpers that leave out or default a member.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/utf8.h"
#include "tests/support/test_support.h"

namespace common {
namespace {

TEST(JsonTest, KeysKeepInsertionOrder) {
  Json j;
  // Sorted keys would come out as alpha, mid, zeta, so this order tells insertion from sorting.
  j["zeta"] = 1;
  j["alpha"] = 2;
  j["mid"] = 3;
  EXPECT_EQ(DumpCompact(j), R"({"zeta":1,"alpha":2,"mid":3})");
  // A parsed document keeps its order too, so a rewrite does not reshuffle a file.
  EXPECT_EQ(DumpCompact(ParseJson(R"({"b":1,"a":2})")), R"({"b":1,"a":2})");
}

TEST(JsonTest, PrettyFormHasTwoSpaceIndentAndNoFinalLineFeed) {
  const Json j = {{"id", "x"}, {"tags", {"a"}}, {"n", Json::object()}};
  EXPECT_EQ(DumpPretty(j), "{\n  \"id\": \"x\",\n  \"tags\": [\n    \"a\"\n  ],\n  \"n\": {}\n}");
  EXPECT_EQ(DumpCompact(j), R"({"id":"x","tags":["a"],"n":{}})");
  EXPECT_EQ(Dump(j, DumpOptions{.indent = 4, .escape_html = false}).substr(0, 6), "{\n    ");
}

TEST(JsonTest, HtmlCharactersAreEscapedOnlyWhenAsked) {
  const Json j = {{"t", "<a href=\"x\">&</a>\u2028\u2029"}};
  EXPECT_EQ(DumpCompact(j), R"({"t":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e\u2028\u2029"})");
  EXPECT_EQ(Dump(j, DumpOptions{.indent = -1, .escape_html = false}),
            "{\"t\":\"<a href=\\\"x\\\">&</a>\u2028\u2029\"}");
  // Keys are strings as well.
  EXPECT_EQ(DumpCompact(Json{{"<k>", 1}}), R"({"\u003ck\u003e":1})");
  // The escaped form reads back to the same value.
  EXPECT_EQ(ParseJson(DumpCompact(j)), j);
}

TEST(JsonTest, DumpNeverThrowsOnInvalidUtf8) {
  // 0xC3 opens a two-byte sequence that "(" cannot continue, so it alone is replaced and "("
  // stays; the cut-off pair 0xE2 0x82 at the end becomes one U+FFFD, not two. The key is repaired
  // like the value.
  const Json j = {{"bad\xff", std::string("a\xC3(b\xE2\x82")}};
  std::string out;
  ASSERT_NO_THROW(out = DumpCompact(j));
  EXPECT_TRUE(IsValidUtf8(out));
  EXPECT_EQ(out, "{\"bad\xEF\xBF\xBD\":\"a\xEF\xBF\xBD(b\xEF\xBF\xBD\"}");
  ASSERT_NO_THROW(out = DumpPretty(j));
  EXPECT_TRUE(IsValidUtf8(out));
}

TEST(JsonTest, ParseSanitisesAndRejectsSyntaxErrors) {
  EXPECT_EQ(ParseJson("{\"a\":\"x\xFFy\"}")["a"], "x\xEF\xBF\xBDy");
  for (const char* bad : {"", "{", "{\"a\":}", "[1,]", "nul", "{} x"}) {
    SCOPED_TRACE(bad);
    try {
      ParseJson(bad);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("JSON 解析失败: ", 0), 0u) << e.what();
    }
  }
}

// The value built is the library's own, member order and repeated keys included, also
// right after a text that failed half way.
TEST(JsonTest, ParseBuildsTheLibrarysValue) {
  std::string wide = "{";
  for (int i = 0; i < 1000; ++i) {
    wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[" + std::to_string(i) + "]";
  }
  wide += "}";
  // In the second text the later k overwrites the first one in its place, giving k 3, then j 2.
  // 18446744073709551615 is the largest unsigned 64-bit number.
  const std::string texts[] = {
      R"({"b":1,"a":{"y":[1,2,{"z":null}],"x":"t"},"c":[]})",
      R"({"k":1,"j":2,"k":3})",
      R"({"k":{"a":1},"k":[true,false]})",
      R"([{},[],[[]],{"a":{}},"\u00e9\n\"",-0,0.5,-12,18446744073709551615,1e300])",
      R"("text")",
      "42",
      "null",
      R"({"outer":[{"a":1,"b":[{"c":2,"c":3}]},{"a":4}],"last":"x"})",
      wide,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    // Half the text plus ",]" is a syntax error in each case: "42" becomes "4,]".
    EXPECT_THROW((void)ParseJson(text.substr(0, text.size() / 2) + ",]"), Error);
    const Json ours = ParseJson(text);
    const Json theirs = Json::parse(text);
    EXPECT_EQ(ours, theirs);
    // Equality treats 1 and 1.0 as the same; the printed text tells them apart.
    EXPECT_EQ(ours.dump(), theirs.dump());
  }
}

std::string Nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonTest, NestingIsLimitedBeforeAnyValueIsBuilt) {
  // The innermost 1 is no level, so this is 256 objects deep, and the array put around it below
  // makes 257.
  const std::string deep_objects = [] {
    std::string text;
    for (int i = 0; i < kMaxJsonDepth; ++i) text += "{\"k\":";
    text += "1";
    for (int i = 0; i < kMaxJsonDepth; ++i) text += "}";
    return text;
  }();
  const struct {
    std::string name, text;
    bool accepted;
  } cases[] = {
      {"arrays at the limit", Nested(kMaxJsonDepth), true},
      {"objects at the limit", deep_objects, true},
      {"arrays one deeper", Nested(kMaxJsonDepth + 1), false},
      {"objects one deeper", "[" + deep_objects + "]", false},
      {"brackets inside strings", "[\"" + std::string(10000, '[') + "\\\"{\"]", true},
      {"a million unclosed arrays", std::string(1'000'000, '['), false},
      {"a million arrays in a member", "{\"a\":1,\"b\":" + Nested(1'000'000) + ",\"c\":2}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonDepthWithinLimit(c.text), c.accepted);
    if (c.accepted) {
      EXPECT_NO_THROW((void)ParseJson(c.text));
    } else {
      // The unclosed arrays report depth rather than a syntax error, as the limit is passed at the
      // 257th bracket, long before the text ends. The 256 here is plain text and has to follow
      // kMaxJsonDepth.
      EXPECT_EQ(pendrel::test::ErrorOf([&] { (void)ParseJson(c.text); }),
                "JSON 解析失败: nesting deeper than 256 levels");
    }
  }
}

TEST(JsonTest, SetIfNotEmptyLeavesOutEmptyValues) {
  // Starts as an object because a default Json is null and would print as null, not {}.
  Json j = Json::object();
  SetIfNotEmpty(j, "empty_text", std::string());
  SetIfNotEmpty(j, "empty_literal", "");
  SetIfNotEmpty(j, "empty_list", std::vector<std::string>{});
  SetIfNotEmpty(j, "null", Json());
  SetIfNotEmpty(j, "empty_array", Json::array());
  SetIfNotEmpty(j, "empty_object", Json::object());
  EXPECT_EQ(DumpCompact(j), "{}");

  SetIfNotEmpty(j, "text", std::string("t"));
  SetIfNotEmpty(j, "literal", "l");
  SetIfNotEmpty(j, "list", std::vector<std::string>{"a", "b"});
  // Empty is about content, not truth: 0 and false are values and stay.
  SetIfNotEmpty(j, "zero", Json(0));
  SetIfNotEmpty(j, "false", Json(false));
  EXPECT_EQ(DumpCompact(j),
            R"({"text":"t","literal":"l","list":["a","b"],"zero":0,"false":false})");
}

// Lenient, unlike StrictFields: a member of another type gives the fallback and no error.
TEST(JsonTest, GetStringFallsBackUnlessTheKeyHoldsText) {
  const Json j = {{"s", "v"}, {"n", 1}, {"z", nullptr}};
  EXPECT_EQ(GetString(j, "s"), "v");
  EXPECT_EQ(GetString(j, "n", "fb"), "fb");
  EXPECT_EQ(GetString(j, "z", "fb"), "fb");
  EXPECT_EQ(GetString(j, "missing", "fb"), "fb");
  EXPECT_EQ(GetString(Json::array({1}), "s", "fb"), "fb");
}

}  // namespace
}  // namespace common
