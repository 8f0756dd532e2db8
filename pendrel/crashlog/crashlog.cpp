#include "pendrel/crashlog/crashlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/fd.h"
#include "common/fileio.h"
#include "common/paths.h"
#include "common/timefmt.h"
#include "pendrel/platform/signals.h"

namespace pendrel::crashlog {
namespace {

constexpr std::size_t kKeptArchives = 15;
constexpr std::size_t kStackDumpLimitBytes = 1 << 20;  // all threads' stacks, cut at 1 MiB

// Set once by Init before other threads exist, read-only afterwards.
std::filesystem::path g_log_dir;

void AppendRunLog(std::string_view kind, std::string_view detail) {
  if (g_log_dir.empty()) return;
  try {
    common::AppendWithBom(g_log_dir / "run.log", FormatRunLogRecord(kind, detail));
  } catch (const std::exception&) {
    // Lifecycle records are best effort: nobody could be told anyway.
  }
}

// Writes the whole text with O_TRUNC; a report of the same second is replaced.
void WriteReport(const std::filesystem::path& path, std::string_view text) {
  common::UniqueFd fd(
      common::OpenNoIntr(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
  if (!fd.Valid()) return;
  // A report cut short by a failed write is still worth what it holds.
  (void)common::WriteAll(fd.Get(), std::string(common::kUtf8Bom) + std::string(text));
}

bool GzipFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  std::FILE* in = std::fopen(src.c_str(), "rb");
  if (in == nullptr) return false;
  gzFile out = gzopen(dst.c_str(), "wb");
  bool ok = out != nullptr;
  char buf[64 * 1024];
  while (ok) {
    std::size_t n = std::fread(buf, 1, sizeof buf, in);
    if (n > 0 && gzwrite(out, buf, static_cast<unsigned>(n)) != static_cast<int>(n)) ok = false;
    if (n < sizeof buf) {
      ok = ok && !std::ferror(in);
      break;
    }
  }
  std::fclose(in);
  if (out != nullptr && gzclose(out) != Z_OK) ok = false;
  return ok;
}

}  // namespace

std::string FormatRunLogRecord(std::string_view kind, std::string_view detail) {
  std::string when = common::FormatLocal(common::Now(), "%Y-%m-%d %H:%M:%S");
  return fmt::format("[{}] {}  pid={}  {}\n", when, kind, ::getpid(), detail);
}

void Init() {
  std::filesystem::path base = common::RoamingBase();
  if (base.empty()) {
    try {
      base = common::PrivateTempDir();
    } catch (const std::exception&) {
      return;  // no safe place: records are lost rather than written somewhere shared
    }
  }
  g_log_dir = base / "Pendrel" / "logs";
  std::error_code ec;
  std::filesystem::create_directories(g_log_dir, ec);
  AppendRunLog("START", fmt::format("pid={}", ::getpid()));
}

void RecordNormalExit() { AppendRunLog("EXIT_NORMAL", ""); }

void RecordSignalExit(int signo) {
  AppendRunLog("EXIT_SIGNAL", "signal=" + platform::SignalName(signo));
}

void RecordPanic(std::string_view value) {
  std::string stack = platform::CurrentStackTrace();
  std::string all = platform::ThreadList() + "\ncurrent thread:\n" + stack;
  if (all.size() > kStackDumpLimitBytes) all.resize(kStackDumpLimitBytes);
  std::string panic_text = fmt::format("panic: {}\n\ngoroutines:\n{}", value, all);

  AppendRunLog("EXIT_PANIC", fmt::format("panic={}", value));
  std::filesystem::path report;
  if (!g_log_dir.empty()) {
    auto now = common::Now();
    report = g_log_dir / ("crash_" + common::FormatLocal(now, "%Y-%m-%d_%H-%M-%S") + ".log");
    WriteReport(report, fmt::format("Pendrel Crash Report\nTime: {}\nPID:  {}\n\n{}\nStack:\n{}\n",
                                    common::FormatRfc3339(common::ToLocal(now)), ::getpid(),
                                    panic_text, stack));
  }
  std::string notice = fmt::format("\n[CRASH] {}\ncrash log: {}\n", panic_text, report.string());
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
}

void RotateAppLog() {
  if (g_log_dir.empty()) return;
  std::filesystem::path app_log = g_log_dir / "app.log";
  std::error_code ec;
  auto size = std::filesystem::file_size(app_log, ec);
  if (ec || size == 0) return;
  auto archive =
      g_log_dir / ("app-" + common::FormatLocal(common::Now(), "%Y%m%d-%H%M%S") + ".log.gz");
  if (!GzipFile(app_log, archive)) {
    std::filesystem::remove(archive, ec);
    return;
  }
  ::truncate(app_log.c_str(), 0);
  PruneOldArchives(g_log_dir, kKeptArchives);
}

void PruneOldArchives(const std::filesystem::path& dir, std::size_t keep) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> archives;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("app-") || !name.ends_with(".log.gz")) continue;
    auto mtime = entry.last_write_time(ec);
    if (ec) continue;
    archives.emplace_back(mtime, entry.path());
  }
  if (archives.size() <= keep) return;
  std::sort(archives.begin(), archives.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = keep; i < archives.size(); ++i) {
    std::filesystem::remove(archives[i].second, ec);
  }
}

std::filesystem::path LogDir() { return g_log_dir; }

}  // namespace pendrel::crashlog
