#include "pendrel/backup/backup.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <zip.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/log.h"

namespace pendrel::backup {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "backup";
constexpr std::string_view kFolder = "backup";
constexpr std::string_view kTopicsFile = "topics.json";
constexpr std::string_view kConfigFiles[] = {"settings.json", "providers_user.json"};
// Copies hold API keys; only this user may read them.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;
// Copies and archives are written whole to "." + name + ".tmp-" + hex digits and renamed
// (WriteFileAtomic); a run that was killed leaves one behind, which the next run removes
// (it never counts as the day's archive or copy).
bool IsPartial(std::string_view name) {
  return !name.empty() && name[0] == '.' && name.find(".tmp-") != std::string_view::npos;
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool EndsWith(std::string_view s, std::string_view x) {
  return s.size() >= x.size() && s.substr(s.size() - x.size()) == x;
}

std::string FormatDate(const std::tm& tm) {
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The local calendar date `days` before now; noon keeps a change of daylight saving time
// from moving it to another day.
std::string LocalDateBefore(common::TimePoint now, int days) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(now));
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= days;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  std::mktime(&tm);
  return FormatDate(tm);
}

// Now minus `days` calendar days, same local clock time.
common::TimePoint LocalDaysBefore(common::TimePoint now, int days) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  std::time_t t = secs.time_since_epoch().count();
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  std::time_t back = std::mktime(&tm);
  return common::TimePoint(std::chrono::seconds(back)) + (now - secs);
}

// "YYYY-MM-DD" as midnight UTC of that day; nullopt for any other text.
std::optional<common::TimePoint> ParseDate(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return std::nullopt;
  }
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (d[i] - '0');
    return v;
  };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)),
                                        std::chrono::month(static_cast<unsigned>(num(5, 2))),
                                        std::chrono::day(static_cast<unsigned>(num(8, 2)))};
  if (!ymd.ok()) return std::nullopt;
  return common::TimePoint(std::chrono::sys_days(ymd).time_since_epoch());
}

// The date text a loose copy's name carries, for grouping; nullopt for other names.
std::optional<std::string> LooseDate(std::string_view name) {
  if (StartsWith(name, "topics_") && EndsWith(name, ".json")) {
    return std::string(name.substr(7, name.size() - 7 - 5));
  }
  if (StartsWith(name, "config_") && EndsWith(name, ".json")) {
    std::string_view rest = name.substr(7);
    return std::string(rest.substr(0, rest.find('_')));
  }
  return std::nullopt;
}

// The date text of any file the pruning knows; nullopt for other names.
std::optional<std::string> PruneDate(std::string_view name) {
  if (StartsWith(name, "topics_")) {
    for (std::string_view ext : {".json.gz", ".json"}) {
      if (EndsWith(name, ext)) return std::string(name.substr(7, name.size() - 7 - ext.size()));
    }
    return std::nullopt;
  }
  if (StartsWith(name, "config_")) return LooseDate(name);
  if (StartsWith(name, "backup_") && EndsWith(name, ".zip")) {
    return std::string(name.substr(7, name.size() - 7 - 4));
  }
  return std::nullopt;
}

// The regular files of the folder, in listing order.
std::vector<std::string> ListFiles(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::regular) {
      names.push_back(it->path().filename().string());
    }
  }
  if (ec) throw common::Error::Wrap("list " + dir.string(), ec.message());
  return names;
}

void CopyFile(const fs::path& from, const fs::path& to) {
  common::WriteFileAtomic(to, common::ReadFile(from), kFileMode);
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

std::string ZipError(zip_t* z) { return zip_strerror(z); }

// Adds one Deflate entry with the format's zero date and time.
void AddEntry(zip_t* z, const std::string& name, const std::string& bytes) {
  zip_source_t* src = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
  if (!src) throw common::Error("add " + name + ": " + ZipError(z));
  const zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    zip_source_free(src);
    throw common::Error("add " + name + ": " + ZipError(z));
  }
  const auto i = static_cast<zip_uint64_t>(idx);
  if (zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0) != 0 ||
      zip_file_set_dostime(z, i, 0, 0, 0) != 0) {
    throw common::Error("add " + name + ": " + ZipError(z));
  }
}

// The whole archive of (name, bytes) entries as one buffer.
std::string BuildZip(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceFree> out(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!out) throw common::Error(zip_error_strerror(&err));
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(out.get(), ZIP_TRUNCATE, &err));
  if (!z) throw common::Error(zip_error_strerror(&err));
  zip_source_keep(out.get());  // zip_close gives up its reference; the bytes are read below
  for (const auto& [name, bytes] : entries) AddEntry(z.get(), name, bytes);
  if (zip_close(z.get()) != 0) throw common::Error(ZipError(z.get()));
  z.release();
  zip_stat_t st;
  if (zip_source_stat(out.get(), &st) != 0 || zip_source_open(out.get()) != 0) {
    throw common::Error(zip_error_strerror(zip_source_error(out.get())));
  }
  std::string bytes(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t got = zip_source_read(out.get(), bytes.data(), bytes.size());
  zip_source_close(out.get());
  if (got != static_cast<zip_int64_t>(bytes.size())) throw common::Error("short archive read");
  return bytes;
}

