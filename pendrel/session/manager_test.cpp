#include "pendrel/session/manager.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/utf8.h"
#include "pendrel/platform/process.h"
#include "tests/support/shared_executor.h"
#include "tests/support/test_support.h"

namespace pendrel::session {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Echoes each input line as "got:<line>" and answers "size" with `stty size`.
constexpr const char* kEchoScript =
    "stty -echo; echo ready; while read l; do case $l in size) stty size;; "
    "*) echo \"got:$l\";; esac; done";
// Prints each input line back as it is, nothing else.
constexpr const char* kLinesScript = "stty -echo; while read l; do printf '%s\\r\\n' \"$l\"; done";

settings::CLITool ShTool(const std::string& script, const std::string& name = "Shell") {
  settings::CLITool tool;
  tool.ID = "sh";
  tool.Kind = "custom";
  tool.Name = name;
  tool.Command = "/bin/sh";
  tool.Args = settings::StringList{"-c", script};
  return tool;
}

std::pair<std::uint16_t, std::uint16_t> Size(std::uint16_t cols, std::uint16_t rows) {
  return {cols, rows};
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Processes of ours whose command line holds marker (a unique argument of a child).
bool HasProcessWith(const std::string& marker) {
  for (const auto& p : platform::ListOwnProcesses()) {
    for (const auto& arg : p.cmdline) {
      if (arg == marker) return true;
    }
  }
  return false;
}

// A manager whose callbacks record everything they receive.
class ManagerTest : public ::testing::Test {
 protected:
  struct StateReport {
    std::string topic, state, status;
  };

  ManagerTest() {
    work_ = home_.Root() / "work";
    std::filesystem::create_directories(work_);
    mgr_.SetHistoryDir((home_.Root() / "hist").string());
    mgr_.SetStateCallback([this](const std::string& t, SessionState s, const std::string& st) {
      std::lock_guard lock(mu_);
      states_.push_back({t, std::string(Name(s)), st});
    });
    mgr_.SetSessionIDCallback([this](const std::string& t, const std::string& id) {
      std::lock_guard lock(mu_);
      ids_.push_back(t + "=" + id);
    });
    mgr_.SetSessionRestartCallback([this](const std::string& t) {
      std::lock_guard lock(mu_);
      restarts_.push_back(t);
    });
  }

  void Start(const std::string& topic, const settings::CLITool& tool,
             const std::vector<std::string>& extra = {}) {
    mgr_.Start(topic, work_.string(), tool, std::nullopt, nullptr, extra);
  }
  std::string Output(const std::string& topic) {
    std::lock_guard lock(mu_);
    return output_[topic];
  }
  bool WaitOutput(const std::string& topic, const std::string& text,
                  std::chrono::milliseconds limit = 5s) {
    return PollUntil([&] { return Output(topic).find(text) != std::string::npos; }, limit);
  }
  std::vector<StateReport> States(const std::string& topic) {
    std::lock_guard lock(mu_);
    std::vector<StateReport> out;
    for (const auto& r : states_) {
      if (r.topic == topic) out.push_back(r);
    }
    return out;
  }
  bool WaitState(const std::string& topic, const std::string& state, std::size_t count = 1,
                 std::chrono::milliseconds limit = 6s) {
    return PollUntil(
        [&] {
          std::size_t n = 0;
          for (const auto& r : States(topic)) n += r.state == state;
          return n >= count;
        },
        limit);
  }
  std::string DebugLogText() {
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.Root())) {
      if (e.path().filename().string().starts_with("session_debug_"))
        all += test::ReadText(e.path());
    }
    return all;
  }

  test::PrivateHome home_;
  std::filesystem::path work_;
  std::mutex mu_;
  std::map<std::string, std::string> output_;  // guarded by mu_
  std::vector<StateReport> states_;            // guarded by mu_
  std::vector<std::string> ids_;               // guarded by mu_
  std::vector<std::string> restarts_;          // guarded by mu_
  std::vector<std::string> chunks_;            // guarded by mu_
  Manager mgr_{pendrel::test::SharedExecutor(),
               [this](const std::string& topic, const std::string& text) {
                 std::lock_guard lock(mu_);
                 output_[topic] += text;
                 chunks_.push_back(text);
               }};
};

