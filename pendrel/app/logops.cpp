// Log-folder operations. frontend.log is appended with plain descriptors so each line is
// one write; the trim rewrites the file atomically under the same lock as the appends.
#include "pendrel/app/logops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/logfile.h"
#include "common/timefmt.h"
#include "pendrel/platform/desktop_open.h"
#include "pendrel/platform/identity.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using common::UniqueFd;

constexpr std::string_view kFrontendLogName = "frontend.log";
constexpr std::string_view kTrimmedHeader = "... (truncated) ...\n";
constexpr std::string_view kCrashPrefix = "crash_";
// "crash_" alone is not a report; a real name carries the time after the prefix.
constexpr std::size_t kMinCrashNameLength = 7;
constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";
constexpr mode_t kLogDirMode = 0755;
constexpr mode_t kLogFileMode = 0644;
constexpr common::LogFileOptions kFrontendLogOptions{.mode = kLogFileMode, .bom = true};

// frontend.log is one file per process; one lock keeps a trim and the appends of other
// calls apart.
std::mutex& FrontendLogMutex() {
  static std::mutex mu;
  return mu;
}

void MakeDirsQuietly(const fs::path& dir) {
  try {
    common::MakeDirs(dir, kLogDirMode);
  } catch (const common::Error&) {
    // The open that follows reports what matters.
  }
}

void TrimFrontendLog(const fs::path& file) {
  try {
    const std::string data = common::ReadFile(file);
    // Without this check the truncation header could land on a log from which nothing was cut.
    if (data.size() <= kLogTailBytes) return;
    const std::string_view kept = common::KeptTail(data, kLogTailBytes);
    std::string fresh;
    fresh.reserve(common::kUtf8Bom.size() + kTrimmedHeader.size() + kept.size());
    // The tail starts beyond the old byte-order mark, so the mark is written again. A kept tail of
    // 204000 bytes gives a file of 204023 (3 for the mark, 20 for the header), which leaves about
    // 308000 bytes of new lines before the next trim.
    fresh.append(common::kUtf8Bom).append(kTrimmedHeader).append(kept);
    common::WriteFileAtomic(file, fresh, kLogFileMode);
  } catch (const common::Error&) {
    // An untrimmed log is still a log; the next call tries again.
  }
}

std::string ErrnoText(std::string_view op, const fs::path& path, int err) {
  return common::Error::FromErrno(fmt::format("{} {}", op, path.string()), err).what();
}

// The greatest "crash_*" name among the plain files of dir; std::nullopt when there is
// none. Throws std::filesystem::filesystem_error when dir cannot be listed.
std::optional<std::string> NewestCrashReport(const fs::path& dir) {
  std::optional<std::string> newest;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::error_code ec;
    // The error_code form skips an entry that cannot be examined, where the throwing form would
    // end the whole search. Links are followed, so a link to a plain file counts.
    if (!entry.is_regular_file(ec)) continue;
    std::string name = entry.path().filename().string();
    if (name.size() < kMinCrashNameLength || !name.starts_with(kCrashPrefix)) continue;
    // Names are compared as bytes and file times are not read. crash_20260102-090000.log beats
    // crash_20260101-100000.log at the day digit, which works only while the time is fixed-width
    // with its largest unit first.
    if (!newest || name > *newest) newest = std::move(name);
  }
  return newest;
}

// The kind is only compared, never made part of a path, so an unknown one such as "../x" selects
// app.log.
std::string_view LogFileName(std::string_view kind) {
  if (kind == "run") return "run.log";
  if (kind == "frontend") return kFrontendLogName;
  return "app.log";
}

