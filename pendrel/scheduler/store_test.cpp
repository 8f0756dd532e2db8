#include "pendrel/scheduler/store.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/json.h"
#include "tests/support/test_support.h"

namespace pendrel::scheduler {
namespace {

namespace fs = std::filesystem;
using common::Json;

class StoreTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return home_.DataDir(); }
  Json File(const char* name) const { return common::ParseJson(test::ReadText(Dir() / name)); }
  std::unique_ptr<Store> Open() {
    return std::make_unique<Store>(Dir(), [this] { return ++clock_; });
  }
  std::vector<fs::path> SetAside(const char* name) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(Dir())) {
      if (e.path().filename().string().rfind(std::string(name) + ".corrupt-", 0) == 0) out.push_back(e.path());
    }
    return out;
  }

  test::PrivateHome home_;
  std::int64_t clock_ = 1000;
};

Timer Named(std::string name) {
  Timer t;
  t.name = std::move(name);
  t.topicId = "topic-1";
  t.schedType = "daily";
  t.time = "08:00";
  return t;
}

TimerRun RunOf(std::string timer, std::string status, std::int64_t fired = 0) {
  TimerRun r;
  r.timerId = std::move(timer);
  r.status = std::move(status);
  r.firedAt = fired;
  return r;
}

TEST_F(StoreTest, TimersKeepOrderIdsAndCreationTimes) {
  auto s = Open();
  Timer given = Named("a");
  given.id = "mine";
  given.createdAt = given.updatedAt = 5;
  const Timer a = s->CreateTimer(given);
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_NE(a.id, "mine");
  EXPECT_EQ(a.createdAt, a.updatedAt);
  EXPECT_GT(a.createdAt, 1000);
  const Timer b = s->CreateTimer(Named("b"));

  Timer changed = a;
  changed.createdAt = 0;
  changed.name = "a2";
  const Timer u = s->UpdateTimer(changed);
  EXPECT_EQ(u.createdAt, a.createdAt);
  EXPECT_GT(u.updatedAt, a.updatedAt);

  Timer ghost = Named("x");
  ghost.id = "no-such";
  EXPECT_EQ(test::ErrorOf([&] { s->UpdateTimer(ghost); }), "定时任务 no-such 不存在");
  EXPECT_EQ(test::ErrorOf([&] { s->DeleteTimer("no-such"); }), "定时任务 no-such 不存在");
  EXPECT_EQ(test::ErrorOf([&] { s->SetEnabled("no-such", true); }), "定时任务 no-such 不存在");

  s->SetEnabled(b.id, true);
  const Json file = File("timers.json");
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(file[0]["name"], "a2");
  EXPECT_EQ(file[1]["enabled"], true);
  // Keys of other kinds stay out of the file.
  EXPECT_FALSE(file[0].contains("cron"));
  EXPECT_FALSE(file[0].contains("weekdays"));
  EXPECT_FALSE(file[0].contains("nextRunAt"));

  s->AppendRun(RunOf(a.id, "success"));
  s->DeleteTimer(a.id);
  auto reopened = Open();
  ASSERT_EQ(reopened->ListTimers().size(), 1u);
  EXPECT_EQ(reopened->ListTimers()[0], s->ListTimers()[0]);
  EXPECT_EQ(reopened->ListRuns(0, "").size(), 1u);  // a deleted timer's runs stay
}

TEST_F(StoreTest, RunsAreTrimmedPerTimerAndListedNewestFirst) {
  Json runs = Json::array();
  for (int i = 0; i < 300; ++i) runs.push_back(Json(RunOf("t1", i % 2 ? "failed" : "success", 10 + i)));
  test::WriteText(Dir() / "timer_runs.json", runs.dump());
  auto s = Open();
  s->AppendRun(RunOf("t2", "skipped", 5));
  s->AppendRun(RunOf("t1", "failed", 999));  // the 301st of t1
  const Json file = File("timer_runs.json");
  ASSERT_EQ(file.size(), 301u);
  EXPECT_EQ(file[0]["firedAt"], 11);  // t1's oldest went, order stays oldest first
  EXPECT_EQ(file[299]["timerId"], "t2");
  EXPECT_EQ(file[300]["firedAt"], 999);

  EXPECT_EQ(s->ListRuns(0, "").size(), 301u);
  EXPECT_EQ(s->ListRuns(0, "")[0].firedAt, 999);
  EXPECT_EQ(s->ListRuns(3, "failed").size(), 3u);
  EXPECT_EQ(s->ListRuns(0, "skipped").size(), 1u);
  EXPECT_TRUE(s->ListRuns(0, "nothing").empty());
  EXPECT_EQ(s->CountFailedSince(305), 3);  // 307, 309 and 999
  const TimerRun stored = s->ListRuns(1, "")[0];
  EXPECT_EQ(stored.id.size(), 36u);
}

