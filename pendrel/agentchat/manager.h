#pragma once
// Manager: the built-in assistant of the hub. It keeps each work directory's
// configuration and chat history (files.h), stores a user message, answers it on a task
// of its own through the answer pipeline and reports by per-topic events (types.h).
//
//   auto chat = agentchat::NewManager({.model_cfg = store, .exec = &exec, .data_dir = dir,
//                                      .emit = send_event, .run_pipeline = runPipeline,
//                                      .extract_key_info = extractKeyInfo});
//   chat->SendMessage(topic_id, work_dir, "hello");   // returns once the answer task runs
//   chat->StopStream(topic_id);
//   chat->Shutdown();                                 // before the executor's Close
//
// Threads: every operation may be called from any thread. Answers and key-information
// tasks run on the executor and hold a shared_ptr to the Manager. Stop entries are per
// topic; configuration and history per work directory (topics of one work directory share
// them).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "common/executor.h"
#include "pendrel/agentchat/tools.h"
#include "pendrel/agentchat/types.h"

namespace pendrel::modelcfg {
class Store;
}

namespace pendrel::agentchat {

struct ManagerDeps {
  std::shared_ptr<modelcfg::Store> model_cfg;
  common::Executor* exec = nullptr;  // the hub's; outlives the Manager's tasks
  std::string data_dir;
  // Sends one front-end event: the full name ("agent:done:<topic id>") and its payload.
  std::function<void(const std::string& name, const common::Json& payload)> emit;
  // The answer pipeline: runPipeline and extractKeyInfo, or a test's doubles.
  std::function<PipelineResult(const PipelineContext&, std::stop_token)> run_pipeline;
  std::function<std::string(const providerInfo&, const std::string&, std::stop_token)>
      extract_key_info;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // Use NewManager.
  explicit Manager(ManagerDeps deps);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The defaults overlaid by agent_config.json; never fails.
  Config LoadConfig(const std::string& work_dir) const;
  // Throws common::Error (an empty work directory is refused).
  void SaveConfig(const std::string& work_dir, const Config& config) const;
  // Under the work directory's history lock; empty when there is none. Never fails.
  std::vector<Message> LoadHistory(const std::string& work_dir) const;
  // Throw common::Error.
  void SaveHistory(const std::string& work_dir, const std::vector<Message>& history) const;
  void ClearHistory(const std::string& work_dir) const;

  // Stores the user message, emits "agent:user:" and starts the answer. Throws
  // common::Error ("未配置模型", a provider that cannot be resolved, an empty work
  // directory, or a hub that is shutting down); the outcome of a started answer comes
  // only as events.
  void SendMessage(const std::string& topic_id, const std::string& work_dir,
                   const std::string& content);
  // Stops every running answer of the topic; nothing when there is none.
  void StopStream(const std::string& topic_id);
  // Answers of the topic that have not ended yet.
  std::size_t RunningAnswers(const std::string& topic_id) const;

  // The search services' base addresses (tests point them at a local server).
  void SetSearchHosts(const std::string& tavily, const std::string& duckduckgo);

  // Refuses new messages and stops every answer and key-information task; the hub's
  // executor then drains them. Idempotent.
  void Shutdown();

 private:
  struct Answer;
  // Registers the answer's stop entry and spawns its task; throws when shut down.
  void StartAnswer(Answer answer);
  void RunAnswer(const Answer& answer, std::stop_token stop);
  void StoreAnswer(const Answer& answer, const Message& message);
  void ExtractKeyInfoAsync(const std::string& work_dir, const std::string& message_id,
                           const providerInfo& provider, const std::string& text);
  void SetKeyInfo(const std::string& work_dir, const std::string& message_id,
                  const std::string& key_info) const;
  providerInfo resolveProvider(const std::string& provider_id, const std::string& model_id) const;
  std::shared_ptr<std::mutex> HistoryMutex(const std::string& work_dir) const;
  void RemoveStop(const std::string& topic_id, std::uint64_t answer_id);
  void Emit(std::string_view event, const std::string& topic_id, const common::Json& payload) const;

  const ManagerDeps deps_;
  const std::shared_ptr<ToolBox> tools_;
  std::shared_ptr<EventSink> sink_;  // set by NewManager, never replaced

  mutable std::mutex hist_mu_;  // guards hist_mutexes_
  // One per work directory used, never removed.
  mutable std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> hist_mutexes_;

  mutable std::mutex stop_mu_;  // guards cancel_funcs_, next_answer_, closed_
  // topic id -> the running answers' stops, by answer number.
  std::map<std::string, std::map<std::uint64_t, std::stop_source>, std::less<>> cancel_funcs_;
  std::uint64_t next_answer_ = 0;
  bool closed_ = false;
  // Ends the key-information tasks at shut-down.
  std::stop_source shutdown_;

  friend std::shared_ptr<Manager> NewManager(ManagerDeps deps);
};

std::shared_ptr<Manager> NewManager(ManagerDeps deps);

}  // namespace pendrel::agentchat
