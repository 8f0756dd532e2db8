#pragma once
// Keeps the hub alive for callbacks and background tasks in flight when it shuts down,
// and refuses new ones after. Tasks hold the gate by shared_ptr, so a task that wakes
// after the hub is gone finds it closed and does nothing.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "common/log.h"

namespace pendrel::app {

class CallbackGate {
 public:
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) cv_.notify_all();
  }
  // Refuses new entries and waits for those inside.
  void Close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return active_ == 0; });
  }
  // Sleeps for d unless the gate closes first; false when it closed.
  bool SleepUnlessClosed(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, d, [&] { return closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
  int active_ = 0;       // guarded by mu_
};

// Runs f unless the gate is closed; the gate stays entered while f runs. Exceptions are
// logged under tag: a callback never throws into its caller.
template <typename F>
void Gated(const std::shared_ptr<CallbackGate>& gate, F&& f, const char* tag = "session") {
  if (!gate->Enter()) return;
  try {
    f();
  } catch (const std::exception& e) {
    common::Log(tag, "callback failed: {}", e.what());
  }
  gate->Leave();
}

}  // namespace pendrel::app
