#include "tests/support/test_support.h"
#include "tests/support/source_path.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/random.h"
#include "test_paths.h"

namespace pendrel::test {

std::filesystem::path SourcePath(const std::filesystem::path& relative) {
  return std::filesystem::path(PENDREL_SOURCE_DIR) / relative;
}

std::string ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteText(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::uint64_t OrdinarySignalBits(const std::string& status, const std::string& field) {
  const std::string key = field + ":\t";
  auto pos = status.find(key);
  if (pos == std::string::npos) return ~0ull;
  std::uint64_t mask = std::stoull(status.substr(pos + key.size(), 16), nullptr, 16);
  return mask & ((1ull << 31) - 1);
}

bool KillWriterMidway(const std::function<void(const std::function<void()>& ready)>& writer,
                      std::chrono::microseconds max_delay, std::mt19937& rng) {
  int ready_pipe[2];
  if (::pipe(ready_pipe) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(ready_pipe[0]);
    common::SetLogFile(std::fopen("/dev/null", "w"));
    try {
      writer([&] { (void)!::write(ready_pipe[1], "r", 1); });
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready_pipe[1]);
  char byte = 0;
  const bool started = ::read(ready_pipe[0], &byte, 1) == 1;
  ::close(ready_pipe[0]);
  if (started) {
    std::uniform_int_distribution<long> delay(0, max_delay.count());
    std::this_thread::sleep_for(std::chrono::microseconds(delay(rng)));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return started && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

ScopedEnv::ScopedEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::Set(const char* name, const std::string& value) {
  saved_.try_emplace(
      name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
  ::setenv(name, value.c_str(), 1);
}

void ScopedEnv::Unset(const char* name) {
  saved_.try_emplace(
      name, std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt);
  ::unsetenv(name);
}

PrivateHome::PrivateHome(const std::filesystem::path& base)
    : root_((base.empty() ? std::filesystem::temp_directory_path() : base) /
            ("pendrel-test-" + common::RandomHex(6))),
      env_({"APPDATA", "USERPROFILE", "XDG_CONFIG_HOME", "HOME", "TMPDIR"}) {
  for (const char* sub : {"appdata", "home", "tmp"})
    std::filesystem::create_directories(root_ / sub);
  env_.Unset("USERPROFILE");
  env_.Unset("XDG_CONFIG_HOME");
  env_.Set("APPDATA", AppData().string());
  env_.Set("HOME", Home().string());
  env_.Set("TMPDIR", Tmp().string());
}

PrivateHome::~PrivateHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

CapturedLog::CapturedLog() : file_(std::tmpfile()) { common::SetLogFile(file_); }

CapturedLog::CapturedLog(const std::filesystem::path& file) : path_(file) {
  file_ = std::fopen(path_.c_str(), "w+");
  common::SetLogFile(file_);
}

CapturedLog::~CapturedLog() {
  common::SetLogFile(nullptr);
  if (file_ != nullptr) std::fclose(file_);
}

std::string CapturedLog::Text() const {
  common::FlushLog();
  if (file_ != nullptr) std::fflush(file_);
  // Through a handle of its own: moving the log's own position would move its writes.
  return ReadText(path_.empty() && file_ != nullptr
                      ? std::filesystem::path("/proc/self/fd/" + std::to_string(::fileno(file_)))
                      : path_);
}

std::vector<std::string> CapturedLog::Lines() const {
  const std::string text = Text();
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, next - at));
    at = next;
  }
  return lines;
}

namespace {

// Binds 127.0.0.1:port (0: any) and gives the port bound, or 0 when it is taken.
int BindLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

// The first port of the range the kernel hands out as source ports (32768 when unknown).
int EphemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  return in >> low && low > 0 ? low : 32768;
}

}  // namespace

int FreeLoopbackPort() {
  static std::mt19937 pick{std::random_device{}()};
  const int high = EphemeralLow() - 1;
  const int low = std::max(1024, high - 12000);
  if (high > low) {
    std::uniform_int_distribution<int> port(low, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      if (const int p = BindLoopback(port(pick)); p != 0) return p;
    }
  }
  return BindLoopback(0);
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::microseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  if (::sigaction(SIGXFSZ, &ignore, &saved_action_) != 0) std::abort();
  if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) std::abort();
  struct rlimit limited = saved_;
  limited.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) std::abort();
}

FileSizeLimit::~FileSizeLimit() {
  (void)::setrlimit(RLIMIT_FSIZE, &saved_);
  (void)::sigaction(SIGXFSZ, &saved_action_, nullptr);
}

}  // namespace pendrel::test
