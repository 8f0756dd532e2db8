// `pendrel --headless` as a person runs it: start-up lines, a signal, the closing line,
// and what the run leaves in its logs; the refusal to run without a data directory or
// without its bridge.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"
#include "tests/e2e/e2e_util.h"

namespace pendrel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kDataDirRefusal =
    "apppaths: 无法解析用户数据基目录（APPDATA / USERPROFILE / KnownFolder 均不可用），"
    "拒绝退化为相对路径以免丢失 %APPDATA%\\Pendrel 下的既有数据";

class HeadlessTest : public testing::TestWithParam<std::pair<int, std::string>> {};

TEST_P(HeadlessTest, SignalClosesInOrder) {
  auto [signo, name] = GetParam();
  TempDir tmp;
  fs::create_directories(tmp.Path() / "tmp");
  // A port of its own: the default one may be held by a test running meanwhile.
  test::WriteText(tmp.Path() / "appdata" / "Pendrel" / "settings.json",
                  "{\"bridgePort\": " + std::to_string(FreeLoopbackPort()) + "}");
  auto env = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                     {"APPDATA=" + (tmp.Path() / "appdata").string(),
                      "TMPDIR=" + (tmp.Path() / "tmp").string(), "HOME=" + tmp.Path().string()});
  auto proc = StartPendrel(env, tmp.Path());
  fs::path logs = tmp.Path() / "appdata" / "Pendrel" / "logs";

  std::string out;
  ReadUntil(proc.StdoutFd(), out, kStartLines.size(), std::chrono::seconds(30));
  ASSERT_EQ(out, kStartLines);
  EXPECT_EQ(CountOf(ReadText(logs / "run.log"), "] START  pid="), 1);

  ::kill(proc.Pid(), signo);
  std::string closing = "\n收到信号 " + name + "，正在关闭...\n";
  ReadUntil(proc.StdoutFd(), out, kStartLines.size() + closing.size() + 1,
            std::chrono::seconds(30));
  EXPECT_EQ(out, kStartLines + closing);
  auto status = proc.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);

  std::string run = ReadText(logs / "run.log");
  EXPECT_EQ(
      CountOf(run, "EXIT_SIGNAL  pid=" + std::to_string(proc.Pid()) + "  signal=" + name + "\n"), 2)
      << run;
  EXPECT_EQ(CountOf(run, "EXIT_NORMAL"), 1) << run;
  EXPECT_TRUE(run.ends_with("  \n") && run.rfind("EXIT_NORMAL") > run.rfind("EXIT_SIGNAL")) << run;
  EXPECT_EQ(CountOf(run, "EXIT_PANIC"), 0) << run;

  std::string app_log = ReadText(logs / "app.log");
  EXPECT_TRUE(app_log.starts_with("\xEF\xBB\xBF")) << app_log;
  EXPECT_EQ(CountOf(app_log, "[app] shutdown done"), 1) << app_log;
  EXPECT_TRUE(fs::is_directory(tmp.Path() / "appdata" / "Pendrel"));
}

INSTANTIATE_TEST_SUITE_P(Signals, HeadlessTest,
                         testing::Values(std::make_pair(SIGINT, std::string("interrupt")),
                                         std::make_pair(SIGTERM, std::string("terminated"))));

