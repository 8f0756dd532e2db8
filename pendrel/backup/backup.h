#pragma once
// Backups of the three store files that matter most (topics.json, settings.json and
// providers_user.json) into the folder "backup" of the data directory: one loose copy per
// file and day, the copies of earlier days packed into "backup_<date>.zip", everything
// dated more than 30 days back removed. Nothing restores from it; the user does that by
// hand.
//
//   backup::Start(exec, data_dir);  // a run now, then one an hour until exec closes
//
// Copies and archives are written under a temporary name and renamed, with mode 0600
// (settings.json and providers_user.json hold keys) in a folder of mode 0700. RunBackup
// is not safe to run twice at once on one folder; Start runs its passes one after another.

#include <chrono>
#include <filesystem>
#include <functional>

#include "common/executor.h"
#include "common/timefmt.h"

namespace pendrel::backup {

using NowFn = std::function<common::TimePoint()>;

inline constexpr std::chrono::hours kInterval{1};
// Files dated before now minus this many calendar days are removed.
inline constexpr int kKeepDays = 30;

// One complete run at the time `now`. Throws common::Error ("create backup dir: cause")
// only when the folder cannot be made; every other failure is logged under "backup" and
// the run goes on.
void RunBackup(const std::filesystem::path& data_dir, common::TimePoint now);

// Starts the loop on a thread of exec: a run at once, then one every interval after the
// previous run ended, until exec closes. A failed run is logged; the next one comes as
// planned. exec must outlive nothing the loop holds: it holds only copies.
void Start(common::Executor& exec, std::filesystem::path data_dir, NowFn now = common::Now,
           std::chrono::milliseconds interval = kInterval);

}  // namespace pendrel::backup
