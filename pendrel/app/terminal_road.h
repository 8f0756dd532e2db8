#pragma once
// TerminalRoad: the hub's terminal road. It owns the session manager (one pseudo console
// per topic), the topics' transcript loggers, the smart-hook executor and the event sink.
// App builds it at start-up from the stores and the calls it needs of the rest of the hub
// (Deps), forwards its terminal operations here and stops it at shut-down. A topic of
// session type "acp" is handed to the agent-protocol road to start, stop and list.
//
// Threads: operations come from the page's call threads and the bridge's frame tasks,
// several at once. The manager's callbacks (output, state, session id, restart) run on
// its read, timer and stop tasks on the hub's executor, behind the gate: Stop closes it
// before it stops the sessions, so none of their last reports, and no restart, reaches
// the road after that. StartSession blocks its caller while the set-up script runs, start-up
// hooks while they wait for the tool (on the executor's timer: a shut-down ends the wait).
//
// Locks: loggers_mu_ guards the logger map (shared for lookups and a typed key's transcript
// line; never held while a logger is built), sink_mu_ only the copy of the sink. Neither is
// held while calling the manager, a store, the agent-protocol road or the sink.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/executor.h"
#include "common/json.h"
#include "pendrel/app/app.h"
#include "pendrel/app/callback_gate.h"

namespace pendrel::session {
class Manager;
class DebugLog;
}  // namespace pendrel::session
namespace pendrel::chatlog {
class Logger;
}
namespace pendrel::toolkind {
struct LaunchInput;
struct LaunchPlan;
}  // namespace pendrel::toolkind
namespace pendrel::smarthook {
struct Action;
class Executor;
}  // namespace pendrel::smarthook

namespace pendrel::app {

class TerminalRoad {
 public:
  using EmitFn = std::function<void(const std::string& name, const common::Json& values)>;
  // What the road needs of the rest of the hub; every call may come from any thread.
  struct Deps {
    common::Executor* exec = nullptr;  // the hub's task group; outlives the road
    std::shared_ptr<topic::Store> topics;
    std::shared_ptr<settings::Store> settings;
    std::shared_ptr<modelcfg::Store> models;
    std::string data_dir;  // the set-up scripts' data folder
    EmitFn emit;           // a front-end event (the road adds its own sink)
    // Whether emit reaches a window (false for a headless hub); unset reads as true.
    std::function<bool()> has_window;
    EmitFn broadcast;      // an event to every bridge client
    // A topic's terminal output to every bridge client ("session:output").
    std::function<void(const std::string& topic_id, std::string_view bytes)> broadcast_output;
    // Regenerates the topic's rule files before a start (App::GenerateRuleFiles).
    std::function<void(const std::string& topic_id)> generate_rules;
    // The agent-protocol road, built after this one; called only once Startup built both.
    std::function<AcpRoad&()> agents;
  };

  // Builds the session manager with its callbacks and the smart-hook executor.
  explicit TerminalRoad(Deps deps);
  TerminalRoad(const TerminalRoad&) = delete;
  TerminalRoad& operator=(const TerminalRoad&) = delete;
  // Closes the gate (waiting for the callbacks inside it), then stops every session.
  // Runs once, from Shutdown.
  void Stop();

  const std::shared_ptr<session::Manager>& SessionMgr() const { return mgr_; }
  // A front-end event, also to the event sink (App::SetEventSink).
  void Emit(const std::string& name, const common::Json& values) const;
  // Whether an event of Emit reaches anyone: a window or the event sink.
  bool HasListener() const;
  void SetEventSink(App::EventSink sink);
  // The topic's logger; null when it has none yet.
  std::shared_ptr<chatlog::Logger> topicLogger(const std::string& topic_id) const;
  // The topic's logger, created (and kept) when it has none yet.
  std::shared_ptr<chatlog::Logger> ensureTopicLogger(const topic::Topic& t,
                                                     const std::string& tool_kind) const;

  // The hub's terminal operations, as App documents them.
  void StartSession(const std::string& topic_id);
  App::TopicAvailability GetTopicAvailability(const std::string& topic_id) const;
  void StopSession(const std::string& topic_id);
  bool IsSessionRunning(const std::string& topic_id) const;
  void SendInput(const std::string& topic_id, const std::string& data);
  void ResizeTerminal(const std::string& topic_id, std::uint16_t cols, std::uint16_t rows);
  void SendChatMessage(const std::string& topic_id, const std::string& text,
                       const std::string& source);
  std::vector<App::ProcessStatus> GetProcessList() const;
  std::vector<App::SessionStateView> GetAllSessionStates() const;
  std::vector<std::string> GetInputHistory(const std::string& topic_id) const;
  void RunStartupHooks(const std::string& topic_id);
  void sendToTerminal(const std::string& topic_id, const std::string& text);
  std::string getEnterSeq(const std::string& topic_id) const;
  std::pair<std::chrono::milliseconds, bool> getEnterDelay(const std::string& topic_id) const;
  std::string uniqueShortID(const std::string& topic_id) const;
  void notifyTopicChanged(const std::string& action, const topic::Topic& t) const;

 private:
  // -- the manager's callbacks (terminal_road.cpp), each run behind the gate --
  void onSessionOutput(const std::string& topic_id, const std::string& text) const;
  void onSessionState(const std::string& topic_id, session::SessionState state,
                      const std::string& status) const;
  void onSessionID(const std::string& topic_id, const std::string& session_id) const;
  void onSessionRestart(const std::string& topic_id);

  // -- session start (terminal_road_start.cpp) --
  // Runs a start's plan: set-up script, planned and configuration files, then the session.
  void runLaunchPlan(const std::string& topic_id, const toolkind::LaunchInput& in,
                     toolkind::LaunchPlan& plan, std::shared_ptr<chatlog::Logger> logger,
                     session::DebugLog* log);

  // The session of a terminal topic on an SSH host (terminal_road_remote.cpp): connect,
  // work directory, launch command with the plan's environment, remote pseudo terminal.
  void startRemoteTerminal(const std::string& topic_id, const toolkind::LaunchInput& in,
                           const toolkind::LaunchPlan& plan,
                           std::shared_ptr<chatlog::Logger> logger);

  // -- start-up hooks (terminal_road_hooks.cpp) --
  void runHookContent(const std::string& topic_id, const std::string& text,
                      const std::map<std::string, std::string>& variables);
  void executeHookActions(const std::string& topic_id,
                          const std::vector<smarthook::Action>& actions);

  // Fixed at construction.
  const std::shared_ptr<topic::Store> topic_store_;
  const std::shared_ptr<settings::Store> settings_store_;
  const std::shared_ptr<modelcfg::Store> model_cfg_store_;
  const Deps deps_;
  const std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  const std::shared_ptr<smarthook::Executor> smart_hook_exec_;
  std::shared_ptr<session::Manager> mgr_;  // set by the constructor, never replaced

  mutable std::shared_mutex loggers_mu_;
  // guarded by loggers_mu_
  mutable std::map<std::string, std::shared_ptr<chatlog::Logger>> loggers_;
  mutable std::mutex sink_mu_;
  std::shared_ptr<const App::EventSink> sink_;  // guarded by sink_mu_
};

}  // namespace pendrel::app
