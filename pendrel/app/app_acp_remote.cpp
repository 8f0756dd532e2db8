// Starting a topic's agent on an SSH host: a connection of its own, the remote work
// directory, the tool's configuration files written there, the launch over an exec
// channel (or a pseudo terminal when the host's exec channels drop standard input) and
// the manager's Attach to the remote process's streams.

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/acp/streams.h"
#include "pendrel/app/acp_road.h"
#include "pendrel/app/remote_conn.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/sshfs/connection.h"
#include "pendrel/toolkind/codex.h"
#include "pendrel/toolkind/kind.h"
#include "pendrel/toolkind/projfs.h"
#include "pendrel/toolkind/toolconfig.h"

namespace pendrel::app {
namespace {

using toolkind::ToolKind;

// How long the standard-input probe waits for its line to come back.
constexpr std::chrono::milliseconds kStdinProbeLimit{2000};

// The remote process's standard input as the agent client writes it.
class RemoteWriter final : public acp::ByteWriter {
 public:
  explicit RemoteWriter(std::unique_ptr<sshfs::RemoteInput> in) : in_(std::move(in)) {}
  void Write(std::string_view data) override { in_->Write(data); }
  void Close() override { in_->Close(); }

 private:
  std::unique_ptr<sshfs::RemoteInput> in_;
};

// The remote process's output or error as the agent client reads it.
class RemoteReader final : public acp::ByteReader {
 public:
  explicit RemoteReader(std::unique_ptr<sshfs::RemoteOutput> out) : out_(std::move(out)) {}
  std::size_t Read(char* buf, std::size_t len) override { return out_->Read(buf, len); }

