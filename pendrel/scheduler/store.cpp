#include "pendrel/scheduler/store.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/log.h"
#include "common/random.h"
#include "common/timefmt.h"

namespace pendrel::scheduler {
namespace {

namespace fs = std::filesystem;
using common::Json;

constexpr const char* kTimersFile = "timers.json";
constexpr const char* kRunsFile = "timer_runs.json";
constexpr const char* kConfigFile = "scheduler_meta.json";
constexpr mode_t kFileMode = 0600;
constexpr int kRenameAttempts = 5;
constexpr std::chrono::milliseconds kRenameRetryDelay{20};

std::string TempName() { return fmt::format(".sched-{}.tmp", common::RandomU64()); }

// The file's text, or nullopt when it is absent or cannot be read.
std::optional<std::string> ReadIfThere(const fs::path& path) {
  try {
    std::string text;
    if (!common::ReadFileIfExists(path, text)) return std::nullopt;
    return text;
  } catch (const std::exception& e) {
    common::Log("scheduler", "{}", e.what());
    return std::nullopt;
  }
}

bool Blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A document that cannot be decoded keeps its bytes under a dated name, so the next
// write (which replaces the whole file) loses nothing the user could still recover.
void SetAside(const fs::path& path, const std::string& bytes, const std::exception& why) {
  const fs::path copy = common::SetAsideAsBackup(path, bytes, kFileMode);
  common::Log("scheduler", "{} 无法解析（{}），已另存为 {}", path.string(), why.what(), copy.string());
}

template <typename T>
std::vector<T> LoadList(const fs::path& path) {
  const auto text = ReadIfThere(path);
  if (!text || Blank(*text)) return {};
  try {
    return common::ParseJson(*text).get<std::vector<T>>();
  } catch (const std::exception& e) {
    SetAside(path, *text, e);
    return {};
  }
}

Config LoadConfig(const fs::path& path) {
  const auto text = ReadIfThere(path);
  if (!text || Blank(*text)) return {};
  try {
    const Json j = common::ParseJson(*text);
    if (j.is_array()) {
      if (j.empty()) return {};
      return j.at(0).get<Config>();
    }
    return j.get<Config>();
  } catch (const std::exception& e) {
    SetAside(path, *text, e);
    return {};
  }
}

void WriteDocument(const fs::path& dir, const char* name, const Json& doc) {
  const std::string data = common::DumpPretty(doc);
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  const fs::path path = dir / name;
  common::UniqueFd folder(common::OpenNoIntr(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) throw common::Error::FromErrno(fmt::format("写入文件 {} 失败", path.string()), errno);
  const common::ReplaceResult r = common::ReplaceInFolder(
      folder.Get(), name, data,
      {.mode = kFileMode, .temp_name = TempName, .rename_attempts = kRenameAttempts,
       .rename_retry_delay = kRenameRetryDelay});
  // A failed folder flush comes after the rename: the new content is in place.
  if (r.err != 0 && r.step != common::ReplaceStep::kFlush) {
    throw common::Error::FromErrno(fmt::format("写入文件 {} 失败", path.string()), r.err);
  }
}

std::int64_t SystemNow() { return common::UnixMillis(common::Now()); }

common::Error NotFound(const std::string& id) {
  return common::Error(fmt::format("定时任务 {} 不存在", id));
}

}  // namespace

Store::Store(fs::path data_dir, NowFn now)
    : dir_(std::move(data_dir)), now_(now ? std::move(now) : NowFn(SystemNow)) {
  timers_ = LoadList<Timer>(dir_ / kTimersFile);
  runs_ = LoadList<TimerRun>(dir_ / kRunsFile);
  config_ = LoadConfig(dir_ / kConfigFile);
  if (trimRuns()) {
    try {
      writeRuns();
    } catch (const std::exception& e) {
      common::Log("scheduler", "裁剪旧执行记录失败: {}", e.what());
    }
  }
}

void Store::writeTimers() const { WriteDocument(dir_, kTimersFile, Json(timers_)); }
void Store::writeRuns() const { WriteDocument(dir_, kRunsFile, Json(runs_)); }
void Store::writeConfig() const { WriteDocument(dir_, kConfigFile, Json(config_)); }

std::vector<Timer>::iterator Store::find(const std::string& id) {
  return std::find_if(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.id == id; });
}

bool Store::trimRuns() {
  std::map<std::string_view, std::size_t> newer;  // runs kept so far per timer, newest first
  std::vector<bool> keep(runs_.size(), true);
  bool dropped = false;
  for (std::size_t i = runs_.size(); i-- > 0;) {
    std::size_t& n = newer[runs_[i].timerId];
    if (n >= kMaxRunsPerTimer) {
      keep[i] = false;
      dropped = true;
    } else {
      ++n;
    }
  }
  if (!dropped) return false;
  std::vector<TimerRun> kept;
  kept.reserve(runs_.size());
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(runs_[i]));
  }
  runs_ = std::move(kept);
  return true;
}

