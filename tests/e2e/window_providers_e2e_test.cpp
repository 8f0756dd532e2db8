// Model providers in the real window, against a local model server: a custom provider is
// added through its dialog, its key saved (protected in providers_user.json, in no other
// file and no log), its models fetched from the server, one probed and the connection
// tested; the create dialog's pickers then offer the provider and its models.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"
#include "tests/support/model_server.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kProviderId = "local-models";
constexpr const char* kProviderName = "本地模型服务";
constexpr const char* kKey = "sk-window-e2e-5c1d7a90";
constexpr auto kCheckTimeout = 30s;  // a probe waits for three requests under sanitizers


class WindowProvidersE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    fs::create_directories(DataDir());
    WriteSettings(Json::array({BashTool()}));
  }

  // The values of a select's options.
  Json OptionValues(const std::string& select) {
    return Script("return [...document.querySelectorAll(" + Quoted(select + " option") +
                  ")].map((o) => o.value)");
  }
  Json UserFile() {
    try {
      return common::ParseJson(ReadText(DataDir() / "providers_user.json"));
    } catch (const common::Error&) {
      return Json();
    }
  }
  // The models of the provider's user entry as stored.
  Json StoredModels() {
    const Json user = UserFile();
    if (!user.is_object() || !user["providerConfigs"].is_array()) return Json();
    for (const Json& e : user["providerConfigs"]) {
      if (e.value("providerId", "") == kProviderId) return e.value("models", Json());
    }
    return Json();
  }

  test::ModelServer server_;
};

