#pragma once
// App: the hub of the desktop program. One object per process, created by NewApp, started
// by Startup (from the window shell's start-up hook or the headless entry), stopped by
// Shutdown. It owns every store and manager; the front end reaches its operations through
// the table in bindings.cpp and hears from it through emitEvent.
//
// Threads: operations are called from the page's call threads, the bridge and the
// entry; each per-topic map has its own lock, and there is no lock over the whole hub.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/executor.h"
#include "common/json.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/acp/conversation.h"
#include "pendrel/acp/searchquery.h"
#include "pendrel/acp/usage.h"
#include "pendrel/agentbridge/appbridge.h"
#include "pendrel/agentchat/types.h"
#include "pendrel/app/acp_queue.h"
#include "pendrel/app/history_views.h"
#include "pendrel/app/logops.h"
#include "pendrel/app/provider_view.h"
#include "pendrel/fsexplorer/entry.h"
#include "pendrel/installer/installer.h"
#include "pendrel/modelcfg/probe.h"
#include "pendrel/modes/modes.h"
#include "pendrel/platform/shell.h"
#include "pendrel/platform/web_request.h"
#include "pendrel/project/config.h"
#include "pendrel/rules/rules.h"
#include "pendrel/scheduler/types.h"
#include "pendrel/session/state.h"
#include "pendrel/settings/settings.h"
#include "pendrel/skillstore/skillstore.h"
#include "pendrel/topic/topic.h"

namespace pendrel::settings {
class Store;
}
namespace pendrel::agentbridge {
class Server;
}
namespace pendrel::modelcfg {
class Store;
}
namespace pendrel::agentchat {
class Manager;
}
namespace pendrel::aiassist {
class Assistant;
}
namespace pendrel::smartcreate {
struct SmartCreateResult;
}
namespace pendrel::topic {
class Store;
}
namespace pendrel::fsexplorer {
class Explorer;
class SSHExplorer;
}
namespace pendrel::session {
class Manager;
}
namespace pendrel::sshfs {
class Connection;
}
namespace pendrel::cloudsync {
class Client;
struct State;
}
namespace pendrel::scheduler {
class Scheduler;
}
namespace pendrel::platform {
class SleepInhibitor;
}
namespace pendrel::updater {
class Updater;
}
namespace pendrel::fswatch {
class Watcher;
}

namespace pendrel::app {

class AcpRoad;
class AgentControl;
class BridgeAdapter;
class HistoryViews;
class TempCleanupLoop;
class TerminalRoad;
class sshEditMgr;

// The version texts, set once by the entry before the hub is created. Until then the
// version reads "dev" and the build date is empty.
void SetVersion(std::string version, std::string build_date);

// The model's instructions for a timer proposal: the local time of now, the topic list
// and the user's description filled into the fixed text (app_scheduler.cpp).
std::string buildTimerPrompt(const std::string& description, common::TimePoint now,
                             const std::string& topic_list);

struct AppVersionInfo {
  std::string version;
  std::string buildDate;
};
void to_json(common::Json& j, const AppVersionInfo& v);

// Logged form of an environment value: secrets (names that session::IsSecretName finds
// to look like a key, token, password, secret or private key) are shortened or starred.
std::string maskSensitiveValue(std::string_view name, std::string_view value);

// Skill helpers (app_skills.cpp): the remote copy's safe name (no fallback, no extension),
// the checked relative path of a project skill, and the model prompt of a proposal.
std::string safeSkillFileName(std::string_view id);
std::string projectSkillPath(const skillstore::Skill& s);
std::string buildSkillPrompt(const std::string& request, const std::string& existing_name,
                             const std::string& existing_content);

// One command setting that the last sync down changed (app_cloud.cpp): section "tools",
// "externalTools", "terminals" or "fileExecutors", the entry's id and name, the field, and
// its local and cloud values (null when the entry did not exist locally).
struct SyncedCommand {
  std::string section, id, name, field;
  common::Json local, cloud;
  bool existedLocally = false;
};
void to_json(common::Json& j, const SyncedCommand& c);
std::vector<SyncedCommand> DiffSyncedCommands(const settings::Settings& before, const settings::Settings& after);

class App {
 public:
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Marks the hub headless before Startup: no front-end event is sent.
  void SetHeadless() { headless_ = true; }

  // Builds and wires every component in its fixed order; ctx may be null (headless).
  // Throws common::DataDirError when there is no data directory.
  void Startup(std::shared_ptr<platform::Shell> ctx);
  // Stops everything in its fixed order; skips what Startup never built. Runs once.
  void Shutdown();

  // Sends one front-end event on the stored shell context; `values` is a JSON array.
  void emitEvent(const std::string& name, const common::Json& values) const;

  // Window and small operations (app.cpp, app_settings.cpp).
  std::string GetInstanceID() const { return instance_id_; }
  AppVersionInfo GetAppVersion() const;
  std::string GetCloseAction() const;
  void SetCloseAction(const std::string& action);
  settings::OptStringList GetTagOrder() const;
  void SetTagOrder(const settings::OptStringList& order);
  settings::StringList GetSSHPathHistory() const;
  void AddSSHPathHistory(const std::string& path);
  void DeleteSSHPathHistory(const std::string& path);
  void HideWindow() const;
  void MinimizeWindow() const;
  void ShowWindow() const;
  void QuitApp();
  std::string GetAgentFingerprint() const;
  settings::Settings GetSettings() const;
  void SaveSettings(settings::Settings s);

