#pragma once
// OneShot: a signal that fires once and stays fired, for "this loop has ended" or "that
// answer has come". Waiters wake when it fires, or return false when their time runs out.
//
//   common::OneShot done;
//   exec.Spawn("read loop", [&done] { Loop(); done.Fire(); });
//   if (!done.WaitFor(2s)) Log("read loop stuck");
//
// Not for repeated events (use a condition variable over the state itself). Thread-safe;
// Fire may come before, during or after the waits. Not copyable: waiters share one object,
// held by shared_ptr when it must outlive its creator.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Wakes every waiter; later calls change nothing.
  void Fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }

  // True once fired; false when d passed first.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return fired_; });
  }

  template <typename Clock, typename Duration>
  bool WaitUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

}  // namespace common
