#include "pendrel/scheduler/scheduler.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/error.h"
#include "common/log.h"
#include "common/timefmt.h"

namespace pendrel::scheduler {
namespace {

using std::chrono::milliseconds;

std::int64_t Ms(Instant t) { return common::UnixMillis(t); }

bool IsFailureOutcome(std::string_view o) {
  return o == "truncated" || o == "soft_error" || o == "no_response" || o == "protocol_error";
}

TimerRun RunOf(const std::string& timer_id, const std::string& name, const std::string& topic_id,
               std::int64_t fired_at, std::string_view status) {
  TimerRun r;
  r.timerId = timer_id;
  r.timerName = name;
  r.topicId = topic_id;
  r.firedAt = fired_at;
  r.status = std::string(status);
  return r;
}

// A timer whose topic was deleted: a failure the user gets to see (the unseen-failures
// badge counts it), and nothing is sent anywhere.
TimerRun TopicGoneRun(const Timer& t, std::int64_t fired_at) {
  TimerRun r = RunOf(t.id, t.name, t.topicId, fired_at, kStatusFailed);
  r.phase = std::string(kPhaseLaunch);
  r.error = fmt::format("话题 {} 不存在（已删除），提示词未发送", t.topicId);
  return r;
}

}  // namespace

std::shared_ptr<Scheduler> Scheduler::New(Deps deps) {
  return std::shared_ptr<Scheduler>(new Scheduler(std::move(deps)));
}

Scheduler::Scheduler(Deps deps)
    : deps_(std::move(deps)),
      store_(std::make_unique<Store>(deps_.DataDir, [this] { return Ms(now()); })),
      zone_(deps_.Zone ? deps_.Zone : LocalZone()) {
  // No other thread knows the engine yet.
  applyKeepAwake(store_->GetConfig().keepAwake);
}

Instant Scheduler::now() const { return deps_.Now ? deps_.Now() : common::Now(); }

void Scheduler::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
  }
  scheduleTick(milliseconds(0));
}

void Scheduler::scheduleTick(milliseconds delay) {
  if (!deps_.Exec) return;
  std::weak_ptr<Scheduler> weak = weak_from_this();
  // A thread of its own: a fire may wait while an agent starts.
  (void)deps_.Exec->SpawnAfter("timer tick", delay, [weak] {
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->mu_);
      if (self->stopped_) return;
    }
    const auto began = std::chrono::steady_clock::now();
    try {
      self->Tick();
    } catch (const std::exception& e) {
      common::Log("scheduler", "tick failed: {}", e.what());
    }
    // A slow tick delays the next one; ticks never pile up.
    const auto spent = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began);
    self->scheduleTick(std::max(milliseconds(0), self->deps_.TickEvery - spent));
  });
}

void Scheduler::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  started_ = false;
}

void Scheduler::Finish() {
  std::map<std::string, Pending> left;
  {
    std::lock_guard lock(mu_);
    left.swap(pending_);
  }
  // A prompt still out when the program ends would otherwise leave no trace of its run.
  for (auto& [turn, p] : left) {
    setLastStatus(p.timerID, kStatusFailed);
    TimerRun r = RunOf(p.timerID, p.timerName, p.topicID, p.firedAt, kStatusFailed);
    r.phase = std::string(kPhaseTimeout);
    r.outcome = "no_response";
    r.error = "程序退出时尚未收到执行结果";
    r.turnId = turn;
    recordRun(std::move(r));
  }
}

void Scheduler::Tick() {
  const Instant n = now();
  for (const Timer& t : store_->ListTimers()) {
    if (!t.enabled) continue;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
    }
    evaluate(t, n);
  }
}

void Scheduler::evaluate(const Timer& t, Instant n) {
  const Instant ref = common::FromUnixMillis(t.lastRunAt != 0 ? t.lastRunAt : t.createdAt);
  const auto due = NextRun(ref, zone_, t);
  if (!due || *due > n) return;
  if (!IsCalendarKind(t.schedType) && n - *due > kLateLimit) {
    skipMissed(t, *due, n);
    return;
  }
  fire(t, n, true);
}

