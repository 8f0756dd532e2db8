#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/app/app.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "tests/support/model_server.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* kKey = "sk-provider-test-key-7f3a";

class AppProvidersTest : public HubTest {
 protected:
  Json View(const std::string& id) {
    for (const Json& v : Call("GetAllProviders", Json::array())) {
      if (v["id"] == id) return v;
    }
    return nullptr;
  }
  void Save(Json cfg) { Call("SaveProviderConfig", Json::array({std::move(cfg)})); }
  void AddCustom(const std::string& id, const std::string& host) {
    Call("AddCustomProvider", Json::array({{{"id", id},
                                            {"name", id},
                                            {"defaultHost", host},
                                            {"apiType", "openai"},
                                            {"models", nullptr}}}));
  }
};

TEST_F(AppProvidersTest, ViewsMergeTheUserEntry) {
  const auto rows = hub_->ModelCfgStore()->GetAllProviders();
  ASSERT_GE(rows.size(), 2u);
  const modelcfg::Provider& first = rows[0];
  ASSERT_FALSE(first.Models.empty());

  // No user entry: no key, no own host, the row's models, the optional keys left out.
  const Json bare = View(rows[1].ID);
  EXPECT_EQ(bare["apiKey"], "");
  EXPECT_EQ(bare["host"], "");
  EXPECT_EQ(bare["hasModels"], false);
  EXPECT_EQ(bare["cloud"], false);
  EXPECT_FALSE(bare.contains("anthropicHost"));
  EXPECT_FALSE(bare.contains("responsesHost"));

  // A user list without hasModels does not count; an empty API style keeps the row's.
  Save({{"providerId", first.ID},
        {"apiKey", kKey},
        {"host", "http://own.example/v1"},
        {"responsesHost", "http://own.example/r"},
        {"apiType", ""},
        {"models", Json::array({{{"id", "mine"}}})},
        {"hasModels", false}});
  Json v = View(first.ID);
  EXPECT_EQ(v["models"], Json(first.Models));
  EXPECT_EQ(v["hasModels"], false);
  EXPECT_EQ(v["apiType"], first.ApiType);
  EXPECT_EQ(v["apiKey"], kKey);
  EXPECT_EQ(v["host"], "http://own.example/v1");
  EXPECT_EQ(v["defaultHost"], first.DefaultHost);
  std::vector<std::string> keys;
  for (const auto& item : v.items()) keys.push_back(item.key());
  std::vector<std::string> want = {"id", "name", "description", "icon", "color", "defaultHost"};
  if (!first.DefaultAnthropicHost.empty()) want.push_back("defaultAnthropicHost");
  if (!first.DefaultResponsesHost.empty()) want.push_back("defaultResponsesHost");
  for (const char* k : {"docsUrl", "apiType", "models", "isCustom", "cloud", "apiKey", "host",
                        "responsesHost", "hasModels"}) {
    want.push_back(k);
  }
  EXPECT_EQ(keys, want);

  Save({{"providerId", first.ID},
        {"apiKey", kKey},
        {"apiType", "anthropic"},
        {"models", Json::array({{{"id", "mine"}}})},
        {"hasModels", true}});
  v = View(first.ID);
  EXPECT_EQ(v["apiType"], "anthropic");
  EXPECT_EQ(v["models"].size(), 1u);
  EXPECT_EQ(v["models"][0]["id"], "mine");
  EXPECT_EQ(v["hasModels"], true);
}

TEST_F(AppProvidersTest, CustomProvidersAndBuiltinModels) {
  const std::size_t before = Call("GetAllProviders", Json::array()).size();
  AddCustom("mine", "http://127.0.0.1:9/v1");
  const Json all = Call("GetAllProviders", Json::array());
  ASSERT_EQ(all.size(), before + 1);
  EXPECT_EQ(all.back()["id"], "mine");
  EXPECT_EQ(all.back()["isCustom"], true);
  EXPECT_EQ(all.back()["models"], nullptr);

  EXPECT_EQ(Call("GetBuiltinModels", Json::array({"ollama"})).size(), 4u);
  EXPECT_EQ(Call("GetBuiltinModels", Json::array({"mine"})), Json::array());
  EXPECT_EQ(Call("GetBuiltinModels", Json::array({"absent"})), Json::array());

  Call("DeleteCustomProvider", Json::array({"mine"}));
  EXPECT_EQ(View("mine"), nullptr);
  EXPECT_EQ(test::ErrorOf([&] { Call("SaveProviderConfig", Json::array({"mine"})); }),
            "SaveProviderConfig: 参数无效: 参数 1 应为对象");
}

// The network checks through the table, and the key nowhere in clear but in memory.
TEST_F(AppProvidersTest, ChecksPassThroughAndTheKeyStaysSecret) {
  test::ModelServer models;
  AddCustom("remote", models.Base() + "/v1");
  Save({{"providerId", "remote"}, {"apiKey", kKey}});
  EXPECT_EQ(Call("FetchModelsFromAPI", Json::array({"remote"})),
            Json::array({"claude-sonnet-4", "deepseek-chat", "gpt-4o", "gpt-4o-mini"}));
  EXPECT_EQ(Call("TestProviderConnection", Json::array({"remote"})), "连接成功 ✓");
  EXPECT_EQ(Call("ProbeModel", Json::array({"remote", "gpt-4o"})),
            (Json{{"exists", true}, {"tools", true}, {"vision", true}}));
  for (const Json& seen : models.Requests()) {
    EXPECT_EQ(seen["headers"]["authorization"], std::string("Bearer ") + kKey);
  }

  AddCustom("denied", models.Base("auth") + "/v1");
  Save({{"providerId", "denied"}, {"apiKey", kKey}});
  EXPECT_EQ(test::ErrorOf([&] { Call("TestProviderConnection", Json::array({"denied"})); }),
            "API 密钥无效 (401 Unauthorized)");
  EXPECT_EQ(test::ErrorOf([&] { Call("FetchModelsFromAPI", Json::array({"denied"})); }),
            "API 密钥无效或无权限 (HTTP 401)");

  hub_->Shutdown();
  for (const auto& entry : fs::recursive_directory_iterator(home_.Root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::ReadText(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace pendrel::app
