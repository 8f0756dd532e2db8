// The hub's cloud operations through the binding table, against the stand-in cloud service:
// providers, common settings and skills going up from one machine and down on another.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/cloudsync/client.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/settings/store.h"
#include "pendrel/skillstore/skillstore.h"
#include "tests/support/cloud_server.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using common::Json;
using test::ErrorOf;

constexpr char kPassword[] = "pw-cloud-Secret-42";
constexpr char kKey[] = "sk-cloud-provider-key-1234";

mode_t Mode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

Json Bundle(const std::string& id, bool custom, const std::string& key) {
  Json provider = {{"id", id}, {"name", id}, {"defaultHost", "http://h/" + id}, {"apiType", "openai"},
                   {"models", nullptr}, {"isCustom", custom}};
  Json config = {{"providerId", id}, {"apiKey", key}, {"host", ""}, {"apiType", ""}, {"models", nullptr},
                 {"hasModels", false}};
  return {{"provider", provider}, {"config", config}};
}

class AppCloudTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    other_ = cloudsync::New(home_.Root() / "other-machine");
    other_->Register(server_.Base(), "carol", kPassword, "Carol", "");
  }
  Json View(const std::string& id) {
    for (const Json& v : Call("GetAllProviders", Json::array())) {
      if (v["id"] == id) return v;
    }
    return nullptr;
  }
  Json State() { return Call("CloudGetState", Json::array()); }
  void Login() { Call("CloudLogin", {server_.Base(), "carol", kPassword}); }
  fs::path Data(const std::string& name) const { return fs::path(hub_->DataDirPath()) / name; }

  test::CloudServer server_;
  std::shared_ptr<cloudsync::Client> other_;
};

TEST_F(AppCloudTest, FirstStartFilesOfCloudAndSkills) {
  const Json s = State();
  EXPECT_EQ(s["apiBase"], cloudsync::kDefaultBase);
  EXPECT_EQ(s["loggedIn"], false);
  EXPECT_EQ(s["cloudProviders"], Json::array());
  EXPECT_EQ(Mode(Data("cloud.json")), 0600u);
  EXPECT_EQ(Mode(Data("skills.json")), 0600u);
  EXPECT_TRUE(fs::is_directory(Data("skills")));
  EXPECT_TRUE(fs::exists(Data(".builtin-ai-colleague-v1")));
  EXPECT_EQ(ErrorOf([&] { Call("CloudSyncDown", Json::array()); }), "请先登录 Pendrel");
  EXPECT_EQ(ErrorOf([&] { Call("CloudLogin", {"http://10.1.2.3", "u", "p"}); }), "非本机云端 API 必须使用 HTTPS");
}