std::vector<Timer> Store::ListTimers() const {
  std::lock_guard lock(mu_);
  return timers_;
}

std::optional<Timer> Store::GetTimer(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const Timer& t : timers_) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

Timer Store::CreateTimer(Timer t) {
  std::lock_guard lock(mu_);
  t.id = common::NewUuidV4();
  t.createdAt = t.updatedAt = now_();
  timers_.push_back(t);
  try {
    writeTimers();
  } catch (...) {
    timers_.pop_back();
    throw;
  }
  return t;
}

Timer Store::UpdateTimer(Timer t) {
  std::lock_guard lock(mu_);
  const auto it = find(t.id);
  if (it == timers_.end()) throw NotFound(t.id);
  Timer old = *it;
  t.createdAt = old.createdAt;
  t.updatedAt = now_();
  *it = t;
  try {
    writeTimers();
  } catch (...) {
    *find(t.id) = std::move(old);
    throw;
  }
  return t;
}

void Store::DeleteTimer(const std::string& id) {
  std::lock_guard lock(mu_);
  const auto it = find(id);
  if (it == timers_.end()) throw NotFound(id);
  const auto index = it - timers_.begin();
  Timer old = std::move(*it);
  timers_.erase(it);
  try {
    writeTimers();
  } catch (...) {
    timers_.insert(timers_.begin() + index, std::move(old));
    throw;
  }
}

void Store::SetEnabled(const std::string& id, bool enabled) {
  std::lock_guard lock(mu_);
  const auto it = find(id);
  if (it == timers_.end()) throw NotFound(id);
  const Timer old = *it;
  it->enabled = enabled;
  it->updatedAt = now_();
  try {
    writeTimers();
  } catch (...) {
    *find(id) = old;
    throw;
  }
}

void Store::updateTimerFields(const std::string& id, const std::function<void(Timer&)>& change) {
  std::lock_guard lock(mu_);
  const auto it = find(id);
  if (it == timers_.end()) return;
  change(*it);
  it->updatedAt = now_();
  try {
    writeTimers();
  } catch (const std::exception& e) {
    common::Log("scheduler", "{}", e.what());
  }
}

TimerRun Store::AppendRun(TimerRun r) {
  std::lock_guard lock(mu_);
  if (r.id.empty()) r.id = common::NewUuidV4();
  if (r.firedAt == 0) r.firedAt = now_();
  runs_.push_back(r);
  trimRuns();
  writeRuns();
  return r;
}

std::vector<TimerRun> Store::ListRuns(int limit, std::string_view status) const {
  std::lock_guard lock(mu_);
  std::vector<TimerRun> out;
  for (auto it = runs_.rbegin(); it != runs_.rend(); ++it) {
    if (!status.empty() && it->status != status) continue;
    out.push_back(*it);
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
  }
  return out;
}

int Store::CountFailedSince(std::int64_t since_ms) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(runs_.begin(), runs_.end(), [&](const TimerRun& r) {
    return r.status == kStatusFailed && r.firedAt > since_ms;
  }));
}

Config Store::GetConfig() const {
  std::lock_guard lock(mu_);
  return config_;
}

void Store::SaveConfig(const Config& c) {
  std::lock_guard lock(mu_);
  const Config old = config_;
  config_ = c;
  try {
    writeConfig();
  } catch (...) {
    config_ = old;
    throw;
  }
}

}  // namespace pendrel::scheduler
