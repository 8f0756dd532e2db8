#pragma once
// Store: the scheduler's three documents in the data directory, each held whole in
// memory and rewritten whole on every change: timers.json (timers in creation order),
// timer_runs.json (runs oldest first, the newest kMaxRunsPerTimer of each timer kept) and
// scheduler_meta.json (the settings). Every write replaces the file atomically (a
// ".sched-*.tmp" file in the same folder renamed over it, the rename tried up to five
// times 20 ms apart). A file that exists but cannot be decoded is set aside as a dated
// copy (name + ".corrupt-YYYYMMDD-HHMMSS.bak") before anything could overwrite it, and
// reads as empty.
//
// A change asked for from outside (create, update, delete, enable, settings) whose write
// fails is undone in memory and its error thrown, so memory never holds what the file
// does not. Run records and the engine's own timer fields stay in memory on a failed
// write; the next successful write of that document carries them.
//
// Thread-safe: one lock over all three documents, held for a whole operation, file
// write included; the store calls nothing outside itself under it. Results are copies.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/scheduler/types.h"

namespace pendrel::scheduler {

inline constexpr std::size_t kMaxRunsPerTimer = 300;

class Store {
 public:
  // Unix milliseconds of now; the system clock unless a test passes its own.
  using NowFn = std::function<std::int64_t()>;

  // Loads the three files; never fails. Trims the runs and rewrites timer_runs.json when
  // that dropped any (a failure is logged).
  explicit Store(std::filesystem::path data_dir, NowFn now = nullptr);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::vector<Timer> ListTimers() const;
  std::optional<Timer> GetTimer(const std::string& id) const;
  // New id and creation times; everything else stored as given. Throws the write error.
  Timer CreateTimer(Timer t);
  // Replaces the record with t.id whole, keeping its createdAt. Throws "定时任务 %s 不存在"
  // or the write error.
  Timer UpdateTimer(Timer t);
  void DeleteTimer(const std::string& id);
  void SetEnabled(const std::string& id, bool enabled);
  // For the engine: applies change to the record (nothing when there is none) and sets
  // updatedAt; a write error is ignored.
  void updateTimerFields(const std::string& id, const std::function<void(Timer&)>& change);

  // Gives the run an id (when empty) and firedAt (when 0), appends and trims. Returns the
  // stored run; throws the write error, the run staying recorded in memory.
  TimerRun AppendRun(TimerRun r);
  // Newest first; only runs of that status when it is not empty; at most limit when > 0.
  std::vector<TimerRun> ListRuns(int limit, std::string_view status) const;
  // Runs of status "failed" fired strictly after since_ms.
  int CountFailedSince(std::int64_t since_ms) const;

  Config GetConfig() const;
  // Throws the write error; the old settings stay.
  void SaveConfig(const Config& c);

 private:
  void writeTimers() const;  // mu_ held
  void writeRuns() const;    // mu_ held
  void writeConfig() const;  // mu_ held
  bool trimRuns();           // mu_ held; true when a run was dropped
  std::vector<Timer>::iterator find(const std::string& id);  // mu_ held

  const std::filesystem::path dir_;
  const NowFn now_;
  mutable std::mutex mu_;
  std::vector<Timer> timers_;   // guarded by mu_
  std::vector<TimerRun> runs_;  // guarded by mu_
  Config config_;               // guarded by mu_
};

}  // namespace pendrel::scheduler