  // Project configuration and stored SSH credentials (app_project.cpp). Unknown topic
  // ids give the topic store's error.
  void ClearTopicSession(const std::string& topic_id);
  project::Config GetProjectConfig(const std::string& topic_id) const;
  void SaveProjectConfig(const std::string& topic_id, const project::Config& config);
  void SaveSSHCredentials(const std::string& topic_id, const std::string& key,
                          const std::string& password);
  void SaveSSHCredentialsByWorkDir(const std::string& work_dir, const std::string& key,
                                   const std::string& password);
  bool HasSSHCredentials(const std::string& topic_id, const std::string& key) const;
  void DeleteSSHCredentials(const std::string& topic_id, const std::string& key);
  std::string GetSSHStartupScript(const std::string& topic_id) const;
  void SaveSSHStartupScript(const std::string& topic_id, const std::string& script);
  void SaveSSHStartupScriptByWorkDir(const std::string& work_dir, const std::string& script);
  // The stored password for a credential key ("user@host:port") from the first SSH topic
  // that has one; empty when none does. Never fails.
  std::string sshPasswordLookup(const std::string& key) const;

  // Rule files, hook files, work modes and tool set-up scripts (app_rules.cpp). Unknown
  // topic ids give the topic store's error.
  rules::UserRules GetUserRules() const;
  void SaveUserRules(const rules::UserRules& r);
  rules::ProjectRules GetProjectRules(const std::string& topic_id) const;
  void SaveProjectRules(const std::string& topic_id, const rules::ProjectRules& r);
  void GenerateRuleFiles(const std::string& topic_id);
  bool CheckExistingHooks(const std::string& dir) const;
  std::string GetHookContent(const std::string& topic_id, const std::string& name) const;
  void SaveHookContent(const std::string& topic_id, const std::string& name,
                       const std::string& content);
  std::vector<std::string> GetHookNames() const;
  std::vector<modes::Mode> GetModes() const;
  common::Json GetToolScript(const std::string& tool_id) const;
  void SaveToolScript(const std::string& tool_id, const std::string& content);

  // Terminal sessions of topics, handed to TerminalRoad (terminal_road.h;
  // app_terminal_facade.cpp). Unknown topic ids give the topic store's error unless said
  // otherwise. A topic of session type "acp" runs its agent over the agent protocol instead
  // of a terminal (app_acp_start.cpp).
  struct ProcessStatus {
    std::string topicId, topicName, workDir, toolName, sessionType;
    common::TimePoint startedAt{};
    friend void to_json(common::Json& j, const ProcessStatus& p);
  };
  struct SessionStateView {
    std::string topicId, sessionType;
    session::SessionState state;
    std::string status;
    friend void to_json(common::Json& j, const SessionStateView& v);
  };
  struct TopicAvailability {
    bool available = true;
    std::string reason;  // why not, the text StartSession fails with; empty when available
    // The topic's tool is the built-in assistant: its view is the assistant's chat.
    bool assistant = false;
    friend void to_json(common::Json& j, const TopicAvailability& a);
  };
  // Starts the topic's tool (nothing when its session is live). Blocks while the tool's
  // set-up script runs. A topic of the built-in assistant starts nothing: the assistant
  // answers it through the Agent* operations, without a process.
  void StartSession(const std::string& topic_id);
  // Whether the topic's tool can be started at all, for the front end to say so instead
  // of offering a start; an unknown topic is an error.
  TopicAvailability GetTopicAvailability(const std::string& topic_id) const;
  // Sends "session:stopped" and stops the session; an idle topic is no error.
  void StopSession(const std::string& topic_id);
  bool IsSessionRunning(const std::string& topic_id) const;
  // Raw keystrokes, no enter handling.
  void SendInput(const std::string& topic_id, const std::string& data);
  // Tells bridge clients first; a topic without a session is no error.
  void ResizeTerminal(const std::string& topic_id, std::uint16_t cols, std::uint16_t rows);
  // A composer message: transcript, input history, then typed (sendToTerminal).
  void SendChatMessage(const std::string& topic_id, const std::string& text,
                       const std::string& source);
  std::vector<ProcessStatus> GetProcessList() const;
  std::vector<SessionStateView> GetAllSessionStates() const;
  // The texts sent to the topic, newest first, at most chatlog::kMaxHistoryEntries; makes
  // the topic's logger when it has none yet. An unknown topic has none.
  std::vector<std::string> GetInputHistory(const std::string& topic_id) const;
  // Types on_create.md (first start) or on_open.md into the freshly started tool; only an
  // unknown topic is an error. A topic of the built-in assistant has nothing to type into:
  // nothing happens.
  // Blocks until the tool is ready (at most 30 s).
  void RunStartupHooks(const std::string& topic_id);
  // Types a chat message: cleaned, collapsed or bracketed, then the tool's enter sequence
  // (at once or after its delay on a task of its own). Throws the session's write error.
  void sendToTerminal(const std::string& topic_id, const std::string& text);
  // The tool's enter sequence; "\r" when unknown or empty. Never fails.
  std::string getEnterSeq(const std::string& topic_id) const;
  // (enter delay, no-bracketed-paste flag) of the topic's tool; (0, false) when unknown.
  std::pair<std::chrono::milliseconds, bool> getEnterDelay(const std::string& topic_id) const;
  // Stamps the topic's last activity and sends "topic:activity"; failures are logged.
  void touchTopicActivity(const std::string& topic_id);
  // The shortest unique prefix (at least 8) of the id without "-" among the store's topics.
  std::string uniqueShortID(const std::string& topic_id) const;
  // "topics:changed" to bridge clients for a created or deleted topic.
  void notifyTopicChanged(const std::string& action, const topic::Topic& t) const;
  // Receives every front-end event of the terminal and agent-protocol roads, also when
  // headless; for tests and in-process listeners. Runs on the emitting task, must not block.
  using EventSink = std::function<void(const std::string& name, const common::Json& values)>;
  void SetEventSink(EventSink sink);
  // The terminal road's session manager; null before Startup.
  const std::shared_ptr<session::Manager>& SessionMgr() const;

