#include "pendrel/scheduler/scheduler.h"

#include <atomic>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/executor.h"
#include "tests/support/test_support.h"

namespace pendrel::scheduler {
namespace {

using namespace std::chrono_literals;

const date::time_zone* Berlin() { return date::locate_zone("Europe/Berlin"); }

Instant Local(const std::string& text) {
  std::istringstream in(text);
  date::local_seconds ls;
  in >> date::parse("%F %T", ls);
  return Instant(Berlin()->to_sys(ls, date::choose::earliest).time_since_epoch());
}
std::int64_t LocalMs(const std::string& text) { return common::UnixMillis(Local(text)); }

struct Fired {
  std::string timer, turn;
};

// The engine over a private data directory, its clock set by the test, its sends and
// events recorded.
class SchedulerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Scheduler> Make(std::function<void(const Timer&, const std::string&)> fire = nullptr) {
    Deps d;
    d.DataDir = home_.DataDir();
    d.Exec = &exec_;
    d.Zone = Berlin();
    d.Now = [this] { return Instant(std::chrono::nanoseconds(now_ns_.load())); };
    d.Fire = fire ? std::move(fire) : [this](const Timer& t, const std::string& turn) {
      std::lock_guard lock(mu_);
      fired_.push_back({t.id, turn});
    };
    d.TopicExists = [this](const std::string& id) { return !gone_.count(id); };
    d.Emit = [this](const std::string& name, const common::Json& payload) {
      std::lock_guard lock(mu_);
      events_.push_back({name, payload});
    };
    d.KeepAwake = [this](bool on) { awake_calls_.push_back(on); };
    d.Judge = judge_;
    d.OutcomeTimeout = timeout_;
    d.TickEvery = 50ms;
    return Scheduler::New(std::move(d));
  }
  void SetNow(const std::string& local) { now_ns_ = Local(local).time_since_epoch().count(); }
  Timer Add(Scheduler& s, Timer t) {
    t.enabled = true;
    t.topicId = t.topicId.empty() ? "topic-1" : t.topicId;
    return s.CreateTimer(t);
  }
  std::vector<Fired> Fires() {
    std::lock_guard lock(mu_);
    return fired_;
  }
  Timer Get(Scheduler& s, const std::string& id) { return *s.store().GetTimer(id); }
  TimerRun LastRun(Scheduler& s) {
    auto runs = s.store().ListRuns(1, "");
    return runs.empty() ? TimerRun{} : runs[0];
  }