TEST_F(ManagerTest, InputOutputResizeAndListing) {
  EXPECT_EQ(mgr_.GetTerminalSize("t1"), Size(220, 50));
  EXPECT_EQ(mgr_.GetState("t1"), std::nullopt);
  Start("t1", ShTool(kEchoScript));
  ASSERT_TRUE(WaitOutput("t1", "ready"));
  mgr_.WriteInput("t1", "hello world\r");
  EXPECT_TRUE(WaitOutput("t1", "got:hello world"));
  mgr_.WriteInput("t1", "size\r");
  EXPECT_TRUE(WaitOutput("t1", "50 220"));
  mgr_.Resize("t1", 120, 30);
  EXPECT_EQ(mgr_.GetTerminalSize("t1"), Size(120, 30));
  mgr_.WriteInput("t1", "size\r");
  EXPECT_TRUE(WaitOutput("t1", "30 120"));

  EXPECT_TRUE(mgr_.IsRunning("t1"));
  EXPECT_EQ(mgr_.GetState("t1"), SessionState::kRunning);
  auto list = mgr_.ListProcesses();
  ASSERT_EQ(list.size(), 1u);
  common::Json j = list[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"topicId", "workDir", "toolName", "startedAt"}));
  EXPECT_EQ(j["topicId"], "t1");
  EXPECT_EQ(j["toolName"], "Shell");
  EXPECT_TRUE(common::ParseRfc3339(j["startedAt"].get<std::string>()).has_value());
  // The history is fed behind the output callback, so it may trail it by a few chunks.
  EXPECT_TRUE(PollUntil(
      [&] { return mgr_.GetHistory("t1").find("got:hello world") != std::string::npos; }));

  mgr_.Stop("t1");
  EXPECT_FALSE(mgr_.IsRunning("t1"));
  EXPECT_EQ(mgr_.GetState("t1"), std::nullopt);
  EXPECT_TRUE(mgr_.ListProcesses().empty());
  EXPECT_EQ(Output("t1").find("[进程已退出]"), std::string::npos);  // a stop sends no notice
  EXPECT_TRUE(WaitState("t1", "stopped"));
  // The stopped topic's history now comes from its file.
  EXPECT_NE(mgr_.GetHistory("t1").find("got:hello world"), std::string::npos);
  try {
    mgr_.WriteInput("t1", "x");
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "会话 t1 不存在或未启动");
  }
  EXPECT_NO_THROW(mgr_.Stop("t1"));
  EXPECT_NO_THROW(mgr_.Resize("nobody", 10, 10));
}

// A text whose enter comes later keeps its line: input sent meanwhile waits for the enter.
TEST_F(ManagerTest, InputDuringATextsEnterDelayWaitsForTheEnter) {
  Start("t1", ShTool(kLinesScript));
  mgr_.WriteInputThenEnter("t1", "first", "\r", 300ms);
  mgr_.WriteInput("t1", "second\r");
  ASSERT_TRUE(WaitOutput("t1", "second", 30s)) << Output("t1");
  const std::string out = Output("t1");
  EXPECT_EQ(out.find("firstsecond"), std::string::npos) << out;
  EXPECT_LT(out.find("first"), out.find("second")) << out;
}

TEST_F(ManagerTest, RunningIdleAndErrorReportsCarryTheStatusLine) {
  Start("t2", ShTool(kLinesScript));
  mgr_.WriteInput("t2", "Error: build failed\r");
  ASSERT_TRUE(WaitState("t2", "error"));
  mgr_.WaitForIdle("t2", 1s);  // in error: at once
  mgr_.WriteInput("t2", "compiled fine\r");
  ASSERT_TRUE(WaitState("t2", "idle"));
  auto reports = States("t2");
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[0].state, "running");
  EXPECT_EQ(reports[0].status, "");
  EXPECT_EQ(reports[1].state, "error");
  EXPECT_EQ(reports[1].status, "Error: build failed");
  EXPECT_EQ(reports[2].state, "running");
  EXPECT_EQ(reports[3].state, "idle");
  EXPECT_EQ(reports[3].status, "compiled fine");
  EXPECT_EQ(mgr_.GetState("t2"), SessionState::kIdle);
  auto begin = Clock::now();
  mgr_.WaitForIdle("t2", 300s);
  // Far below the wait's limit: an idle session ends it at once.
  EXPECT_LT(Clock::now() - begin, 60s);
}

TEST_F(ManagerTest, ExitNoticeInvalidSessionAndRestart) {
  // The background sleep keeps the terminal open; the end still comes with the tool's exit.
  Start("t3", ShTool("sleep 977 & echo 'No conversation found with session ID: abc'; exit 3"),
        {"--resume", "0b3e4a67-e8fb-4cd3-a4e6-4c6a1f4b7d0e"});
  ASSERT_TRUE(WaitOutput("t3", "\r\n[进程已退出]\r\n"));
  ASSERT_TRUE(WaitState("t3", "stopped"));
  EXPECT_FALSE(mgr_.IsRunning("t3"));
  EXPECT_EQ(mgr_.GetState("t3"), SessionState::kStopped);
  EXPECT_TRUE(mgr_.ListProcesses().empty());
  EXPECT_EQ(mgr_.GetSessionID("t3"), "");
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard lock(mu_);
    return !restarts_.empty();
  }));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(ids_, std::vector<std::string>{"t3="});
  }
  EXPECT_TRUE(PollUntil([] { return !HasProcessWith("977"); }));
  // The notice is not history; the session stays listed as closed until replaced.
  EXPECT_EQ(mgr_.GetHistory("t3").find("[进程已退出]"), std::string::npos);
  try {
    mgr_.WriteInput("t3", "x");
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "会话已关闭");
  }
  try {
    mgr_.WaitForIdle("t3", 300ms);
    ADD_FAILURE() << "no error";
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "等待会话就绪超时（300ms）");
  }
  Start("t3", ShTool(kEchoScript));
  EXPECT_TRUE(mgr_.IsRunning("t3"));
  EXPECT_EQ(mgr_.GetSessionID("t3"), "");
}