// Writes archive `name` of the given files; returns those that went in. A file that cannot
// be read is logged and left out. Throws common::Error when the archive cannot be written.
std::vector<std::string> CreateZip(const fs::path& dir, const std::string& name,
                                   const std::vector<std::string>& files) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::vector<std::string> packed;
  for (const auto& f : files) {
    try {
      entries.emplace_back(f, common::ReadFile(dir / f));
      packed.push_back(f);
    } catch (const std::exception& e) {
      common::Log(kTag, "read {}: {}", f, e.what());
    }
  }
  common::WriteFileAtomic(dir / name, BuildZip(entries), kFileMode);
  return packed;
}

void RemoveLogged(const fs::path& path, std::string_view fail_format) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) {
    common::LogLine(kTag, fmt::format(fmt::runtime(fail_format), path.filename().string(),
                                      ec.message()));
  }
}

void CompressExpired(const fs::path& dir, common::TimePoint now) {
  const std::vector<std::string> names = ListFiles(dir);
  const std::string today = LocalDateBefore(now, 0);
  const std::string yesterday = LocalDateBefore(now, 1);
  std::map<std::string, std::vector<std::string>> groups;
  for (const auto& name : names) {
    if (IsPartial(name)) {
      RemoveLogged(dir / name, "remove {}: {}");
      continue;
    }
    if (EndsWith(name, ".zip")) continue;
    const auto d = LooseDate(name);
    if (d && *d != today && *d <= yesterday) groups[*d].push_back(name);
  }
  for (const auto& [d, files] : groups) {
    const std::string archive = "backup_" + d + ".zip";
    std::error_code ec;
    if (fs::exists(dir / archive, ec)) {
      for (const auto& f : files) RemoveLogged(dir / f, "remove {}: {}");
      continue;
    }
    std::vector<std::string> packed;
    try {
      packed = CreateZip(dir, archive, files);
    } catch (const std::exception& e) {
      common::Log(kTag, "create zip for {}: {}", d, e.what());
      continue;
    }
    for (const auto& f : packed) RemoveLogged(dir / f, "remove {}: {}");
    common::Log(kTag, "compressed {} files for {} -> {}", files.size(), d, archive);
  }
}

void PruneOld(const fs::path& dir, common::TimePoint now) {
  const common::TimePoint cutoff = LocalDaysBefore(now, kKeepDays);
  for (const auto& name : ListFiles(dir)) {
    const auto d = PruneDate(name);
    if (!d) continue;
    const auto when = ParseDate(*d);
    if (!when || *when >= cutoff) continue;
    std::error_code ec;
    if (fs::remove(dir / name, ec)) {
      common::Log(kTag, "removed expired {}", name);
    } else if (ec) {
      common::Log(kTag, "remove old {}: {}", name, ec.message());
    }
  }
}

void MakeFolder(const fs::path& dir) {
  try {
    common::MakeDirs(dir, kFolderMode);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("create backup dir", e);
  }
  // A folder made by an earlier version may still be readable by others.
  if (::chmod(dir.c_str(), kFolderMode) != 0) {
    throw common::Error::FromErrno("create backup dir", errno);
  }
}

}  // namespace

void RunBackup(const fs::path& data_dir, common::TimePoint now) {
  const fs::path dir = data_dir / kFolder;
  MakeFolder(dir);
  try {
    CompressExpired(dir, now);
  } catch (const std::exception& e) {
    common::Log(kTag, "compress expired: {}", e.what());
  }
  const std::string today = LocalDateBefore(now, 0);
  try {
    CopyFile(data_dir / kTopicsFile, dir / ("topics_" + today + ".json"));
  } catch (const std::exception& e) {
    common::Log(kTag, "backup topics: {}", e.what());
  }
  for (std::string_view file : kConfigFiles) {
    const fs::path from = data_dir / file;
    std::error_code ec;
    if (!fs::exists(from, ec)) continue;
    try {
      CopyFile(from, dir / ("config_" + today + "_" + std::string(file)));
    } catch (const std::exception& e) {
      common::Log(kTag, "copy config {}: {}", file, e.what());
    }
  }
  try {
    PruneOld(dir, now);
  } catch (const std::exception& e) {
    common::Log(kTag, "prune old: {}", e.what());
  }
}

namespace {

struct Plan {
  fs::path data_dir;
  NowFn now;
  std::chrono::milliseconds interval;
};

// One run, then the next one armed on the executor's timer; a closed executor drops it.
// The executor outlives every task and timer it holds, so the pointer stays good.
void RunThenArm(common::Executor* exec, std::shared_ptr<const Plan> plan) {
  try {
    RunBackup(plan->data_dir, plan->now());
  } catch (const std::exception& e) {
    common::Log(kTag, "{}", e.what());
  }
  (void)exec->SpawnAfter("backup", plan->interval, [exec, plan] { RunThenArm(exec, plan); });
}

}  // namespace

void Start(common::Executor& exec, fs::path data_dir, NowFn now,
           std::chrono::milliseconds interval) {
  auto plan = std::make_shared<const Plan>(Plan{std::move(data_dir), std::move(now), interval});
  common::Executor* group = &exec;
  if (!exec.Spawn("backup", [group, plan] { RunThenArm(group, plan); })) {
    common::Log(kTag, "not started: the executor is closed");
  }
}

}  // namespace pendrel::backup
