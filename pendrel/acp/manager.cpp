/*
 * Maps each topic id to a slot and forwards every operation to the client in it. A start first
 * puts an empty slot in the table, builds and launches the client with the table unlocked, and
 * then fills the slot only if it is still the one in the table. Removing a slot is therefore also
 * how a stop or a disconnect cancels a start under way. Client events go through a shared block
 * that feeds the hub and the usage records, which are kept apart from the table and its lock.
 */
#include "pendrel/acp/manager.h"

#include <chrono>
#include <future>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/executor.h"
#include "common/log.h"
#include "pendrel/acp/event_kind.h"

namespace pendrel::acp {

// The three callbacks are set in NewManager before a client can exist and are only read
// afterwards, so clients on different threads can use them without a lock.
struct Manager::Shared {
  EventFn hub_event;
  PermissionFn on_permission;
  UsageFn on_usage_changed;
  usageStore usage;

  // Every client event: to the hub first, then into the usage records.
  void OnEvent(const std::string& topic_id, const std::string& type, const EventData& data) {
    if (hub_event) hub_event(topic_id, type, data);
    const EventKind kind = EventKindFromName(type);
    if (kind != EventKind::kUsage && kind != EventKind::kMsgUsage) return;
    // An empty result from apply means there is no record to report, so the usage callback is
    // skipped.
    if (auto record = usage.apply(topic_id, data.Text(), kind); record && on_usage_changed) {
      on_usage_changed(topic_id, *record);
    }
  }
};

namespace {

// Shortens an id for log lines: "0123456789abcdef-topic" becomes "01234567". An id shorter than
// eight characters comes back whole.
std::string ShortTopic(const std::string& topic_id) { return topic_id.substr(0, 8); }

common::Error NoSession(const std::string& topic_id) {
  return common::Error("话题 " + topic_id + " 无 ACP 会话");
}

}  // namespace

std::shared_ptr<Manager> Manager::NewManager(common::Executor& exec, EventFn on_event,
                                             PermissionFn on_permission, UsageFn on_usage_changed) {
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr must exist
  // before the first start, because disconnectHandler calls weak_from_this.
  std::shared_ptr<Manager> m(new Manager(exec));
  m->shared_ = std::make_shared<Shared>();
  m->shared_->hub_event = std::move(on_event);
  m->shared_->on_permission = std::move(on_permission);
  m->shared_->on_usage_changed = std::move(on_usage_changed);
  return m;
}

void Manager::Start(const std::string& topic_id, const std::string& work_dir,
                    const std::string& tool_name, const std::string& command,
                    const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env,
                    const std::string& existing_session_id, const std::string& data_dir,
                    const std::string& parent_session_id) {
  // startClient runs both callables before it returns, so capturing the arguments by reference is
  // enough.
  startClient(
      topic_id, work_dir, tool_name, data_dir, parent_session_id, false, [](Client&) {},
      [&](Client& c) { c.Start(command, args, env, existing_session_id); });
}

void Manager::Attach(const std::string& topic_id, const std::string& work_dir,
                     const std::string& tool_name, const std::string& data_dir,
                     const std::string& remote_os, const std::string& remote_cwd,
                     std::unique_ptr<ByteWriter> in, std::unique_ptr<ByteReader> out,
                     std::unique_ptr<ByteReader> err, StopFn stop,
                     const std::string& existing_session_id, const std::string& parent_session_id) {
  startClient(
      topic_id, work_dir, tool_name, data_dir, parent_session_id, true,
      [&](Client& c) { c.SetRemote(remote_os, remote_cwd); },
      [&](Client& c) {
        // The streams are moved only when startClient gets as far as launching. On its early
        // returns this lambda never runs, and they are still in the parameters below.
        c.AttachStdio(std::move(in), std::move(out), std::move(err), std::move(stop),
                      existing_session_id);
      });
  // A start under way or a running agent kept the topic: the streams handed in were not
  // taken, so their remote side is ended here rather than left running.
  if (in) in->Close();
  if (stop) {
    // A failing stop is only logged, because the topic already has its agent or a start under way
    // and Attach counts as successful.
    try {
      stop();
    } catch (const std::exception& e) {
      common::Log("acp", "Attach({}): stop of unused streams failed: {}", ShortTopic(topic_id),
                  e.what());
    }
  }
}

// Reserves the topic under the lock, launches without it, then locks again to publish the client.
// A normal return does not prove that this call launched anything: a duplicate, an active client
// and a cancelled start all return without an error.
void Manager::startClient(const std::string& topic_id, const std::string& work_dir,
                          const std::string& tool_name, const std::string& data_dir,
                          const std::string& parent_session_id, bool is_attach,
                          const std::function<void(Client&)>& configure, const Launch& launch) {
  auto slot = std::make_shared<Slot>();
  {
    std::unique_lock lock(mu_);
    if (auto it = clients_.find(topic_id); it != clients_.end()) {
      std::shared_ptr<Client> existing = it->second->client;
      if (!existing) {
        lock.unlock();
        if (!is_attach) {
          common::Log("acp", "Start({}): already starting, skip duplicate", ShortTopic(topic_id));
        }
        return;
      }
      if (existing->IsActive()) {
        lock.unlock();
        // The local shared_ptr keeps the client alive here even if another thread removes its slot
        // after the unlock.
        existing->EmitSessionInfo();
        return;
      }
      // The ended client's entry must go first, since emplace does not replace an existing key.
      clients_.erase(it);
    }
    clients_.emplace(topic_id, slot);
  }
  std::shared_ptr<Client> client;
  try {
    client = Client::NewClient(
        exec_, topic_id, work_dir, tool_name, data_dir,
        [shared = shared_](const std::string& t, const std::string& type, const EventData& data) {
          shared->OnEvent(t, type, data);
        },
        shared_->on_permission, disconnectHandler(slot));
    // Sub-topic and remote settings are applied before the launch, so they are in place when the
    // client begins to talk to its agent.
    if (!parent_session_id.empty()) client->SetSubTopic(parent_session_id);
    configure(*client);
    launch(*client);
  } catch (...) {
    // The removal goes by slot, not by topic id: if the topic was stopped and started again during
    // this launch, the newer start's entry stays.
    removeIfOwn(topic_id, slot);
    throw;
  }
  {
    std::unique_lock lock(mu_);
    // Example: start A inserts slot 1, Stop removes it, start B inserts slot 2. A then finds slot
    // 2, does not publish its client and stops it below, leaving B untouched. A disconnect during
    // the launch removes slot 1 as well and ends the same way.
    if (auto it = clients_.find(topic_id); it != clients_.end() && it->second == slot) {
      slot->client = client;
      return;
    }
  }
  if (is_attach) {
    common::Log("acp", "Attach({}): canceled during startup, cleaning up", ShortTopic(topic_id));
  } else {
    common::Log("acp", "Start({}): canceled during startup, killing just-spawned process",
                ShortTopic(topic_id));
  }
  client->Stop();
}

DisconnectFn Manager::disconnectHandler(const std::shared_ptr<Slot>& slot) {
  // Weak references only: the client holds this handler, the table holds the client.
  return [weak_self = weak_from_this(), weak_slot = std::weak_ptr<Slot>(slot),
          shared = shared_](const std::string& topic_id) {
    // If the manager or the slot is already gone, there is no entry left to remove.
    if (auto self = weak_self.lock()) {
      if (auto own = weak_slot.lock()) self->removeIfOwn(topic_id, own);
    }
    // Sent after the removal, so a hub that restarts the topic in response does not meet this
    // client's old entry. It is sent even when the manager no longer exists.
    shared->OnEvent(topic_id, std::string(ToName(EventKind::kDisconnected)), std::string());
  };
}

bool Manager::removeIfOwn(const std::string& topic_id, const std::shared_ptr<Slot>& slot) {
  std::unique_lock lock(mu_);
  auto it = clients_.find(topic_id);
  if (it == clients_.end() || it->second != slot) return false;
  clients_.erase(it);
  return true;
}

void Manager::Stop(const std::string& topic_id) {
  std::shared_ptr<Client> client;
  {
    std::unique_lock lock(mu_);
    auto it = clients_.find(topic_id);
    if (it == clients_.end()) return;
    // For a start under way this is null, and erasing the entry is the whole cancellation:
    // startClient notices the missing slot and stops the client itself.
    client = it->second->client;
    clients_.erase(it);
  }
  if (client) client->Stop();
}

void Manager::StopAll() {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::unique_lock lock(mu_);
    for (const auto& [topic_id, slot] : clients_) {
      if (slot->client) clients.push_back(slot->client);
    }
    // Starts under way are cancelled too, but their clients are not in the list and are not waited
    // for.
    clients_.clear();
  }
  if (clients.empty()) return;
  common::Log("acp", "stopping {} ACP sessions...", clients.size());
  // Side by side, so agents that ignore their closed input cost one wait in all.
  std::vector<std::future<void>> stops;
  for (const auto& client : clients) {
    // The promise is shared with the task because the task may finish after this function has
    // timed out and returned.
    auto stopped = std::make_shared<std::promise<void>>();
    stops.push_back(stopped->get_future());
    if (!exec_.Spawn("acp stop", [client, stopped] {
          client->Stop();
          stopped->set_value();
        })) {
      // When the executor does not take the task, the stop runs on this thread, and its future is
      // ready before the wait below begins.
      client->Stop();
      stopped->set_value();
    }
  }
  // One deadline covers all clients: if the first uses up the five seconds, the others get no
  // further wait. Futures made from a promise do not block when destroyed, so returning early is
  // possible.
  const auto deadline = std::chrono::steady_clock::now() + kStopAllWait;
  bool all = true;
  for (auto& stop : stops) {
    all = all && stop.wait_until(deadline) == std::future_status::ready;
  }
  if (all) {
    common::Log("acp", "all ACP sessions stopped");
  } else {
    common::Log("acp", "timeout waiting for ACP sessions to stop");
  }
}

