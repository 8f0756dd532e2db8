// The relay agent's process control. The started agent is this program's child in a
// session of its own: its end is seen through waitpid, and it goes on when the desktop
// ends. Agents started otherwise are found by the file they run (/proc/<pid>/exe) among
// this user's processes, so a program that merely connects to the bridge (pendrel-cli)
// never counts as the agent.
#include "pendrel/app/agent_control.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/timefmt.h"
#include "pendrel/app/logops.h"
#include "pendrel/platform/detached.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* kTag = "agent";
constexpr int kDefaultOutputBytes = 131072;
constexpr int kMaxOutputBytes = 524288;
constexpr std::size_t kAgentIdBytes = 12;
constexpr const char* kCutNote = "…（仅显示最近日志）\n";
constexpr const char* kSelfLogName = "agent-self.log";
constexpr const char* kCaptureName = "agent.log";

bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

bool NameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// $NAME and ${NAME} from the environment (unset: empty); any other "$" stays as it is.
std::string ExpandDollar(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] == '{') {
      const std::size_t close = text.find('}', i + 2);
      if (close == std::string::npos) {
        out += text.substr(i);
        break;
      }
      out += Env(text.substr(i + 2, close - i - 2).c_str());
      i = close;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && NameChar(text[end])) ++end;
    if (end == i + 1) {
      out += '$';
      continue;
    }
    out += Env(text.substr(i + 1, end - i - 1).c_str());
    i = end - 1;
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// How the process ended, as the exit line and lastError word it; empty for success.
std::string FailureText(const platform::ExitStatus& s) {
  if (s.signal != 0) {
    std::string name = ::strsignal(s.signal);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return "signal: " + name;
  }
  if (s.code == 0) return "";
  return s.code > 0 ? fmt::format("exit status {}", s.code) : "exit status unknown";
}

void WriteLine(int fd, const std::string& line) {
  if (fd >= 0) {
    [[maybe_unused]] const int err = common::WriteAll(fd, line);  // the log is best effort
  }
}

}  // namespace

void to_json(Json& j, const AgentDetails& d) {
  j = Json::object();
  j["status"] = d.status;
  j["installed"] = d.installed;
  j["connectedCount"] = d.connectedCount;
  j["managed"] = d.managed;
  j["pid"] = d.pid;
  j["pids"] = d.pids ? Json(*d.pids) : Json(nullptr);
  j["executablePath"] = d.executablePath;
  j["logPath"] = d.logPath;
  j["startedAt"] = d.startedAt;
  j["lastError"] = d.lastError;
}

std::vector<std::string> AgentExeNames() {
  return {"pendrel-agent-linux-" + GetPlatformInfo().arch, "pendrel-agent"};
}

std::vector<std::string> AgentExeCandidates(const std::string& self_dir, const std::string& work_dir) {
  std::vector<std::string> out;
  const auto names = AgentExeNames();
  if (!self_dir.empty()) {
    for (const auto& n : names) out.push_back((fs::path(self_dir) / n).string());
  }
  if (!work_dir.empty()) {
    for (const auto& n : names) {
      out.push_back((fs::path(work_dir) / n).string());
      out.push_back((fs::path(work_dir) / "releases" / "linux" / n).string());
    }
  }
  return out;
}

std::string ExpandAgentLogSetting(const std::string& setting) {
  const char* appdata = std::getenv("APPDATA");
  std::string text = ReplaceAll(setting, "%APPDATA%", appdata ? appdata : common::RoamingBase());
  text = ReplaceAll(text, "%LOCALAPPDATA%", Env("LOCALAPPDATA"));
  text = ReplaceAll(text, "%USERPROFILE%", Env("USERPROFILE"));
  text = ExpandDollar(text);
  const fs::path p(text);
  if (text.empty() || !p.is_absolute()) return "";
  std::string clean = p.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

std::string ReadAgentLogTail(const std::string& path, int max) {
  if (path.empty()) return "";
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return "";
    throw common::Error::FromErrno("读取 Agent 日志失败", errno);
  }
  const off_t window = max > 0 && max <= kMaxOutputBytes ? max : kDefaultOutputBytes;
  const off_t size = ::lseek(fd.Get(), 0, SEEK_END);
  if (size < 0) throw common::Error::FromErrno("读取 Agent 日志失败", errno);
  const off_t start = std::max<off_t>(0, size - window);
  std::string text(static_cast<std::size_t>(std::min(window, size)), '\0');
  const ssize_t n = ::pread(fd.Get(), text.data(), text.size(), start);
  if (n < 0) throw common::Error::FromErrno("读取 Agent 日志失败", errno);
  text.resize(static_cast<std::size_t>(n));
  if (start > 0) {
    if (const auto lf = text.find('\n'); lf != std::string::npos) text.erase(0, lf + 1);
    text.insert(0, kCutNote);
  }
  return text;
}

std::string NewAgentID() { return "agt_" + common::RandomHex(kAgentIdBytes); }