  test::PrivateHome home_;
  std::atomic<std::int64_t> now_ns_{0};
  std::mutex mu_;
  std::vector<Fired> fired_;
  std::vector<std::pair<std::string, common::Json>> events_;
  std::vector<bool> awake_calls_;
  std::set<std::string> gone_;
  decltype(Deps::Judge) judge_;
  std::chrono::milliseconds timeout_ = kOutcomeTimeout;
  // Last, so it is destroyed first: its tasks still running use the members above.
  common::Executor exec_;
};

Timer Daily(std::string hm) {
  Timer t;
  t.name = "daily " + hm;
  t.schedType = "daily";
  t.time = std::move(hm);
  t.prompt = "go";
  return t;
}

TEST_F(SchedulerTest, MissedCalendarSlotsFireOnceLate) {
  SetNow("2026-01-05 08:00:00");  // a Monday
  auto s = Make();
  const Timer t = Add(*s, Daily("09:00"));
  EXPECT_EQ(Get(*s, t.id).nextRunAt, LocalMs("2026-01-05 09:00:00"));
  SetNow("2026-01-07 10:00:00");  // Wednesday, after two missed slots
  s->Tick();
  s->Tick();
  ASSERT_EQ(Fires().size(), 1u);
  const Timer after = Get(*s, t.id);
  EXPECT_EQ(after.lastRunAt, LocalMs("2026-01-07 10:00:00"));
  EXPECT_EQ(after.nextRunAt, LocalMs("2026-01-08 09:00:00"));
  EXPECT_EQ(s->PendingCount(), 1u);
}

TEST_F(SchedulerTest, LateIntervalAndCronSkipToTheirLastSlot) {
  SetNow("2026-01-05 09:30:00");
  auto s = Make();
  Timer every;
  every.schedType = "interval";
  every.everyMinutes = 60;
  every = Add(*s, every);
  s->store().updateTimerFields(every.id, [](Timer& x) { x.lastRunAt = LocalMs("2026-01-05 10:00:00"); });
  Timer late_cron;
  late_cron.schedType = "cron";
  late_cron.cron = "0 * * * *";
  late_cron = Add(*s, late_cron);

  SetNow("2026-01-05 13:30:00");
  s->Tick();
  EXPECT_TRUE(Fires().empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(Get(*s, every.id).lastRunAt, LocalMs("2026-01-05 13:00:00"));
  EXPECT_EQ(Get(*s, every.id).nextRunAt, LocalMs("2026-01-05 14:30:00"));
  EXPECT_EQ(Get(*s, late_cron.id).lastRunAt, LocalMs("2026-01-05 13:00:00"));
  EXPECT_EQ(Get(*s, every.id).lastStatus, "");

  SetNow("2026-01-05 14:00:00");
  s->Tick();
  ASSERT_EQ(Fires().size(), 2u);  // both: the interval at 14:00, the cron's 14:00 slot
}

TEST_F(SchedulerTest, CronLateByExactlyNinetySecondsFires) {
  const std::vector<std::pair<const char*, bool>> cases = {{"2026-01-05 10:01:30", true},
                                                           {"2026-01-05 10:01:40", false}};
  for (const auto& [when, fires] : cases) {
    fired_.clear();
    SetNow("2026-01-05 09:30:00");
    auto s = Make();
    Timer t;
    t.schedType = "cron";
    t.cron = "0 * * * *";
    t = Add(*s, t);
    SetNow(when);
    s->Tick();
    EXPECT_EQ(Fires().size(), fires ? 1u : 0u) << when;
    s->store().DeleteTimer(t.id);
  }
}

TEST_F(SchedulerTest, OutcomesBecomeRuns) {
  judge_ = [](const std::string&, const std::string&, const std::string& prompt, const std::string&) {
    return prompt == "refuse" ? std::pair{false, std::string("not done")} : std::pair{true, std::string()};
  };
  struct Case {
    const char* outcome;
    const char* prompt;
    const char* status;
    const char* phase;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"complete_ack", "go", "success", "", ""},     {"complete_silent", "go", "success", ""},
      {"awaiting_input", "go", "success", "", ""},   {"soft_error", "go", "failed", "verify", ""},
      {"truncated", "go", "failed", "verify", ""},   {"no_response", "go", "failed", "verify", ""},
      {"protocol_error", "go", "failed", "verify", ""}, {"complete_ack", "refuse", "failed", "verify", "not done"}};
  SetNow("2026-01-05 08:00:00");
  auto s = Make();
  for (const auto& c : cases) {
    Timer t = Daily("09:00");
    t.prompt = c.prompt;
    t = Add(*s, t);
    s->RunNow(t.id);
    const std::string turn = Fires().back().turn;
    EXPECT_EQ(turn.rfind("timer-", 0), 0u);
    s->OnTurnOutcome("topic-1", "someone-else", c.outcome);  // not a timer's turn
    EXPECT_EQ(s->PendingCount(), 1u);
    s->OnTurnOutcome("topic-1", turn, c.outcome);
    s->OnTurnOutcome("topic-1", turn, "complete_ack");  // already resolved: nothing
    const TimerRun r = LastRun(*s);
    EXPECT_EQ(r.status, c.status) << c.outcome;
    EXPECT_EQ(r.phase, c.phase) << c.outcome;
    EXPECT_EQ(r.error, c.error ? c.error : "") << c.outcome;
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.turnId, turn);
    EXPECT_EQ(r.timerId, t.id);
    EXPECT_EQ(Get(*s, t.id).lastStatus, c.status);
    EXPECT_EQ(s->PendingCount(), 0u);
  }
  EXPECT_EQ(s->store().ListRuns(0, "").size(), cases.size());
}

