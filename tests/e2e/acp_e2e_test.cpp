// Agent-protocol topics on the real programs: `pendrel --headless` over a private data
// folder, with topics whose agents are the SDK's example agent and the hub test agent,
// driven through the agent bridge by tests/peers/acp_bridge_client.mjs.

#include <pwd.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/random.h"
#include "common/utf8.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/platform/process.h"
#include "tests/e2e/e2e_util.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSdkTopic = "7b0c4a52-9e13-4d6f-a8b2-3c5d6e7f8a90";
constexpr const char* kHubTopic = "c41d2e6f-0a3b-4c5d-9e8f-1a2b3c4d5e6f";

std::string TopicJson(const std::string& id, const std::string& name, const fs::path& work,
                      const std::string& tool) {
  return common::DumpPretty(TopicRecord(id, name, work, tool, "acp"));
}

class ACPE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    node_ = platform::FindExecutable("node");
    ASSERT_FALSE(node_.empty()) << "node is not installed (scripts/deps.sh installs it)";
    data_ = tmp_.Path() / "appdata" / "Pendrel";
    fs::create_directories(tmp_.Path() / "tmp");
    port_ = FreeLoopbackPort();
    token_ = common::RandomHex(32);
    test::WriteText(data_ / "agent_token.txt", token_);
    const std::string peers = PEERS_DIR;
    const common::Json tools = common::Json::array({
        SdkAgentTool(node_),
        {{"id", "hub-agent"},
         {"kind", "other"},
         {"name", "Hub agent"},
         {"command", "hub-agent-cli-unused"},
         {"enabled", true},
         {"acpCommand", node_},
         {"acpArgs", {peers + "/acp/hub_agent.mjs"}},
         {"blockedAcpCommands", {"/compact"}}},
    });
    test::WriteText(data_ / "settings.json",
                    common::DumpPretty(common::Json{{"bridgePort", port_}, {"tools", tools}}));
    for (const char* id : {kSdkTopic, kHubTopic}) fs::create_directories(Work(id));
    WriteTopics(Work(kSdkTopic));
    env_ = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                   {"APPDATA=" + (tmp_.Path() / "appdata").string(),
                    "TMPDIR=" + (tmp_.Path() / "tmp").string(), "HOME=" + tmp_.Path().string()});
    Start();
  }

  void TearDown() override { Stop(); }

  void WriteTopics(const fs::path& sdk_work) {
    test::WriteText(data_ / "topics.json",
                    "[\n" + TopicJson(kSdkTopic, "sdk", sdk_work, "sdk-agent") + ",\n" +
                        TopicJson(kHubTopic, "hub", Work(kHubTopic), "hub-agent") + "\n]");
  }

  fs::path Work(const std::string& topic) const {
    return tmp_.Path() / "work" / topic.substr(0, 8);
  }

  void Start() {
    proc_ = StartPendrel(env_, tmp_.Path());
    ASSERT_NO_FATAL_FAILURE(ExpectStartLines(proc_));
  }

  // SIGTERM is the normal end: pending turns are flushed and the agents stopped.
  void Stop() {
    if (!proc_.Valid()) return;
    ::kill(proc_.Pid(), SIGTERM);
    auto status = proc_.WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    proc_ = platform::Process();
  }

  std::string AppLog() const { return ReadText(data_ / "logs" / "app.log"); }

  // Runs one scenario of the client script; its output (the "turn <name> <id>" lines).
  std::string RunScenario(const std::string& name, const std::vector<std::string>& extra = {}) {
    platform::SpawnOptions o;
    o.argv = {node_,    std::string(PEERS_DIR) + "/acp_bridge_client.mjs",
              name,     std::to_string(port_),
              token_,   kSdkTopic,
              kHubTopic};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.capture_stdout = true;
    o.stderr_to_stdout = true;
    o.stdin_null = true;
    auto script = platform::Spawn(o);
    const std::string out = script.ReadAllStdout();
    const auto status = script.Wait();
    EXPECT_EQ(status.code, 0) << out << "\napp.log:\n" << AppLog();
    EXPECT_NE(out.find(name + ": ok"), std::string::npos) << out;
    return out;
  }

  // Every day file of the topic: its bytes must be exactly what the chat store writes for
  // the records it holds. Returns the turns of all days, oldest day first.
  std::vector<acp::ChatTurn> StoredTurns(const std::string& topic) {
    std::vector<acp::ChatTurn> turns;
    const auto files = acp::listDailyFiles(acp::chatDir(Work(topic).string(), topic));
    if (!files) {
      ADD_FAILURE() << "no chat folder for " << topic;
      return turns;
    }
    for (const auto& path : *files) {
      const std::string bytes = ReadText(path);
      acp::DailyFile day = common::ParseJson(bytes).get<acp::DailyFile>();
      EXPECT_EQ(acp::EncodeDailyFile(day), bytes) << path;
      EXPECT_EQ(path.filename().string(), day.Date + ".json");
      struct stat st {};
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << path;
      for (auto& t : day.Turns) {
        EXPECT_EQ(acp::TurnDay(t), day.Date) << t.ID;
        turns.push_back(std::move(t));
      }
    }
    return turns;
  }

  TempDir tmp_;
  fs::path data_;
  std::string node_;
  int port_ = 0;
  std::string token_;
  std::vector<std::string> env_;
  platform::Process proc_;
};