// ---- AgentControl ----

AgentControl::AgentControl(Deps deps) : deps_(std::move(deps)) {}

AgentControl::~AgentControl() = default;

std::vector<std::string> AgentControl::Candidates() const {
  return AgentExeCandidates(deps_.self_dir, deps_.work_dir);
}

std::string AgentControl::ExePath() const {
  for (const auto& c : Candidates()) {
    if (Exists(c)) return c;
  }
  return "";
}

std::string AgentControl::CaptureLogPath() const {
  return deps_.log_dir.empty() ? "" : (fs::path(deps_.log_dir) / kCaptureName).string();
}

std::string AgentControl::CurrentLogPath() const {
  std::vector<std::string> candidates = {CaptureLogPath()};
  if (deps_.log_file_setting) candidates.push_back(ExpandAgentLogSetting(deps_.log_file_setting()));
  if (!deps_.data_dir.empty()) {
    candidates.push_back((fs::path(deps_.data_dir) / kSelfLogName).string());
    candidates.push_back((fs::path(deps_.data_dir) / kCaptureName).string());
  }
  std::string best;
  fs::file_time_type best_time{};
  std::vector<std::string> seen;
  for (const auto& c : candidates) {
    if (c.empty() || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    std::error_code ec;
    const auto st = fs::status(c, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) continue;
    const auto t = fs::last_write_time(c, ec);
    // The earlier candidate wins a tie: the capture file before the others.
    if (!ec && (best.empty() || t > best_time)) {
      best = c;
      best_time = t;
    }
  }
  return best.empty() ? CaptureLogPath() : best;
}

std::vector<pid_t> AgentControl::AgentPids() const {
  return platform::OwnProcessesRunning(Candidates());
}

bool AgentControl::ManagedAliveLocked() {
  if (!managed_ || !proc_) return false;
  if (proc_->Alive()) return true;
  managed_ = false;
  return false;
}

std::string AgentControl::Status() {
  {
    std::lock_guard lock(mu_);
    if (ManagedAliveLocked()) return "running";
  }
  if (!AgentPids().empty()) return "running";
  if (ExePath().empty()) return "not_installed";
  return "stopped";
}

AgentDetails AgentControl::Details() {
  AgentDetails d;
  d.executablePath = ExePath();
  d.installed = !d.executablePath.empty();
  const std::vector<pid_t> pids = AgentPids();
  if (!pids.empty()) d.pids = std::vector<int>(pids.begin(), pids.end());
  d.connectedCount = deps_.client_count ? deps_.client_count() : 0;
  {
    std::lock_guard lock(mu_);
    d.managed = ManagedAliveLocked();
    d.pid = d.managed ? proc_->Pid() : (pids.empty() ? 0 : pids.front());
    if (started_at_) d.startedAt = common::FormatRfc3339(common::ToLocal(*started_at_));
    d.lastError = last_error_;
  }
  const int port = deps_.bridge_port ? deps_.bridge_port() : 0;
  const bool on_bridge = port > 0 && d.connectedCount > 0 &&
                         std::any_of(pids.begin(), pids.end(),
                                     [&](pid_t p) { return platform::ConnectedToLoopbackPort(p, port); });
  if (on_bridge) {
    d.status = "running";
  } else if (d.managed || !pids.empty()) {
    d.status = "starting";
  } else {
    d.status = d.installed ? "stopped" : "not_installed";
  }
  d.logPath = CurrentLogPath();
  return d;
}

std::string AgentControl::Output(int max) const { return ReadAgentLogTail(CurrentLogPath(), max); }

void AgentControl::Start() {
  const std::string exe = ExePath();
  if (exe.empty()) {
    throw common::Error(fmt::format("Agent 未安装（{} 不存在）", Join(Candidates(), "、")));
  }
  std::lock_guard lock(mu_);
  if (ManagedAliveLocked()) return;
  if (const auto pids = AgentPids(); !pids.empty()) {
    common::Log(kTag, "agent already running pid={}, not starting another", pids.front());
    return;
  }
  StartLocked(exe);
}

// The capture file, emptied first when it grew beyond the limit; -1 when it cannot be
// opened (the agent then runs with its output discarded).
static int OpenCaptureFile(const std::string& path) {
  if (path.empty()) return -1;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) common::Log(kTag, "create log folder failed: {}", ec.message());
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > AgentControl::kLogCutBytes) {
    fs::resize_file(path, 0, ec);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) common::Log(kTag, "open {} failed: {}", path, std::strerror(errno));
  return fd;
}