// A topics.json that cannot be parsed does not stop the program: it is set aside with its
// bytes intact, and a good .bak copy brings the topics back.
TEST(HeadlessCorruptTopicsTest, StartsAndLosesNothing) {
  const std::string corrupt = "[{\"id\": \"cut off in the middle";
  const std::string bak =
      "[\n  {\n    \"id\": \"0b7c4a5e-3f51-4d0e-9a47-0a4c1f9e2b11\",\n    \"name\": \"kept\"\n  "
      "}\n]";
  for (bool with_bak : {false, true}) {
    TempDir tmp;
    fs::path data = tmp.Path() / "appdata" / "Pendrel";
    fs::create_directories(data);
    fs::create_directories(tmp.Path() / "tmp");
    std::ofstream(data / "topics.json") << corrupt;
    if (with_bak) std::ofstream(data / "topics.json.bak") << bak;
    std::ofstream(data / "settings.json") << "{\"bridgePort\": " << FreeLoopbackPort() << "}";
    auto env = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                       {"APPDATA=" + (tmp.Path() / "appdata").string(),
                        "TMPDIR=" + (tmp.Path() / "tmp").string(), "HOME=" + tmp.Path().string()});
    auto proc = StartPendrel(env, tmp.Path());
    ASSERT_NO_FATAL_FAILURE(ExpectStartLines(proc, std::chrono::seconds(30))) << "with_bak=" << with_bak;
    ::kill(proc.Pid(), SIGINT);
    auto status = proc.WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);

    // Either way the unreadable bytes are kept in one dated copy.
    int set_aside = 0;
    for (const auto& e : fs::directory_iterator(data)) {
      if (!e.path().filename().string().starts_with("topics.json.corrupt-")) continue;
      ++set_aside;
      EXPECT_EQ(ReadText(e.path()), corrupt);
    }
    EXPECT_EQ(set_aside, 1) << "with_bak=" << with_bak;
    std::string app_log = ReadText(data / "logs" / "app.log");
    if (with_bak) {
      EXPECT_NE(ReadText(data / "topics.json").find("\"name\": \"kept\""), std::string::npos);
      EXPECT_NE(app_log.find("[topic] 已从 topics.json.bak 恢复 1 个话题"), std::string::npos)
          << app_log;
    } else {
      EXPECT_NE(app_log.find("已保留为"), std::string::npos) << app_log;
    }
  }
}