  // Topic operations (app_topics.cpp). Store errors pass through unchanged ("话题 <id> 不存在" for
  // an unknown id); operations returning a topic return the store's record after the change.
  std::vector<topic::TopicPtr> ListTopics() const;
  // nullopt when the topic has no sub-topics.
  std::optional<std::vector<topic::TopicPtr>> ListSubTopics(const std::string& parent_id) const;
  // A local work directory gets the mode documents and hook files (only missing ones,
  // unless overwrite_hooks rewrites the hooks); an "ssh://" one gets nothing written.
  topic::TopicPtr CreateTopic(const std::string& name, const std::string& description,
                              const std::string& work_dir, const std::string& tool_id,
                              const std::string& model_id, const std::string& provider_id,
                              const std::string& mode, const std::string& session_type,
                              bool overwrite_hooks);
  // For an existing project folder: writes nothing there; existing hooks mark the topic
  // hookCreated.
  topic::TopicPtr ImportTopic(const std::string& name, const std::string& description,
                              const std::string& work_dir, const std::string& tool_id,
                              const std::string& model_id, const std::string& provider_id,
                              const std::string& mode, const std::string& session_type);
  modes::IntroduceInfo ParseIntroduceMD(const std::string& folder) const;
  topic::TopicPtr CreateSubTopic(const std::string& parent_id, const std::string& name);
  // Stops the topic's tool first; sub-topics and files on disk stay.
  void DeleteTopic(const std::string& id);
  void RenameTopic(const std::string& id, const std::string& name);
  void UpdateTopicAlias(const std::string& id, const std::string& alias);
  void UpdateTopicAliasInfo(const std::string& id, const std::string& alias,
                            const std::string& description);
  void MoveTopic(const std::string& id, const std::string& direction);
  void ReorderTopics(const std::vector<std::string>& ids);
  topic::TopicPtr UpdateTopicInfo(const std::string& id, const std::string& name,
                                  const std::string& description);
  topic::TopicPtr UpdateTopicModel(const std::string& id, const std::string& model_id,
                                   const std::string& provider_id);
  topic::TopicPtr UpdateTopicSessionType(const std::string& id, const std::string& session_type);
  topic::TopicPtr UpdateTopicTag(const std::string& id, const std::string& tag);
  topic::TopicPtr UpdateTopicAdvanced(const std::string& id, const std::string& api_protocol,
                                      const std::map<std::string, std::string>& env_vars);
  // Regenerates the rule files and seeds a missing introduce.md; a running tool keeps
  // its old tool until restarted.
  topic::TopicPtr UpdateTopicToolAndModel(const std::string& id, const std::string& tool_id,
                                          const std::string& model_id,
                                          const std::string& provider_id);
  topic::TopicPtr UpdateTopicTool(const std::string& id, const std::string& tool_id);
  void MigrateTopicWorkDir(const std::string& id, const std::string& new_work_dir);
  // Stops the tool, moves the local data folder to the new address's and stores it.
  void UpdateTopicSSHEndpoint(const std::string& id, const std::string& new_work_dir,
                              const std::string& password);
  std::vector<std::string> GetAllTags() const;
  common::Json GetTopicUsage(const std::string& id) const;  // null: no figures
  common::Json GetAllTopicUsage() const;
  // Empty when there is none or it cannot be read; never fails.
  std::string GetTopicSessionID(const std::string& id) const;
  void OpenSessionDir(const std::string& id) const;

  // Agent bridge (app_bridge.cpp).
  // Sends one event to every bridge client; does nothing when no bridge server exists.
  // data holds the event frame's other keys ("topic_id", "data", "state", "status",
  // "action", "topic", "cols", "rows", "event_type", "req_id", "turn_id", "item_id");
  // the frame leaves out the empty ones. Returns once every client has been handed it.
  void bridgeBroadcast(const std::string& event, const common::Json& data) const;
  // Terminal output of a topic to the bridge's clients (OnOutput); none without a bridge.
  void bridgeOutput(const std::string& topic_id, std::string_view bytes) const;

