#pragma once
// SleepInhibitor: keeps the machine from going to sleep while it is held, through a
// logind inhibitor lock ("sleep", mode "block") taken over the system D-Bus; the lock is
// the file descriptor logind hands back, released by closing it. Without a system bus or
// logind the failure is logged once per inhibitor and nothing else happens: whatever
// wanted the machine awake goes on regardless.
//
//   platform::SleepInhibitor awake("定时任务");
//   awake.Set(true);   // held until Set(false) or destruction
//
// Thread-safe; Set may block up to kInhibitCallTimeout while the bus answers.

#include <chrono>
#include <mutex>
#include <string>

namespace pendrel::platform {

inline constexpr std::chrono::milliseconds kInhibitCallTimeout{5000};

class SleepInhibitor {
 public:
  explicit SleepInhibitor(std::string why);
  ~SleepInhibitor();
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;

  // Takes or releases the lock; true when the lock is held afterwards.
  bool Set(bool on);
  bool Held() const;

 private:
  const std::string why_;
  mutable std::mutex mu_;
  int fd_ = -1;        // guarded by mu_; the inhibitor lock, -1 when none
  bool warned_ = false;  // guarded by mu_
};

}  // namespace pendrel::platform
