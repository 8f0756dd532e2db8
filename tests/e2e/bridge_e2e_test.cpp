// The terminal road through the agent bridge on the real programs: `pendrel --headless`
// over a private data folder, driven by WebSocket clients written on the `ws` package.

#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/random.h"
#include "pendrel/platform/process.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/test_support.h"

namespace pendrel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTopicId = "5d9c6b1e-2a47-4f3b-8e0d-7c1a2b3c4d5e";

class BridgeE2ETest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const fs::path data = tmp_.Path() / "appdata" / "Pendrel";
    const fs::path work = tmp_.Path() / "work";
    fs::create_directories(work);
    fs::create_directories(tmp_.Path() / "tmp");
    port_ = FreeLoopbackPort();
    token_ = common::RandomHex(32);
    test::WriteText(data / "agent_token.txt", token_);
    test::WriteText(data / "settings.json", R"({
  "bridgePort": )" + std::to_string(port_) + R"(,
  "tools": [
    {"id": "bash", "name": "Bash", "command": "/bin/bash", "args": ["--norc", "--noprofile"], "enabled": true}
  ]
})");
    test::WriteText(data / "topics.json", R"([
  {
    "id": ")" + std::string(kTopicId) + R"(",
    "name": "shell",
    "description": "",
    "workDir": ")" + work.string() + R"(",
    "toolId": "bash",
    "mode": "simple",
    "sessionType": "cli",
    "hookCreated": true,
    "createdAt": "2026-01-02T15:04:05+08:00",
    "updatedAt": "2026-01-02T15:04:05+08:00"
  }
])");
    env_ = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                   {"APPDATA=" + (tmp_.Path() / "appdata").string(),
                    "TMPDIR=" + (tmp_.Path() / "tmp").string(), "HOME=" + tmp_.Path().string(),
                    "PS1=$ "});
    proc_ = StartPendrel(env_, tmp_.Path());
    ASSERT_NO_FATAL_FAILURE(ExpectStartLines(proc_));
  }

  void TearDown() override {
    if (proc_.Valid()) ExpectCleanStop(proc_);
  }

  // Runs one scenario of the client script; its output on failure.
  void RunScenario(const std::string& name) {
    const fs::path app_log = tmp_.Path() / "appdata" / "Pendrel" / "logs" / "app.log";
    const ClientRun run =
        RunBridgeClient({name, std::to_string(port_), token_, kTopicId, app_log.string()});
    EXPECT_EQ(run.code, 0) << run.output << "\napp.log:\n" << ReadText(app_log);
    EXPECT_NE(run.output.find(name + ": ok"), std::string::npos) << run.output;
  }

  TempDir tmp_;
  int port_ = 0;
  std::string token_;
  std::vector<std::string> env_;
  platform::Process proc_;
};

// "terminal": tokens and paths refused, ListTopics rows, start, typed input echoed back
// through session:output, resize seen by stty, stop, history. "slow-reader": a client
// that never reads is dropped while another receives every line. "bad-frames": malformed
// frames get their answer or are dropped and the server keeps serving.
TEST_P(BridgeE2ETest, Scenario) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Bridge, BridgeE2ETest,
                         testing::Values("terminal", "slow-reader", "bad-frames"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (char& c : n) c = c == '-' ? '_' : c;
                           return n;
                         });

}  // namespace
}  // namespace pendrel::e2e