// The "turn <name> <id>" lines of a scenario's output.
std::map<std::string, std::string> Turns(const std::string& out) {
  std::map<std::string, std::string> turns;
  std::istringstream in(out);
  for (std::string word, name, id; in >> word;) {
    if (word == "turn" && in >> name >> id) turns[name] = id;
  }
  return turns;
}

std::string Answer(const acp::ChatTurn& t) {
  std::string text;
  for (const auto& r : t.Responses) {
    if (r.Type == "text") text += r.Content;
  }
  return text;
}

// Prompts, streamed answers, tool calls, the permission answers, the queue and cancel
// over the bridge; then the same turns from the day files and, after a restart, again
// through the bridge.
TEST_F(ACPE2ETest, ConversationIsStoredAndSurvivesRestart) {
  auto turns = Turns(RunScenario("conversation"));
  ASSERT_EQ(turns.size(), 3u);

  const auto stored = StoredTurns(kSdkTopic);
  ASSERT_EQ(stored.size(), 3u);
  const acp::ChatTurn& first = stored[0];
  EXPECT_EQ(first.ID, turns["first"]);
  EXPECT_EQ(first.Question, "Please update the configuration");
  EXPECT_EQ(first.Source, "e2e");
  EXPECT_EQ(first.Outcome, "complete_silent");
  EXPECT_GT(first.DurationMS, 3000);
  ASSERT_EQ(first.ToolCalls.size(), 2u);
  EXPECT_EQ(first.ToolCalls[0].ID, "call_1");
  EXPECT_EQ(first.ToolCalls[0].Title, "Reading project files");
  EXPECT_EQ(first.ToolCalls[0].Status, "completed");
  EXPECT_EQ(first.ToolCalls[1].ID, "call_2");
  EXPECT_EQ(first.ToolCalls[1].Status, "completed");
  EXPECT_EQ(Answer(first),
            "I'll help you with that. Let me start by reading some files to understand the "
            "current situation. Now I understand the project structure. I need to make some "
            "changes to improve it. Perfect! I've successfully updated the configuration. The "
            "changes have been applied.");
  // Text and tools interleave in the order the agent sent them.
  std::vector<std::string> order;
  for (const auto& item : first.Items) order.push_back(item.Type);
  EXPECT_EQ(order, (std::vector<std::string>{"text", "tool", "text", "tool", "text"}));
  EXPECT_EQ(stored[1].ID, turns["second"]);
  EXPECT_EQ(stored[1].Outcome, "protocol_error");
  EXPECT_EQ(stored[2].ID, turns["third"]);

  Stop();
  Start();
  RunScenario("restart", {turns["first"], turns["second"], turns["third"]});
  Stop();
  const auto after = StoredTurns(kSdkTopic);
  ASSERT_EQ(after.size(), 4u);
  EXPECT_EQ(after[3].Outcome, "complete_silent");
}

// Invalid UTF-8, a blocked command, prompts near and above the frame limit, and an agent
// that dies in the middle of a turn.
TEST_F(ACPE2ETest, BadInputIsSurvived) {
  RunScenario("bad-input");
  const std::string log = AppLog();
  EXPECT_NE(log.find("[acpqueue] dispatch " + std::string(kHubTopic).substr(0, 8) +
                     " 发送失败: BLOCKED_COMMAND:/compact"),
            std::string::npos)
      << log;
  Stop();
  const auto stored = StoredTurns(kHubTopic);
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0].Question, "bad \uFFFD\uFFFD\uFFFD end");
  for (const auto& t : stored) {
    EXPECT_NE(t.Question, "  /compact now ");
    EXPECT_TRUE(common::IsValidUtf8(t.Question)) << t.ID;
  }
}

