// The cloud account and the prompt skills in the real window, against the stand-in cloud
// service and the local model server: login (which syncs the cloud's skills down), a
// provider and the common settings uploaded, logout (the synced provider leaves this
// machine) and login again (it returns); a skill picked in a terminal topic's composer
// goes out with the prompt; a skill edited, moved, proposed by a model and saved.
#include <string>

#include <gtest/gtest.h>

#include "common/http_client.h"
#include "tests/e2e/window_fixture.h"
#include "tests/support/cloud_server.h"
#include "tests/support/model_server.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kTopicId = "5a6b7c8d-1e2f-4a3b-9c4d-5e6f7a8b9c0d";
constexpr const char* kKey = "sk-window-cloud-31f0c2";
constexpr const char* kPassword = "pw-window-cloud-77";
constexpr auto kCallTimeout = 30s;


class WindowCloudE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(WorkDir());
    WriteSettings(Json::array({BashTool(true)}));
    Json topics = Json::array({TopicRecord(kTopicId, "shell", WorkDir(), "bash", "cli")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
    // A key from an older file, in clear: the store protects it at its next save.
    Json model = {{"id", "skill"}, {"contextLen", 128}, {"outputLen", 8}, {"tags", nullptr}};
    Json openai = {{"providerId", "openai"}, {"apiKey", kKey}, {"host", models_.Base() + "/v1"},
                   {"apiType", ""}, {"models", Json::array({model})}, {"hasModels", true}};
    std::ofstream(DataDir() / "providers_user.json")
        << common::DumpPretty(Json{{"providerConfigs", Json::array({openai})}, {"customProviders", nullptr}});

    // The account exists already, with a skill list uploaded from another machine.
    const Json tokens = Post("/v1/auth/register", {{"username", "dana"}, {"password", kPassword},
                                                  {"display_name", "Dana"}, {"email", ""}}, "");
    Json skill = {{"id", "cloud-skill-1"}, {"name", "云端技能"}, {"content", "请按云端技能的要求整理代码。"},
                  {"icon", "☁"}, {"order", 0}};
    Put("/v1/configs/skills/default", {{"payload", Json::array({skill})}, {"version", 0}},
        tokens["access_token"].get<std::string>());
  }
  fs::path WorkDir() const { return temp_.Path() / "work"; }

  Json Post(const std::string& path, const Json& body, const std::string& token) {
    return Exchange("POST", path, body, token);
  }
  Json Put(const std::string& path, const Json& body, const std::string& token) {
    return Exchange("PUT", path, body, token);
  }
  Json Exchange(const std::string& method, const std::string& path, const Json& body, const std::string& token) {
    common::http::Request r;
    r.method = method;
    r.url = cloud_.Base() + path;
    r.body = body.dump();
    r.headers = {{"Content-Type", "application/json"}};
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    const auto resp = common::http::Client().Do(r);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return common::ParseJson(resp.body);
  }

  // Empties a field as a user's select-all and delete do, so the page hears the change.
  void ClearField(const std::string& css) {
    Execute("const el = document.querySelector(" + Quoted(css) + "); el.select();");
    TypeInto(Css(css), "\xee\x80\x83");  // Backspace, U+E003
  }
  std::string OpenAIKey() {
    for (const Json& v : CallHub("GetAllProviders", Json::array())) {
      if (v.value("id", "") == "openai") return v.value("apiKey", "");
    }
    return "<none>";
  }
  bool Text(const std::string& css, const std::string& want) {
    return WaitForScript("const el = document.querySelector(" + Quoted(css) +
                             "); return el ? el.textContent.trim() : ''",
                         want, kCallTimeout);
  }
  void OpenSettingsPage(const std::string& page) {
    ASSERT_NO_FATAL_FAILURE(ClickCss("button[aria-label='设置']"));
    ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='" + page + "']"));
  }
  void Login() {
    ASSERT_NO_FATAL_FAILURE(TypeField(".cloud-login-form input[name=username]", "dana"));
    ASSERT_NO_FATAL_FAILURE(TypeField(".cloud-login-form input[name=password]", kPassword));
    ASSERT_NO_FATAL_FAILURE(ClickCss(".cloud-login"));
    ASSERT_TRUE(WaitForElement(".cloud-state[data-logged-in=true]", kCallTimeout)) << PageText();
  }

  test::CloudServer cloud_;
  test::ModelServer models_;
};

