#pragma once
// Keeps a road alive for the callbacks of its managers in flight when the road stops, and
// refuses new ones after. Callbacks and the road's tasks on the executor hold the gate by
// shared_ptr, so one that comes after the road stopped finds it closed and does nothing.
//
// Why the executor's close-and-drain is not enough: each road stops before the hub closes
// the executor, and a stop sets off callbacks of its own (a console's "stopped" report, a
// restart after a rejected session id) that would start sessions again or reach the page
// and the bridge while the hub shuts down; Close also waits for a callback inside, so the
// road's stop after it meets no start in flight. A task still running past the drain's
// bound is left to itself by the executor; the closed gate keeps it off the road.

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