// The sdk topic's agent on an SSH host (this machine through a test sshd), logged in as
// the test account, whose login shell starts at once, with the work directory written
// below its "~"; the hub's HOME trusts the server and holds the client key.
class ACPSshE2ETest : public ACPE2ETest {
 protected:
  void SetUp() override {
    ACPE2ETest::SetUp();
    user_ = test::EnsurePasswordUser().name;
    base_ = "pendrel-e2e-" + common::RandomHex(6);
    const passwd* pw = ::getpwnam(user_.c_str());
    ASSERT_NE(pw, nullptr);
    remote_ = fs::path(pw->pw_dir) / base_ / "remote dir";
  }
  void TearDown() override {
    ACPE2ETest::TearDown();
    sshd_.reset();
    std::error_code ec;
    fs::remove_all(remote_.parent_path(), ec);
  }
  std::string Written() const { return "/~/" + base_ + "/remote dir"; }
  // A server with options, the sdk topic's work directory on it, and the hub restarted.
  void UseServer(test::SshdOptions options = {}) {
    sshd_ = std::make_unique<test::SshdFixture>(tmp_.Path() / "sshd", std::move(options));
    sshd_->TrustIn(tmp_.Path());
    sshd_->AddClientKey(tmp_.Path() / ".ssh" / "id_ed25519");
    UseSdkWorkDir(sshd_->Url(user_, Written()));
  }
  void UseSdkWorkDir(const std::string& work) {
    Stop();
    WriteTopics(work);
    Start();
  }
  // The processes running in the remote work directory: the remote agent.
  std::vector<int> RemoteAgents() const {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code link_ec;
      if (fs::read_symlink(e.path() / "cwd", link_ec) == remote_) pids.push_back(std::stoi(name));
    }
    return pids;
  }
  // One turn and the stop; the stop leaves nothing running on the host.
  void RunRemoteTurn() {
    const auto turns = Turns(RunScenario("remote"));
    EXPECT_EQ(turns.size(), 1u);
    EXPECT_TRUE(fs::is_directory(remote_));
    EXPECT_TRUE(WaitUntil([&] { return RemoteAgents().empty(); }, std::chrono::seconds(15)));
    const std::string log = AppLog();
    EXPECT_NE(log.find("[app] ssh remote OS: linux (host=127.0.0.1, workdir=" + Written() + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[app] ssh launch cmd: bash -lc 'cd '\\''" + remote_.string() + "'\\''"),
              std::string::npos)
        << log;
  }

  std::string user_;
  std::string base_;
  std::unique_ptr<test::SshdFixture> sshd_;
  fs::path remote_;  // where the work directory resolves on the host
};

TEST_F(ACPSshE2ETest, RemoteAgentOverExecStreams) {
  UseServer();
  RunRemoteTurn();
  EXPECT_EQ(AppLog().find("ssh exec stdin unavailable"), std::string::npos);
}

// A host whose exec channels drop standard input (an sshd ForceCommand that runs every
// command with /dev/null as input) gets its agent in a pseudo terminal, whose shell is
// left alone.
TEST_F(ACPSshE2ETest, RemoteAgentOverPseudoTerminal) {
  // Where the test account can run it.
  const fs::path force = fs::path("/tmp") / (base_ + "-no-exec-stdin.sh");
  test::WriteText(force,
                  "#!/bin/sh\n"
                  "case \"$SSH_ORIGINAL_COMMAND\" in\n"
                  "  '') exec /bin/sh -l ;;\n"
                  "  /usr/lib/openssh/sftp-server) exec /usr/lib/openssh/sftp-server ;;\n"
                  "  *) exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\" </dev/null ;;\n"
                  "esac\n");
  fs::permissions(force, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  UseServer({.extra_config = {"ForceCommand " + force.string()},
             .sftp_subsystem = "/usr/lib/openssh/sftp-server"});
  RunRemoteTurn();
  fs::remove(force);
  EXPECT_NE(AppLog().find("[app] ssh exec stdin unavailable; using PTY transport (host=127.0.0.1)"),
            std::string::npos);
}

// A host that accepts TCP and never speaks costs its own start the connect limit and
// nothing else.
TEST_F(ACPSshE2ETest, SilentHostBlocksOnlyItsOwnStart) {
  test::SilentListener silent;
  UseSdkWorkDir("ssh://root@127.0.0.1:" + std::to_string(silent.Port()) + "/srv");
  RunScenario("silent-host");
}

}  // namespace
}  // namespace pendrel::e2e