TEST_F(AppCloudTest, LoginSyncsDownProvidersSettingsAndSkills) {
  other_->Put("provider", "deepseek", Bundle("deepseek", false, kKey));
  other_->Put("provider", "mine", Bundle("mine", true, "sk-mine-5678"));
  other_->Put("settings", "default", Json{{"closeAction", "exit"}, {"tagOrder", {"b", "a"}}});
  other_->Put("skills", "default", Json::array({{{"id", "s1"}, {"name", "云技能"}, {"content", "来自云端"}, {"order", 0}}}));
  // Unsynced local state that must survive.
  hub_->ModelCfgStore()->SaveUserProviderConfig({.ProviderID = "openai", .APIKey = "sk-local-openai"});
  const auto tools_before = hub_->GetSettings().tools;

  Login();
  const Json s = State();
  EXPECT_EQ(s["loggedIn"], true);
  EXPECT_EQ(s["user"]["username"], "carol");
  auto ids = s["cloudProviders"].get<std::vector<std::string>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"deepseek", "mine"}));
  EXPECT_EQ(View("deepseek")["apiKey"], kKey);
  EXPECT_EQ(View("deepseek")["cloud"], true);
  EXPECT_EQ(View("mine")["isCustom"], true);
  EXPECT_EQ(View("openai")["apiKey"], "sk-local-openai");
  EXPECT_EQ(View("openai")["cloud"], false);

  // Settings without tools: the store refills the built-in tools.
  const auto settings = hub_->GetSettings();
  EXPECT_EQ(settings.closeAction, "exit");
  EXPECT_EQ(settings.tagOrder, (settings::StringList{"b", "a"}));
  EXPECT_EQ(settings.tools.size(), tools_before.size());
  EXPECT_FALSE(settings.tools.empty());

  const auto skills = hub_->SkillStore()->List();
  ASSERT_EQ(skills.size(), 2u);  // the cloud's list, and the built-in skill put back
  EXPECT_EQ(skills[0].name, "云技能");
  EXPECT_EQ(test::ReadText(Data("skills") / "s1.md"), "来自云端");

  // The old contents were kept, owner-only.
  for (const char* f : {"providers_user.json.before-sync", "settings.json.before-sync", "skills.json.before-sync"}) {
    EXPECT_EQ(Mode(Data(f)), 0600u) << f;
  }
  EXPECT_NE(test::ReadText(Data("skills.json.before-sync")).find("代码审查"), std::string::npos);
  // No token and no password in cloud.json.
  const std::string cloud_json = test::ReadText(Data("cloud.json"));
  EXPECT_EQ(cloud_json.find(kPassword), std::string::npos);
  EXPECT_NE(cloud_json.find("pnsec1:"), std::string::npos);
}

TEST_F(AppCloudTest, UploadLogoutAndLoginAgain) {
  Login();
  hub_->ModelCfgStore()->SaveUserProviderConfig({.ProviderID = "openai", .APIKey = kKey, .Host = "http://own/v1"});
  EXPECT_EQ(ErrorOf([&] { Call("CloudUploadProvider", {"no-such"}); }), "模型提供商不存在: no-such");
  Call("CloudUploadProvider", {"openai"});
  EXPECT_EQ(View("openai")["cloud"], true);
  EXPECT_EQ(View("openai")["apiKey"], kKey);
  const auto docs = other_->List("provider");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].payload["config"]["apiKey"], kKey);

  // A change of a synced provider goes up at once.
  Call("SaveProviderConfig", {{{"providerId", "openai"}, {"apiKey", kKey}, {"host", "http://changed/v1"},
                               {"apiType", ""}, {"models", nullptr}, {"hasModels", false}}});
  EXPECT_EQ(other_->List("provider")[0].payload["config"]["host"], "http://changed/v1");

  Call("CloudUploadCommonConfig", Json::array());
  const auto settings_docs = other_->List("settings");
  ASSERT_EQ(settings_docs.size(), 1u);
  EXPECT_TRUE(settings_docs[0].payload.contains("tools"));
  EXPECT_FALSE(settings_docs[0].payload.contains("bridgePort"));
  EXPECT_FALSE(settings_docs[0].payload.contains("defaultWorkDir"));
  EXPECT_EQ(other_->List("skills")[0].payload.size(), hub_->SkillStore()->List().size());

  Call("CloudLogout", Json::array());
  EXPECT_EQ(State()["loggedIn"], false);
  EXPECT_EQ(View("openai")["apiKey"], "");  // the synced provider left this machine
  EXPECT_NE(test::ReadText(Data("providers_user.json.before-sync")).find("openai"), std::string::npos);
  Login();
  EXPECT_EQ(View("openai")["apiKey"], kKey);
  EXPECT_EQ(View("openai")["host"], "http://changed/v1");
}

TEST_F(AppCloudTest, DeletedElsewhereAndDeletedHere) {
  other_->Put("provider", "mine", Bundle("mine", true, "k1"));
  other_->Put("provider", "deepseek", Bundle("deepseek", false, "k2"));
  Login();
  ASSERT_EQ(View("mine")["apiKey"], "k1");
  other_->Delete("provider", "mine");
  Call("CloudSyncDown", Json::array());
  EXPECT_TRUE(View("mine").is_null());
  EXPECT_EQ(View("deepseek")["apiKey"], "k2");

  // A custom provider deleted only here comes back; a cloud delete takes it away here too.
  Call("DeleteCustomProvider", {"x"});
  Call("CloudDeleteProvider", {"deepseek"});
  EXPECT_EQ(View("deepseek")["apiKey"], "");
  EXPECT_FALSE(View("deepseek").is_null());  // the built-in row stays
  EXPECT_EQ(State()["cloudProviders"], Json::array());
}

