/*
 * Sets up a private headless desktop for each test and runs command-line programs against it.
 * SetUp writes the token, settings and topics below one temporary folder and builds an environment
 * that points there, and only then starts the desktop, which needs them in place. Cli and SpawnCli
 * share that environment: the first collects a finished run through RunProgram, the second hands
 * back a live process. desktop_ records whether there is something to stop, so a test may stop the
 * desktop itself before TearDown does.
 */
#include "tests/e2e/cli_fixture.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>

#include "common/fd.h"
#include "common/random.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pendrel::e2e {

namespace fs = std::filesystem;

CliResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const fs::path& cwd, std::chrono::milliseconds timeout,
                     const std::string& stdin_text) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.cwd = cwd.string();
  o.capture_stdout = true;
  o.capture_stderr = true;
  // Exactly one of the two stdin settings is on, depending on whether there is text to send.
  o.capture_stdin = !stdin_text.empty();
  o.stdin_null = stdin_text.empty();
  platform::Process p = platform::Spawn(o);
  if (!stdin_text.empty()) {
    common::WriteAll(p.StdinFd(), stdin_text);
    // Gives the child its end of input; a program that reads to the end would otherwise wait until
    // the timeout.
    p.CloseStdin();
  }
  CliResult r;
  // One deadline covers all reads, so steady output does not extend the run.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  // Both pipes are read in turn as data arrives; emptying one before the other could leave the
  // child blocked on a full pipe.
  while (out_open || err_open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      break;
    }
    // poll ignores negative descriptors, so a closed pipe keeps its slot and index 0 stays stdout,
    // 1 stderr.
    pollfd fds[2] = {{out_open ? p.StdoutFd() : -1, POLLIN, 0},
                     {err_open ? p.StderrFd() : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also has to lead to a read, because its result of 0 is what marks
      // the pipe as closed.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  // The partial output is returned for the failure message, and code keeps its initial -1.
  if (r.timed_out) {
    p.Stop(std::chrono::milliseconds(500));
    return r;
  }
  // Closed pipes do not mean the process has exited. The extra five seconds keep the wait useful
  // near the deadline: with 200 ms left it is 5.2 s.
  const auto status = p.WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now()) +
                                std::chrono::seconds(5));
  if (!status) {
    r.timed_out = true;
    p.Stop(std::chrono::milliseconds(500));
    return r;
  }
  r.code = status->code;
  return r;
}

void CliDesktopTest::SetUp() {
  node_ = platform::FindExecutable("node");
  // A fatal failure here skips the test body, and TearDown then finds no desktop to stop.
  ASSERT_FALSE(node_.empty()) << "node is not installed (scripts/deps.sh installs it)";
  data_ = tmp_.Path() / "appdata" / "Pendrel";
  fs::create_directories(tmp_.Path() / "tmp");
  port_ = FreeLoopbackPort();
  token_ = common::RandomHex(32);
  test::WriteText(data_ / "agent_token.txt", token_);
  const common::Json tools = common::Json::array({
      {{"id", "bash"},
       {"name", "Bash"},
       {"command", "/bin/bash"},
       {"args", {"--norc", "--noprofile"}},
       {"enabled", true}},
      SdkAgentTool(node_),
  });
  test::WriteText(data_ / "settings.json",
                  common::DumpPretty(common::Json{{"bridgePort", port_}, {"tools", tools}}));
  // A virtual call, so rows added by a derived test class are written as well, and the loop below
  // creates their directories from the rows themselves.
  const common::Json topics = Topics();
  for (const auto& t : topics) fs::create_directories(t["workDir"].get<std::string>());
  test::WriteText(data_ / "topics.json", common::DumpPretty(topics));
  // LC_ALL and LC_CTYPE take precedence over LANG, so they are named in the first list for the
  // LANG=C.UTF-8 of the second to count.
  env_ = EnvWith(
      {"USERPROFILE", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "WT_SESSION", "LC_ALL",
       "LC_CTYPE", "LANG"},
      {"APPDATA=" + (tmp_.Path() / "appdata").string(), "TMPDIR=" + (tmp_.Path() / "tmp").string(),
       "HOME=" + tmp_.Path().string(), "PS1=$ ", "LANG=C.UTF-8"});
  StartDesktop();
}

void CliDesktopTest::TearDown() { StopDesktop(); }

common::Json CliDesktopTest::Topics() {
  // Tests depend on this order, shell before agent, in the output of `status`.
  return common::Json::array({TopicRow(kShellTopic, "shell", "bash", "cli"),
                              TopicRow(kAgentTopic, "agent", "sdk-agent", "acp")});
}

common::Json CliDesktopTest::TopicRow(const std::string& id, const std::string& name,
                                      const std::string& tool, const std::string& session_type,
                                      const std::string& parent_id) {
  // The directory follows from the id, so a row and a later Work(id) in a test agree on the path.
  return TopicRecord(id, name, Work(id), tool, session_type, parent_id);
}

fs::path CliDesktopTest::Work(const std::string& topic_id) const {
  // The shell's id gives work/5d9c6b1e; two ids with the same first eight characters would share a
  // directory.
  return tmp_.Path() / "work" / topic_id.substr(0, 8);
}

void CliDesktopTest::StartDesktop() {
  // Stored before the start lines are checked, so TearDown still stops a desktop that started
  // badly.
  desktop_ = StartPendrel(env_, tmp_.Path());
  ASSERT_NO_FATAL_FAILURE(ExpectStartLines(desktop_));
}

void CliDesktopTest::StopDesktop() {
  if (!desktop_.Valid()) return;
  ::kill(desktop_.Pid(), SIGTERM);
  auto status = desktop_.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  // An empty handle makes a second call return at once.
  desktop_ = platform::Process();
}

CliResult CliDesktopTest::Cli(const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, const std::string& stdin_text) {
  std::vector<std::string> argv{PCLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env_, tmp_.Path(), timeout, stdin_text);
}

platform::Process CliDesktopTest::SpawnCli(const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.argv = {PCLI_BIN};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env = env_;
  o.cwd = tmp_.Path().string();
  // The pipe stays open as long as the caller keeps the process, so the child does not see an end
  // of input. Nothing reads its output here; that is left to the caller.
  o.capture_stdin = true;
  o.capture_stdout = true;
  o.capture_stderr = true;
  return platform::Spawn(o);
}

std::string CliDesktopTest::AppLog() const { return ReadText(data_ / "logs" / "app.log"); }

}  // namespace pendrel::e2e