void Scheduler::skipMissed(const Timer& t, Instant due, Instant n) {
  Instant slot = due;
  if (t.schedType == "interval") {
    // The same last slot as stepping one interval at a time, without a year of steps.
    const auto step = std::chrono::duration_cast<Instant::duration>(std::chrono::minutes(t.everyMinutes));
    slot = due + step * ((n - due) / step);
  } else {
    while (const auto next = NextRun(slot, zone_, t)) {
      if (*next > n) break;
      slot = *next;
    }
  }
  const auto next_run = NextRun(n, zone_, t);
  store_->updateTimerFields(t.id, [&](Timer& x) {
    x.lastRunAt = Ms(slot);
    if (next_run) x.nextRunAt = Ms(*next_run);
  });
}

std::string Scheduler::newTurnID() {
  std::lock_guard lock(mu_);
  lastTurnNanos_ = std::max(lastTurnNanos_ + 1, common::UnixNanos(common::Now()));
  return fmt::format("timer-{}", lastTurnNanos_);
}

void Scheduler::fire(const Timer& t, Instant n, bool scheduled) {
  if (scheduled && deps_.TopicExists && !deps_.TopicExists(t.topicId)) {
    const auto next_run = NextRun(n, zone_, t);
    store_->updateTimerFields(t.id, [&](Timer& x) {
      x.lastRunAt = Ms(n);
      x.lastStatus = std::string(kStatusFailed);
      if (next_run) x.nextRunAt = Ms(*next_run);
    });
    recordRun(TopicGoneRun(t, Ms(n)));
    return;
  }
  const std::string turn = newTurnID();
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    // Registered before the prompt goes out, so an outcome that comes back at once finds it.
    pending_[turn] = Pending{t.id, t.name, t.topicId, t.prompt, Ms(n)};
  }
  if (deps_.Exec) {
    std::weak_ptr<Scheduler> weak = weak_from_this();
    (void)deps_.Exec->After("timer outcome wait", deps_.OutcomeTimeout, [weak, turn] {
      if (const auto self = weak.lock()) self->onTimeout(turn);
    });
  }
  std::string error;
  bool sent = true;
  try {
    deps_.Fire(t, turn);
  } catch (const std::exception& e) {
    sent = false;
    error = e.what();
    std::lock_guard lock(mu_);
    pending_.erase(turn);
  }
  if (scheduled) {
    const auto next_run = NextRun(n, zone_, t);
    store_->updateTimerFields(t.id, [&](Timer& x) {
      x.lastRunAt = Ms(n);
      // A "once" timer past its slot keeps its old nextRunAt and is never due again.
      if (next_run) x.nextRunAt = Ms(*next_run);
      if (!sent) x.lastStatus = std::string(kStatusFailed);
    });
  } else if (!sent) {
    setLastStatus(t.id, kStatusFailed);
  }
  if (sent) return;
  TimerRun r = RunOf(t.id, t.name, t.topicId, Ms(n), kStatusFailed);
  r.phase = std::string(kPhaseLaunch);
  r.error = error;
  r.turnId = turn;
  recordRun(std::move(r));
}

void Scheduler::onTimeout(const std::string& turn_id) {
  Pending p;
  {
    std::lock_guard lock(mu_);
    const auto it = pending_.find(turn_id);
    if (it == pending_.end()) return;  // the outcome came first
    p = std::move(it->second);
    pending_.erase(it);
  }
  setLastStatus(p.timerID, kStatusFailed);
  TimerRun r = RunOf(p.timerID, p.timerName, p.topicID, p.firedAt, kStatusFailed);
  r.phase = std::string(kPhaseTimeout);
  r.outcome = "no_response";
  r.turnId = turn_id;
  recordRun(std::move(r));
}

