#include "pendrel/scheduler/types.h"

#include <fmt/format.h>

#include "common/error.h"
#include "common/json_fields.h"

namespace pendrel::scheduler {
namespace {

using common::Json;

[[noreturn]] void WrongType(std::string_view key, common::JsonKind, const Json& got) {
  throw common::Error(fmt::format("字段 {} 类型错误: {}", key, got.type_name()));
}
constexpr common::JsonFields kFields(WrongType);

int IntField(const Json& j, std::string_view key) {
  const std::int64_t v = kFields.Int(j, key);
  if (v < INT32_MIN || v > INT32_MAX) {
    throw common::Error(fmt::format("字段 {} 超出范围", key));
  }
  return static_cast<int>(v);
}

void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, std::int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

void to_json(Json& j, const Timer& t) {
  j = Json{{"id", t.id},       {"name", t.name},         {"topicId", t.topicId},
           {"prompt", t.prompt}, {"enabled", t.enabled}};
  PutText(j, "modelId", t.modelId);
  j["schedType"] = t.schedType;
  PutText(j, "time", t.time);
  if (!t.weekdays.empty()) j["weekdays"] = t.weekdays;
  PutInt(j, "dayOfMonth", t.dayOfMonth);
  PutInt(j, "month", t.month);
  PutText(j, "date", t.date);
  PutInt(j, "everyMinutes", t.everyMinutes);
  PutText(j, "cron", t.cron);
  PutInt(j, "lastRunAt", t.lastRunAt);
  PutText(j, "lastStatus", t.lastStatus);
  PutInt(j, "nextRunAt", t.nextRunAt);
  j["createdAt"] = t.createdAt;
  j["updatedAt"] = t.updatedAt;
}

void from_json(const Json& j, Timer& t) {
  if (!j.is_object()) throw common::Error(fmt::format("定时任务应为对象: {}", j.type_name()));
  Timer r;
  r.id = kFields.Text(j, "id");
  r.name = kFields.Text(j, "name");
  r.topicId = kFields.Text(j, "topicId");
  r.prompt = kFields.Text(j, "prompt");
  r.enabled = kFields.Bool(j, "enabled");
  r.modelId = kFields.Text(j, "modelId");
  r.schedType = kFields.Text(j, "schedType");
  r.time = kFields.Text(j, "time");
  if (const Json* days = kFields.Array(j, "weekdays")) {
    for (const Json& d : *days) {
      if (!d.is_number_integer()) WrongType("weekdays", common::JsonKind::kInteger, d);
      r.weekdays.push_back(d.get<int>());
    }
  }
  r.dayOfMonth = IntField(j, "dayOfMonth");
  r.month = IntField(j, "month");
  r.date = kFields.Text(j, "date");
  r.everyMinutes = IntField(j, "everyMinutes");
  r.cron = kFields.Text(j, "cron");
  r.lastRunAt = kFields.Int(j, "lastRunAt");
  r.lastStatus = kFields.Text(j, "lastStatus");
  r.nextRunAt = kFields.Int(j, "nextRunAt");
  r.createdAt = kFields.Int(j, "createdAt");
  r.updatedAt = kFields.Int(j, "updatedAt");
  t = std::move(r);
}

void to_json(Json& j, const TimerRun& r) {
  j = Json{{"id", r.id},         {"timerId", r.timerId}, {"timerName", r.timerName},
           {"topicId", r.topicId}, {"firedAt", r.firedAt}, {"status", r.status}};
  PutText(j, "phase", r.phase);
  PutText(j, "outcome", r.outcome);
  PutText(j, "error", r.error);
  PutText(j, "turnId", r.turnId);
}

void from_json(const Json& j, TimerRun& r) {
  if (!j.is_object()) throw common::Error(fmt::format("执行记录应为对象: {}", j.type_name()));
  TimerRun v;
  v.id = kFields.Text(j, "id");
  v.timerId = kFields.Text(j, "timerId");
  v.timerName = kFields.Text(j, "timerName");
  v.topicId = kFields.Text(j, "topicId");
  v.firedAt = kFields.Int(j, "firedAt");
  v.status = kFields.Text(j, "status");
  v.phase = kFields.Text(j, "phase");
  v.outcome = kFields.Text(j, "outcome");
  v.error = kFields.Text(j, "error");
  v.turnId = kFields.Text(j, "turnId");
  r = std::move(v);
}

void to_json(Json& j, const Config& c) {
  j = Json{{"keepAwake", c.keepAwake}};
  PutText(j, "judgeProvider", c.judgeProvider);
  PutText(j, "judgeModel", c.judgeModel);
  PutInt(j, "lastViewedFailuresAt", c.lastViewedFailuresAt);
}

void from_json(const Json& j, Config& c) {
  if (!j.is_object()) throw common::Error(fmt::format("调度设置应为对象: {}", j.type_name()));
  Config v;
  v.keepAwake = kFields.Bool(j, "keepAwake");
  v.judgeProvider = kFields.Text(j, "judgeProvider");
  v.judgeModel = kFields.Text(j, "judgeModel");
  v.lastViewedFailuresAt = kFields.Int(j, "lastViewedFailuresAt");
  c = std::move(v);
}

}  // namespace pendrel::scheduler
