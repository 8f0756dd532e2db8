// Terminal topics on an SSH host through the agent bridge, on the real programs:
// `pendrel --headless` over a private data folder and home, a real sshd on loopback
// (key login as root), and the bridge client of tests/peers.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/random.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::e2e {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* kRemoteTopic = "6e0d7c2f-3b58-4a4c-9f1e-8d2b3c4d5e6f";
constexpr const char* kLocalTopic = "7f1e8d3a-4c69-4b5d-8a2f-9e3c4d5e6f70";
constexpr const char* kSecret = "sk-e2e-0123456789";
// Quotes, blanks and a command substitution: the folder must arrive as one literal path.
constexpr const char* kRemoteFolder = "it's a \"dir\" $(touch pwned) `touch pwned2`";
constexpr auto kProcessGone = std::chrono::seconds(20);

class SshTerminalE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Home() / ".ssh");
    fs::create_directories(tmp_.Path() / "tmp");
    fs::create_directories(tmp_.Path() / "work");
    sshd_ = std::make_unique<test::SshdFixture>(tmp_.Path() / "sshd");
    sshd_->TrustIn(Home());
    sshd_->AddClientKey(Home() / ".ssh" / "id_ed25519");
    port_ = FreeLoopbackPort();
    token_ = common::RandomHex(32);
  }

  void TearDown() override {
    if (proc_.Valid()) ExpectCleanStop(proc_);
  }

  fs::path Home() const { return tmp_.Path() / "home"; }
  fs::path DataDir() const { return tmp_.Path() / "appdata" / "Pendrel"; }

  Json Topic(const std::string& id, const std::string& name, const fs::path& work) const {
    Json row = TopicRecord(id, name, work, "bash", "cli");
    row["envVars"] = Json{{"PENDREL_E2E_SECRET", kSecret}};
    return row;
  }

  void StartHub(const Json& topics) {
    test::WriteText(DataDir() / "agent_token.txt", token_);
    const Json tool = {{"id", "bash"},
                       {"name", "Bash"},
                       {"command", "/bin/bash"},
                       {"args", Json::array({"--norc", "--noprofile"})},
                       {"enabled", true}};
    test::WriteText(DataDir() / "settings.json",
                    common::DumpPretty(Json{{"bridgePort", port_}, {"tools", Json::array({tool})}}));
    test::WriteText(DataDir() / "topics.json", common::DumpPretty(topics));
    const auto env = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                             {"APPDATA=" + (tmp_.Path() / "appdata").string(),
                              "TMPDIR=" + (tmp_.Path() / "tmp").string(),
                              "HOME=" + Home().string(), "PS1=$ "});
    proc_ = StartPendrel(env, tmp_.Path());
    ASSERT_NO_FATAL_FAILURE(ExpectStartLines(proc_));
  }

  void RunScenario(const std::string& name, const std::string& topic,
                   const std::string& other = "") {
    const fs::path app_log = DataDir() / "logs" / "app.log";
    std::vector<std::string> args = {name, std::to_string(port_), token_, topic, app_log.string()};
    if (!other.empty()) args.push_back(other);
    const ClientRun run = RunBridgeClient(args);
    EXPECT_EQ(run.code, 0) << run.output << "\napp.log:\n"
                           << ReadText(app_log) << "\nsshd:\n"
                           << sshd_->Log();
    EXPECT_NE(run.output.find(name + ": ok"), std::string::npos) << run.output;
  }

  TempDir tmp_;
  std::unique_ptr<test::SshdFixture> sshd_;
  int port_ = 0;
  std::string token_;
  platform::Process proc_;
};

// The tool starts remotely in the literal folder (created by the start), with the topic's
// variable, at the console's size; input, a resize and the stop reach it, and the stop
// ends the remote shell.
TEST_F(SshTerminalE2ETest, ToolRunsOnTheHostAndStops) {
  const fs::path parent = tmp_.Path() / "remote";
  const fs::path folder = parent / kRemoteFolder;
  ASSERT_NO_FATAL_FAILURE(
      StartHub(Json::array({Topic(kRemoteTopic, "remote shell",
                                  fs::path(sshd_->Url("root", folder.string())))})));
  RunScenario("remote", kRemoteTopic);

  const std::string pid = ReadText(folder / "tool.pid");
  ASSERT_FALSE(pid.empty()) << "the remote shell did not run in " << folder;
  const fs::path proc = "/proc/" + std::string(pid.substr(0, pid.find('\n')));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(proc); }, kProcessGone))
      << "the remote shell outlived the stop:\n" << ReadText(proc / "status").substr(0, 200)
      << "\napp.log:\n" << ReadText(DataDir() / "logs" / "app.log");
  for (const char* planted : {"pwned", "pwned2"}) {
    EXPECT_FALSE(fs::exists(parent / planted)) << planted;
    EXPECT_FALSE(fs::exists(folder / planted)) << planted;
  }
}

// A host that accepts the connection and never speaks fails its own start within the
// connect limit; a local topic starts and answers meanwhile.
TEST_F(SshTerminalE2ETest, SilentHostDelaysNoOtherTopic) {
  test::SilentListener silent;
  const std::string url = "ssh://root@127.0.0.1:" + std::to_string(silent.Port()) + "/srv/x";
  ASSERT_NO_FATAL_FAILURE(StartHub(Json::array(
      {Topic(kLocalTopic, "local shell", tmp_.Path() / "work"),
       Topic(kRemoteTopic, "silent host", fs::path(url))})));
  RunScenario("remote-silent", kLocalTopic, kRemoteTopic);
}

}  // namespace
}  // namespace pendrel::e2e
