#pragma once
// The agent-protocol clients of all topics, at most one per topic, and the latest usage
// of each topic. The hub creates one Manager (as a shared_ptr) and reaches every agent
// through it by topic id.
//
// Threads: every operation may be called from any thread. The table lock is held only
// for short steps, never while a client starts, stops or talks to its agent. Background
// work (StopAll's stops) holds shared_ptrs to what it touches, so it may outlive the
// manager. Errors are common::Error exceptions with the user's text.

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pendrel/acp/client.h"
#include "pendrel/acp/streams.h"
#include "pendrel/acp/usage.h"

namespace pendrel::acp {

// Called after a topic's usage record changed, with a copy of it.
using UsageFn = std::function<void(const std::string&, const TopicUsage&)>;

inline constexpr std::chrono::seconds kStopAllWait{5};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // The clients' tasks run on exec, which must outlive the manager and its clients.
  static std::shared_ptr<Manager> NewManager(common::Executor& exec, EventFn on_event,
                                             PermissionFn on_permission, UsageFn on_usage_changed);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Launches the topic's agent; a start already under way or an active client makes it
  // succeed at once (the latter re-emits the session information). Throws the client's
  // start error.
  void Start(const std::string& topic_id, const std::string& work_dir, const std::string& tool_name,
             const std::string& command, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& existing_session_id,
             const std::string& data_dir, const std::string& parent_session_id);
  // The same for an agent started elsewhere (over SSH), given its three streams.
  void Attach(const std::string& topic_id, const std::string& work_dir,
              const std::string& tool_name, const std::string& data_dir,
              const std::string& remote_os, const std::string& remote_cwd,
              std::unique_ptr<ByteWriter> in, std::unique_ptr<ByteReader> out,
              std::unique_ptr<ByteReader> err, StopFn stop, const std::string& existing_session_id,
              const std::string& parent_session_id);
  // Never fails; a start under way is cancelled.
  void Stop(const std::string& topic_id);
  // Stops every client at once; returns when all are stopped or after kStopAllWait.
  void StopAll();

  // Throw "话题 %s 无 ACP 会话" without a client.
  void SendPromptAsync(const std::string& topic_id, const std::string& text,
                       const std::string& model_id);
  void RespondPermission(const std::string& topic_id, const std::string& request_id,
                         const std::string& option_id);
  // Grant or refusal by option kind (Client::RespondPermissionChoice).
  void RespondPermissionChoice(const std::string& topic_id, const std::string& request_id,
                               bool granted);
  std::string SetModel(const std::string& topic_id, const std::string& model_id,
                       const std::string& provider_id);
  std::string SetMode(const std::string& topic_id, const std::string& mode_id);
  std::string SetConfigOption(const std::string& topic_id, const std::string& option_id,
                              const std::string& value);
  void Cancel(const std::string& topic_id);

  // Without a client: false, nothing, empty text.
  bool EnsureModelOptions(const std::string& topic_id,
                          const std::vector<std::map<std::string, std::string>>& models,
                          const std::string& current_model_id);
  void AuthSelect(const std::string& topic_id, const std::string& method_id);
  void EmitSessionInfo(const std::string& topic_id);
  std::string GetSessionID(const std::string& topic_id) const;
  bool IsRunning(const std::string& topic_id) const;
  bool IsPromptBusy(const std::string& topic_id) const;
  // Active clients, in no particular order.
  std::vector<ProcessInfo> ListProcesses() const;

  std::optional<TopicUsage> GetUsage(const std::string& topic_id) const;
  std::map<std::string, TopicUsage> GetAllUsage() const;
  void ClearUsage(const std::string& topic_id);

 private:
  // What the clients' callbacks use; shared with them so that it outlives the manager.
  struct Shared;
  // A table entry. It belongs to the start that made it; a null client marks that
  // start as still under way. Entries are compared by identity.
  struct Slot {
    std::shared_ptr<Client> client;  // guarded by mu_
  };
  using Launch = std::function<void(Client&)>;

  explicit Manager(common::Executor& exec) : exec_(exec) {}
  void startClient(const std::string& topic_id, const std::string& work_dir,
                   const std::string& tool_name, const std::string& data_dir,
                   const std::string& parent_session_id, bool is_attach,
                   const std::function<void(Client&)>& configure, const Launch& launch);
  // The topic's started client (placeholders count as none), looked up under the read lock.
  std::shared_ptr<Client> find(const std::string& topic_id) const;
  std::shared_ptr<Client> require(const std::string& topic_id) const;
  DisconnectFn disconnectHandler(const std::shared_ptr<Slot>& slot);
  void onDisconnect(const std::string& topic_id, const std::shared_ptr<Slot>& slot);
  bool removeIfOwn(const std::string& topic_id, const std::shared_ptr<Slot>& slot);

  common::Executor& exec_;
  std::shared_ptr<Shared> shared_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>> clients_;  // guarded by mu_
};

}  // namespace pendrel::acp
