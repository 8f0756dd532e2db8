/*
 * Keeps the last known state of each topic in one map, fed by session changes, chat events and
 * direct writes. Readers share the lock; writers hold it alone from first look to last write, so
 * no other update slips in between. A topic without an entry reads as unknown.
 */
#include "pendrel-cli/statemachine/machine.h"

#include <mutex>

#include "common/event_kind.h"

namespace pcli::statemachine {

State Machine::Get(const std::string& topic_id) const {
  std::shared_lock lock(mu_);
  const auto it = states_.find(topic_id);
  return it == states_.end() ? State(kUnknown) : it->second;
}

void Machine::Set(const std::string& topic_id, const State& state) {
  std::unique_lock lock(mu_);
  states_[topic_id] = state;
}

void Machine::InvalidateAll() {
  std::unique_lock lock(mu_);
  states_.clear();
}

void Machine::OnSessionState(const std::string& topic_id, const std::string& session_state) {
  std::unique_lock lock(mu_);
  if (session_state == kStopped || session_state == kStarting) {
    states_[topic_id] = session_state;
    return;
  }
  // Other session states change nothing.
  if (session_state != "running") return;
  const auto it = states_.find(topic_id);
  const State current = it == states_.end() ? State(kUnknown) : it->second;
  // A running session that is already idle, busy or asking keeps the finer state.
  if (current == kUnknown || current == kStarting || current == kStopped) {
    states_[topic_id] = kIdle;
  }
}

void Machine::OnACPEvent(const std::string& topic_id, const std::string& event_type) {
  using common::wire::EventKind;
  const EventKind kind = common::wire::EventKindFromName(event_type);
  std::unique_lock lock(mu_);
  if (kind == EventKind::kPromptDone) {
    states_[topic_id] = kIdle;
    return;
  }
  if (kind == EventKind::kTool || kind == EventKind::kDelta || kind == EventKind::kThinking ||
      kind == EventKind::kUserMsg) {
    // A topic not seen before gets an empty string here, which differs from busy, so it becomes
    // busy as well.
    auto& state = states_[topic_id];
    if (state != kBusy) state = kBusy;
  }
}

}  // namespace pcli::statemachine