TEST_F(ManagerTest, StatusLineOfABashPromptHoldsNoEscapeSequences) {
  // Interactive bash 5 switches bracketed paste on before each prompt and off after each
  // line, on any terminal but a dumb one.
  settings::CLITool tool;
  tool.Name = "Bash";
  tool.Command = "bash";
  tool.Args = settings::StringList{"--norc", "--noprofile", "-i"};
  mgr_.Start("t7", work_.string(), tool,
             EnvOverrides{{"TERM", "xterm-256color"}, {"PS1", "pn-prompt$ "}}, nullptr, {});
  ASSERT_TRUE(WaitState("t7", "idle"));
  mgr_.WriteInput("t7", "echo A$((40+2))B\r");
  ASSERT_TRUE(WaitOutput("t7", "A42B"));
  ASSERT_TRUE(WaitState("t7", "idle", 2));
  EXPECT_NE(Output("t7").find("\x1b[?2004h"), std::string::npos) << "no bracketed paste";
  for (const auto& r : States("t7")) {
    EXPECT_EQ(r.status.find('\x1b'), std::string::npos) << r.status;
    EXPECT_EQ(r.status.find("[?2004"), std::string::npos) << r.status;
  }
  EXPECT_EQ(States("t7").back().status, "pn-prompt$");
  mgr_.Stop("t7");
}

TEST_F(ManagerTest, StartFailuresLeaveNothing) {
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"/nonexistent/prog-xyz", work_.string()},
      {"/bin/sh", (work_ / "missing").string()},
      {"/bin/sh", "ssh://host/srv/app"},
  };
  for (const auto& [program, dir] : cases) {
    SCOPED_TRACE(program + " in " + dir);
    settings::CLITool tool = ShTool("echo hi");
    tool.Command = program;
    try {
      mgr_.Start("t4", dir, tool, std::nullopt, nullptr, {});
      ADD_FAILURE() << "no error";
    } catch (const common::Error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("启动 Shell 失败: ")) << e.what();
    }
    EXPECT_EQ(mgr_.GetState("t4"), std::nullopt);
    EXPECT_FALSE(mgr_.IsRunning("t4"));
  }
  EXPECT_TRUE(mgr_.ListProcesses().empty());
  EXPECT_TRUE(States("t4").empty());
}