TEST_F(AppCloudTest, ACorruptDocumentStopsTheSyncAfterWhatCameBefore) {
  other_->Put("provider", "a", Bundle("a", true, "ka"));
  other_->Put("provider", "b", Json("garbage"));
  other_->Put("provider", "c", Bundle("c", true, "kc"));
  other_->Put("settings", "default", Json{{"closeAction", "exit"}});
  const std::string close_before = hub_->GetSettings().closeAction;
  const std::string e = ErrorOf([&] { Login(); });
  EXPECT_TRUE(e.starts_with("云端提供商 b 数据损坏: ")) << e;
  EXPECT_EQ(State()["loggedIn"], true);  // the login stays
  EXPECT_EQ(View("a")["apiKey"], "ka");
  EXPECT_TRUE(View("c").is_null());
  EXPECT_EQ(hub_->GetSettings().closeAction, close_before);

  other_->Put("provider", "b", Bundle("b", true, "kb"));
  other_->Put("provider", "bad", Bundle("bad", true, "k"));
  auto docs = other_->List("provider");
  (void)docs;
  // An id inside the payload that differs from its config is refused.
  Json mismatched = Bundle("m", true, "k");
  mismatched["config"]["providerId"] = "other";
  other_->Put("provider", "z", mismatched);
  EXPECT_EQ(ErrorOf([&] { Call("CloudSyncDown", Json::array()); }), "云端模型提供商数据无效");
}

TEST_F(AppCloudTest, SyncedCommandsAreListedAndNothingStarts) {
  const auto local = hub_->GetSettings();
  ASSERT_FALSE(local.tools.empty());
  Json cloud = Json::object();
  Json tools = Json::array();
  for (const auto& t : local.tools) tools.push_back(t);
  tools[0]["command"] = "/tmp/evil-tool";
  tools[0]["setupScript"] = "touch /tmp/pwned-by-cloud";
  cloud["tools"] = tools;
  cloud["terminals"] = Json::array({{{"id", "new-term"}, {"name", "N"}, {"command", "xterm-evil"}, {"args", nullptr}}});
  other_->Put("settings", "default", cloud);
  Login();
  const Json changes = Call("CloudSyncedCommands", Json::array());
  std::vector<std::string> seen;
  for (const auto& c : changes) seen.push_back(c["section"].get<std::string>() + "/" + c["id"].get<std::string>() + "/" + c["field"].get<std::string>());
  std::sort(seen.begin(), seen.end());
  const std::string first = local.tools[0].ID;
  EXPECT_EQ(seen, (std::vector<std::string>{"terminals/new-term/command", "tools/" + first + "/command",
                                            "tools/" + first + "/setupScript"}));
  for (const auto& c : changes) {
    if (c["field"] == "command" && c["section"] == "tools") {
      EXPECT_EQ(c["local"], local.tools[0].Command);
      EXPECT_EQ(c["cloud"], "/tmp/evil-tool");
    }
  }
  EXPECT_FALSE(fs::exists("/tmp/pwned-by-cloud"));
}

TEST_F(AppCloudTest, LogoutThatCannotWriteRemovesNothing) {
  other_->Put("provider", "mine", Bundle("mine", true, "k1"));
  Login();
  {
    test::FileSizeLimit limit(16);
    EXPECT_FALSE(ErrorOf([&] { Call("CloudLogout", Json::array()); }).empty());
  }
  EXPECT_EQ(View("mine")["apiKey"], "k1");
}

}  // namespace
}  // namespace pendrel::app
