// Agents of ssh:// topics started by the hub on a real OpenSSH server on loopback (the
// "remote" side is this machine): tool configuration files and their variables on the
// host, literal work directories, and refused logins.

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/random.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/project/config.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_support.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using test::ErrorOf;

constexpr const char* kKey = "sk-remote-abcdef123456";

// The NUL-separated entries of a process's environment or command line.
std::vector<std::string> ProcEntries(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string entry; std::getline(in, entry, '\0');) out.push_back(entry);
  return out;
}

// The processes whose command line holds marker as one argument.
std::vector<int> ProcessesWithArg(const std::string& marker) {
  std::vector<int> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& arg : ProcEntries(e.path() / "cmdline")) {
      if (arg == marker) pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

// The remote account is the test account, whose login shell starts at once (root's may
// load a whole tool chain first); its work directories lie below its home.
class ACPRemoteTest : public ACPHubTest {
 protected:
  void SetUp() override {
    ACPHubTest::SetUp();
    user_ = test::EnsurePasswordUser();
    sshd_ = std::make_unique<test::SshdFixture>(home_.Root() / "sshd");
    sshd_->TrustIn(home_.Home());
    sshd_->AddClientKey(home_.Home() / ".ssh" / "id_ed25519");
    base_ = "pendrel-acp-" + common::RandomHex(6);
    const passwd* pw = ::getpwnam(user_.name.c_str());
    ASSERT_NE(pw, nullptr);
    remote_ = fs::path(pw->pw_dir) / base_;
  }
  void TearDown() override {
    ACPHubTest::TearDown();
    sshd_.reset();
    std::error_code ec;
    fs::remove_all(remote_, ec);
  }
  // The topic's work directory as written: below "~" of the remote account.
  std::string Written(const std::string& sub) const { return "/~/" + base_ + "/" + sub; }
  // A tool of kind whose agent (the hub test agent) carries a marker argument, so that
  // its remote process can be found.
  settings::CLITool RemoteTool(const std::string& id, const std::string& kind) {
    settings::CLITool tool = AgentTool(id, kind, {Marker(id)});
    auto s = hub_->GetSettings();
    std::erase_if(s.tools, [&](const settings::CLITool& t) { return t.ID == tool.ID; });
    s.tools.insert(s.tools.begin(), tool);
    hub_->SaveSettings(s);
    return tool;
  }
  topic::TopicPtr RemoteTopic(const std::string& name, const std::string& tool_id,
                              const std::string& path, const std::string& model = "",
                              const std::string& provider = "") {
    return hub_->TopicStore()->Create(name, "", sshd_->Url(user_.name, path), tool_id, model,
                                      provider, "simple", "acp");
  }
  void Start(const std::string& id) {
    Call("StartSession", {id});
    WaitEvent("session:state", [&](const common::Json& v) {
      return v.at(0) ==
             common::Json{{"topicId", id}, {"state", "idle"}, {"status", "acp connected"}};
    });
  }
  // The marker argument of the tool's agent: of this test alone, since the same test may
  // run at the same time from another build.
  std::string Marker(const std::string& tool_id) const {
    return "--marker-" + tool_id + "-" + base_;
  }
  // The one remote agent process of the tool.
  int AgentPid(const std::string& tool_id) {
    const auto pids = ProcessesWithArg(Marker(tool_id));
    EXPECT_EQ(pids.size(), 1u);
    return pids.empty() ? 0 : pids[0];
  }

  test::PasswordUser user_;
  std::unique_ptr<test::SshdFixture> sshd_;
  std::string base_;
  fs::path remote_;  // what "~/" + base_ resolves to on the host
};

TEST_F(ACPRemoteTest, ToolConfigFilesAreWrittenOnTheHostAndNamedInTheEnvironment) {
  modelcfg::Provider p;
  p.ID = "p1";
  p.Name = "P1";
  p.DefaultHost = "http://h.example/v1";
  p.Models.emplace_back().ID = "m1";
  hub_->ModelCfgStore()->AddCustomProvider(p);
  modelcfg::UserProviderConfig cfg;
  cfg.ProviderID = "p1";
  cfg.APIKey = kKey;
  hub_->ModelCfgStore()->SaveUserProviderConfig(cfg);

  struct Case {
    std::string kind, file;
    std::vector<std::string> env;  // relative to the work directory D
  } cases[] = {
      {"opencode", "opencode.jsonc",
       {"OPENCODE_CONFIG=D/opencode.jsonc", "OPENCODE_CONFIG_DIR=D"}},
      {"kilocode", ".kilocode/kilo.jsonc",
       {"KILO_CONFIG=D/.kilocode/kilo.jsonc", "KILO_CONFIG_DIR=D/.kilocode"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path dir = remote_ / c.kind;
    RemoteTool(c.kind, c.kind);
    auto t = RemoteTopic(c.kind, c.kind, Written(c.kind), "m1", "p1");
    test::CapturedLog log(home_.Root() / (c.kind + ".log"));
    Start(t->id);

    // The key is in the owner-only file and nowhere on a command line.
    struct stat st {};
    ASSERT_EQ(::stat((dir / c.file).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(test::ReadText(dir / c.file).find(kKey), std::string::npos);
    EXPECT_NE(log.Text().find("[app] ssh launch cmd: bash -lc "), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find(kKey), std::string::npos);

    const int pid = AgentPid(c.kind);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), dir);
    const auto env = ProcEntries("/proc/" + std::to_string(pid) + "/environ");
    for (std::string want : c.env) {
      want.replace(want.find("=D") + 1, 1, dir.string());
      EXPECT_NE(std::find(env.begin(), env.end(), want), env.end()) << want;
    }
    Call("StopSession", {t->id});
    EXPECT_TRUE(test::Eventually([&] { return ProcessesWithArg(Marker(c.kind)).empty(); }));
  }
}

TEST_F(ACPRemoteTest, WorkDirectoryIsOneLiteralPathAndTheStartupScriptRuns) {
  const std::string pwned = "/tmp/" + base_ + "-pwned";
  const std::string odd = "it's a \"dir\" $(touch " + pwned + ") `touch " + pwned + "`";
  const fs::path dir = remote_ / odd;
  RemoteTool("agent", "other");
  auto t = RemoteTopic("odd", "agent", Written(odd));
  // The start-up script is shell code and runs as such, before the agent.
  Call("SaveSSHStartupScriptByWorkDir", {t->workDir, "export PN_STARTUP=ran"});
  Start(t->id);
  EXPECT_TRUE(fs::is_directory(dir));
  const std::string proc = "/proc/" + std::to_string(AgentPid("agent"));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), dir);
  const auto env = ProcEntries(proc + "/environ");
  EXPECT_NE(std::find(env.begin(), env.end(), "PN_STARTUP=ran"), env.end());
  EXPECT_FALSE(fs::exists(pwned));
  Call("StopSession", {t->id});
  EXPECT_TRUE(test::Eventually([&] { return ProcessesWithArg(Marker("agent")).empty(); }));
}

// Two starts at once: both reach the host, one agent keeps the topic, and the other's
// process and connection end.
TEST_F(ACPRemoteTest, ConcurrentStartsLeaveOneAgent) {
  RemoteTool("agent", "other");
  auto t = RemoteTopic("twice", "agent", Written("twice"));
  std::string errors[2];
  {
    std::jthread other([&] { errors[1] = ErrorOf([&] { Call("StartSession", {t->id}); }); });
    errors[0] = ErrorOf([&] { Call("StartSession", {t->id}); });
  }
  EXPECT_EQ(errors[0], "");
  EXPECT_EQ(errors[1], "");
  EXPECT_TRUE(test::Eventually([&] { return ProcessesWithArg(Marker("agent")).size() == 1; }));
  EXPECT_TRUE(Call("IsSessionRunning", {t->id}).get<bool>());
  Call("StopSession", {t->id});
  EXPECT_TRUE(test::Eventually([&] { return ProcessesWithArg(Marker("agent")).empty(); }));
}

TEST_F(ACPRemoteTest, RefusedLoginsFailTheStartWithTheirReason) {
  RemoteTool("agent", "other");
  const std::string address = "127.0.0.1:" + std::to_string(sshd_->Port());
  auto t = hub_->TopicStore()->Create("pw", "", sshd_->Url(user_.name, "/tmp"), "agent", "", "",
                                      "simple", "acp");
  // Without the client key only the saved password is offered, and the server refuses it.
  fs::remove(home_.Home() / ".ssh" / "id_ed25519");
  Call("SaveSSHCredentialsByWorkDir",
       {t->workDir, project::SSHCredKey(user_.name, "127.0.0.1", sshd_->Port()), "wrong"});
  const std::string auth = ErrorOf([&] { Call("StartSession", {t->id}); });
  EXPECT_TRUE(auth.starts_with("SSH 远端 OS 探测失败: SSH 握手失败 (" + address +
                               "): unable to authenticate"))
      << auth;

  sshd_->TrustOtherKeyIn(home_.Home());
  auto root = RemoteTopic("key", "agent", "/tmp");
  const std::string changed = ErrorOf([&] { Call("StartSession", {root->id}); });
  EXPECT_TRUE(changed.starts_with("SSH 远端 OS 探测失败: SSH 握手失败 (" + address + "): 主机密钥"))
      << changed;
  EXPECT_NE(changed.find(sshd_->HostKeyFingerprint()), std::string::npos) << changed;
  EXPECT_TRUE(Call("GetProcessList", common::Json::array()).empty());
}

}  // namespace
}  // namespace pendrel::app
