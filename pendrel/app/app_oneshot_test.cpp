// The front end's one-shot calls through the binding table, against a local provider.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "tests/support/replay_server.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

using common::Json;
using test::ReplayServer;
using test::Reply;
using test::SeenRequest;

// Runs the one-shot calls against a local HTTP server whose reply depends on the path in the
// configured host. A test first picks a behaviour with UseHost, then calls by name and compares
// the result or error text, and finally looks at the requests the server saw. The key is a fixed,
// recognisable string so that the log and the files on disk can be searched for it.
constexpr char kKey[] = "sk-oneshot-9f8e7d6c5b4a";

// Wraps the text as a chat completion, where the answer stands at choices[0].message.content.
std::string OpenAIAnswer(const std::string& text) {
  return Json{{"choices", Json::array({{{"message", {{"content", text}}}}})}}.dump();
}

// Answers by path: /denied with 401, /stall never, /script a fenced script, else a fenced
// analysis.
Reply Provider(const SeenRequest& r) {
  if (r.target.starts_with("/denied")) return {401, "application/json", R"({"error":"bad key"})"};
  // The request is taken but never answered, which keeps a call pending for the shutdown test.
  if (r.target.starts_with("/stall")) return {.silent = true};
  if (r.target.starts_with("/script"))
    return {200, "application/json", OpenAIAnswer("```bash\nset -e\nnvm use 20\n```")};
  return {200, "application/json",
          OpenAIAnswer("```json\n{\"name\":\"记账本\",\"description\":\"记录收支\","
                       "\"dirName\":\"Ledger Book!\",\"mode\":\"project\"}\n```")};
}

class OneShotTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    // The capture needs a path under home_, so it is held in an optional and started here.
    log_.emplace(home_.Root() / "captured.log");
  }
  // The path becomes part of the host and so selects the reply in Provider; "/v1" matches none of
  // the special paths and gets the analysis.
  void UseHost(const std::string& path) {
    modelcfg::UserProviderConfig c;
    c.ProviderID = "openai";
    c.APIKey = kKey;
    c.Host = server_.Base() + path;
    hub_->ModelCfgStore()->SaveUserProviderConfig(c);
  }
  void SetDefaultWorkDir(const std::string& dir) {
    auto s = hub_->GetSettings();
    s.defaultWorkDir = dir;
    hub_->SaveSettings(s);
  }
  std::string ErrorOfCall(const std::string& method, const Json& args) {
    return test::ErrorOf([&] { (void)Call(method, args); });
  }

  ReplayServer server_{Provider};
  std::optional<test::CapturedLog> log_;
};

TEST_F(OneShotTest, AnalysisProposesAFolderUnderTheDefaultOrHome) {
  UseHost("/v1");
  SetDefaultWorkDir((home_.Root() / "projects").string());
  const Json want = {{"name", "记账本"},
                     {"description", "记录收支"},
                     {"workDir", (home_.Root() / "projects" / "ledger-book").string()},
                     {"mode", "project"}};
  // The model's folder name "Ledger Book!" is expected as "ledger-book", placed under the default
  // work folder.
  EXPECT_EQ(Call("SmartAnalyzeProject", {"openai", "gpt-4o", "一个记账本"}), want);

  SetDefaultWorkDir("");
  EXPECT_EQ(Call("SmartAnalyzeProject", {"openai", "gpt-4o", "一个记账本"})["workDir"],
            (home_.Home() / "ledger-book").string());
  EXPECT_FALSE(std::filesystem::exists(home_.Home() / "ledger-book"));  // nothing is created

  const auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(Json::parse(seen[0].body)["max_tokens"], 500);
}

TEST_F(OneShotTest, ScriptIsTheCleanedAnswer) {
  UseHost("/script");
  // The code fence around the script is removed, leaving only its two lines.
  EXPECT_EQ(Call("SmartGenerateScript", {"openai", "gpt-4o", "ssh-startup", "", "node 20"}),
            "set -e\nnvm use 20");
  const auto seen = server_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Json::parse(seen[0].body)["max_tokens"], 1500);
}

