/*
 * Pins down the JSON form of the provider records and how tolerant reading is. The writing tests
 * compare whole dumps, so key order, nulls and left-out keys all count, and the round trip relies
 * on the records' field-by-field equality. The reading tests feed damaged documents to the lenient
 * get<UserConfig>() and to the strict ReadProviderList.
 */
#include "pendrel/modelcfg/modelcfg.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"

namespace pendrel::modelcfg {
namespace {

using common::Json;

Provider SampleProvider() {
  Provider p;
  p.ID = "mine";
  p.Name = "Mine <dev>";
  p.Description = "d";
  p.Icon = "🦙";
  p.Color = "#000000";
  p.DefaultHost = "http://localhost:1/v1";
  p.ApiType = "openai";
  p.Models = {{"m1", "", "", 8, 0, {}}, {"e1", "E", "embedding", 8, 0, {"embedding"}}};
  p.IsCustom = true;
  return p;
}

TEST(ModelcfgJsonTest, ProviderFileForm) {
  EXPECT_EQ(common::DumpPretty(Json(SampleProvider())),
            R"({
  "id": "mine",
  "name": "Mine \u003cdev\u003e",
  "description": "d",
  "icon": "🦙",
  "color": "#000000",
  "defaultHost": "http://localhost:1/v1",
  "docsUrl": "",
  "apiType": "openai",
  "models": [
    {
      "id": "m1",
      "contextLen": 8,
      "outputLen": 0,
      "tags": null
    },
    {
      "id": "e1",
      "displayName": "E",
      "modelType": "embedding",
      "contextLen": 8,
      "outputLen": 0,
      "tags": [
        "embedding"
      ]
    }
  ],
  "isCustom": true
})");
}

TEST(ModelcfgJsonTest, UserFileForm) {
  UserConfig empty;
  EXPECT_EQ(common::DumpCompact(Json(empty)), R"({"providerConfigs":null,"customProviders":null})");
  // An empty model list with HasModels true must keep the flag, since the null written for models
  // cannot tell a user's empty list from no list at all.
  UserProviderConfig c{"aliyun", "k", "", "https://a/apps/anthropic", "", "", {}, true};
  EXPECT_EQ(
      common::DumpCompact(Json(c)),
      R"({"providerId":"aliyun","apiKey":"k","host":"","anthropicHost":"https://a/apps/anthropic",)"
      R"("apiType":"","models":null,"hasModels":true})");
}

TEST(ModelcfgJsonTest, BuiltinRowsLeaveOutEmptyEndpointsButKeepDocsUrl) {
  for (const Provider& p : defaultProviders()) {
    const Json j = p;
    EXPECT_TRUE(j.contains("docsUrl")) << p.ID;
    EXPECT_EQ(j.contains("defaultAnthropicHost"), !p.DefaultAnthropicHost.empty()) << p.ID;
    EXPECT_EQ(j.contains("defaultResponsesHost"), !p.DefaultResponsesHost.empty()) << p.ID;
    // A provider without models has null here, and looping over null runs zero times.
    for (const Json& m : j["models"]) {
      EXPECT_FALSE(m.contains("displayName"));
      if (m["tags"].is_array()) {
        EXPECT_FALSE(m["tags"].empty());
      }
    }
    if (p.ID == "ollama") {
      EXPECT_EQ(j["docsUrl"], "");
    }
    if (p.ID == "deepseek") {
      // Picked by position, so reordering the built-in deepseek models breaks this check.
      EXPECT_TRUE(j["models"][2]["tags"].is_null());  // deepseek-coder
    }
  }
}

TEST(ModelcfgJsonTest, RoundTrips) {
  const Provider p = SampleProvider();
  EXPECT_EQ(Json(p).get<Provider>(), p);
  UserConfig u;
  // Host, AnthropicHost and ResponsesHost get different letters so that two swapped keys would
  // fail the comparison.
  u.ProviderConfigs.push_back({"openai", "sk", "h", "a", "r", "anthropic", p.Models, true});
  u.CustomProviders.push_back(p);
  EXPECT_EQ(Json(u).get<UserConfig>(), u);
}

TEST(ModelcfgJsonTest, ListsReadFromNullAbsentOrEmpty) {
  for (const char* text : {R"({"providerConfigs":null,"customProviders":null})", R"({})",
                           R"({"providerConfigs":[],"customProviders":[]})", "null"}) {
    EXPECT_EQ(common::ParseJson(text).get<UserConfig>(), UserConfig{}) << text;
  }
}

// Each bad value costs only itself: apiKey 7 and hasModels "yes" keep their defaults, contextLen
// 1.5 stays 0 while outputLen 4 is read, tags lose the 1, and "junk" and 5 vanish from their
// lists.
TEST(ModelcfgJsonTest, WrongTypedValuesAreSkipped) {
  const Json doc = common::ParseJson(R"({
    "providerConfigs": [
      {"providerId": "openai", "apiKey": 7, "host": "h", "hasModels": "yes",
       "models": [{"id": "m", "contextLen": 1.5, "outputLen": 4, "tags": ["t", 1]}, "junk"]},
      5
    ],
    "customProviders": "not a list"
  })");
  const UserConfig u = doc.get<UserConfig>();
  ASSERT_EQ(u.ProviderConfigs.size(), 1u);
  const UserProviderConfig& c = u.ProviderConfigs[0];
  EXPECT_EQ(c.ProviderID, "openai");
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.Host, "h");
  EXPECT_FALSE(c.HasModels);
  ASSERT_EQ(c.Models.size(), 1u);
  EXPECT_EQ(c.Models[0], (ModelInfo{"m", "", "", 0, 4, {"t"}}));
  EXPECT_TRUE(u.CustomProviders.empty());
}

TEST(ModelcfgJsonTest, StrictProviderListRefusesAnyWrongType) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t rows;
  };
  const Case cases[] = {
      {R"([{"id":"a","models":null},{"id":"b","isCustom":false}])", true, 2},
      {"[]", true, 0},
      {"null", true, 0},
      {R"({"id":"a"})", false, 0},
      {R"([{"id":5}])", false, 0},
      {R"([{"id":"a","models":[{"id":"m","contextLen":"8"}]}])", false, 0},
      {R"([{"id":"a","models":{}}])", false, 0},
      {R"(["a"])", false, 0},
      {R"([{"id":"a","outputLen":18446744073709551615}])", true, 1},  // unknown key: ignored
      {R"([{"id":"a","models":[{"id":"m","outputLen":18446744073709551615}]}])", false, 0},
  };
  for (const Case& c : cases) {
    std::vector<Provider> out;
    EXPECT_EQ(ReadProviderList(common::ParseJson(c.text), out), c.ok) << c.text;
    // The row count is compared only on success, because a refused document may leave earlier rows
    // in out.
    if (c.ok) {
      EXPECT_EQ(out.size(), c.rows) << c.text;
    }
  }
}

}  // namespace
}  // namespace pendrel::modelcfg