TEST_F(StoreTest, OversizedRunFileIsTrimmedAtLoad) {
  Json runs = Json::array();
  for (int i = 0; i < 350; ++i) runs.push_back(Json(RunOf("t1", "success", i + 1)));
  test::WriteText(Dir() / "timer_runs.json", runs.dump());
  auto s = Open();
  EXPECT_EQ(s->ListRuns(0, "").size(), 300u);
  const Json file = File("timer_runs.json");
  ASSERT_EQ(file.size(), 300u);
  EXPECT_EQ(file[0]["firedAt"], 51);
}

TEST_F(StoreTest, SettingsReadFromArrayAndWrittenAsObject) {
  test::WriteText(Dir() / "scheduler_meta.json",
                  R"([{"keepAwake":true,"judgeModel":"m","lastViewedFailuresAt":7}])");
  auto s = Open();
  const Config c = s->GetConfig();
  EXPECT_TRUE(c.keepAwake);
  EXPECT_EQ(c.judgeModel, "m");
  EXPECT_EQ(c.lastViewedFailuresAt, 7);
  s->SaveConfig(c);
  EXPECT_TRUE(File("scheduler_meta.json").is_object());
  EXPECT_EQ(File("scheduler_meta.json"), Json(c));
}

// An undecodable document keeps its bytes in a dated copy; the next write replaces only
// the live file.
TEST_F(StoreTest, UndecodableFilesAreSetAside) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"timers.json", "[{\"name\": \"half"},
      {"timer_runs.json", R"([{"timerId": 5}])"},
      {"scheduler_meta.json", R"({"keepAwake": "yes"})"}};
  for (const auto& [name, bytes] : cases) test::WriteText(Dir() / name, bytes);
  auto s = Open();
  EXPECT_TRUE(s->ListTimers().empty());
  EXPECT_TRUE(s->ListRuns(0, "").empty());
  EXPECT_FALSE(s->GetConfig().keepAwake);
  for (const auto& [name, bytes] : cases) {
    const auto copies = SetAside(name);
    ASSERT_EQ(copies.size(), 1u) << name;
    EXPECT_EQ(test::ReadText(copies[0]), bytes) << name;
  }
  s->CreateTimer(Named("a"));
  EXPECT_EQ(File("timers.json").size(), 1u);
  EXPECT_EQ(SetAside("timers.json").size(), 1u);
}

TEST_F(StoreTest, EmptyOrMissingFilesReadEmptyAndCreateNothing) {
  test::WriteText(Dir() / "timers.json", "");
  auto s = Open();
  EXPECT_TRUE(s->ListTimers().empty());
  EXPECT_TRUE(SetAside("timers.json").empty());
  EXPECT_FALSE(fs::exists(Dir() / "timer_runs.json"));
  EXPECT_FALSE(fs::exists(Dir() / "scheduler_meta.json"));
}

// A change whose write fails is undone in memory, so nothing fires that the file lacks.
TEST_F(StoreTest, FailedWritesAreRolledBack) {
  auto s = Open();
  const Timer a = s->CreateTimer(Named("a"));
  Config cfg;
  cfg.keepAwake = true;
  {
    test::FileSizeLimit full(1);
    EXPECT_NE(test::ErrorOf([&] { s->CreateTimer(Named("b")); }), "");
    Timer changed = a;
    changed.name = "renamed";
    EXPECT_NE(test::ErrorOf([&] { s->UpdateTimer(changed); }), "");
    EXPECT_NE(test::ErrorOf([&] { s->SetEnabled(a.id, true); }), "");
    EXPECT_NE(test::ErrorOf([&] { s->DeleteTimer(a.id); }), "");
    EXPECT_NE(test::ErrorOf([&] { s->SaveConfig(cfg); }), "");
    // A run happened whatever the disk says: it stays listed.
    EXPECT_NE(test::ErrorOf([&] { s->AppendRun(RunOf(a.id, "failed")); }), "");
  }
  ASSERT_EQ(s->ListTimers().size(), 1u);
  EXPECT_EQ(s->ListTimers()[0], a);
  EXPECT_FALSE(s->GetConfig().keepAwake);
  EXPECT_EQ(s->ListRuns(0, "").size(), 1u);
  for (const auto& e : fs::directory_iterator(Dir())) {
    EXPECT_EQ(e.path().filename().string().rfind(".sched-", 0), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace pendrel::scheduler