  // Bridge listener control for the front end. Without a server (its creation failed)
  // the status reads "error" and the three actions fail.
  common::Json GetAgentBridgeStatus() const;
  // Why the bridge is not listening after Startup ("" when it listens). Call it on the
  // thread that ran Startup, before any front-end control of the listener.
  std::string AgentBridgeStartError() const;
  void StartAgentBridge();
  void StopAgentBridge();
  void RestartAgentBridge();
  // Hands a queue change to the bridge's queue snapshot (no server: nothing).
  void NotifyQueueChanged(const std::string& topic_id, const std::string& action,
                          const std::vector<std::string>& texts);

  // The hub as the bridge server sees it; built by Startup, then lives as long as the hub.
  agentbridge::AppBridge& Bridge() const;

  // Relay-agent process control (app_agent.cpp, agent_control.h). Before Startup the
  // status reads "stopped" and the actions fail with "Agent 控制未初始化".
  std::string GenerateAgentID() const;
  common::Json GetAgentDetails() const;
  std::string GetAgentOutput(int max_bytes) const;
  void StartAgent();
  void StopAgent();
  // "running" while one of this user's agent processes lives, "not_installed", "stopped";
  // for the tray icon as for the page.
  std::string GetAgentStatus() const;
  std::string GetAgentStatusInfo() const { return GetAgentStatus(); }
  // Stops a running agent or starts one; the text to show the user.
  std::string ToggleAgent();
  // Called once by the entry right after Startup.
  void AutoStartAgent();
  // The control itself (tests set the automatic start's delay on it); null before Startup.
  const std::shared_ptr<AgentControl>& Agent() const { return agent_; }

  // ==== agent-protocol conversations: public operations ====
  // -- prompts and conversation operations, handed to AcpRoad (app_acp_facade.cpp) --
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
  // -- prompt queue, handed to AcpRoad (app_acp_facade.cpp) --
  std::vector<acpQueueItem> ACPQueueGet(const std::string& topic_id);
  std::string ACPQueueEnqueue(const std::string& topic_id, const std::string& text,
                              const std::string& turn_id);
  void ACPQueueRemove(const std::string& topic_id, const std::string& item_id);
  void ACPQueueSetPaused(const std::string& topic_id, const std::string& item_id, bool paused);
  void ACPQueueEdit(const std::string& topic_id, const std::string& item_id,
                    const std::string& text);
  void ACPQueueMove(const std::string& topic_id, const std::string& item_id, int new_index);
  void ACPQueueKick(const std::string& topic_id);
  void ACPQueueClear(const std::string& topic_id);
  // -- chat-history views and search, handed to HistoryViews (app_history_facade.cpp) --
  HistoryWindow GetHistoryWindow(const std::string& topic_id, const std::string& anchor_turn_id,
                                 int before, int after);
  ACPHistoryItemsWindow ACPGetHistoryItemsWindow(const std::string& topic_id,
                                                 const std::string& anchor_turn_id, int before,
                                                 int after);
  std::vector<acp::ChatTurn> GetSearchTurnContext(const std::string& topic_id,
                                                  const std::string& turn_id, int n);
  acp::SearchPage SearchChatHistoryPaged(const std::vector<std::string>& topic_ids,
                                         const std::string& query,
                                         const std::optional<acp::SearchFields>& fields, int offset,
                                         int page_size);
  std::vector<acp::SearchResult> SearchChatHistory(const std::string& topic_id,
                                                   const std::string& query,
                                                   const std::optional<acp::SearchFields>& fields);
  std::vector<TopicQuestion> ACPListTopicQuestions(const std::string& topic_id, int limit,
                                                   int max_len);
  // -- transcript views, recent chats and images, handed to HistoryViews (the same file) --
  std::string GetTerminalHistory(const std::string& topic_id);
  std::string GetRecentChatHistory(const std::string& topic_id, int n);
  std::string GetChatLogPath(const std::string& topic_id);
  std::vector<GlobalChatEntry> GetRecentChatsGlobal(int limit);
  std::vector<GlobalChatEntry> SearchConversations(const std::string& query, int limit);
  std::vector<TopicImageRef> ListTopicImages(const std::string& topic_id);
  // -- start-up hook of agent-protocol topics, handed to AcpRoad (app_acp_facade.cpp) --
  // Sends on_create.md (first start) or on_open.md as the first prompt of a "hook-" turn;
  // only an unknown topic and a topic of the built-in assistant are errors.
  void RunACPStartupHooks(const std::string& topic_id);
  // ==== end agent-protocol public operations ====

  // Self-update (app_update.cpp). Without an update source (updater::ConfiguredSource)
  // the check fails with "未配置更新源" and the start-up check stays silent.
  struct UpdateInfo {
    std::string version, url, notes;
    friend void to_json(common::Json& j, const UpdateInfo& u);
  };
  // null: no newer release. Throws the check's error.
  std::optional<UpdateInfo> GetUpdateInfo();
  // Installs the package at url on a task of its own and returns at once; progress comes
  // as "app:update:progress", a failure as "app:update:error". Once the files are
  // replaced the program quits in order and the entry starts the new one. Throws
  // "更新正在进行中" while an update runs.
  void StartApplyUpdate(const std::string& url);
  // The program to start once the shut-down is done; empty unless an update finished.
  std::filesystem::path PendingRestart() const;

