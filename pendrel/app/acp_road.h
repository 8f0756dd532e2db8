#pragma once
// AcpRoad: the hub's agent-protocol road. It owns the agent manager, the chat store, the
// per-topic conversations, their last recorded states, the prompt queue and the debug
// log. App builds it at start-up from the stores and the calls it needs of the rest of
// the hub (Deps), forwards its agent-protocol operations here and stops it at shut-down.
//
// Threads: operations come from the page's call threads, the bridge's frame tasks and the
// manager's callbacks, several at once. Delayed choices and the queue's dispatches run on
// tasks of their own behind the gate; after Stop no callback or task touches the road.
//
// Lock order: the queue's lock first (acp_queue.h); a dispatch holds it while it hands a
// prompt over (ACPSendPrompt) and takes in turn the stores' locks, convs_mu_, a
// conversation's lock, the chat store's mutex, the logger map's lock and the manager's
// lock. Nothing calls into the queue while holding any of these. state_send_mu_ is held
// across recording and sending one state change, last_state_mu_ only for the compare.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/executor.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/manager.h"
#include "pendrel/app/acp_queue.h"
#include "pendrel/app/acp_support.h"
#include "pendrel/app/app.h"
#include "pendrel/app/callback_gate.h"
#include "pendrel/session/state.h"
#include "pendrel/settings/settings.h"
#include "pendrel/topic/topic.h"

namespace pendrel::chatlog {
class Logger;
}
namespace pendrel::toolkind {
struct LaunchPlan;
}

namespace pendrel::app {

class AcpRoad {
 public:
  using EmitFn = std::function<void(const std::string& name, const common::Json& values)>;
  // What the road needs of the rest of the hub; every call may come from any thread.
  struct Deps {
    // The hub's task group; it outlives the road (App declares it first).
    common::Executor* exec = nullptr;
    std::shared_ptr<topic::Store> topics;
    std::shared_ptr<settings::Store> settings;
    std::shared_ptr<modelcfg::Store> models;
    EmitFn emit;       // a front-end event, also to the hub's event sink
    // False while no front-end event reaches anyone (headless, no sink): the busiest
    // events are then not built.
    std::function<bool()> emitting;
    EmitFn broadcast;  // an event to every bridge client
    // An "acp:event" to every bridge client, handed over as its fields, so the busiest
    // event of the road builds no JSON value on its way.
    std::function<void(const std::string& topic_id, const std::string& event_type,
                       const std::string& data, const std::string& turn_id,
                       const std::string& item_id)>
        broadcast_acp_event;
    // Hands a queue change to the bridge's queue snapshot.
    std::function<void(const std::string& topic_id, const std::string& action,
                       const std::vector<std::string>& texts)>
        queue_changed;
    // The topic's input-history logger (the terminal road's): by id, else made for t
    // (null when the store lacks the topic) with the tool kind.
    std::function<std::shared_ptr<chatlog::Logger>(
        const std::string& topic_id, const topic::Topic* t, const std::string& tool_kind)>
        input_logger;
    // Last of a turn's outcome dispatch: the scheduler hears every ended turn.
    std::function<void(const std::string& topic_id, const std::string& turn_id,
                       const std::string& outcome)>
        turn_outcome;
  };

  // Opens the chat store, the debug log and the manager with its callbacks.
  explicit AcpRoad(Deps deps);
  AcpRoad(const AcpRoad&) = delete;
  AcpRoad& operator=(const AcpRoad&) = delete;
  // Flushes pending turns, saves live session ids, stops every agent; then the gate is
  // closed, so no background task touches the road afterwards. Runs once, from Shutdown.
  void Stop();

  const std::shared_ptr<acp::Manager>& Manager() const { return mgr_; }
  const std::shared_ptr<acp::ChatStore>& ChatStore() const { return chat_store_; }
  // The topic prompt queues; App's ACPQueue* operations and the bridge's input go there.
  AcpQueue& Queue() { return queue_; }
  // The topic's conversation when one exists (none is created).
  std::shared_ptr<acp::Conversation> findConversation(const std::string& topic_id) const;
  // The open turn's snapshot when the topic has a conversation and it has a question.
  std::optional<acp::ChatTurn> LiveTurn(const std::string& topic_id) const;
  // Never null; created with the topic's work directory of that moment.
  std::shared_ptr<acp::Conversation> getOrCreateConversation(const std::string& topic_id);
  // The state last sent for the topic; nullopt when none was recorded this run.
  std::optional<session::SessionState> RecordedState(const std::string& topic_id) const;
  // Sends "session:state" (front end, bridge) when the topic's recorded state changes.
  void broadcastState(const std::string& topic_id, session::SessionState state,
                      const std::string& status);
  // Starts the topic's agent (StartSession's agent-protocol half).
  void startACPSession(const std::string& topic_id, const topic::Topic& t,
                       const settings::CLITool& tool, const toolkind::LaunchPlan& plan);
  // Stamps the topic's last activity and sends "topic:activity"; failures are logged.
  void touchTopicActivity(const std::string& topic_id);
  // Sends the topic's start-up hook as the first prompt of a "hook-" turn (App documents it).
  void RunACPStartupHooks(const std::string& topic_id);
  // The front-end event, also to the test sink.
  void acpEmit(const std::string& name, const common::Json& values) const;