// Reads up to count bytes at offset; a read that ends early keeps what it got.
bool ReadAt(int fd, off_t offset, std::size_t count, std::string& out, int& err) {
  out.resize(count);
  std::size_t got = 0;
  while (got < count) {
    // Each pass continues where the last one stopped: after 1000 of 4096 bytes it asks for 3096 at
    // offset + 1000.
    const ssize_t n = ::pread(fd, out.data() + got, count - got, offset + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      return false;
    }
    // The file can shrink after the caller measured it. End of file then ends the loop, and the
    // resize below drops the unfilled bytes.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

std::string ReadTailForDisplay(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    if (errno == ENOENT) return "(日志文件尚不存在，运行 ACP 后会自动创建)";
    return "(读取失败: " + ErrnoText("open", file, errno) + ")";
  }
  const off_t size = ::lseek(fd.Get(), 0, SEEK_END);
  if (size < 0) return "(Seek 失败: " + ErrnoText("seek", file, errno) + ")";
  if (size == 0) return "(日志文件为空)";
  // off_t is signed, so a 1000-byte file gives -203800 here and is clamped to 0, while 300000
  // bytes give a start of 95200.
  const off_t start = std::max<off_t>(0, size - off_t(kLogTailBytes));
  std::string data;
  int err = 0;
  if (!ReadAt(fd.Get(), start, std::size_t(size - start), data, err)) {
    return "(读取失败: " + ErrnoText("read", file, err) + ")";
  }
  // The whole file was read, so its first line is complete and must not go through the cut to
  // whole lines below.
  if (start == 0) return ReplaceInvalidUtf8Runs(data);
  // Both sizes are rounded down to whole KB: 300000 bytes are shown as 292KB.
  const std::string prefix = fmt::format("... (已截断，仅显示最后 {}KB，文件共 {}KB) ...\n",
                                         kLogTailBytes / 1024, size / 1024);
  // The partial first line is removed before the UTF-8 repair. In the other order, a character
  // split by the start offset would first turn into a replacement mark.
  return prefix + ReplaceInvalidUtf8Runs(common::WholeLinesOf(data));
}

// Length of the well-formed UTF-8 character at text[i], 0 when the bytes there are not one.
std::size_t ValidCharLength(std::string_view text, std::size_t i) {
  // Plain char may be signed, and then bytes from 0x80 up would compare as negative numbers in the
  // range checks.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first so that byte(i + 1) stays inside the text. Only the second byte
  // has a narrowed range: ED A0 80 fails here because A0 is above 9F.
  if (i + len > text.size() || byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

std::string MachineArch() {
  const std::optional<std::string> hardware = platform::MachineHardware();
  if (!hardware) return "unknown";
  const std::string_view machine = *hardware;
  if (machine == "x86_64") return "amd64";
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  // Matches i386 to i686, whatever the second character is.
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") return "386";
  if (machine.starts_with("armv")) return "arm";
  return std::string(machine);
}

}  // namespace

void to_json(common::Json& j, const PlatformInfo& info) {
  j = common::Json{{"os", info.os}, {"arch", info.arch}};
}

void OpenLogDir(const fs::path& log_dir) {
  if (log_dir.empty()) throw common::Error("log dir not initialized");
  MakeDirsQuietly(log_dir);
  platform::OpenInFileManager(log_dir);
}

void WriteFrontendLog(const fs::path& log_dir, std::string_view line) {
  if (log_dir.empty()) return;
  MakeDirsQuietly(log_dir);
  const fs::path file = log_dir / kFrontendLogName;
  // Taken before the open, so that measuring, trimming and appending form one step. A descriptor
  // opened outside the lock could belong to a file that another call's trim has since replaced.
  std::lock_guard lock(FrontendLogMutex());
  std::uintmax_t size = 0;
  UniqueFd fd = common::OpenAppendLog(file, kFrontendLogOptions, &size);
  if (!fd.Valid()) return;
  // The size is the one before this append, so the file may pass the limit by one line until the
  // next call. Exactly 512000 bytes do not trigger a trim.
  if (size > kFrontendLogMaxBytes) {
    fd.Reset();
    TrimFrontendLog(file);
    // The trim replaces the file, so the append needs a new descriptor. The size is not asked for
    // again: if the trim failed, the line still goes to the long file.
    fd = common::OpenAppendLog(file, kFrontendLogOptions);
    if (!fd.Valid()) return;
  }
  common::WriteAll(fd.Get(), fmt::format("[{}] {}\n", timeNow(), line));
}

std::string GetRecentLogs(const fs::path& log_dir, std::string_view kind) {
  if (log_dir.empty()) return "(日志目录未初始化)";
  if (kind != "crash") return ReadTailForDisplay(log_dir / LogFileName(kind));
  std::optional<std::string> report;
  try {
    // A folder that cannot be listed and a folder without reports give different messages, hence
    // the exception for one and the empty optional for the other.
    report = NewestCrashReport(log_dir);
  } catch (const fs::filesystem_error& e) {
    return "(读取日志目录失败: " + ErrnoText("open", log_dir, e.code().value()) + ")";
  }
  if (!report) return "(暂无崩溃日志)";
  return ReadTailForDisplay(log_dir / *report);
}

PlatformInfo GetPlatformInfo() { return PlatformInfo{"linux", MachineArch()}; }

std::string timeNow() {
  const common::TimePoint now = common::Now();
  // Seconds and milliseconds come from the same time point, so they cannot straddle a second
  // boundary. A count ending in 7042 leaves 42, printed as .042.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return common::FormatLocal(now, "%Y-%m-%d %H:%M:%S") + fmt::format(".{:03d}", millis % 1000);
}

std::string UserHome() {
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset, so the search moves on to the next
    // source.
    if (value && *value) return value;
  }
  return platform::AccountHome(platform::EffectiveUid());
}

void ensureClaudeSettings(const fs::path& home) {
  if (home.empty()) return;
  const fs::path dir = home / ".claude";
  const fs::path file = dir / "settings.json";
  struct stat st {};
  // lstat does not follow links, so even a dangling link counts as an existing file. Only ENOENT
  // lets the creation go on; a permission error, for example, ends it here.
  if (::lstat(file.c_str(), &st) == 0 || errno != ENOENT) return;
  try {
    common::MakeDirs(dir, kLogDirMode);
  } catch (const common::Error&) {
    return;
  }
  // O_EXCL: a file that appeared meanwhile is the user's and stays as it is.
  UniqueFd fd(
      ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogFileMode));
  if (!fd.Valid()) return;
  const common::Json settings = {{"bypassPermissionsModeEnabled", true},
                                 {"hasCompletedOnboarding", true}};
  // A half-written file would block every later attempt, so it goes.
  if (common::WriteAll(fd.Get(), common::DumpPretty(settings)) != 0) ::unlink(file.c_str());
}

std::string ReplaceInvalidUtf8Runs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_invalid_run = false;
  for (std::size_t i = 0; i < text.size();) {
    // For E4 B8 followed by a space, E4 fails for want of a third byte and B8 fails as a lead, yet
    // the flag makes them one U+FFFD.
    const std::size_t len = ValidCharLength(text, i);
    if (len == 0) {
      if (!in_invalid_run) out.append(kReplacementChar);
      in_invalid_run = true;
      // Only one byte is skipped, because a valid character may follow a broken lead directly: in
      // C3 79 the "y" is kept.
      ++i;
      continue;
    }
    in_invalid_run = false;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace pendrel::app