TEST_F(ManagerTest, MissingProgramIsNamedWithWhereItWasLookedFor) {
  const std::filesystem::path wrapper = work_ / "pn-wrapper";
  test::WriteText(wrapper, "#!/nonexistent/node\nexit 0\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const std::string advice = "。请安装它，或在工具设置中修改命令。";
  const std::string context = "启动 Shell 失败: Failed to create console process: ";
  struct Case {
    std::string command, message;
  };
  const std::vector<Case> cases = {
      {"pendrel-no-such-tool",
       context + "找不到命令 \"pendrel-no-such-tool\"（已在 PATH 中查找: /nonexistent:/bin）" +
           advice},
      {"/nonexistent/prog-xyz", context + "找不到命令 \"/nonexistent/prog-xyz\"" + advice},
      {wrapper.string(), context + "找不到命令 \"/nonexistent/node\"（\"" + wrapper.string() +
                             "\" 的 #! 行指定的解释器）" + advice},
  };
  for (const auto& c : cases) {
    settings::CLITool tool = ShTool("echo hi");
    tool.Command = c.command;
    tool.Args.reset();
    EXPECT_EQ(test::ErrorOf([&] {
                mgr_.Start("t8", work_.string(), tool, EnvOverrides{{"PATH", "/nonexistent:/bin"}},
                           nullptr, {});
              }),
              c.message);
    EXPECT_FALSE(mgr_.IsRunning("t8"));
  }
  EXPECT_TRUE(States("t8").empty());
}

TEST_F(ManagerTest, Utf8CharacterSplitAcrossReadsArrivesWhole) {
  settings::CLITool tool;
  tool.Name = "Py";
  tool.Command = "python3";
  tool.Args = settings::StringList{
      "-c", "import os,time; os.write(1, b'a'*4095 + '€'.encode() + b'z'); time.sleep(0.3)"};
  Start("t5", tool);
  ASSERT_TRUE(WaitOutput("t5", "z"));
  EXPECT_NE(Output("t5").find(std::string(4095, 'a') + "€z"), std::string::npos);
  std::lock_guard lock(mu_);
  for (const auto& c : chunks_) EXPECT_TRUE(common::IsValidUtf8(c));
}

TEST_F(ManagerTest, StopOfAToolIgnoringSignalsKeepsANewerSession) {
  // Ignored dispositions survive exec, so the grandchild ignores them too.
  Start("t6", ShTool("trap '' INT TERM HUP; sleep 978 & echo ready; while :; do sleep 0.1; done"));
  ASSERT_TRUE(WaitOutput("t6", "ready"));
  auto begin = Clock::now();
  auto stop = std::async(std::launch::async, [&] { mgr_.Stop("t6"); });
  ASSERT_TRUE(PollUntil([&] { return !mgr_.IsRunning("t6"); }));
  Start("t6", ShTool(kEchoScript));  // replaces the session being stopped
  ASSERT_EQ(stop.wait_for(120s), std::future_status::ready);
  stop.get();
  const auto took = Clock::now() - begin;
  EXPECT_GT(took, 3s);
  // The tool never ends by itself: without the kill, the stop would not return.
  EXPECT_LT(took, 60s);
  // The group's SIGKILL is sent before Stop returns; the kernel may take a moment to end
  // the grandchild on a busy machine.
  EXPECT_TRUE(PollUntil([&] { return !HasProcessWith("978"); }));
  EXPECT_NE(DebugLogText().find("timedOut=true"), std::string::npos);
  EXPECT_TRUE(mgr_.IsRunning("t6"));
  mgr_.WriteInput("t6", "again\r");
  EXPECT_TRUE(WaitOutput("t6", "got:again"));
}

TEST_F(ManagerTest, StopAllWaitsOnceForAll) {
  // Six tools that ignore the interrupt: one wait of kStopWait (3 s) for all, where a wait
  // for each would take 18 s.
  for (const char* topic : {"a", "b", "c", "d", "e", "f"}) {
    Start(topic, ShTool("trap '' INT; echo ready; while :; do sleep 0.1; done"));
    ASSERT_TRUE(WaitOutput(topic, "ready"));
  }
  auto begin = Clock::now();
  mgr_.StopAll();
  const auto took = Clock::now() - begin;
  EXPECT_GT(took, kStopWait);
  EXPECT_LT(took, 4 * kStopWait);
  EXPECT_TRUE(mgr_.ListProcesses().empty());
  EXPECT_EQ(mgr_.GetState("a"), std::nullopt);
  EXPECT_TRUE(WaitState("b", "stopped"));
}

TEST_F(ManagerTest, ConcurrentStartsInputResizeAndStopsLeaveNothing) {
  constexpr int kTopics = 12;
  constexpr int kThreads = 4;
  constexpr auto kRunFor = 8s;
  std::atomic<int> echoed{0};
  auto work = [&](int seed) {
    std::mt19937 rng(seed);
    const auto until = Clock::now() + kRunFor;
    // At least the run time, and on a slow machine until enough sessions did start.
    while (Clock::now() < until || (echoed.load() <= kTopics && Clock::now() < until + 90s)) {
      const std::string topic = "s" + std::to_string(rng() % kTopics);
      try {
        Start(topic, ShTool(kEchoScript));
        mgr_.WriteInput(topic, "ping\r");
        ++echoed;
        mgr_.Resize(topic, static_cast<std::uint16_t>(80 + rng() % 100), 40);
        mgr_.GetState(topic);
        mgr_.ListProcesses();
        if (rng() % 2) mgr_.Stop(topic);
      } catch (const common::Error&) {
        // Another thread stopped the topic in between.
      }
    }
  };
  auto all = std::async(std::launch::async, [&] {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, i);
  });
  if (all.wait_for(kRunFor + 120s) != std::future_status::ready) {
    ADD_FAILURE() << "deadlock";
    std::abort();
  }
  mgr_.StopAll();
  EXPECT_GT(echoed.load(), kTopics);  // the threads did get sessions to work on
  EXPECT_TRUE(mgr_.ListProcesses().empty());
  for (int i = 0; i < kTopics; ++i) EXPECT_FALSE(mgr_.IsRunning("s" + std::to_string(i)));
  EXPECT_TRUE(PollUntil(
      [] { return platform::Descendants(platform::ListOwnProcesses(), ::getpid()).empty(); }));
}

}  // namespace
}  // namespace pendrel::session