void Scheduler::OnTurnOutcome(const std::string& topic_id, const std::string& turn_id,
                              const std::string& outcome) {
  Pending p;
  {
    std::lock_guard lock(mu_);
    const auto it = pending_.find(turn_id);
    if (it == pending_.end()) return;  // a turn no timer sent, or one already timed out
    p = std::move(it->second);
    pending_.erase(it);
  }
  TimerRun r = RunOf(p.timerID, p.timerName, p.topicID, p.firedAt, kStatusSuccess);
  r.outcome = outcome;
  r.turnId = turn_id;
  if (IsFailureOutcome(outcome)) {
    r.status = std::string(kStatusFailed);
    r.phase = std::string(kPhaseVerify);
  } else if (deps_.Judge) {
    auto [passed, reason] = deps_.Judge(topic_id, turn_id, p.prompt, outcome);
    if (!passed) {
      r.status = std::string(kStatusFailed);
      r.phase = std::string(kPhaseVerify);
      r.error = std::move(reason);
    }
  }
  setLastStatus(p.timerID, r.status);
  recordRun(std::move(r));
}

void Scheduler::RunNow(const std::string& timer_id) {
  const auto t = store_->GetTimer(timer_id);
  if (!t) throw common::Error(fmt::format("定时任务 {} 不存在", timer_id));
  const Instant n = now();
  if (deps_.TopicExists && !deps_.TopicExists(t->topicId)) {
    setLastStatus(t->id, kStatusFailed);
    recordRun(TopicGoneRun(*t, Ms(n)));
    throw common::Error(fmt::format("话题 {} 不存在", t->topicId));
  }
  fire(*t, n, false);
}

void Scheduler::setLastStatus(const std::string& timer_id, std::string_view status) {
  store_->updateTimerFields(timer_id, [&](Timer& x) { x.lastStatus = std::string(status); });
}

void Scheduler::recordRun(TimerRun run) {
  try {
    (void)store_->AppendRun(run);
  } catch (const std::exception& e) {
    // The run stays in memory and goes out with the next successful write.
    common::Log("scheduler", "执行记录未写入: {}", e.what());
  }
  if (deps_.Emit) deps_.Emit("timer:run", common::Json(run));
}

Timer Scheduler::CreateTimer(const Timer& t) {
  Timer stored = store_->CreateTimer(t);
  if (const auto next_run = NextRun(now(), zone_, stored)) {
    store_->updateTimerFields(stored.id, [&](Timer& x) { x.nextRunAt = Ms(*next_run); });
    if (auto fresh = store_->GetTimer(stored.id)) return *fresh;
  }
  return stored;
}

Timer Scheduler::UpdateTimer(const Timer& t) {
  Timer stored = store_->UpdateTimer(t);
  if (const auto next_run = NextRun(now(), zone_, stored)) {
    store_->updateTimerFields(stored.id, [&](Timer& x) { x.nextRunAt = Ms(*next_run); });
    if (auto fresh = store_->GetTimer(stored.id)) return *fresh;
  }
  return stored;
}

int Scheduler::CountUnseenFailures() const {
  return store_->CountFailedSince(store_->GetConfig().lastViewedFailuresAt);
}

void Scheduler::MarkFailuresSeen() {
  Config c = store_->GetConfig();
  c.lastViewedFailuresAt = Ms(now());
  store_->SaveConfig(c);
}

void Scheduler::SetConfig(const Config& c) {
  store_->SaveConfig(c);
  std::lock_guard lock(mu_);
  applyKeepAwake(c.keepAwake);
}

void Scheduler::applyKeepAwake(bool on) {
  if (deps_.KeepAwake && on != keepAwakeOn_) deps_.KeepAwake(on);
  keepAwakeOn_ = on;
}

std::size_t Scheduler::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

}  // namespace pendrel::scheduler