TEST_F(WindowCloudE2eTest, AccountSyncAndSkills) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));

  // Login on the local service; the cloud's skill list comes down with it.
  ASSERT_NO_FATAL_FAILURE(OpenSettingsPage("cloud"));
  ASSERT_TRUE(WaitForElement(".cloud-base", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(ClearField(".cloud-base"));
  ASSERT_NO_FATAL_FAILURE(TypeField(".cloud-base", cloud_.Base()));
  ASSERT_NO_FATAL_FAILURE(Login());
  EXPECT_TRUE(Text(".cloud-user", "Dana")) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("cloud-logged-in.png"));

  // A provider uploaded from its page.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='providers']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".provider-item[data-provider='openai']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".provider-editor[data-provider='openai'] .provider-cloud-upload"));
  ASSERT_TRUE(WaitForScript("return [...document.querySelectorAll('.provider-editor .provider-chip')]"
                            ".some((c) => c.textContent.includes('已同步'))",
                            true, kCallTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("cloud-provider-synced.png"));
  ASSERT_EQ(cloud_.RequestsTo("/v1/configs/provider/openai").size(), 1u);

  // The common settings and skills uploaded, then logout: the synced provider leaves.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".settings-nav button[data-page='cloud']"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".cloud-upload-common"));
  EXPECT_TRUE(Text(".cloud-done", "通用配置和技能已上传")) << PageText();
  EXPECT_EQ(cloud_.RequestsTo("/v1/configs/settings/default").size(), 1u);
  EXPECT_EQ(cloud_.RequestsTo("/v1/configs/skills/default").size(), 2u);  // the other machine's, then ours
  ASSERT_NO_FATAL_FAILURE(ClickCss(".cloud-logout"));
  ASSERT_TRUE(WaitForElement(".cloud-logout-warning", kStepTimeout));
  EXPECT_NE(PageText().find("1 个模型供应商（含密钥）会从本机移除"), std::string::npos) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("cloud-logout-warning.png"));
  Click(Find("xpath", "//div[contains(@class,'dialog')]//button[normalize-space()='退出登录']"));
  ASSERT_TRUE(WaitForElement(".cloud-state[data-logged-in=false]", kCallTimeout)) << PageText();
  EXPECT_EQ(OpenAIKey(), "");
  ASSERT_NO_FATAL_FAILURE(Login());
  EXPECT_EQ(OpenAIKey(), kKey);

  // The synced-down skill in the terminal topic's picker; its sentence goes out with the prompt.
  ASSERT_TRUE(WaitForElement(".topic-row", kWindowTimeout)) << PageText();
  Click(Css(".topic-row"));
  ASSERT_NO_FATAL_FAILURE(ClickCss("[data-testid=terminal-start]"));
  ASSERT_TRUE(WaitForElement("[data-testid=terminal-stop]", kCallTimeout)) << PageText();
  // The start-up hook types into the shell once it is idle; a prompt sent meanwhile mixes with it.
  ASSERT_TRUE(WaitForScript("const s = document.querySelector('[data-testid=terminal-status]');"
                            "return !s || !/hook/.test(s.textContent)",
                            true, 60s))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(TypeField("[data-testid=terminal-composer]", "先看看"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".terminal-composer .skill-picker"));
  ASSERT_TRUE(WaitForElement(".skill-menu", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("skills-picker.png"));
  Click(Find("xpath", "//*[@role='menuitem'][contains(normalize-space(),'云端技能')]"));
  const std::string file = (DataDir() / "skills" / "cloud-skill-1.md").string();
  const std::string sentence = "云端技能技能，详细请查阅 `" + file + "`。如果本轮对话已经读过该文件，直接按既有规则执行，不要重复读取。";
  ASSERT_TRUE(WaitForScript("return document.querySelector('[data-testid=terminal-composer]').value",
                            "先看看\n" + sentence, kCallTimeout))
      << PageText();
  EXPECT_EQ(ReadText(file), "请按云端技能的要求整理代码。");
  TypeInto(Css("[data-testid=terminal-composer]"), std::string(kEnterKey));
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Json h = CallHub("GetInputHistory", {kTopicId});
        return h.is_array() && !h.empty() && h[0] == "先看看\n" + sentence;
      },
      kCallTimeout))
      << common::DumpCompact(CallHub("GetInputHistory", {kTopicId}));

  // The skills page: edit, move, a model's proposal, save.
  ASSERT_NO_FATAL_FAILURE(OpenSettingsPage("skills"));
  ASSERT_TRUE(WaitForElement(".skill-item[data-skill='cloud-skill-1']", kStepTimeout)) << PageText();
  const Json before = Execute("return [...document.querySelectorAll('.skill-item')].map((e) => e.dataset.skill)");
  ASSERT_GE(before.size(), 2u);
  ASSERT_NO_FATAL_FAILURE(ClickCss(".skill-item[data-skill='cloud-skill-1'] .skill-down"));
  Json after = before;
  std::swap(after[0], after[1]);
  EXPECT_TRUE(WaitForScript("return [...document.querySelectorAll('.skill-item')].map((e) => e.dataset.skill)",
                            after, kCallTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(ClickCss(".skill-item[data-skill='cloud-skill-1'] .skill-pick"));
  ASSERT_TRUE(WaitForScript("return document.querySelector('.skill-editor input[name=name]').value", "云端技能",
                            kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(TypeField(".skill-editor textarea[name=content]", "（已修改）"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".skill-save"));
  EXPECT_TRUE(Text(".skill-saved", "已保存")) << PageText();
  EXPECT_TRUE(WaitUntil([&] { return ReadText(file) == "请按云端技能的要求整理代码。（已修改）"; }, kStepTimeout))
      << ReadText(file);

  ASSERT_NO_FATAL_FAILURE(ClickCss(".skill-new"));
  ASSERT_NO_FATAL_FAILURE(TypeField(".skill-propose-request", "检查安全问题"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".skill-propose-run"));
  ASSERT_TRUE(WaitForScript("return document.querySelector('.skill-editor input[name=name]').value", "安全检查",
                            kCallTimeout))
      << PageText();
  EXPECT_EQ(Execute("return document.querySelector('.skill-editor input[name=icon]').value"), "🛡");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("skills-proposed.png"));
  EXPECT_EQ(ReadText(DataDir() / "skills.json").find("安全检查"), std::string::npos);  // not stored yet
  ASSERT_NO_FATAL_FAILURE(ClickCss(".skill-save"));
  EXPECT_TRUE(Text(".skill-saved", "已保存")) << PageText();
  EXPECT_NE(ReadText(DataDir() / "skills.json").find("安全检查"), std::string::npos);
  ASSERT_TRUE(WaitForElement(".skill-item.active", kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("skills-page.png"));

  // The password is in no file; the key only protected.
  for (const char* dir : {"appdata", "tmp", "home"}) {
    for (const auto& entry : fs::recursive_directory_iterator(temp_.Path() / dir)) {
      if (!entry.is_regular_file()) continue;
      EXPECT_EQ(ReadText(entry.path()).find(kPassword), std::string::npos) << entry.path();
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(DataDir() / "logs")) {
    if (entry.is_regular_file()) EXPECT_EQ(ReadText(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace pendrel::e2e