std::shared_ptr<Client> Manager::find(const std::string& topic_id) const {
  std::shared_lock lock(mu_);
  auto it = clients_.find(topic_id);
  return it == clients_.end() ? nullptr : it->second->client;
}

// Throws while a start is still under way, too. It does not check IsActive, so the returned client
// may already have ended.
std::shared_ptr<Client> Manager::require(const std::string& topic_id) const {
  auto client = find(topic_id);
  if (!client) throw NoSession(topic_id);
  return client;
}

void Manager::SendPromptAsync(const std::string& topic_id, const std::string& text,
                              const std::string& model_id) {
  // The temporary shared_ptr lives until the call ends, so a concurrent Stop cannot destroy the
  // client in the middle of it.
  require(topic_id)->SendPromptAsync(text, model_id);
}

void Manager::RespondPermission(const std::string& topic_id, const std::string& request_id,
                                const std::string& option_id) {
  require(topic_id)->RespondPermission(request_id, option_id);
}

void Manager::RespondPermissionChoice(const std::string& topic_id, const std::string& request_id,
                                      bool granted) {
  require(topic_id)->RespondPermissionChoice(request_id, granted);
}

std::string Manager::SetModel(const std::string& topic_id, const std::string& model_id,
                              const std::string& provider_id) {
  return require(topic_id)->SetModel(model_id, provider_id);
}

