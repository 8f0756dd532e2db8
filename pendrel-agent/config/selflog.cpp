#include "pendrel-agent/config/selflog.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

#include "common/error.h"
#include "common/fileio.h"
#include "common/log.h"

namespace pagent::config {

namespace {

struct SelfLog {
  std::mutex mu;
  std::FILE* file = nullptr;  // guarded by mu
};

SelfLog& State() {
  static SelfLog state;
  return state;
}

std::string BannerTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

void LogLine(std::string_view message) {
  std::string line = common::LogTimePrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  SelfLog& s = State();
  std::lock_guard lock(s.mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (s.file != nullptr) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
}

std::filesystem::path SetupSelfLog(const std::filesystem::path& folder, std::string_view exe) {
  common::MakeDirs(folder, 0755);
  const std::filesystem::path path = folder / "agent-self.log";
  std::filesystem::path prev = path;
  prev += ".prev";
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kSelfLogRotateBytes) {
    std::filesystem::remove(prev, ec);
    std::filesystem::rename(path, prev, ec);
  }
  std::FILE* file = std::fopen(path.c_str(), "a");
  if (file == nullptr) throw common::Error::FromErrno("open " + path.string(), errno);
  std::string banner = fmt::format("\n===== [agent-self] start at {}, pid={}, exe={} =====\n",
                                   BannerTime(), ::getpid(), exe);
  SelfLog& s = State();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = file;
  std::fwrite(banner.data(), 1, banner.size(), file);
  std::fflush(file);
  return path;
}

void CloseSelfLog() {
  SelfLog& s = State();
  std::lock_guard lock(s.mu);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
}

}  // namespace pagent::config
