#pragma once
// Scheduler: the timer engine. A tick every kTickEvery finds the enabled timers that are
// due (NextRun from the last run, or from creation), fires each through Deps::Fire, keeps
// every fired prompt pending until the topic's turn outcome arrives (OnTurnOutcome) or
// kOutcomeTimeout passes, and records each run in the store, announcing it as "timer:run".
// Calendar kinds that missed slots while the program was closed fire once, late; cron and
// interval timers more than kLateLimit late skip to their last missed slot instead.
//
//   auto s = Scheduler::New({.DataDir = dir, .Exec = &exec, .Fire = fire, ...});
//   s->Start();            // the first tick runs at once
//   s->OnTurnOutcome(topic, turn, "complete_ack");
//   s->Stop();             // at shut-down, before the roads stop
//   s->Finish();           // once they have, before the executor closes
//
// Threads: every member may be called from any thread. Ticks run one at a time on a thread
// of the hub's executor (a fire may block while an agent starts); time-outs are the
// executor's timers. The engine's lock (mu_) guards the pending table and the keep-awake
// flag and is never held while it calls the store, Fire, Emit or Judge, nor taken under
// the store's lock. Tasks hold weak pointers, so a stopped engine can be dropped.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "common/executor.h"
#include "common/json.h"
#include "pendrel/scheduler/schedule.h"
#include "pendrel/scheduler/store.h"
#include "pendrel/scheduler/types.h"

namespace pendrel::scheduler {

inline constexpr std::chrono::milliseconds kTickEvery{30'000};
inline constexpr std::chrono::milliseconds kOutcomeTimeout{600'000};
// A cron or interval slot this late still fires; one later is skipped.
inline constexpr std::chrono::seconds kLateLimit{90};

struct Deps {
  std::filesystem::path DataDir;
  common::Executor* Exec = nullptr;  // outlives the engine's tasks (the hub's)
  // Sends the timer's prompt to its topic under turn_id; throws on failure. The pending
  // entry for turn_id exists before it is called.
  std::function<void(const Timer&, const std::string& turn_id)> Fire;
  std::function<bool(const std::string& topic_id)> TopicExists;  // absent: all exist
  std::function<void(const std::string& name, const common::Json& payload)> Emit;
  std::function<Instant()> Now;           // absent: the system clock
  const date::time_zone* Zone = nullptr;  // absent: LocalZone()
  // A second verdict on a successful turn: passed, and the reason when not.
  std::function<std::pair<bool, std::string>(const std::string& topic_id, const std::string& turn_id,
                                             const std::string& prompt, const std::string& outcome)>
      Judge;
  std::function<void(bool on)> KeepAwake;
  std::chrono::milliseconds TickEvery = kTickEvery;
  std::chrono::milliseconds OutcomeTimeout = kOutcomeTimeout;
};

class Scheduler : public std::enable_shared_from_this<Scheduler> {
 public:
  // Loads the store and applies the stored keep-awake setting; does not start ticking.
  static std::shared_ptr<Scheduler> New(Deps deps);
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Starts the ticks (the first at once); a second call does nothing.
  void Start();
  // Ends the ticks and fires; outcomes of fires already sent are still taken. Idempotent.
  void Stop();
  // Records every fire still waiting for its outcome as a failed run, so a prompt out when
  // the program ends leaves its trace; their time-outs then find nothing. After Stop.
  void Finish();
  // One evaluation of every enabled timer against one now; the ticks call it.
  void Tick();

  void OnTurnOutcome(const std::string& topic_id, const std::string& turn_id, const std::string& outcome);
  // Fires the timer now, enabled or not. Throws "定时任务 %s 不存在", or "话题 %s 不存在"
  // after recording a "skipped" run. A failed send is recorded, not thrown.
  void RunNow(const std::string& timer_id);

  Timer CreateTimer(const Timer& t);
  Timer UpdateTimer(const Timer& t);
  int CountUnseenFailures() const;
  void MarkFailuresSeen();
  Config GetConfig() const { return store_->GetConfig(); }
  void SetConfig(const Config& c);
  Store& store() { return *store_; }
  // Fires sent and not yet resolved, for tests and diagnostics.
  std::size_t PendingCount() const;

 private:
  struct Pending {
    std::string timerID, timerName, topicID, prompt;
    std::int64_t firedAt = 0;  // Unix ms
  };

  explicit Scheduler(Deps deps);
  Instant now() const;
  void scheduleTick(std::chrono::milliseconds delay);
  void evaluate(const Timer& t, Instant now);
  void skipMissed(const Timer& t, Instant due, Instant now);
  // Sends the prompt; `scheduled` sets the timer's lastRunAt and nextRunAt.
  void fire(const Timer& t, Instant now, bool scheduled);
  void onTimeout(const std::string& turn_id);
  void recordRun(TimerRun run);
  void setLastStatus(const std::string& timer_id, std::string_view status);
  void applyKeepAwake(bool on);  // mu_ held
  std::string newTurnID();

  const Deps deps_;
  const std::unique_ptr<Store> store_;
  const date::time_zone* const zone_;
  mutable std::mutex mu_;
  std::map<std::string, Pending> pending_;  // guarded by mu_; by turn id
  bool started_ = false;                    // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  bool keepAwakeOn_ = false;                // guarded by mu_
  std::int64_t lastTurnNanos_ = 0;          // guarded by mu_; turn ids never repeat
};

}  // namespace pendrel::scheduler
