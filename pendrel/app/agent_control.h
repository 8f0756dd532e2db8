#pragma once
// AgentControl: the desktop's control of the relay agent `pendrel-agent`. It finds the
// agent's file, starts it detached (its own session, output appended to agent.log in the
// log folder) so that it outlives the desktop, watches the started process, stops it,
// and reads the newest agent log for the settings page. The agent's status comes from
// this user's processes running one of the agent's files; a process counts as on the
// bridge once it holds a connection to the bridge's port.
//
// For the tray icon: Status() ("running", "not_installed", "stopped") and Toggle() (the
// text to show). Made with std::make_shared and owned by the hub; its tasks hold it too.
// Every member may be called from any thread; one mutex serialises starting, stopping
// and the managed process's state.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/executor.h"
#include "common/json.h"
#include "common/timefmt.h"

namespace pendrel::platform {
class DetachedProcess;
}

namespace pendrel::app {

// The settings page's view of the agent.
struct AgentDetails {
  std::string status;  // "running", "starting", "stopped" or "not_installed"
  bool installed = false;
  int connectedCount = 0;
  bool managed = false;
  int pid = 0;
  std::optional<std::vector<int>> pids;  // null when no agent process runs
  std::string executablePath;
  std::string logPath;
  std::string startedAt;  // RFC 3339 to the second, local offset; empty before a start
  std::string lastError;
};
void to_json(common::Json& j, const AgentDetails& d);

// The agent's file names, in lookup order.
std::vector<std::string> AgentExeNames();
// Every place searched, in order: beside the desktop's file (each name), then for each
// name the working folder and its "releases/linux". An empty folder is skipped.
std::vector<std::string> AgentExeCandidates(const std::string& self_dir, const std::string& work_dir);
// The agentLogFile setting as a path: %APPDATA% (the roaming base when APPDATA is unset),
// %LOCALAPPDATA% and %USERPROFILE%, then $NAME and ${NAME}, expanded from the environment;
// empty when the result is not absolute.
std::string ExpandAgentLogSetting(const std::string& setting);
// The last bytes of a log file for the page (at most max, 128 KiB when max is not in
// 1..512 KiB), starting after a line end with a note in front when cut. A missing file
// is empty; other failures throw "读取 Agent 日志失败: cause".
std::string ReadAgentLogTail(const std::string& path, int max);
// "agt_" and 24 lower-case hex digits from the strong random source.
std::string NewAgentID();

class AgentControl : public std::enable_shared_from_this<AgentControl> {
 public:
  struct Deps {
    common::Executor& exec;
    std::string self_dir;  // the desktop's own folder; empty: unknown
    std::string work_dir;  // the working folder; empty: unknown
    std::string data_dir;
    std::string log_dir;  // holds agent.log; empty: output discarded
    std::function<bool()> auto_start_setting;
    std::function<std::string()> log_file_setting;
    std::function<int()> client_count;  // bridge clients now
    std::function<int()> bridge_port;   // the listening bridge's port, 0 when none
  };
  // How long the automatic start waits after the desktop's start.
  static constexpr std::chrono::milliseconds kAutoStartDelay{10000};
  // Between SIGTERM (the agent closes its relay link) and SIGKILL.
  static constexpr std::chrono::milliseconds kStopGrace{3000};
  // A capture file larger than this is emptied by the next start.
  static constexpr std::uintmax_t kLogCutBytes = 1048576;

  explicit AgentControl(Deps deps);
  ~AgentControl();
  AgentControl(const AgentControl&) = delete;
  AgentControl& operator=(const AgentControl&) = delete;

  // The first file found, empty when the agent is not installed.
  std::string ExePath() const;
  std::string CaptureLogPath() const;
  // The newest of the agent's log files (the capture file when none exists).
  std::string CurrentLogPath() const;

  std::string Status();
  AgentDetails Details();
  std::string Output(int max) const;
  // Starts the agent unless one of its processes runs. Throws common::Error with the text
  // shown ("Agent 未安装（…不存在）", "启动 Agent 失败: …").
  void Start();
  // The managed process, else every agent process of this user; throws the first failure.
  void Stop();
  std::string Toggle();
  // When agentAutoStart is on: Start after the delay unless an agent runs by then.
  void AutoStart();
  void SetAutoStartDelay(std::chrono::milliseconds delay) { auto_start_delay_ = delay; }
  // Ends the waits on the started process; the agent itself keeps running.
  void Shutdown();

 private:
  std::vector<std::string> Candidates() const;
  std::vector<pid_t> AgentPids() const;
  bool ManagedAliveLocked();
  void StartLocked(const std::string& exe);
  void Watch(std::shared_ptr<platform::DetachedProcess> proc, int log_fd);
  void OnExit(const std::shared_ptr<platform::DetachedProcess>& proc, const std::string& failure);
  void StopExternal();

  Deps deps_;
  std::chrono::milliseconds auto_start_delay_ = kAutoStartDelay;
  std::stop_source stop_;  // requested by Shutdown: the waits end

  std::mutex mu_;
  std::shared_ptr<platform::DetachedProcess> proc_;  // guarded by mu_
  bool managed_ = false;                             // guarded by mu_
  std::optional<common::TimePoint> started_at_;      // guarded by mu_
  std::string last_error_;                           // guarded by mu_
};

}  // namespace pendrel::app