  // Log operations (app_logs.cpp).
  std::string GetLogDir() const;
  void OpenLogDir() const;
  void WriteFrontendLog(const std::string& line) const;
  std::string GetRecentLogs(const std::string& kind) const;
  PlatformInfo GetPlatformInfo() const;

  // Repair of Claude Code session files (app_repair.cpp): the message shown, or the
  // error; no topic, no event, no log line.
  std::string FixSessionThinking(const std::string& session_id) const;
  std::string CleanSessionImages(const std::string& session_id) const;

  // Prerequisite installer (app_installer.cpp). One task at a time, run in the background
  // and reported as "installer:progress" events; InstallerInstall returns its id at once
  // and throws while another runs. Mirror "china" only when given exactly so.
  std::vector<installer::Item> InstallerListItems() const;
  std::string InstallerInstall(const std::vector<std::string>& keys, const std::string& mirror);
  void InstallerCancel();

  // Model providers (app_providers.cpp): the store's operations and network checks, with
  // their error texts; none sends an event.
  std::vector<ProviderView> GetAllProviders() const;
  void SaveProviderConfig(const modelcfg::UserProviderConfig& cfg);
  void AddCustomProvider(const modelcfg::Provider& p);
  // A cloud copy of the provider, if any, stays in the cloud.
  void DeleteCustomProvider(const std::string& provider_id);
  std::vector<std::string> FetchModelsFromAPI(const std::string& provider_id) const;
  std::string TestProviderConnection(const std::string& provider_id) const;
  modelcfg::ModelProbeResult ProbeModel(const std::string& provider_id,
                                        const std::string& model_id) const;
  // The built-in row's models; empty for a custom or unknown id.
  std::vector<modelcfg::ModelInfo> GetBuiltinModels(const std::string& provider_id) const;

  // The built-in assistant, handed to agentchat::Manager (app_agentchat.cpp). Configuration
  // and history belong to the topic's work directory; the writing operations refuse an
  // unknown topic (the topic store's error) and an empty work directory. The answer's
  // outcome comes only as the topic's "agent:" events.
  void AgentSendMessage(const std::string& topic_id, const std::string& text);
  void AgentStopStream(const std::string& topic_id);
  // null for an unknown topic or an empty work directory.
  std::optional<std::vector<agentchat::Message>> AgentGetHistory(const std::string& topic_id) const;
  void AgentClearHistory(const std::string& topic_id);
  // The defaults for an unknown topic or an empty work directory.
  agentchat::Config AgentGetConfig(const std::string& topic_id) const;
  void AgentSaveConfig(const std::string& topic_id, const agentchat::Config& config);
  // Built by Startup, never replaced; tests point its search hosts at a local server.
  const std::shared_ptr<agentchat::Manager>& AgentChat() const;
  // One-shot model calls (app_oneshot.cpp): one request each on the caller's thread, at
  // most smartcreate::kCallTimeout; Shutdown ends pending ones. Nothing is stored and no
  // event is sent. Errors name the provider and its host, never its key.
  smartcreate::SmartCreateResult SmartAnalyzeProject(const std::string& provider_id,
                                                     const std::string& model_id,
                                                     const std::string& description);
  std::string SmartGenerateScript(const std::string& provider_id, const std::string& model_id,
                                  const std::string& kind, const std::string& context,
                                  const std::string& intent);
  // Prompt skills (app_skills.cpp): global skills of the store, then the topic's project
  // skills; errors are the texts the page shows.
  std::vector<skillstore::Skill> ListSkillsForTopic(const std::string& topic_id) const;
  // The sentence that points the topic's agent at the skill's file (an ssh:// topic gets
  // a copy of a global skill in its project first).
  std::string MaterializeSkill(const std::string& topic_id, const std::string& skill_id);
  std::vector<skillstore::Skill> ListSkills() const;
  skillstore::Skill SaveSkill(skillstore::Skill skill);
  void DeleteSkill(const std::string& id);
  void ReorderSkills(const std::vector<std::string>& ids);
  // A model's proposal, not stored: the page fills its editor and the user saves.
  skillstore::Skill SmartCreateSkill(const std::string& provider_id, const std::string& model_id,
                                     const std::string& request, const std::string& existing_name,
                                     const std::string& existing_content);
  const std::shared_ptr<skillstore::Store>& SkillStore() const { return skill_store_; }

  // Cloud account and sync (app_cloud.cpp); errors are the texts the page shows.
  cloudsync::State CloudGetState() const;
  void CloudSetAPIBase(const std::string& base);
  // Both sync down right after; the login stays when that sync fails.
  void CloudLogin(const std::string& base, const std::string& username, const std::string& password);
  void CloudRegister(const std::string& base, const std::string& username, const std::string& password,
                     const std::string& display_name, const std::string& email);
  // Takes every synced provider, key included, off this machine (they return with the next login).
  void CloudLogout();
  void CloudUploadProvider(const std::string& id);
  // Deletes the cloud copy and the provider (or a built-in provider's settings) here.
  void CloudDeleteProvider(const std::string& id);
  void CloudUploadCommonConfig();
  void CloudSyncDown();
  // The command settings the last sync down changed, for the page to confirm or undo.
  std::vector<SyncedCommand> CloudSyncedCommands() const;
  const std::shared_ptr<cloudsync::Client>& Cloud() const { return cloud_; }

