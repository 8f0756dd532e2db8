#include "common/serial_queues.h"

#include <utility>

namespace common {

SerialQueues::SerialQueues(Spawn spawn)
    : spawn_(std::move(spawn)), state_(std::make_shared<State>()) {}

void SerialQueues::Post(const std::string& key, Task task) {
  std::lock_guard lock(state_->mu);
  auto [it, fresh] = state_->queues.try_emplace(key);
  it->second.push_back(std::move(task));
  if (!fresh) return;  // the key's runner is alive and will reach the task
  // Started under the lock, so a failure removes exactly this task: no other could join
  // the queue meanwhile. The runner only waits for the lock, never the other way round.
  try {
    spawn_([state = state_, key] { Drain(state, key); });
  } catch (...) {
    state_->queues.erase(it);
    throw;
  }
}

std::size_t SerialQueues::ActiveKeys() const {
  std::lock_guard lock(state_->mu);
  return state_->queues.size();
}

void SerialQueues::Drain(const std::shared_ptr<State>& state, const std::string& key) {
  for (;;) {
    Task task;
    {
      std::lock_guard lock(state->mu);
      auto it = state->queues.find(key);
      if (it->second.empty()) {
        state->queues.erase(it);
        return;
      }
      task = std::move(it->second.front());
      it->second.pop_front();
    }
    task();
  }
}

}  // namespace common