void AgentControl::StartLocked(const std::string& exe) {
  const std::string dir = fs::path(exe).parent_path().string();
  const std::string log_path = CaptureLogPath();
  common::UniqueFd log(OpenCaptureFile(log_path));
  const common::TimePoint now = common::Now();
  WriteLine(log.Get(), fmt::format("\n===== [agent] start at {}, exe={}, dir={} =====\n",
                                   common::FormatLocal(now, "%Y-%m-%d %H:%M:%S"), exe, dir));
  std::shared_ptr<platform::DetachedProcess> proc;
  try {
    proc = platform::SpawnDetachedSession({{exe}, dir, log.Get()});
  } catch (const std::exception& e) {
    last_error_ = fmt::format("启动 Agent 失败: {}", e.what());
    throw common::Error(last_error_);
  }
  proc_ = proc;
  managed_ = true;
  started_at_ = now;
  last_error_.clear();
  common::Log(kTag, "started pid={} path={} log={}", proc->Pid(), exe, log_path);
  Watch(std::move(proc), log.Release());
}

void AgentControl::Watch(std::shared_ptr<platform::DetachedProcess> proc, int log_fd) {
  auto task = [self = shared_from_this(), proc, log_fd, stop = stop_.get_token(), born = std::chrono::steady_clock::now()] {
    common::UniqueFd log(log_fd);
    const std::optional<platform::ExitStatus> end = proc->Wait(stop);
    if (!end) return;  // the desktop is ending; the agent goes on
    const std::string failure = FailureText(*end);
    self->OnExit(proc, failure);
    const std::string lived = common::FormatDuration(std::chrono::steady_clock::now() - born);
    const std::string err = failure.empty() ? "<nil>" : failure;
    WriteLine(log.Get(), fmt::format("===== [agent] exited pid={}, lived={}, err={} =====\n",
                                     proc->Pid(), lived, err));
    common::Log(kTag, "exited pid={} lived={} err={}", proc->Pid(), lived, err);
  };
  if (!deps_.exec.Spawn("agent wait", std::move(task))) {
    ::close(log_fd);  // closing down: nobody waits, the agent goes on
  }
}

void AgentControl::OnExit(const std::shared_ptr<platform::DetachedProcess>& proc,
                          const std::string& failure) {
  std::lock_guard lock(mu_);
  if (proc_ != proc) return;
  const bool was_managed = std::exchange(managed_, false);
  if (was_managed && !failure.empty()) last_error_ = "Agent 进程退出: " + failure;
}

void AgentControl::Stop() {
  {
    std::lock_guard lock(mu_);
    if (managed_ && proc_) {
      const pid_t pid = proc_->Pid();
      common::Log(kTag, "stopping managed pid={}", pid);
      managed_ = false;
      try {
        proc_->Terminate(kStopGrace);
      } catch (const std::exception& e) {
        last_error_ = fmt::format("停止 Agent PID {} 失败: {}", pid, e.what());
        throw common::Error(last_error_);
      }
      last_error_.clear();
      return;
    }
  }
  StopExternal();
}

void AgentControl::StopExternal() {
  const std::vector<std::string> files = Candidates();
  for (pid_t pid : platform::OwnProcessesRunning(files)) {
    common::Log(kTag, "stopping external pid={}", pid);
    try {
      platform::TerminateOwnProcess(pid, files, kStopGrace);
    } catch (const platform::OpenFailed& e) {
      throw common::Error(fmt::format("查找 Agent PID {} 失败: {}", pid, e.what()));
    } catch (const std::exception& e) {
      throw common::Error(fmt::format("停止 Agent PID {} 失败: {}", pid, e.what()));
    }
  }
}

std::string AgentControl::Toggle() {
  const std::string status = Status();
  if (status == "not_installed") return "Agent 未安装";
  try {
    if (status == "running") {
      Stop();
      return "Agent 已停止";
    }
    Start();
    return "Agent 已启动";
  } catch (const std::exception& e) {
    return (status == "running" ? "停止失败: " : "启动失败: ") + std::string(e.what());
  }
}

void AgentControl::AutoStart() {
  if (!deps_.auto_start_setting || !deps_.auto_start_setting()) {
    common::Log(kTag, "auto-start: agentAutoStart off, skip");
    return;
  }
  const std::string exe = ExePath();
  if (exe.empty()) {
    common::Log(kTag, "auto-start: agent not found, skip");
    return;
  }
  common::Log(kTag, "auto-start: found agent at {}, will check in {}", exe,
              common::FormatDuration(auto_start_delay_));
  auto task = [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu_);
      if (self->ManagedAliveLocked()) return common::Log(kTag, "already running, skip auto-start");
    }
    if (!self->AgentPids().empty()) {
      return common::Log(kTag, "external agent process found, skip auto-start");
    }
    try {
      self->Start();
      common::Log(kTag, "auto-started");
    } catch (const std::exception& e) {
      common::Log(kTag, "auto-start failed: {}", e.what());
    }
  };
  if (!deps_.exec.SpawnAfter("agent auto-start", auto_start_delay_, std::move(task))) {
    common::Log(kTag, "auto-start: closing down, skip");
  }
}

void AgentControl::Shutdown() { stop_.request_stop(); }

}  // namespace pendrel::app