TEST_F(SchedulerTest, NoOutcomeTimesOut) {
  timeout_ = 30ms;
  SetNow("2026-01-05 08:00:00");
  auto s = Make();
  const Timer t = Add(*s, Daily("09:00"));
  s->RunNow(t.id);
  ASSERT_TRUE(test::Eventually([&] { return s->store().ListRuns(0, "").size() == 1; }));
  const TimerRun r = LastRun(*s);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.phase, "timeout");
  EXPECT_EQ(r.outcome, "no_response");
  EXPECT_EQ(r.turnId, Fires().back().turn);
  EXPECT_EQ(Get(*s, t.id).lastStatus, "failed");
  s->OnTurnOutcome("topic-1", r.turnId, "complete_ack");  // too late: nothing
  EXPECT_EQ(s->store().ListRuns(0, "").size(), 1u);
}

// The outcome may come back before the send returns: it must find its entry.
TEST_F(SchedulerTest, OutcomeDuringTheSendIsNotLost) {
  timeout_ = 30ms;
  SetNow("2026-01-05 08:00:00");
  std::shared_ptr<Scheduler> s;
  s = Make([&](const Timer&, const std::string& turn) { s->OnTurnOutcome("topic-1", turn, "complete_ack"); });
  const Timer t = Add(*s, Daily("09:00"));
  s->RunNow(t.id);
  EXPECT_EQ(LastRun(*s).status, "success");
  EXPECT_EQ(s->PendingCount(), 0u);
}

TEST_F(SchedulerTest, FailedSendIsALaunchRun) {
  SetNow("2026-01-05 08:00:00");
  auto s = Make([](const Timer&, const std::string&) { throw common::Error("会话 x 不存在或未启动"); });
  const Timer t = Add(*s, Daily("09:00"));
  SetNow("2026-01-05 09:00:10");
  s->Tick();
  const TimerRun r = LastRun(*s);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.phase, "launch");
  EXPECT_EQ(r.error, "会话 x 不存在或未启动");
  EXPECT_EQ(r.turnId.rfind("timer-", 0), 0u);
  EXPECT_EQ(r.firedAt, LocalMs("2026-01-05 09:00:10"));
  EXPECT_EQ(Get(*s, t.id).lastStatus, "failed");
  EXPECT_EQ(Get(*s, t.id).lastRunAt, LocalMs("2026-01-05 09:00:10"));
  EXPECT_EQ(s->PendingCount(), 0u);
}

TEST_F(SchedulerTest, DeletedTopicFailsWithoutSending) {
  SetNow("2026-01-05 08:00:00");
  auto s = Make();
  const Timer t = Add(*s, Daily("09:00"));
  gone_.insert("topic-1");
  SetNow("2026-01-05 09:00:10");
  s->Tick();
  EXPECT_TRUE(Fires().empty());
  TimerRun r = LastRun(*s);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.error, "话题 topic-1 不存在（已删除），提示词未发送");
  EXPECT_EQ(Get(*s, t.id).lastStatus, "failed");
  EXPECT_EQ(Get(*s, t.id).nextRunAt, LocalMs("2026-01-06 09:00:00"));

  EXPECT_EQ(test::ErrorOf([&] { s->RunNow(t.id); }), "话题 topic-1 不存在");
  EXPECT_TRUE(Fires().empty());
  EXPECT_EQ(s->store().ListRuns(0, "failed").size(), 2u);
  EXPECT_EQ(test::ErrorOf([&] { s->RunNow("nope"); }), "定时任务 nope 不存在");
}