TEST_F(WindowProvidersE2eTest, CustomProviderIsAddedCheckedAndPickedInTheCreateDialog) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(ClickCss("button[aria-label='设置']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='providers']"));
  ASSERT_TRUE(WaitForElement(".provider-item[data-provider='openai']", kStepTimeout))
      << PageText();

  // The custom-provider dialog, filled in as a user does.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".provider-add-custom"));
  ASSERT_TRUE(WaitForFocus(".dialog input[name=id]", kStepTimeout));
  EXPECT_EQ(Script("return document.querySelector('.dialog input[name=icon]').value"), "🔌");
  EXPECT_EQ(Script("return document.querySelector('.dialog input[name=color]').value"), "#888888");
  ASSERT_NO_FATAL_FAILURE(TypeField(".dialog input[name=id]", " OpenAI "));
  ASSERT_NO_FATAL_FAILURE(TypeField(".dialog input[name=name]", kProviderName));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".custom-add"));
  EXPECT_TRUE(WaitForScript("return document.querySelector('.dialog .error-text').textContent",
                            "供应商 ID 已存在: OpenAI", kStepTimeout))
      << PageText();
  Execute("document.querySelector('.dialog input[name=id]').select()");
  ASSERT_NO_FATAL_FAILURE(TypeField(".dialog input[name=id]", kProviderId));
  ASSERT_NO_FATAL_FAILURE(TypeField(".dialog input[name=host]", server_.Base() + "/v1"));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("providers-custom-dialog.png"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".custom-add"));
  const std::string editor = std::string(".provider-editor[data-provider='") + kProviderId + "']";
  ASSERT_TRUE(WaitForElement(editor, kStepTimeout)) << PageText();

  // The key, typed into its password field and saved.
  EXPECT_EQ(Script("return document.querySelector('input[name=apiKey]').type"), "password");
  ASSERT_NO_FATAL_FAILURE(TypeField("input[name=apiKey]", kKey));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".provider-save"));
  ASSERT_TRUE(WaitUntil([&] { return StoredModels().is_null() && UserFile().is_object() &&
                                     UserFile()["providerConfigs"].is_array(); },
                        kStepTimeout))
      << ReadText(DataDir() / "providers_user.json");
  const Json user = UserFile();
  EXPECT_EQ(user["customProviders"][0].value("defaultHost", ""), server_.Base() + "/v1");
  const std::string stored_key = user["providerConfigs"][0].value("apiKey", "");
  EXPECT_FALSE(stored_key.empty());
  EXPECT_EQ(stored_key.find(kKey), std::string::npos) << "the key is stored in clear";

  // The connection test, with the saved key.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".provider-test"));
  EXPECT_TRUE(WaitForScript("const s = document.querySelector('.provider-status');"
                            "return s ? s.textContent : ''",
                            "连接成功 ✓", kCheckTimeout))
      << PageText();

  // The server's list, fetched and added.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".model-fetch"));
  ASSERT_TRUE(WaitForElement(".fetched-models input", kCheckTimeout)) << PageText();
  const Json fetched =
      Script("return [...document.querySelectorAll('.fetched-models input')].map((i) => i.value)");
  ASSERT_EQ(fetched, Json::array({"claude-sonnet-4", "deepseek-chat", "gpt-4o", "gpt-4o-mini"}));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".fetch-add"));
  ASSERT_TRUE(WaitForScript("return [...document.querySelectorAll('.model-table tbody tr')]"
                            ".map((r) => r.dataset.model)",
                            fetched, kStepTimeout))
      << PageText();
  ASSERT_TRUE(WaitUntil([&] { return StoredModels().is_array(); }, kStepTimeout));
  EXPECT_EQ(StoredModels().size(), fetched.size());

  // One model probed: its tool and image tags follow the server's answers.
  const std::string probed = fetched[0].get<std::string>();
  ASSERT_NO_FATAL_FAILURE(ClickCss("tr[data-model=" + Quoted(probed) + "] button"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".model-probe"));
  ASSERT_TRUE(WaitForElement(".probe-result", kCheckTimeout)) << PageText();
  EXPECT_EQ(Script("return document.querySelector('.probe-result').textContent"),
            "模型列表：存在工具调用：支持视觉：支持")
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("providers-probe.png"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".model-save"));
  const Json both = Json::array({"tools", "vision"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Json models = StoredModels();
        return models.is_array() && !models.empty() && models[0].value("tags", Json()) == both;
      },
      kStepTimeout))
      << common::DumpCompact(StoredModels());
  ASSERT_TRUE(WaitForScript("return document.querySelector('.dialog') === null", true,
                            kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("providers-page.png"));

  // The create dialog's pickers list the provider and, once it is chosen, its models.
  Click(Find("xpath", "//button[normalize-space()='新建话题']"));
  ASSERT_TRUE(WaitForElement("form.create-form select[name=providerId]", kStepTimeout));
  ASSERT_TRUE(WaitForScript("return [...document.querySelectorAll("
                            "'select[name=providerId] option')].some((o) => o.value === " +
                                Quoted(kProviderId) + ")",
                            true, kStepTimeout))
      << common::DumpCompact(OptionValues("select[name=providerId]"));
  Choose("select[name=providerId]", kProviderId);
  Json want = Json::array({""});
  for (const Json& id : fetched) want.push_back(id);
  EXPECT_TRUE(WaitForScript("return [...document.querySelectorAll("
                            "'select[name=modelId] option')].map((o) => o.value)",
                            want, kStepTimeout))
      << common::DumpCompact(OptionValues("select[name=modelId]"));
  Choose("select[name=modelId]", "gpt-4o");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("providers-create-pickers.png"));

  // The server got the key as the provider's bearer key, from the store.
  int keyed = 0;
  for (const Json& r : server_.Requests()) {
    const Json headers = r.value("headers", Json::object());
    if (headers.value("authorization", "") == std::string("Bearer ") + kKey) ++keyed;
  }
  EXPECT_GE(keyed, 3) << common::DumpCompact(server_.Requests());

  // The key is in no file but the protected store, and in no log line.
  for (const char* dir : {"appdata", "tmp", "home"}) {
    for (const auto& entry : fs::recursive_directory_iterator(temp_.Path() / dir)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(ReadText(entry.path()).find(kKey), std::string::npos) << entry.path();
    }
  }
}

}  // namespace
}  // namespace pendrel::e2e