 private:
  std::unique_ptr<sshfs::RemoteOutput> out_;
};

// The configuration variables pointing Kilo Code or OpenCode at the files written in dir.
void SetConfigEnv(ToolKind kind, sshfs::RemoteOS os, const std::string& dir,
                  std::map<std::string, std::string>& env) {
  const bool windows = os == sshfs::RemoteOS::kWindows;
  const std::string d = windows ? sshfs::ToWindowsPath(dir) : dir;
  std::string e = d;
  while (!windows && e.size() > 1 && e.back() == '/') e.pop_back();
  const auto join = [&](std::string_view posix, std::string_view win) {
    return windows ? d + std::string(win) : e + std::string(posix);
  };
  if (kind == ToolKind::kKilo) {
    env["KILO_CONFIG"] = join("/.kilocode/kilo.jsonc", "\\.kilocode\\kilo.jsonc");
    env["KILO_CONFIG_DIR"] = join("/.kilocode", "\\.kilocode");
  } else {
    env["OPENCODE_CONFIG"] = join("/opencode.jsonc", "\\opencode.jsonc");
    env["OPENCODE_CONFIG_DIR"] = d;
  }
}

// A config writer whose failure is logged and does not stop the start.
template <typename Write>
void LoggedWrite(std::string_view kind, const std::string& topic_id, Write&& write) {
  try {
    write();
  } catch (const std::exception& e) {
    common::Log(fmt::format("{}:{}", kind, ACPShortID(topic_id)), "SSH write config error: {}",
                e.what());
  }
}

// The tool's configuration files on the host (and the clean-up of other tools' files);
// env gains the variables that point the tool at them.
void WriteRemoteToolConfigs(toolkind::sshProjFS& fs, sshfs::RemoteOS os, const std::string& dir,
                            const std::string& topic_id, const topic::Topic& t,
                            const settings::CLITool& tool, const std::string& command,
                            const modelcfg::Store& store,
                            std::map<std::string, std::string>& env) {
  const ToolKind kind = toolkind::ParseKind(tool.Kind);
  switch (kind) {
    case ToolKind::kOrvane:
      LoggedWrite("orvane", topic_id,
                  [&] { toolkind::writeOrvaneConfig(fs, t.modelId, t.providerId, store); });
      break;
    case ToolKind::kQoder:
      try {
        toolkind::clearQoderConfig(fs);
      } catch (const std::exception& e) {
        throw common::Error::Wrap("清理远端 Qoder 旧模型配置失败", e);
      }
      break;
    case ToolKind::kKilo:
      LoggedWrite("kilocode", topic_id,
                  [&] { toolkind::writeKilocodeConfig(fs, t.modelId, t.providerId, store); });
      SetConfigEnv(kind, os, dir, env);
      break;
    case ToolKind::kOpenCode:
      LoggedWrite("opencode", topic_id,
                  [&] { toolkind::writeOpenCodeConfig(fs, t.modelId, t.providerId, store); });
      SetConfigEnv(kind, os, dir, env);
      break;
    case ToolKind::kCodeBuddy:
      try {
        if (t.modelId.empty()) {
          fs.Remove(".codebuddy/models.json");
        } else {
          toolkind::writeCodbuddyModelsJSON(fs, t.modelId, t.providerId, store);
        }
      } catch (const std::exception&) {
        // The tool starts without the file; nothing else depends on it.
      }
      break;
    case ToolKind::kCodex:
      if (t.modelId.empty() || t.providerId.empty()) break;
      try {
        env = toolkind::configureRemoteCodexACP(&t, &tool, command, &fs,
                                                sshfs::RemoteOSName(os), env, store);
      } catch (const std::exception& e) {
        throw common::Error::Wrap("配置远端 Codex 自定义模型失败", e);
      }
      break;
    default:
      break;
  }
  toolkind::cleanupStaleToolConfigs(fs, t.workDir, tool.Kind, t.modelId);
}

// The stop handed to the manager: the pseudo terminal's process is ended first (it would
// outlive its channel), then the connection; the termination's error wins.
acp::StopFn RemoteStop(std::shared_ptr<sshfs::Connection> conn, bool pty) {
  return [conn = std::move(conn), pty] {
    std::exception_ptr failed;
    if (pty) {
      try {
        conn->TerminatePTYProcess();
      } catch (...) {
        failed = std::current_exception();
      }
    }
    try {
      conn->Close();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
    if (failed) std::rethrow_exception(failed);
  };
}

template <typename Step>
auto Wrapped(std::string_view context, Step&& step) {
  try {
    return step();
  } catch (const std::exception& e) {
    throw common::Error::Wrap(context, e);
  }
}

struct RemoteLaunch {
  sshfs::ExecStreams streams;
  bool pty = false;
};

// The agent started in dir: the command line (logged with secrets masked), the transport
// chosen by the standard-input probe, and the remote process's streams.
RemoteLaunch LaunchRemoteAgent(sshfs::Connection& conn, sshfs::RemoteOS os,
                               const std::string& dir,
                               const std::map<std::string, std::string>& env,
                               const std::string& script, const std::string& command,
                               const std::vector<std::string>& args) {
  const std::string launch = Wrapped("SSH 启动命令拼装失败", [&] {
    std::map<std::string, std::string> masked;
    for (const auto& [k, v] : env) masked[k] = maskSensitiveValue(k, v);
    std::string cmd = conn.PrepareLaunchCommand(os, dir, env, script, command, args);
    common::Log("app", "ssh launch cmd: {}",
                sshfs::BuildRemoteLaunchCommand(os, dir, masked, script, command, args));
    return cmd;
  });
  RemoteLaunch out;
  if (os != sshfs::RemoteOS::kWindows) {
    const bool passes_stdin = Wrapped("SSH stdin 能力探测失败",
                                      [&] { return conn.SupportsExecStdin(kStdinProbeLimit); });
    if (!passes_stdin) {
      common::Log("app", "ssh exec stdin unavailable; using PTY transport (host={})",
                  conn.Remote().Host);
      out.pty = true;
    }
  }
  out.streams = Wrapped("SSH 远程执行失败", [&] {
    return out.pty ? conn.ExecRemotePTYStream(launch) : conn.ExecRemoteStream(launch);
  });
  return out;
}

}  // namespace

void AcpRoad::startACPRemote(const std::string& topic_id, const topic::Topic& t,
                             const settings::CLITool& tool, const std::string& command,
                             std::map<std::string, std::string> env,
                             const std::vector<std::string>& args, const std::string& resume,
                             const std::string& parent_session) {
  RemoteConn rc = OpenDedicatedConnection(t.workDir);
  const std::shared_ptr<sshfs::Connection>& conn = rc.conn;
  try {
    const auto [os, dir] = PrepareRemoteWorkDir(rc);
    const std::string os_name(sshfs::RemoteOSName(os));

    toolkind::sshProjFS fs(conn, dir);
    WriteRemoteToolConfigs(fs, os, dir, topic_id, t, tool, command, *model_cfg_store_, env);

    std::string script;
    try {
      script = loadProjectCfg(t).sshStartupScript;
    } catch (const std::exception&) {
      // Unreadable configuration: no start-up script.
    }
    RemoteLaunch run = LaunchRemoteAgent(*conn, os, dir, env, script, command, args);
    // A start already under way or a running agent leaves these streams unused; the
    // manager then calls the stop, which ends this start's process and connection.
    sshfs::ExecStreams& s = run.streams;
    mgr_->Attach(topic_id, t.workDir, tool.Name, pendrelDir(t), os_name, dir,
                 std::make_unique<RemoteWriter>(std::move(s.in)),
                 std::make_unique<RemoteReader>(std::move(s.out)),
                 std::make_unique<RemoteReader>(std::move(s.err)), RemoteStop(conn, run.pty),
                 resume, parent_session);
  } catch (...) {
    conn->Close();
    throw;
  }
  const ToolKind kind = toolkind::ParseKind(tool.Kind);
  afterACPStart(topic_id, t, tool, kind != ToolKind::kKilo && kind != ToolKind::kQoder);
}

}  // namespace pendrel::app
