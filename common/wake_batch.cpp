#include "common/wake_batch.h"

#include <exception>

namespace common {

thread_local WakeBatch* WakeBatch::current_ = nullptr;

WakeBatch::WakeBatch() {
  if (current_ != nullptr) return;
  current_ = this;
  owner_ = true;
}

WakeBatch::~WakeBatch() {
  if (!owner_) return;
  Release();
  current_ = nullptr;
}

void WakeBatch::Release() {
  if (!owner_ || held_.empty()) return;
  // Closed while they run: a wake-up that queues again wakes at once rather than into the
  // list being emptied.
  current_ = nullptr;
  std::vector<std::pair<const void*, std::function<void()>>> due;
  due.swap(held_);
  for (auto& [key, wake] : due) {
    try {
      wake();
    } catch (const std::exception&) {
      // A wake-up that failed leaves its queue to the next one; the others still run.
    }
  }
  current_ = this;
}

}  // namespace common
