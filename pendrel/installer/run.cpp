#include "pendrel/installer/run.h"

#include <chrono>
#include <filesystem>
#include <optional>

#include "common/error.h"

namespace pendrel::installer {
namespace {

// A cancelled npm gets this long after SIGTERM before SIGKILL.
constexpr std::chrono::milliseconds kKillGrace{2000};
constexpr std::size_t kReadBytes = 16 * 1024;

}  // namespace

RunResult RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::stop_token stop) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.env = env;
  o.stdin_null = true;
  o.capture_stdout = true;
  o.stderr_to_stdout = true;
  platform::Process p = platform::Spawn(o);
  RunResult r;
  {
    // Ends before the wait below, so the group it kills is still this child's.
    const pid_t pid = p.Pid();
    std::stop_callback kill(stop, [pid] { platform::KillProcessGroup(pid, kKillGrace); });
    std::string buf(kReadBytes, '\0');
    try {
      while (std::size_t n = p.ReadStdout(buf.data(), buf.size())) r.output.append(buf, 0, n);
    } catch (const std::exception&) {
      // The output so far is what is shown.
    }
  }
  r.status = p.Wait();
  r.cancelled = stop.stop_requested();
  return r;
}

std::string FindNpm(const Options& o) {
  std::string npm = platform::FindExecutable("npm");
  if (!npm.empty()) return npm;
  const std::filesystem::path ours = NodeDir(o) / "bin" / "npm";
  std::error_code ec;
  if (std::filesystem::exists(ours, ec)) return ours.string();
  throw common::Error("未在 PATH 和默认路径找到 npm");
}

}  // namespace pendrel::installer