TEST_F(OneShotTest, FailuresNameTheProviderAndHostButNeverTheKey) {
  UseHost("/denied");
  const std::string denied_host = server_.Base() + "/denied";
  // Read from the store, so the expected text follows the built-in address instead of repeating
  // it.
  const std::string deepseek_host = hub_->ModelCfgStore()->GetProviderByID("deepseek").host;
  const struct {
    std::string method;
    Json args;
    std::string want;
  } cases[] = {
      {"SmartAnalyzeProject", {"openai", "m", ""}, "请输入项目描述"},
      {"SmartAnalyzeProject", {"nope", "m", "x"}, "未找到供应商配置（providerID=nope）"},
      {"SmartAnalyzeProject", {"openai", "m", "x"},
       "API 返回 HTTP 401（供应商: OpenAI, 地址: " + denied_host + "）"},
      {"SmartAnalyzeProject", {"deepseek", "m", "x"},
       "未配置 API Key（供应商: DeepSeek, 地址: " + deepseek_host + "）"},
      {"SmartGenerateScript", {"openai", "m", "cli-tool", "", ""}, "请输入意图描述"},
      {"SmartGenerateScript", {"", "m", "cli-tool", "", "x"}, "未找到供应商配置（providerID=）"},
      {"SmartGenerateScript", {"openai", "m", "cli-tool", "ctx", "x"},
       "API 返回 HTTP 401（供应商: OpenAI, 地址: " + denied_host + "）"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOfCall(c.method, c.args), c.want) << c.args.dump();
  // Of the seven cases, two lack their text, two name no known provider and one has no key; those
  // fail before any request is sent.
  EXPECT_EQ(server_.SeenCount(), 2u);  // only the two calls that reached a configured key

  // The key went out in its header and nowhere else: not in the log, and stored only
  // protected.
  EXPECT_EQ(server_.Seen()[0].Header("authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(log_->Text().find(kKey), std::string::npos);
  // The walk covers everything under the test's root, captured.log included.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home_.Root())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(test::ReadText(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

TEST_F(OneShotTest, AShownHostDropsWhatMayHoldAKey) {
  const std::string authority = server_.Base().substr(std::string_view("http://").size());
  UseHost("");
  // Starts from the saved entry and changes only the host, so the key stays set and the request
  // gets as far as the 401.
  modelcfg::UserProviderConfig c = *hub_->ModelCfgStore()->GetUserConfig("openai");
  c.Host = "http://me:url-secret@" + authority + "/denied?key=url-secret#x";
  hub_->ModelCfgStore()->SaveUserProviderConfig(c);
  // User information, query and fragment are gone from the shown address, but the path stays.
  EXPECT_EQ(ErrorOfCall("SmartAnalyzeProject", {"openai", "m", "x"}),
            "API 返回 HTTP 401（供应商: OpenAI, 地址: http://" + authority + "/denied）");
}

TEST_F(OneShotTest, ShutdownEndsAPendingCall) {
  UseHost("/stall");
  std::string error;
  // error is declared before the thread, so it outlives it even if the assertion below ends the
  // test early.
  std::jthread call([&] {
    error = ErrorOfCall("SmartGenerateScript", {"openai", "m", "cli-tool", "", "x"});
  });
  // Shutdown must meet a call already waiting on the server, not one that has yet to start.
  ASSERT_TRUE(test::Eventually([&] { return server_.SeenCount() == 1; }));
  const auto start = std::chrono::steady_clock::now();
  hub_->Shutdown();
  // Only after the join may error be read; until then the other thread may be writing it.
  call.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(error.starts_with("请求失败: ")) << error;
  EXPECT_NE(error.find("（供应商: OpenAI, 地址: " + server_.Base() + "/stall）"), std::string::npos);
}

}  // namespace
}  // namespace pendrel::app