// A socket listening on a loopback port for as long as it lives.
class HeldPort {
 public:
  HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int Port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The bridge is the only way into a headless program: when it cannot start, the program
// says so and why on standard error, never that it listens, and ends with a failure.
TEST(HeadlessBridgeFailsTest, SaysWhyAndExitsWithFailure) {
  HeldPort held;
  struct Case {
    const char* name;
    std::function<void(const fs::path& data)> plant;
    std::string stderr_has;
  } cases[] = {
      {"token path is a folder",
       [](const fs::path& data) { fs::create_directories(data / "agent_token.txt"); },
       "agent_token.txt"},
      {"bridge port taken",
       [&](const fs::path& data) {
         std::ofstream(data / "settings.json") << "{\"bridgePort\": " << held.Port() << "}";
       },
       "127.0.0.1:" + std::to_string(held.Port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path data = tmp.Path() / "appdata" / "Pendrel";
    fs::create_directories(data);
    fs::create_directories(tmp.Path() / "tmp");
    c.plant(data);
    auto env = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                       {"APPDATA=" + (tmp.Path() / "appdata").string(),
                        "TMPDIR=" + (tmp.Path() / "tmp").string(), "HOME=" + tmp.Path().string()});
    auto proc = StartPendrel(env, tmp.Path());
    std::string out, err;
    ReadUntil(proc.StdoutFd(), out, 1 << 20, std::chrono::seconds(60));  // to end of file
    ReadUntil(proc.StderrFd(), err, 1 << 20, std::chrono::seconds(30));
    auto status = proc.WaitFor(std::chrono::seconds(30));
    if (!status) {
      ::kill(proc.Pid(), SIGKILL);
      proc.WaitFor(std::chrono::seconds(30));
      FAIL() << "still running; stdout: " << out;
    }
    EXPECT_EQ(status->signal, 0);
    EXPECT_NE(status->code, 0);
    EXPECT_EQ(out.find("监听中"), std::string::npos) << out;
    EXPECT_NE(err.find("Pendrel 无头模式启动失败: AgentBridge 未能启动: "), std::string::npos)
        << err;
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
    const std::string app_log = ReadText(data / "logs" / "app.log");
    EXPECT_EQ(CountOf(app_log, "[app] shutdown done"), 1) << app_log;
  }
}

// Without a usable data directory the program refuses to run: a panic with the refusal
// text, recorded in the private temporary folder, and nothing written where it stands.
TEST(HeadlessNoDataDirTest, RefusesAndWritesNothingIntoTheCurrentFolder) {
  TempDir tmp;
  fs::create_directories(tmp.Path() / "cwd");
  fs::create_directories(tmp.Path() / "tmp");
  std::ofstream(tmp.Path() / "a-file") << "x";
  struct Case {
    const char* name;
    std::string appdata;
    bool logs_in_temp;
    std::string stderr_has;
  } cases[] = {
      {"relative APPDATA", "relative/appdata", true, kDataDirRefusal},
      {"data folder under a file", (tmp.Path() / "a-file" / "sub").string(), false, "a-file"},
  };
  for (const auto& c : cases) {
    auto env = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                       {"APPDATA=" + c.appdata, "TMPDIR=" + (tmp.Path() / "tmp").string()});
    auto proc = StartPendrel(env, tmp.Path() / "cwd");
    std::string err;
    ReadUntil(proc.StderrFd(), err, 1 << 20, std::chrono::seconds(30));
    auto status = proc.WaitFor(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(status->signal, SIGABRT) << c.name;
    EXPECT_NE(err.find("[CRASH] panic: "), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << c.name << ": " << err;
    EXPECT_TRUE(fs::is_empty(tmp.Path() / "cwd")) << c.name;
    if (c.logs_in_temp) {
      fs::path logs =
          tmp.Path() / "tmp" / ("pendrel-" + std::to_string(::getuid())) / "Pendrel" / "logs";
      std::string run = ReadText(logs / "run.log");
      EXPECT_EQ(CountOf(run, "EXIT_PANIC"), 1) << run;
      EXPECT_EQ(CountOf(run, "EXIT_NORMAL"), 0) << run;
      EXPECT_NE(run.find("panic=" + kDataDirRefusal), std::string::npos) << run;
    }
  }
}

}  // namespace
}  // namespace pendrel::e2e

namespace pendrel::e2e {
namespace {

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Starts the program over data, waits for it to be up and stops it.
void RunOnce(const TempDir& tmp) {
  auto env = EnvWith({"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY"},
                     {"APPDATA=" + (tmp.Path() / "appdata").string(),
                      "TMPDIR=" + (tmp.Path() / "tmp").string(), "HOME=" + tmp.Path().string()});
  auto proc = StartPendrel(env, tmp.Path());
  ASSERT_NO_FATAL_FAILURE(ExpectStartLines(proc, std::chrono::seconds(30)));
  ::kill(proc.Pid(), SIGINT);
  auto status = proc.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

// The first start writes the skill list, its folder and files, the built-in skill's marker
// and cloud.json, owner-only where they hold tokens or the list.
TEST(HeadlessCloudAndSkillsTest, FirstStartAndRepairs) {
  TempDir tmp;
  const fs::path data = tmp.Path() / "appdata" / "Pendrel";
  fs::create_directories(tmp.Path() / "tmp");
  test::WriteText(data / "settings.json", "{\"bridgePort\": " + std::to_string(FreeLoopbackPort()) + "}");
  ASSERT_NO_FATAL_FAILURE(RunOnce(tmp));
  EXPECT_EQ(ModeOf(data / "skills.json"), 0600u);
  EXPECT_EQ(ModeOf(data / "cloud.json"), 0600u);
  EXPECT_EQ(ModeOf(data / ".builtin-ai-colleague-v1"), 0600u);
  EXPECT_TRUE(fs::is_regular_file(data / "skills" / "ai-colleague.md"));
  EXPECT_EQ(common::ParseJson(ReadText(data / "skills.json")).size(), 9u);
  EXPECT_EQ(common::ParseJson(ReadText(data / "cloud.json")), common::Json({{"apiBase", "https://cloud.pendrel.dev"}}));

  // The old loopback base with tokens in clear; a skill list that cannot be read.
  test::WriteText(data / "cloud.json",
                  R"({"apiBase":"http://127.0.0.1:19831","accessToken":"clear-access-1","refreshToken":"clear-refresh-1",)"
                  R"("user":{"id":1,"username":"u","display_name":"U"}})");
  test::WriteText(data / "skills.json", "[{\"id\":");
  ASSERT_NO_FATAL_FAILURE(RunOnce(tmp));
  const std::string cloud = ReadText(data / "cloud.json");
  EXPECT_EQ(cloud.find("clear-"), std::string::npos) << cloud;
  const common::Json j = common::ParseJson(cloud);
  EXPECT_EQ(j["apiBase"], "https://cloud.pendrel.dev");
  EXPECT_TRUE(j["refreshToken"].get<std::string>().starts_with("pnsec1:"));
  int kept = 0;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().starts_with("skills.json.corrupt-")) kept += ReadText(e.path()) == "[{\"id\":";
  }
  EXPECT_EQ(kept, 1);
}

}  // namespace
}  // namespace pendrel::e2e
