#pragma once
// Helpers for end-to-end tests: a private temporary folder per test, reading files and
// waiting for a condition under a deadline.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"

namespace pendrel::e2e {

// A fresh folder below the system temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Polls cond every 20 ms until it is true or timeout passes; returns its last value.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds timeout);
// The whole file, or an empty text when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
// Counts non-overlapping occurrences of needle in text.
int CountOf(const std::string& text, const std::string& needle);
using test::FreeLoopbackPort;
// The environment of this process as "KEY=VALUE", minus the given names, plus extra.
std::vector<std::string> EnvWith(const std::vector<std::string>& remove,
                                 const std::vector<std::string>& extra);

// One record of topics.json as the desktop stores it; parent_id left out when empty.
common::Json TopicRecord(const std::string& id, const std::string& name,
                         const std::filesystem::path& work, const std::string& tool,
                         const std::string& session_type, const std::string& parent_id = "");
// The tools entry of settings.json for the agent-protocol SDK's example agent under node.
common::Json SdkAgentTool(const std::string& node);

// What `pendrel --headless` prints once it is up.
inline const std::string kStartLines =
    "Pendrel 无头模式已启动，AgentBridge 监听中。\n按 Ctrl+C 退出。\n";

// Reads from fd until `out` holds at least `want` bytes, end of file, or the deadline.
void ReadUntil(int fd, std::string& out, std::size_t want, std::chrono::milliseconds timeout);
// Expects a started `pendrel --headless` to print kStartLines, and no more, within timeout.
void ExpectStartLines(const platform::Process& proc,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

// This user's processes whose environment holds `entry` ("KEY=VALUE") exactly, as
// "pid name cmdline" lines: what a program started with that entry (and everything it
// started in turn) still has running. Processes that end while being read are left out.
std::vector<std::string> ProcessesWithEnv(const std::string& entry);

// One busy loop per processor core for as long as the object lives: the machine under
// load, where faults of order and timing show.
class CpuLoad {
 public:
  CpuLoad();
  ~CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;

 private:
  std::vector<platform::Process> loops_;
};

// SIGTERM to a started `pendrel --headless`; expects it to exit with status 0 within 30 s.
void ExpectCleanStop(platform::Process& proc);

// Runs node on tests/peers/bridge_client.mjs with args (scenario, port, token, ...) and
// waits for it: its exit status and everything it printed.
struct ClientRun {
  int code = -1;
  std::string output;
};
ClientRun RunBridgeClient(const std::vector<std::string>& args);

// `pendrel --headless` with this environment in cwd; standard output and error captured.
// binary: the program file to run (the build's when empty).
platform::Process StartPendrel(const std::vector<std::string>& env,
                               const std::filesystem::path& cwd, const std::string& binary = "");

// The built desktop and relay agent, side by side in dir as bin/pendrel and
// bin/pendrel-agent (hard links, else copies): a desktop of its own, whose agent no other
// test's desktop counts as its own. Returns the folder.
std::filesystem::path PrivatePrograms(const std::filesystem::path& dir);

}  // namespace pendrel::e2e
