// The saved model providers as `pendrel --headless` hands them to agent-bridge clients:
// the user's own model lists, and never a key or a host.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/random.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/platform/process.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/test_support.h"

namespace pendrel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTopicId = "7e0a6b1e-2a47-4f3b-8e0d-7c1a2b3c4d5f";
// The same texts as in bridge_client.mjs, which looks for them in every frame.
constexpr const char* kKey = "sk-e2e-secret-key";
constexpr const char* kHost = "http://127.0.0.1:9/e2e-secret-host/v1";

// The providers as the desktop would have saved them (the key stored protected).
void SaveProviders(const fs::path& data) {
  const auto store = modelcfg::NewStore(data);
  modelcfg::Provider custom;
  custom.ID = "e2e-prov";
  custom.Name = "E2E";
  custom.DefaultHost = kHost;
  custom.ApiType = "openai";
  custom.Models = {modelcfg::ModelInfo{.ID = "m1"}};
  store->AddCustomProvider(custom);
  modelcfg::UserProviderConfig mine;
  mine.ProviderID = "e2e-prov";
  mine.APIKey = kKey;
  mine.Host = kHost;
  mine.AnthropicHost = kHost;
  mine.ApiType = "anthropic";
  mine.Models = {modelcfg::ModelInfo{.ID = "u1"}, modelcfg::ModelInfo{.ID = "u2"}};
  mine.HasModels = true;
  store->SaveUserProviderConfig(mine);
  modelcfg::UserProviderConfig builtin;
  builtin.ProviderID = "deepseek";
  builtin.APIKey = kKey;
  builtin.Host = kHost;
  store->SaveUserProviderConfig(builtin);
}

TEST(ProvidersE2E, BridgeListsSavedProvidersWithoutSecrets) {
  TempDir tmp;
  const fs::path data = tmp.Path() / "appdata" / "Pendrel";
  const fs::path work = tmp.Path() / "work";
  fs::create_directories(work);
  fs::create_directories(tmp.Path() / "tmp");
  const int port = FreeLoopbackPort();
  const std::string token = common::RandomHex(32);
  test::WriteText(data / "agent_token.txt", token);
  test::WriteText(data / "settings.json", R"({
  "bridgePort": )" + std::to_string(port) + R"(,
  "tools": [
    {"id": "switcher", "name": "Switcher", "command": "/bin/true", "enabled": true, "supportsModelSwitch": true}
  ]
})");
  test::WriteText(data / "topics.json", "[\n  " +
                                            TopicRecord(kTopicId, "models", work, "switcher", "cli")
                                                .dump(2) +
                                            "\n]");
  SaveProviders(data);
  const auto env = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                           {"APPDATA=" + (tmp.Path() / "appdata").string(),
                            "TMPDIR=" + (tmp.Path() / "tmp").string(),
                            "HOME=" + tmp.Path().string()});
  platform::Process proc = StartPendrel(env, tmp.Path());
  ASSERT_NO_FATAL_FAILURE(ExpectStartLines(proc));

  const fs::path app_log = data / "logs" / "app.log";
  const ClientRun run =
      RunBridgeClient({"models", std::to_string(port), token, kTopicId, app_log.string()});
  EXPECT_EQ(run.code, 0) << run.output << "\napp.log:\n" << ReadText(app_log);
  EXPECT_NE(run.output.find("models: ok"), std::string::npos) << run.output;
  ExpectCleanStop(proc);

  EXPECT_NE(ReadText(data / "topics.json").find("\"modelId\": \"u2\""), std::string::npos);
  // The key is stored protected: its clear text is in no file, logs included.
  for (const auto& entry : fs::recursive_directory_iterator(tmp.Path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(ReadText(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace pendrel::e2e