  // The one-shot completion service over the provider store; null before Startup.
  const std::shared_ptr<aiassist::Assistant>& AI() const { return ai_; }

  // Timers (app_scheduler.cpp), handed to the scheduler engine. Before Startup has built
  // it the lists are null, the count 0 and the settings zero, and the changes fail with
  // "调度器未初始化". A timer's prompt goes in as a bridge client's input would, with
  // source "timer"; each run arrives later as a run record and a "timer:run" event.
  std::optional<std::vector<scheduler::Timer>> ListTimers() const;
  scheduler::Timer CreateTimer(const scheduler::Timer& t);
  scheduler::Timer UpdateTimer(const scheduler::Timer& t);
  void DeleteTimer(const std::string& id);
  void SetTimerEnabled(const std::string& id, bool enabled);
  void RunTimerNow(const std::string& id);
  std::optional<std::vector<scheduler::TimerRun>> ListTimerRuns(int limit, const std::string& status) const;
  int CountUnseenTimerFailures() const;
  void MarkTimerFailuresSeen();
  scheduler::Config GetSchedulerConfig() const;
  void SetSchedulerConfig(const scheduler::Config& c);
  // A timer proposed by the model from one sentence; nothing is stored. Blocks for the
  // model request (at most smartcreate::kCallTimeout).
  scheduler::Timer SmartCreateTimer(const std::string& provider_id, const std::string& model_id,
                                    const std::string& description);
  // The engine; null before Startup built it and after Shutdown stopped it.
  std::shared_ptr<scheduler::Scheduler> Scheduler() const;

  // The file panel (app_files.cpp): local paths through the local explorer, ssh:// paths
  // through the SSH pool (ListDirectory, ListRecentFiles, ReadFileContent, GetFileInfo,
  // RenameFile, DeleteFile, CheckCopyConflicts and the copy's destination). Errors carry
  // the text the front end shows. Any thread.
  std::vector<fsexplorer::FileEntry> ListDirectory(const std::string& folder);
  std::vector<fsexplorer::FileEntry> ListRecentFiles(const std::string& root, int offset,
                                                     int limit);
  fsexplorer::FileContentResult ReadFileContent(const std::string& path);
  fsexplorer::FileEntry GetFileInfo(const std::string& path);
  bool FileExists(const std::string& path) const;
  std::vector<std::string> ListFilesRecursive(const std::string& folder) const;
  std::vector<std::string> SearchEntries(const std::string& folder, const std::string& query) const;
  // Within the entry's own folder; never replaces an existing entry.
  void RenameFile(const std::string& path, const std::string& new_name);
  // Local: into the trash unless permanent; remote: always permanent.
  void DeleteFile(const std::string& path, bool permanent);
  std::vector<std::string> CheckCopyConflicts(const std::vector<std::string>& sources,
                                              const std::string& dest);
  // A remote destination gets "fs:changed:<topic id>" afterwards when topic_id is set.
  void CopyPathToDir(const std::string& source, const std::string& dest,
                     const std::string& topic_id);
  std::string SSHClipUpload(const std::string& topic_id, const std::string& local_file);
  std::string SaveTempImage(const std::string& bytes) const;
  std::string ReadImageAsBase64(const std::string& path) const;
  // The desktop clipboard (app_clipboard.cpp), local files only. Reads give nothing
  // without a window or when the owning program does not answer within 3 s.
  std::optional<std::vector<std::string>> GetClipboardFiles() const;
  std::optional<std::string> GetClipboardImage() const;  // PNG bytes
  void SetClipboardFiles(const std::vector<std::string>& paths) const;
  bool ClipboardToolAvailable() const { return true; }
  // Always nothing: local images are served by "/local-img".
  std::optional<std::string> ReadLocalImageFile(const std::string& path) const;
  // The clipboard's files copied into folder under free names; the created paths.
  std::vector<std::string> PasteClipboardFilesInto(const std::string& folder) const;
  // The local-image endpoint "/local-img" (app_local_image.cpp), which the program's entry
  // puts in front of the window's own files. Runs on the shell's request workers; ssh://
  // reads run on a task per account. The hub must outlive the window shell.
  platform::Middleware LocalImageMiddleware();
  // Some topic's work folder names the account of this ssh:// path.
  bool isAllowedSSHAssetPath(const std::string& path) const;
  // The pick dialogs; "" when cancelled or without a window.
  std::string SelectDirectory(const std::string& default_dir) const;
  std::string SelectFile() const;

  // Directory watchers of the file panel (app_watch.cpp): at most one per topic, over its
  // local work folder (none for an ssh:// one); reports arrive as "fs:changed:<topic id>"
  // with the folder. None of them fails.
  void StartWatch(const std::string& topic_id);
  void StopWatch(const std::string& topic_id);
  void WatchAddDir(const std::string& topic_id, const std::string& folder);
  void WatchRemoveDir(const std::string& topic_id, const std::string& folder);

