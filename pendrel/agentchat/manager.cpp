/*
 * Takes a user's message, has a pipeline answer it in a spawned task and keeps history, events and
 * stops in step. SendMessage stores the message and resolves the provider, StartAnswer registers a
 * stop source and spawns the task, RunAnswer reports how it ended, and StoreAnswer saves the text
 * and starts a second task for key information. stop_mu_ guards the stop entries and the closed
 * flag; a mutex per work directory covers its history file. Tasks hold a shared_ptr to the
 * Manager, so it must be owned by one.
 */
#include "pendrel/agentchat/manager.h"

#include <algorithm>
#include <cassert>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/random.h"
#include "common/timefmt.h"
#include "pendrel/agentchat/files.h"
#include "pendrel/modelcfg/modelcfg.h"

namespace pendrel::agentchat {
namespace {

// The event carries the longer text, which tells the user what to do; the exception carries the
// short one.
constexpr std::string_view kNoModelEvent = "未配置模型，请先在模型栏添加模型";
constexpr std::string_view kNoModelError = "未配置模型";
// Files of an empty work directory would land in the program's current folder.
constexpr std::string_view kNoWorkDir = "话题没有工作目录";
constexpr std::string_view kClosing = "程序正在退出";

void RequireWorkDir(const std::string& work_dir) {
  if (work_dir.empty()) throw common::Error(std::string(kNoWorkDir));
}

// The fresh UUID is what SetKeyInfo later uses to find the message again. The time is local time
// in RFC 3339 form.
Message NewMessage(std::string role, std::string content, std::string model_id) {
  return Message{common::NewUuidV4(),
                 std::move(role),
                 std::move(content),
                 std::move(model_id),
                 "",
                 common::FormatRfc3339(common::ToLocal(common::Now()))};
}

// The events of the pipeline, sent on the Manager's emit.
class Sink : public EventSink {
 public:
  explicit Sink(std::function<void(const std::string&, const common::Json&)> emit)
      : emit_(std::move(emit)) {}
  void Emit(std::string_view event, const std::string& topic_id,
            const common::Json& payload) override {
    // The topic id is appended to the event name, so a listener can follow a single topic: event
    // "e" for topic "7" goes out as "e7". Without an emit function the event is dropped.
    if (emit_) emit_(std::string(event) + topic_id, payload);
  }

