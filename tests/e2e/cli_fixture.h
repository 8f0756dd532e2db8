#pragma once
// A headless desktop for the console companion's end-to-end tests: a private data
// folder with a terminal topic (bash) and an agent-protocol topic (the SDK's example
// agent under node), `pendrel --headless` started on a free bridge port, and pendrel-cli
// run as a user would, with its standard output, standard error and exit code.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/json.h"
#include "pendrel/platform/process.h"
#include "tests/e2e/e2e_util.h"

namespace pendrel::e2e {

struct CliResult {
  std::string out;
  std::string err;
  int code = -1;    // exit code; -1 when killed by a signal or timed out
  bool timed_out = false;
};

// Runs one pendrel-cli invocation to its end (or kills it after timeout), reading both
// pipes as it goes. stdin_text is written and then closed; the child's stdin is
// /dev/null when it is empty.
CliResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::filesystem::path& cwd, std::chrono::milliseconds timeout,
                     const std::string& stdin_text = "");

class CliDesktopTest : public testing::Test {
 protected:
  static constexpr const char* kShellTopic = "5d9c6b1e-2a47-4f3b-8e0d-7c1a2b3c4d5e";  // "shell"
  static constexpr const char* kAgentTopic = "7b0c4a52-9e13-4d6f-a8b2-3c5d6e7f8a90";  // "agent"

  // Writes the data folder (token, settings.json with the bash and sdk-agent tools,
  // topics.json from Topics()) and starts the desktop. Skips when node is missing.
  void SetUp() override;
  void TearDown() override;  // StopDesktop()

  // The topic rows written to topics.json: by default the two topics above. Tests that
  // need more override it; TopicRow builds one row in the store's format.
  virtual common::Json Topics();
  common::Json TopicRow(const std::string& id, const std::string& name, const std::string& tool,
                        const std::string& session_type, const std::string& parent_id = "");
  std::filesystem::path Work(const std::string& topic_id) const;

  void StartDesktop();  // asserts the start lines
  void StopDesktop();   // SIGTERM, expects exit code 0; no-op when not running
  bool DesktopRunning() const { return desktop_.Valid(); }

  // pendrel-cli with these arguments in the test's environment (APPDATA pointing at the
  // private data folder, so the token and port come from there).
  CliResult Cli(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(60),
                const std::string& stdin_text = "");
  // pendrel-cli left running with all three pipes captured (mcp, a send that never ends).
  platform::Process SpawnCli(const std::vector<std::string>& args);

  std::string AppLog() const;

  TempDir tmp_;
  std::filesystem::path data_;
  std::string node_;
  int port_ = 0;
  std::string token_;
  std::vector<std::string> env_;
  platform::Process desktop_;
};

}  // namespace pendrel::e2e