  // Desktop launchers (app_launch.cpp): the desktop's programs for a file or folder, and
  // commands in a new terminal. ssh:// paths are first pulled into their local edit copy.
  // Every start is argv only and not waited for; errors carry the text the front end shows.
  void OpenWithDefault(const std::string& path);
  void RunExecutableFile(const std::string& path) { OpenWithDefault(path); }
  bool IsExecutableFile(const std::string& path) const { (void)path; return false; }
  // http, https and mailto links only.
  void OpenURL(const std::string& url);
  void OpenInExplorer(const std::string& path);
  void OpenWithNotepad(const std::string& path);
  void OpenWindowsProperties(const std::string& path);
  // The window's file menu at the pointer; nothing for a missing path or without a window.
  void ShowShellContextMenu(const std::string& path);
  void OpenTerminalDetected(const std::string& folder);
  void OpenWithExternalTool(const std::string& tool_id, const std::string& path);
  void OpenTerminalAt(const std::string& folder, const std::string& terminal_id);
  void ExecuteFile(const std::string& path, const std::string& executor_id);
  std::vector<settings::FileExecutor> GetFileExecutors(const std::string& ext) const;
  void RunCommandInDir(const std::string& topic_id, const std::string& command);
  void RunShellCommandInDir(const std::string& folder, const std::string& command);
  // The local path a desktop program gets: ssh:// paths become their edit copy.
  std::string localizeIfSSH(const std::string& path);
  // Message boxes of the start-up wiring (the tray's quit question, the agent toggle's
  // result): they block the caller until answered; any thread may call. Without a window
  // a line goes to standard error and ShowConfirm answers false (Cancel).
  bool ShowConfirm(const std::string& title, const std::string& message);
  void ShowAlert(const std::string& title, const std::string& message);

  // Remote editing through local copies (app_sshedit.cpp): the copies changed since their
  // last pull, push or skip (a list of SftpEditPendingItem, null when none), and pushing
  // or skipping one. "SFTP 编辑管理器未初始化" before Startup.
  common::Json SftpEditPending() const;
  void SftpEditConfirmPush(const std::string& remote_path);
  void SftpEditSkip(const std::string& remote_path);

  // Run configurations of a topic's project.json (app_launch.cpp).
  bool HasRunConfig(const std::string& topic_id) const;
  std::vector<project::RunConfig> GetRunConfigs(const std::string& topic_id) const;
  void SaveRunConfigs(const std::string& topic_id, const std::vector<project::RunConfig>& list);
  void RunProject(const std::string& topic_id);
  void RunProjectByName(const std::string& topic_id, const std::string& name);

  const std::string& DataDirPath() const { return data_dir_; }
  const std::shared_ptr<topic::Store>& TopicStore() const { return topic_store_; }
  const std::shared_ptr<modelcfg::Store>& ModelCfgStore() const { return model_cfg_store_; }
  // The SSH connection pool and remote explorer; built with the hub, never replaced.
  fsexplorer::SSHExplorer& SSHPool() const { return *ssh_explorer_; }

 private:
  // The hub's one task group, handed by reference to the roads, managers and the bridge.
  // Declared first, so it is destroyed last: it joins every task before anything a task
  // might use goes. Shutdown closes it once the roads have stopped.
  const std::unique_ptr<common::Executor> exec_ = std::make_unique<common::Executor>();
  friend struct ShutdownProbe;  // the shut-down's tests read the executor

  // The agent-protocol road (acp_road.h); set by Startup, never replaced.
  std::shared_ptr<AcpRoad> acp_;
  // Startup: builds the road over the stores; Shutdown: stops it (app_acp_facade.cpp).
  void startACPRoad();
  void stopACPRoad();
  // The topic's conversation when the road has one (none is created; null before Startup).
  std::shared_ptr<acp::Conversation> findConversation(const std::string& topic_id) const;
  friend struct ACPCallbackProbe;     // tests reach the road's callbacks
  friend struct BroadcastStateProbe;  // and its state fan-out

  // The history views (history_road.h); set by Startup once the agent-protocol road
  // exists, never replaced. Startup builds it over the stores (app_history_facade.cpp).
  std::unique_ptr<HistoryViews> history_;
  void startHistoryViews();

  friend std::shared_ptr<App> NewApp();
  App();

  void StartTempCleanup();

  // Prerequisite installer: the running task's cancel and id, empty when none runs.
  std::mutex installer_mu_;
  std::optional<std::stop_source> installer_stop_;  // guarded by installer_mu_
  std::string installer_task_;                      // guarded by installer_mu_
  // Startup: the tool path's first refresh, as a task of its own.
  void startInstaller();
  // Self-update: Startup removes the old files and checks 5 s later (app_update.cpp).
  void startUpdater();
  std::shared_ptr<updater::Updater> updater_;  // set by Startup, never replaced
  std::stop_source update_stop_;               // requested by Shutdown
  std::atomic<bool> updating_{false};
  mutable std::mutex restart_mu_;
  std::filesystem::path restart_;  // guarded by restart_mu_

  // The terminal road (terminal_road.h); set by Startup, never replaced.
  std::shared_ptr<TerminalRoad> term_;
  // Startup: builds the road over the stores; Shutdown: stops it (app_terminal_facade.cpp).
  void startTerminalRoad(const std::string& data_dir);
  void stopTerminalRoad();

  // Topic operations.
  // Startup: gives topics with a model but no provider the provider listing that model.
  void migrateTopicProviders();