 private:
  const std::function<void(const std::string&, const common::Json&)> emit_;
};

}  // namespace

// One answer in flight: what its task needs, copied when it starts.
struct Manager::Answer {
  // Stays 0 until StartAnswer numbers the answer under stop_mu_.
  std::uint64_t id = 0;
  std::string topic_id;
  std::string work_dir;
  std::string content;
  Config config;
  // Ends with the message being answered, which SendMessage appends before the answer starts.
  std::vector<Message> history;
  providerInfo provider;
  ModelRef model;
};

Manager::Manager(ManagerDeps deps) : deps_(std::move(deps)), tools_(std::make_shared<ToolBox>()) {}

std::shared_ptr<Manager> NewManager(ManagerDeps deps) {
  // These are used later without a check. emit is not among them, because Sink copes without one.
  assert(deps.model_cfg && deps.exec && deps.run_pipeline && deps.extract_key_info);
  // sink_ is filled in after construction and Emit uses it unchecked. The shared_ptr is needed as
  // well, because the tasks call shared_from_this.
  auto m = std::make_shared<Manager>(std::move(deps));
  m->sink_ = std::make_shared<Sink>(m->deps_.emit);
  return m;
}

void Manager::Emit(std::string_view event, const std::string& topic_id,
                   const common::Json& payload) const {
  sink_->Emit(event, topic_id, payload);
}

// ---- configuration and history ----

Config Manager::LoadConfig(const std::string& work_dir) const {
  // Loading without a work directory gives the defaults, whereas saving without one throws.
  if (work_dir.empty()) return Config{};
  return ReadConfigFile(ConfigPath(work_dir, deps_.data_dir), deps_.data_dir);
}

void Manager::SaveConfig(const std::string& work_dir, const Config& config) const {
  RequireWorkDir(work_dir);
  WriteConfigFile(ConfigPath(work_dir, deps_.data_dir), deps_.data_dir, config);
}

// hist_mu_ covers only the map and is free again before the caller locks the returned mutex, so
// slow file work in one directory does not hold up another. The key is the string as given, so a
// directory must be spelled the same way to share its mutex.
std::shared_ptr<std::mutex> Manager::HistoryMutex(const std::string& work_dir) const {
  std::lock_guard lock(hist_mu_);
  auto& mu = hist_mutexes_[work_dir];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

std::vector<Message> Manager::LoadHistory(const std::string& work_dir) const {
  if (work_dir.empty()) return {};
  const auto mu = HistoryMutex(work_dir);
  std::lock_guard lock(*mu);
  return ReadHistoryFile(HistoryPath(work_dir, deps_.data_dir));
}

void Manager::SaveHistory(const std::string& work_dir, const std::vector<Message>& history) const {
  RequireWorkDir(work_dir);
  const auto mu = HistoryMutex(work_dir);
  std::lock_guard lock(*mu);
  WriteHistoryFile(HistoryPath(work_dir, deps_.data_dir), history);
}

void Manager::ClearHistory(const std::string& work_dir) const {
  RequireWorkDir(work_dir);
  const auto mu = HistoryMutex(work_dir);
  std::lock_guard lock(*mu);
  DeleteHistoryFile(HistoryPath(work_dir, deps_.data_dir));
}

// ---- the life of a message ----

providerInfo Manager::resolveProvider(const std::string& provider_id,
                                      const std::string& model_id) const {
  const std::vector<modelcfg::Provider> all = deps_.model_cfg->GetAllProviders();
  const auto it = std::find_if(all.begin(), all.end(),
                               [&](const modelcfg::Provider& p) { return p.ID == provider_id; });
  if (it == all.end()) throw common::Error("供应商不存在: " + provider_id);
  // Starts from the provider's defaults, and each non-empty user setting replaces its own field. A
  // host must come from one of the two, while an empty key is let through.
  providerInfo info{it->DefaultHost, "", it->ApiType, model_id};
  if (const auto user = deps_.model_cfg->GetUserConfig(provider_id)) {
    if (!user->APIKey.empty()) info.apiKey = user->APIKey;
    if (!user->Host.empty()) info.host = user->Host;
    if (!user->ApiType.empty()) info.apiType = user->ApiType;
  }
  if (info.host.empty()) throw common::Error(fmt::format("供应商 {} 未配置 API 地址", provider_id));
  return info;
}

// The message is stored and announced before a model is looked up, so one that cannot be answered
// still stays in the history. A missing model or provider is reported twice, by event and by
// exception; a closing program only by exception.
void Manager::SendMessage(const std::string& topic_id, const std::string& work_dir,
                          const std::string& content) {
  RequireWorkDir(work_dir);
  {
    // An early check, so that a closing program stores no new message. StartAnswer checks again,
    // because Shutdown can run in between.
    std::lock_guard lock(stop_mu_);
    if (closed_) throw common::Error(std::string(kClosing));
  }
  Answer answer{0, topic_id, work_dir, content, LoadConfig(work_dir), {}, {}, {}};
  const Message user = NewMessage("user", content, "");
  {
    // Reading, appending and writing share one lock; otherwise a message stored in between would
    // be overwritten.
    const auto mu = HistoryMutex(work_dir);
    std::lock_guard lock(*mu);
    const auto path = HistoryPath(work_dir, deps_.data_dir);
    answer.history = ReadHistoryFile(path);
    answer.history.push_back(user);
    try {
      WriteHistoryFile(path, answer.history);
    } catch (const std::exception&) {
      // The answer goes on; the front end already shows the message.
    }
  }
  // Sent with the history lock released: a handler that loads the history on this thread would
  // otherwise lock the same mutex twice.
  Emit(kEventUser, topic_id, user);
  if (answer.config.models.empty()) {
    Emit(kEventError, topic_id, kNoModelEvent);
    throw common::Error(std::string(kNoModelError));
  }
  answer.model = answer.config.models.front();
  try {
    answer.provider = resolveProvider(answer.model.providerId, answer.model.modelId);
  } catch (const common::Error& e) {
    Emit(kEventError, topic_id, e.what());
    throw;
  }
  StartAnswer(std::move(answer));
}

// The stop entry is made before the task is spawned. Otherwise a fast task could try to remove its
// entry before it exists, and the entry would then stay behind.
void Manager::StartAnswer(Answer answer) {
  std::stop_source source;
  {
    std::lock_guard lock(stop_mu_);
    if (closed_) throw common::Error(std::string(kClosing));
    answer.id = ++next_answer_;
    // The copy in the map shares its stop state with the one the task captures. A topic can have
    // several answers in flight, so each is kept under its own id.
    cancel_funcs_[answer.topic_id].emplace(answer.id, source);
  }
  const auto task = std::make_shared<const Answer>(std::move(answer));
  bool started = false;
  try {
    started = deps_.exec->Spawn("agent answer", [self = shared_from_this(), task, source] {
      self->RunAnswer(*task, source.get_token());
    });
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) {
    // The task will not run, so nothing else would remove the entry, and RunningAnswers would go
    // on counting it.
    RemoveStop(task->topic_id, task->id);
    throw common::Error(std::string(kClosing));
  }
}

// Success sends the done event. An error sends the error event unless a stop was requested; a
// stopped answer sends done with its partial text, or no event when there is none. Text is stored
// in all cases where there is any, even after an error.
void Manager::RunAnswer(const Answer& answer, std::stop_token stop) {
  // However the answer ends, its own stop entry goes, and only that one.
  struct Release {
    Manager& m;
    const Answer& a;
    ~Release() { m.RemoveStop(a.topic_id, a.id); }
  } release{*this, answer};
  const PipelineContext ctx{answer.topic_id, answer.work_dir, answer.content, answer.config,
                            answer.history,  answer.provider, sink_,          tools_};
  PipelineResult result;
  try {
    result = deps_.run_pipeline(ctx, stop);
  } catch (const std::exception& e) {
    // After an exception the text is still empty, so nothing is stored. A pipeline keeps partial
    // text by returning it together with an error.
    result.error = e.what();
  }
  // Event and history share this one message, so the front end and the file know it by the same
  // id.
  const Message message = NewMessage("assistant", result.text, answer.model.modelId);
  if (!result.error) {
    Emit(kEventDone, answer.topic_id, message);
  } else if (!stop.stop_requested()) {
    Emit(kEventError, answer.topic_id, *result.error);
  } else if (!result.text.empty()) {
    Emit(kEventDone, answer.topic_id, message);
  }
  if (!result.text.empty()) StoreAnswer(answer, message);
}

void Manager::StoreAnswer(const Answer& answer, const Message& message) {
  {
    const auto mu = HistoryMutex(answer.work_dir);
    std::lock_guard lock(*mu);
    // Read again: messages stored while the model answered must survive.
    const auto path = HistoryPath(answer.work_dir, deps_.data_dir);
    std::vector<Message> history = ReadHistoryFile(path);
    history.push_back(message);
    try {
      WriteHistoryFile(path, history);
    } catch (const std::exception&) {
      // The front end has the answer already; only a later reading misses it.
    }
  }
  // Started even when the write failed; SetKeyInfo then finds no message with this id and changes
  // nothing.
  ExtractKeyInfoAsync(answer.work_dir, message.id, answer.provider, message.content);
}

void Manager::ExtractKeyInfoAsync(const std::string& work_dir, const std::string& message_id,
                                  const providerInfo& provider, const std::string& text) {
  // Captures copies, because the Answer may be gone when the task runs. It follows shutdown_ and
  // not the answer's own token, so stopping a stream does not cancel the extraction.
  auto task = [self = shared_from_this(), work_dir, message_id, provider, text] {
    std::string key_info;
    try {
      key_info = self->deps_.extract_key_info(provider, text, self->shutdown_.get_token());
    } catch (const std::exception&) {
      return;  // key information is a nicety: no event, no log
    }
    if (!key_info.empty()) self->SetKeyInfo(work_dir, message_id, key_info);
  };
  try {
    if (!deps_.exec->Spawn("agent key info", std::move(task))) return;
  } catch (const std::system_error&) {
    // No thread to spare: the message stays without key information.
  }
}

void Manager::SetKeyInfo(const std::string& work_dir, const std::string& message_id,
                         const std::string& key_info) const {
  // Held from reading to writing, since another answer may be storing its message in the meantime.
  const auto mu = HistoryMutex(work_dir);
  std::lock_guard lock(*mu);
  const auto path = HistoryPath(work_dir, deps_.data_dir);
  std::vector<Message> history = ReadHistoryFile(path);
  // Never overwritten, and a cleared history is not written back.
  const auto it = std::find_if(history.begin(), history.end(), [&](const Message& m) {
    return m.id == message_id && m.keyInfo.empty();
  });
  if (it == history.end()) return;
  it->keyInfo = key_info;
  try {
    WriteHistoryFile(path, history);
  } catch (const std::exception&) {
    // As any other history write of an answer.
  }
}

// ---- stops ----

void Manager::RemoveStop(const std::string& topic_id, std::uint64_t answer_id) {
  std::lock_guard lock(stop_mu_);
  const auto it = cancel_funcs_.find(topic_id);
  if (it == cancel_funcs_.end()) return;
  it->second.erase(answer_id);
  if (it->second.empty()) cancel_funcs_.erase(it);
}

// Only requests the stops and does not wait; each entry stays until its RunAnswer ends.
// request_stop runs registered stop callbacks on this thread while stop_mu_ is held, so none of
// them may take that lock.
void Manager::StopStream(const std::string& topic_id) {
  std::lock_guard lock(stop_mu_);
  const auto it = cancel_funcs_.find(topic_id);
  if (it == cancel_funcs_.end()) return;
  for (auto& [id, source] : it->second) source.request_stop();
}

// Also counts answers that were told to stop but are still winding down or being stored.
std::size_t Manager::RunningAnswers(const std::string& topic_id) const {
  std::lock_guard lock(stop_mu_);
  const auto it = cancel_funcs_.find(topic_id);
  return it == cancel_funcs_.end() ? 0 : it->second.size();
}

void Manager::SetSearchHosts(const std::string& tavily, const std::string& duckduckgo) {
  tools_->SetSearchHosts(tavily, duckduckgo);
}

// Sets the flag and stops the answers under one lock, so an answer is either registered before and
// stopped here, or refused by StartAnswer. It returns without waiting for the tasks; shutdown_
// reaches the key information tasks, which have no entry in the map.
void Manager::Shutdown() {
  std::lock_guard lock(stop_mu_);
  closed_ = true;
  for (auto& [topic_id, answers] : cancel_funcs_) {
    for (auto& [id, source] : answers) source.request_stop();
  }
  shutdown_.request_stop();
}

}  // namespace pendrel::agentchat
