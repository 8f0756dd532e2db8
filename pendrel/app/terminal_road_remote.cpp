// Starting a terminal topic whose work directory is on an SSH host: the tool runs in a
// remote pseudo terminal over a connection of its own, which the session's console owns.
// The connection is made before the session manager is called, under no lock of the hub
// or the manager, so a host that never answers costs only this start its time limits.

#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "pendrel/app/remote_conn.h"
#include "pendrel/app/terminal_road.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/chatlog/logger.h"
#include "pendrel/session/cmdline.h"
#include "pendrel/session/manager.h"
#include "pendrel/session/pty.h"
#include "pendrel/sshfs/connection.h"
#include "pendrel/toolkind/launch.h"

namespace pendrel::app {
namespace {

// The remote pseudo terminal comes up without echo and line-feed translation (the agent
// transport's settings); a terminal tool expects an ordinary terminal, as locally.
constexpr std::string_view kTerminalModes = "stty sane 2>/dev/null";
// The host's login shell runs the account's whole profile before the tool starts, which
// on a busy host takes seconds; the user waits at the start button either way.
constexpr std::chrono::milliseconds kTerminalPtyReady{30000};

// What the remote shell runs before the tool: the terminal modes, the project's SSH
// start-up script, then the steps of a multi-step tool command but its last.
std::string StartupScript(const topic::Topic& t, const std::vector<std::string>& steps) {
  std::string script(kTerminalModes);
  std::string saved;
  try {
    saved = loadProjectCfg(t).sshStartupScript;
  } catch (const std::exception&) {
    // No readable configuration: no start-up script.
  }
  if (!saved.empty()) script += "\n" + saved;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) script += "\n" + steps[i];
  return script;
}

struct RemoteTool {
  std::string exe;
  std::vector<std::string> args;
};

// The program and its words. The last step of a multi-step command is shell code, so it
// runs through sh with the arguments passed as its positional parameters, still each
// one quoted word.
RemoteTool RemoteToolLine(const std::vector<std::string>& steps, std::vector<std::string> args) {
  if (steps.size() <= 1) return {steps.empty() ? std::string() : steps.front(), std::move(args)};
  std::vector<std::string> words = {"-c", steps.back() + " \"$@\"", "sh"};
  words.insert(words.end(), args.begin(), args.end());
  return {"/bin/sh", std::move(words)};
}

// Closes the start's connection unless the console took it over.
struct CloseUnlessKept {
  std::shared_ptr<sshfs::Connection> conn;
  ~CloseUnlessKept() {
    if (conn) conn->Close();
  }
};

}  // namespace

void TerminalRoad::startRemoteTerminal(const std::string& topic_id,
                                       const toolkind::LaunchInput& in,
                                       const toolkind::LaunchPlan& plan,
                                       std::shared_ptr<chatlog::Logger> logger) {
  // A live session stays; no host is asked for a second one.
  if (mgr_->IsRunning(topic_id)) return;
  const topic::Topic& t = in.topic;
  sshfs::ConnectLimits limits;
  limits.pty_ready = kTerminalPtyReady;
  RemoteConn rc = OpenDedicatedConnection(t.workDir, limits);
  CloseUnlessKept guard{rc.conn};
  const auto [os, dir] = PrepareRemoteWorkDir(rc);
  const std::vector<std::string> steps = session::splitCommandSteps(in.tool.Command);
  const RemoteTool tool = RemoteToolLine(steps, session::OrderedToolArgs(in.tool, plan.args));
  std::string command;
  try {
    command = rc.conn->PrepareLaunchCommand(os, dir, plan.env.value_or(sshfs::EnvTable{}),
                                            StartupScript(t, steps), tool.exe, tool.args);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("SSH 启动命令拼装失败", e);
  }
  std::unique_ptr<session::PTY> console;
  try {
    console = session::newRemotePTY(rc.conn, rc.conn->ExecRemotePTYStream(command),
                                    session::kDefaultPtyCols, session::kDefaultPtyRows);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("SSH 远程执行失败", e);
  }
  guard.conn.reset();
  mgr_->StartOnConsole(topic_id, t.workDir, in.tool.Name, std::move(console), command,
                       std::move(logger), plan.args);
}

}  // namespace pendrel::app