std::string Manager::SetMode(const std::string& topic_id, const std::string& mode_id) {
  return require(topic_id)->SetMode(mode_id);
}

std::string Manager::SetConfigOption(const std::string& topic_id, const std::string& option_id,
                                     const std::string& value) {
  return require(topic_id)->SetConfigOption(option_id, value);
}

void Manager::Cancel(const std::string& topic_id) { require(topic_id)->Cancel(); }

bool Manager::EnsureModelOptions(const std::string& topic_id,
                                 const std::vector<std::map<std::string, std::string>>& models,
                                 const std::string& current_model_id) {
  auto client = find(topic_id);
  return client && client->EnsureModelOptions(models, current_model_id);
}

void Manager::AuthSelect(const std::string& topic_id, const std::string& method_id) {
  if (auto client = find(topic_id)) client->RespondAuth(method_id);
}

void Manager::EmitSessionInfo(const std::string& topic_id) {
  if (auto client = find(topic_id); client && client->IsActive()) client->EmitSessionInfo();
}

std::string Manager::GetSessionID(const std::string& topic_id) const {
  auto client = find(topic_id);
  return client ? client->GetSessionID() : std::string();
}

bool Manager::IsRunning(const std::string& topic_id) const {
  auto client = find(topic_id);
  return client && client->IsActive();
}

bool Manager::IsPromptBusy(const std::string& topic_id) const {
  auto client = find(topic_id);
  return client && client->IsPromptBusy();
}

std::vector<ProcessInfo> Manager::ListProcesses() const {
  std::vector<ProcessInfo> out;
  std::shared_lock lock(mu_);
  for (const auto& [topic_id, slot] : clients_) {
    // Both client calls run under the shared table lock, so neither may lead back to an operation
    // that changes the table.
    if (slot->client && slot->client->IsActive()) out.push_back(slot->client->Info());
  }
  return out;
}

// Usage is independent of the client table: stopping a topic leaves its record readable until
// ClearUsage.
std::optional<TopicUsage> Manager::GetUsage(const std::string& topic_id) const {
  return shared_->usage.get(topic_id);
}

std::map<std::string, TopicUsage> Manager::GetAllUsage() const { return shared_->usage.all(); }

void Manager::ClearUsage(const std::string& topic_id) { shared_->usage.clear(topic_id); }

}  // namespace pendrel::acp