  // The hub's agent-protocol operations, as App documents them.
  void ACPSendPrompt(const std::string& topic_id, const std::string& text,
                     const std::string& model_id, const std::string& turn_id,
                     const std::string& source);
  std::vector<acp::ConversationItem> ACPGetConversation(const std::string& topic_id);
  std::optional<std::vector<acp::ConversationItem>> ACPGetCurrentTurn(const std::string& topic_id);
  std::optional<acp::ConversationItem> ACPGetItemByID(const std::string& topic_id,
                                                      const std::string& item_id);
  std::vector<acp::ConversationItem> ACPLoadPreviousTurns(const std::string& topic_id, int n);
  void ACPRecordSystemNote(const std::string& topic_id, const std::string& kind,
                           const std::string& content);
  bool ACPIsBusy(const std::string& topic_id) const;
  void ACPRespondPermission(const std::string& topic_id, const std::string& request_id,
                            const std::string& option_id);
  void ACPCancel(const std::string& topic_id);
  void ACPAuthSelect(const std::string& topic_id, const std::string& method_id);
  std::string ACPSetModel(const std::string& topic_id, const std::string& model_id,
                          const std::string& provider_id);
  std::string ACPSetMode(const std::string& topic_id, const std::string& mode_id);
  std::string ACPSetConfigOption(const std::string& topic_id, const std::string& config_id,
                                 const std::string& value);
  acp::ChatHistory ACPLoadHistory(const std::string& topic_id);
  void ACPSaveTurn(const std::string& topic_id, const acp::ChatTurn& turn);
  void ACPUpdateLastTurn(const std::string& topic_id, const acp::ChatTurn& turn);

 private:
  // -- event dispatch and outcomes (app_acp.cpp) --
  void onACPEvent(const std::string& topic_id, const std::string& type,
                  const acp::EventData& event);
  void onACPPermission(const std::string& topic_id, const std::string& request_id,
                       const std::string& params);
  void onACPUsageChanged(const std::string& topic_id, const acp::TopicUsage& usage);
  // Adds a line, given in pieces, to the debug log.
  void acpDebug(std::initializer_list<std::string_view> pieces) const;
  // Applies the event to the conversation; for a tool event, the item the bridge names.
  // value, when given, is the decoded data.
  std::optional<std::string> acpHandleEvent(acp::Conversation& conv, acp::EventKind kind,
                                            const std::string& data, const common::Json* value);
  std::string filterBlockedCommands(const std::string& topic_id, const std::string& payload) const;
  void dispatchTurnOutcome(const std::string& topic_id, const std::string& turn_id,
                           const std::string& outcome);
  void flushConvPendingTurn(const std::string& topic_id);
  void flushAllPendingTurns();
  // Runs f on a task of its own (after delay) while the road lives; nothing after Stop.
  void acpGo(std::function<void()> f, std::chrono::milliseconds delay = {}) const;
  void bridgeBroadcast(const std::string& event, const common::Json& data) const;
  friend struct ACPCallbackProbe;     // tests hand the callbacks events no agent produces
  friend struct BroadcastStateProbe;  // the fan-out's tests forget recorded states

  // -- session start and model references (app_acp_start.cpp, app_acp_remote.cpp) --
  // The agent of an "ssh://" topic, on its host over a connection of its own that lives
  // until the agent stops; throws the user's text. Blocks through connect and start-up.
  void startACPRemote(const std::string& topic_id, const topic::Topic& t,
                      const settings::CLITool& tool, const std::string& command,
                      std::map<std::string, std::string> env,
                      const std::vector<std::string>& args, const std::string& resume,
                      const std::string& parent_session);
  // Once the agent is up: its session id saved, model (when model_through_agent) and mode
  // re-applied shortly after, the queue kicked and the OpenCode fallback armed.
  void afterACPStart(const std::string& topic_id, const topic::Topic& t,
                     const settings::CLITool& tool, bool model_through_agent);
  void scheduleOpenCodeModelFallback(const std::string& topic_id, const topic::Topic& t,
                                     const settings::CLITool& tool);
  void persistACPModelIfKnown(const std::string& topic_id, const std::string& model_ref,
                              const std::string& provider_id);
  void saveAllACPSessionIDs();
  void emitTopicActivity(const std::string& topic_id, const common::ZonedTime& at) const;

  // Fixed at construction.
  const std::shared_ptr<topic::Store> topic_store_;
  const std::shared_ptr<settings::Store> settings_store_;
  const std::shared_ptr<modelcfg::Store> model_cfg_store_;
  const Deps deps_;
  const std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();
  const std::shared_ptr<acp::ChatStore> chat_store_;
  const std::unique_ptr<ACPDebugLog> debug_log_;
  std::shared_ptr<acp::Manager> mgr_;  // set by the constructor, never replaced

  mutable std::shared_mutex convs_mu_;
  std::map<std::string, std::shared_ptr<acp::Conversation>> convs_;  // guarded by convs_mu_

  mutable std::mutex last_state_mu_;
  std::map<std::string, session::SessionState> last_state_;  // guarded by last_state_mu_
  mutable std::mutex state_send_mu_;

  // Declared last: its tasks call back into the members above.
  AcpQueue queue_;
};

}  // namespace pendrel::app