TEST_F(SchedulerTest, OnceFiresOnceAndRunNowLeavesTheSchedule) {
  SetNow("2026-01-05 08:00:00");
  auto s = Make();
  Timer once;
  once.schedType = "once";
  once.date = "2026-01-05";
  once.time = "09:00";
  once = Add(*s, once);
  SetNow("2026-01-05 09:00:05");
  s->Tick();
  SetNow("2026-01-06 09:00:05");
  s->Tick();
  EXPECT_EQ(Fires().size(), 1u);
  const Timer after = Get(*s, once.id);
  EXPECT_TRUE(after.enabled);
  EXPECT_EQ(after.nextRunAt, LocalMs("2026-01-05 09:00:00"));

  Timer off = Add(*s, Daily("23:00"));
  s->store().SetEnabled(off.id, false);
  off = Get(*s, off.id);
  s->RunNow(off.id);
  EXPECT_EQ(Fires().size(), 2u);
  EXPECT_EQ(Get(*s, off.id).lastRunAt, off.lastRunAt);
  EXPECT_EQ(Get(*s, off.id).nextRunAt, off.nextRunAt);
}

TEST_F(SchedulerTest, UnseenFailuresAndEventPayload) {
  SetNow("2026-01-05 08:00:00");
  auto s = Make([](const Timer&, const std::string&) { throw common::Error("boom"); });
  const Timer t = Add(*s, Daily("09:00"));
  s->RunNow(t.id);
  EXPECT_EQ(s->CountUnseenFailures(), 1);
  SetNow("2026-01-05 08:01:00");
  s->MarkFailuresSeen();
  EXPECT_EQ(s->CountUnseenFailures(), 0);
  SetNow("2026-01-05 08:02:00");
  s->RunNow(t.id);
  EXPECT_EQ(s->CountUnseenFailures(), 1);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].first, "timer:run");
  EXPECT_EQ(events_[0].second["id"], "");
  EXPECT_EQ(events_[0].second["status"], "failed");
  EXPECT_EQ(s->store().ListRuns(1, "")[0].id.size(), 36u);
}

TEST_F(SchedulerTest, KeepAwakeSwitchesOnlyOnChange) {
  {
    Config c;
    c.keepAwake = true;
    test::WriteText(home_.DataDir() / "scheduler_meta.json", common::Json(c).dump());
  }
  auto s = Make();
  EXPECT_EQ(awake_calls_, std::vector<bool>({true}));
  Config c = s->GetConfig();
  c.judgeModel = "kept";
  s->SetConfig(c);
  s->SetConfig(c);
  EXPECT_EQ(awake_calls_, std::vector<bool>({true}));
  c.keepAwake = false;
  s->SetConfig(c);
  EXPECT_EQ(awake_calls_, std::vector<bool>({true, false}));
  EXPECT_EQ(s->GetConfig().judgeModel, "kept");
}

TEST_F(SchedulerTest, StartTicksOnTheExecutorAndStopRecordsWhatIsPending) {
  SetNow("2026-01-05 08:00:00");
  auto s = Make();
  const Timer t = Add(*s, Daily("09:00"));
  SetNow("2026-01-05 09:00:01");
  s->Start();
  s->Start();
  ASSERT_TRUE(test::Eventually([&] { return Fires().size() == 1; }));
  s->Stop();
  EXPECT_EQ(s->PendingCount(), 1u);  // its outcome may still come while the roads stop
  s->Finish();
  const TimerRun r = LastRun(*s);
  EXPECT_EQ(r.status, "failed");
  EXPECT_EQ(r.turnId, Fires()[0].turn);
  EXPECT_EQ(r.error, "程序退出时尚未收到执行结果");
  SetNow("2026-01-06 09:00:01");
  s->Tick();  // stopped: nothing more fires
  EXPECT_EQ(Fires().size(), 1u);
  EXPECT_EQ(Get(*s, t.id).lastStatus, "failed");
}

}  // namespace
}  // namespace pendrel::scheduler
