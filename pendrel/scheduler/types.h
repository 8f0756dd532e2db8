#pragma once
// The scheduler's three records: a timer (one scheduled prompt), one run of it, and the
// scheduler settings. The same camelCase keys are used in timers.json, timer_runs.json,
// scheduler_meta.json and towards the front end; keys marked "omitted when empty" are left
// out of the JSON when they hold zero, the empty text or an empty list.
//
// Decoding is strict per key (a key of the wrong type fails the whole record) and unknown
// keys are ignored, so a model's proposal or a newer file reads the keys it knows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pendrel::scheduler {

// Run statuses and failure phases, as they stand in the run records.
inline constexpr std::string_view kStatusSuccess = "success";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusSkipped = "skipped";
inline constexpr std::string_view kPhaseLaunch = "launch";
inline constexpr std::string_view kPhaseTimeout = "timeout";
inline constexpr std::string_view kPhaseVerify = "verify";

struct Timer {
  std::string id;
  std::string name;
  std::string topicId;
  std::string prompt;
  bool enabled = false;
  std::string modelId;  // omitted when empty; kept, never used for firing
  std::string schedType;
  std::string time;                   // "HH:MM"; omitted when empty
  std::vector<int> weekdays;          // 0 = Sunday; omitted when empty
  int dayOfMonth = 0;                 // omitted when 0
  int month = 0;                      // omitted when 0
  std::string date;                   // "YYYY-MM-DD"; omitted when empty
  int everyMinutes = 0;               // omitted when 0
  std::string cron;                   // omitted when empty
  std::int64_t lastRunAt = 0;         // Unix ms; omitted when 0
  std::string lastStatus;             // omitted when empty
  std::int64_t nextRunAt = 0;         // Unix ms; omitted when 0
  std::int64_t createdAt = 0;         // Unix ms
  std::int64_t updatedAt = 0;         // Unix ms
  bool operator==(const Timer&) const = default;
};

struct TimerRun {
  std::string id;
  std::string timerId;
  std::string timerName;
  std::string topicId;
  std::int64_t firedAt = 0;  // Unix ms
  std::string status;
  std::string phase;    // omitted when empty
  std::string outcome;  // omitted when empty
  std::string error;    // omitted when empty
  std::string turnId;   // omitted when empty
  bool operator==(const TimerRun&) const = default;
};

struct Config {
  bool keepAwake = false;
  std::string judgeProvider;            // omitted when empty; stored only
  std::string judgeModel;               // omitted when empty; stored only
  std::int64_t lastViewedFailuresAt = 0;  // Unix ms; omitted when 0
  bool operator==(const Config&) const = default;
};

void to_json(common::Json& j, const Timer& t);
void from_json(const common::Json& j, Timer& t);
void to_json(common::Json& j, const TimerRun& r);
void from_json(const common::Json& j, TimerRun& r);
void to_json(common::Json& j, const Config& c);
void from_json(const common::Json& j, Config& c);

}  // namespace pendrel::scheduler
