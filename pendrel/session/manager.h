#pragma once
// Manager: the terminal sessions of the program, one per topic. Start runs a topic's CLI
// tool in a pseudo console (220 x 50 cells, the topic's work folder); a read task per
// session hands every output chunk (cut at UTF-8 boundaries) to the output callback, the
// topic's transcript and the session's history, and derives the session's state
// ("running", "idle" 2 s after the last output, "error" when an error line was seen,
// "stopped") and the tool's conversation id from it.
//
//   Manager mgr(exec, [](const std::string& topic, const std::string& text) { ... });
//   mgr.SetStateCallback(...);  mgr.SetHistoryDir(dir);
//   mgr.Start(topic, work_dir, tool, overrides, logger, {"--resume", id});
//   mgr.WriteInput(topic, "ls\r");  mgr.Stop(topic);
//
// Threads: every member may be called from any thread. Callbacks run with no lock of the
// manager held (they may call back into it), from the read, timer and stop tasks; the
// output callback gets one session's chunks in order and must return promptly.
// Background tasks run on the executor given (which must outlive the manager) and share
// ownership of the manager's state, so destroying the Manager (which stops every session)
// never frees anything under them. Errors are thrown as
// common::Error with the texts the user sees.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"
#include "pendrel/session/cmdline.h"
#include "pendrel/session/pty.h"
#include "pendrel/session/state.h"
#include "pendrel/settings/settings.h"

namespace common {
class Executor;
}

namespace pendrel::chatlog {
class Logger;
}

namespace pendrel::session {

using OutputCallback = std::function<void(const std::string& topic_id, const std::string& text)>;
using SessionIDCallback =
    std::function<void(const std::string& topic_id, const std::string& session_id)>;
using StateCallback =
    std::function<void(const std::string& topic_id, SessionState state, const std::string& status)>;
using SessionRestartCallback = std::function<void(const std::string& topic_id)>;

inline constexpr std::uint16_t kDefaultPtyCols = 220;
inline constexpr std::uint16_t kDefaultPtyRows = 50;
inline constexpr std::size_t kReadChunkBytes = 4096;
inline constexpr std::size_t kSessionIdWindowBytes = 4096;
inline constexpr std::chrono::milliseconds kIdleDelay{2000};
inline constexpr std::chrono::milliseconds kInterruptGap{200};
inline constexpr std::chrono::milliseconds kStopWait{3000};
inline constexpr std::chrono::milliseconds kRestartDelay{300};

// One live session as listed to the hub.
struct ProcessInfo {
  std::string topicId;
  std::string workDir;
  std::string toolName;
  common::TimePoint startedAt{};
};
void to_json(common::Json& j, const ProcessInfo& p);

class Manager {
 public:
  Manager(common::Executor& exec, OutputCallback on_output);
  // Stops every session and waits (bounded) for the background tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetStateCallback(StateCallback cb);
  void SetSessionIDCallback(SessionIDCallback cb);
  void SetSessionRestartCallback(SessionRestartCallback cb);
  void SetHistoryDir(const std::string& dir);

  // Starts the tool unless the topic has a live session (then nothing happens). With
  // watch_claude_sessions the session id is learnt from the tool's transcripts under
  // ~/.claude (the tool-kind table says which tools write them). Throws
  // "构建命令行失败: ..." or "启动 <Name> 失败: ..."; nothing is created then.
  void Start(const std::string& topic_id, const std::string& work_dir,
             const settings::CLITool& tool, const std::optional<EnvOverrides>& overrides,
             std::shared_ptr<chatlog::Logger> logger, const std::vector<std::string>& extra_args,
             bool watch_claude_sessions = false);
  // Starts a session over a console that the caller started, such as a tool in a remote
  // pseudo terminal (newRemotePTY), so that connecting to a host happens outside every
  // lock of the manager. logged_cmd is the debug log's command; extra_args only name a
  // resumed session id. When the topic already has a live session, console is closed
  // and nothing else happens.
  void StartOnConsole(const std::string& topic_id, const std::string& work_dir,
                      const std::string& tool_name, std::unique_ptr<PTY> console,
                      const std::string& logged_cmd, std::shared_ptr<chatlog::Logger> logger,
                      const std::vector<std::string>& extra_args);
  // Types text whole (concurrent callers never interleave). Throws when the topic has no
  // session, it is closed, or the console's write fails.
  void WriteInput(const std::string& topic_id, const std::string& text);
  // Writes text now and enter after delay, with no other input of the topic in between
  // (a key typed meanwhile would join the text's line); returns once text is written.
  void WriteInputThenEnter(const std::string& topic_id, const std::string& text,
                           const std::string& enter, std::chrono::milliseconds delay);
  // A bold yellow warning line to the output callback only.
  void WriteWarning(const std::string& topic_id, const std::string& text);
  // Interrupts, waits up to 3 s for the tool to end, then closes the console (its whole
  // process group). Unknown or closed topics are no error; throws the close error.
  void Stop(const std::string& topic_id);
  void StopAll();
  // No session: nothing. Throws the console's error; the recorded size stays then.
  void Resize(const std::string& topic_id, std::uint16_t cols, std::uint16_t rows);
  std::pair<std::uint16_t, std::uint16_t> GetTerminalSize(const std::string& topic_id) const;
  std::string GetSessionID(const std::string& topic_id) const;
  std::string GetHistory(const std::string& topic_id) const;
  std::string GetInMemoryHistory(const std::string& topic_id);
  // nullopt without a session.
  std::optional<SessionState> GetState(const std::string& topic_id) const;
  bool IsRunning(const std::string& topic_id) const;
  std::vector<ProcessInfo> ListProcesses() const;
  // Returns once the topic reports idle, error or stopped (at once when it is idle or in
  // error); throws "等待会话就绪超时（30s）" when the time-out passes first.
  void WaitForIdle(const std::string& topic_id, std::chrono::milliseconds timeout);

  // JSON-stream mode (json_session.h): a topic is in it while it has a registered run,
  // active or stopped. StartJSON registers one unless an active one exists, then reports
  // idle. SendJSONMessage answers in a task of its own, the messages of one run in turn;
  // it throws "JSON 会话 <topic> 不存在或已关闭" without an active run. Stop, StopAll,
  // IsRunning, GetSessionID, GetHistory and WaitForIdle serve JSON runs as well.
  void StartJSON(const std::string& topic_id, const std::string& work_dir,
                 const settings::CLITool& tool, const std::map<std::string, std::string>& env_vars);
  void SendJSONMessage(const std::string& topic_id, const std::string& text);
  void StopJSON(const std::string& topic_id);
  bool IsJSONMode(const std::string& topic_id) const;
  std::string GetJSONSessionID(const std::string& topic_id) const;

  struct Core;  // shared with the background tasks; defined in manager.cpp

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace pendrel::session