  // Built-in assistant: Startup builds the Manager right after the provider store;
  // Shutdown stops its answers before the executor drains them.
  void startAgentChat(const std::string& data_dir);
  void stopAgentChat();
  std::shared_ptr<agentchat::Manager> agent_chat_;

  // Cloud sync.
  std::shared_ptr<cloudsync::Client> cloudClient() const;
  void keepBeforeSync(const std::filesystem::path& file) const;
  void removeProviderLocally(const std::string& id);
  common::Json providerSnapshot(const std::string& id) const;
  void uploadProviderSnapshot(const std::string& id);
  void applyCloudProvider(const common::Json& payload);
  std::shared_ptr<cloudsync::Client> cloud_;
  mutable std::mutex synced_commands_mu_;
  std::vector<SyncedCommand> synced_commands_;

  // Prompt skills.
  struct SkillRemote {
    std::shared_ptr<sshfs::Connection> conn;
    std::string path;
  };
  struct SkillListing {
    std::vector<skillstore::Skill> skills;
    std::string error;
  };
  SkillRemote sshExplorerConn(const std::string& work_dir) const;
  std::vector<skillstore::Skill> loadProjectSkills(const topic::Topic& t) const;
  SkillListing listSkillsForTopic(const std::string& topic_id) const;
  std::shared_ptr<skillstore::Store> skill_store_;

  // Scheduler: Startup builds and starts the engine once the bridge adapter exists (timers
  // send through it); Shutdown stops its ticks first and records the runs still waiting
  // for an outcome once the roads have stopped.
  void startScheduler();
  void stopSchedulerTicks();
  void finishScheduler();
  mutable std::mutex scheduler_mu_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;  // guarded by scheduler_mu_
  std::shared_ptr<platform::SleepInhibitor> keep_awake_;  // set by startScheduler

  // Agent bridge.
  // Startup: creates the server over the data directory and starts it on bridgePort;
  // failures are logged and the hub goes on without (or with a stopped) bridge.
  void startAgentBridgeAtStartup();
  // Shutdown: stops the listener; a failure is only logged.
  void stopAgentBridgeAtShutdown();
  // The bridgePort setting as read now, 19721 when not positive.
  int bridgePortSetting() const;
  // Answers the server's requests; set by Startup before the server, destroyed after it.
  std::unique_ptr<BridgeAdapter> bridge_adapter_;
  // Set once by Startup (absent when its creation failed); read-only afterwards.
  std::shared_ptr<agentbridge::Server> bridge_;
  // Why creating the server failed; written once by Startup, read-only afterwards.
  std::string bridge_init_error_;

  // Relay-agent control: made by Startup once the bridge exists; Shutdown ends its waits
  // (the agent itself keeps running). Read-only afterwards.
  void startAgentControl();
  std::shared_ptr<AgentControl> agent_;

  // Written once by Startup, before any call is served; read-only afterwards.
  std::shared_ptr<platform::Shell> ctx_;
  std::shared_ptr<topic::Store> topic_store_;
  std::shared_ptr<settings::Store> settings_store_;
  std::shared_ptr<modelcfg::Store> model_cfg_store_;
  std::shared_ptr<aiassist::Assistant> ai_;
  // Requested by Shutdown: ends the one-shot calls still waiting for their provider.
  std::stop_source oneshot_stop_;
  std::unique_ptr<TempCleanupLoop> temp_cleanup_;
  // Remote editing (ssh_edit.h): made and started by Startup after the local explorer,
  // stopped by Shutdown after the watchers; never replaced.
  std::shared_ptr<sshEditMgr> ssh_edit_;
  void startSSHEditMgr(const std::string& data_dir);
  void stopSSHEditMgr();
  void serveLocalImage(const platform::WebRequest& request, const platform::WebAnswer& answer);
  // File panel helpers (app_files.cpp).
  bool isSSHTopicRoot(const std::string& path) const;
  fsexplorer::FileEntry buildVirtualPendrelEntry(const std::string& work_dir) const;
  // The local explorer; made by the constructor, never replaced.
  const std::unique_ptr<fsexplorer::Explorer> fs_explorer_;
  // Made by the constructor with an empty pool; its password lookup is set by Startup.
  const std::unique_ptr<fsexplorer::SSHExplorer> ssh_explorer_;
  std::string instance_id_;
  std::string data_dir_;  // fixed by Startup
  std::atomic<bool> force_quit_{false};
  std::atomic<bool> headless_{false};
  std::atomic<bool> started_{false};
  // Set when Startup returns or throws; the window may ask for an image before that.
  std::atomic<bool> startup_ended_{false};
  std::once_flag shutdown_once_;

  // Directory watchers, declared last so they end before anything their reports use.
  std::shared_ptr<fswatch::Watcher> findWatcher(const std::string& topic_id) const;
  // Shutdown: closes every watcher; the entries stay.
  void closeAllWatchers();
  mutable std::mutex watch_mu_;
  std::map<std::string, std::shared_ptr<fswatch::Watcher>> watchers_;  // guarded by watch_mu_
};

// Creates the hub: its maps and instance id ("<unix nanoseconds>-<pid>"). Cannot fail.
std::shared_ptr<App> NewApp();

}  // namespace pendrel::app
