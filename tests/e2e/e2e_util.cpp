/*
 * Starts the real programs as child processes with a chosen environment and reads their pipes
 * under deadlines, so that tests see them only from outside. A typical run passes EnvWith's list
 * to StartPendrel, gives the process to ExpectStartLines, which reads through ReadUntil, and
 * finishes with ExpectCleanStop. The other helpers build JSON records and private program folders,
 * put load on the processor, or search /proc for processes carrying a given entry. TempDir and
 * CpuLoad undo their work in their destructors, so their scope decides how long the folder and the
 * load last.
 */
#include "tests/e2e/e2e_util.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <iterator>
#include <random>
#include <utility>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "test_paths.h"

// POSIX leaves this declaration to the program; EnvWith walks the array to its null end.
extern char** environ;

namespace pendrel::e2e {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("pendrel-e2e-" + std::to_string(rd()));
    // False means the folder was already there, so a clash draws another number instead of sharing
    // a folder with another test. Other failures, such as a missing base, throw out of the loop.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // With an error_code a failed removal leaves files behind instead of throwing out of a
  // destructor, which would end the test process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    // A last look, so that a condition turning true between the loop's check and the deadline
    // still counts. cond is never interrupted, so a slow one can overrun the timeout.
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string ReadText(const std::filesystem::path& path) { return test::ReadText(path); }

int CountOf(const std::string& text, const std::string& needle) {
  int n = 0;
  // Stepping on by the needle's length keeps matches apart: "aa" in "aaaa" counts 2, not 3. The
  // needle must not be empty, since the search would then never advance.
  for (auto pos = text.find(needle); pos != std::string::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

std::vector<std::string> ProcessesWithEnv(const std::string& entry) {
  std::vector<std::string> found;
  for (const auto& proc : platform::ListOwnProcesses()) {
    if (proc.pid == ::getpid()) continue;
    // The kernel gives the entries parted by NUL bytes. A process that has ended or cannot be read
    // yields an empty text, matches nothing and is skipped.
    std::ifstream in("/proc/" + std::to_string(proc.pid) + "/environ", std::ios::binary);
    std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool has = false;
    for (std::size_t at = 0; at < env.size() && !has;) {
      std::size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Compares the whole stretch between two NULs, so "A=1" matches neither "A=12" nor "BA=1".
      has = env.compare(at, end - at, entry) == 0;
      at = end + 1;
    }
    if (!has) continue;
    std::string line = std::to_string(proc.pid) + " " + proc.name;
    for (const auto& arg : proc.cmdline) line += " " + arg;
    found.push_back(line);
  }
  return found;
}

CpuLoad::CpuLoad() {
  // hardware_concurrency may return 0 when the count is unknown; one loop still runs then.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) {
    platform::SpawnOptions options;
    // Killed with the test process too: a test stopped by its time limit must not leave
    // loops that load every later test.
    options.argv = {"setpriv", "--pdeathsig", "KILL", "/bin/sh", "-c", "while :; do :; done"};
    options.stdin_null = true;
    loops_.push_back(platform::Spawn(options));
  }
}

CpuLoad::~CpuLoad() {
  for (auto& loop : loops_) loop.Stop(std::chrono::milliseconds(500));
}

std::vector<std::string> EnvWith(const std::vector<std::string>& remove,
                                 const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& r : remove) drop = drop || r == name;
    // An inherited entry gives way to one of the same name in extra, so the child does not get the
    // name twice: HOME=/a inherited and HOME=/b in extra leave just HOME=/b. Names are compared
    // whole, up to the first '='.
    for (const auto& x : extra) drop = drop || x.substr(0, x.find('=')) == name;
    if (!drop) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Bytes already in out count toward want, so a second call on the same string must ask for the
// total length. The last read may overshoot want by up to 4095 bytes. Timeout, end of file and
// errors all return silently; the caller judges by what out holds.
void ReadUntil(int fd, std::string& out, std::size_t want, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Must come before poll, which would wait without limit on a negative number.
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

common::Json TopicRecord(const std::string& id, const std::string& name,
                         const std::filesystem::path& work, const std::string& tool,
                         const std::string& session_type, const std::string& parent_id) {
  common::Json row{{"id", id},
                   {"name", name},
                   {"description", ""},
                   {"workDir", work.string()},
                   {"toolId", tool},
                   {"mode", "simple"},
                   {"sessionType", session_type},
                   {"hookCreated", true},
                   {"createdAt", "2026-01-02T15:04:05+08:00"},
                   {"updatedAt", "2026-01-02T15:04:05+08:00"}};
  if (!parent_id.empty()) row["parentId"] = parent_id;
  return row;
}

common::Json SdkAgentTool(const std::string& node) {
  return {
      {"id", "sdk-agent"},
      {"kind", "other"},
      {"name", "SDK example agent"},
      {"command", "sdk-agent-cli-unused"},
      {"enabled", true},
      {"acpCommand", node},
      {"acpArgs",
       {std::string(PEERS_DIR) + "/node_modules/@agentclientprotocol/sdk/dist/examples/agent.js"}}};
}

platform::Process StartPendrel(const std::vector<std::string>& env,
                               const std::filesystem::path& cwd, const std::string& binary) {
  platform::SpawnOptions o;
  o.argv = {binary.empty() ? std::string(PENDREL_BIN) : binary, "--headless"};
  o.env = env;
  o.cwd = cwd.string();
  o.stdin_null = true;
  o.capture_stdout = true;
  o.capture_stderr = true;
  return platform::Spawn(o);
}

void ExpectStartLines(const platform::Process& proc, std::chrono::milliseconds timeout) {
  std::string out;
  ReadUntil(proc.StdoutFd(), out, kStartLines.size(), timeout);
  // Extra text that came with the last read fails here; text printed later goes unseen. A fatal
  // failure returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
  // the test too.
  ASSERT_EQ(out, kStartLines);
}

void ExpectCleanStop(platform::Process& proc) {
  ::kill(proc.Pid(), SIGTERM);
  auto status = proc.WaitFor(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

ClientRun RunBridgeClient(const std::vector<std::string>& args) {
  platform::SpawnOptions o;
  o.argv = {"node", std::string(PEERS_DIR) + "/bridge_client.mjs"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.capture_stdout = true;
  o.stderr_to_stdout = true;
  o.stdin_null = true;
  auto node = platform::Spawn(o);
  ClientRun run;
  // Read to the end before waiting: in the other order, a client printing more than the pipe holds
  // would block on its write while this waits for its exit. Neither step has a time limit.
  run.output = node.ReadAllStdout();
  run.code = node.Wait().code;
  return run;
}

std::filesystem::path PrivatePrograms(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  for (const auto& [from, name] : {std::pair{std::string(PENDREL_BIN), "pendrel"},
                                   std::pair{std::string(PAGENT_BIN), "pendrel-agent"}}) {
    std::error_code ec;
    fs::create_hard_link(from, bin / name, ec);
    // A hard link cannot cross file systems, and the temporary folder may be on another one than
    // the build. If the copy fails as well, it throws.
    if (ec) fs::copy_file(from, bin / name, fs::copy_options::overwrite_existing);
  }
  return bin;
}

}  // namespace pendrel::e2e
