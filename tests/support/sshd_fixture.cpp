#include "tests/support/sshd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/random.h"
#include "tests/support/test_support.h"

namespace pendrel::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kPasswordUser = "pendrel-ssh-test";
constexpr const char* kPasswordUserComment = "pendrel ssh tests";
// A throwaway account on a throwaway machine; the tests must know it.
constexpr const char* kPasswordUserPassword = "pendrel-Test-pw-41";
constexpr int kStartAttempts = 3;

bool Accepts(int port) {
  common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::string ConfigText(const fs::path& dir, const fs::path& keys, int port, const SshdOptions& o) {
  std::string text = fmt::format(
      "ListenAddress 127.0.0.1:{}\n"
      "HostKey {}\n"
      "PidFile {}\n"
      "AuthorizedKeysFile {}\n"
      "StrictModes no\n"
      "UsePAM {}\n"
      "PermitRootLogin yes\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication yes\n"
      "KbdInteractiveAuthentication {}\n"
      "PrintMotd no\n"
      "LogLevel VERBOSE\n"
      "Subsystem sftp {}\n",
      port, (dir / "host_ed25519").string(), (dir / "sshd.pid").string(),
      keys.string(), o.use_pam ? "yes" : "no", o.use_pam ? "yes" : "no",
      o.sftp_subsystem);
  for (const std::string& line : o.extra_config) text += line + "\n";
  return text;
}

// Parent of every process, read from /proc (all users: the unprivileged half of an
// sshd connection runs as the login user).
std::vector<std::pair<pid_t, pid_t>> ProcessParents() {
  std::vector<std::pair<pid_t, pid_t>> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadText(entry.path() / "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out.emplace_back(std::stoi(name), ppid);
  }
  return out;
}

}  // namespace

bool SshdUsable() { return ::geteuid() == 0 && std::filesystem::exists("/usr/sbin/sshd"); }

std::string RunTool(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  o.capture_stdout = true;
  o.stdin_null = true;
  platform::Process p = platform::Spawn(o);
  std::string out = p.ReadAllStdout();
  if (!p.Wait().Success()) throw common::Error(fmt::format("{} failed", argv.front()));
  return out;
}

SshdFixture::SshdFixture(fs::path dir, SshdOptions options) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  fs::create_directories("/run/sshd");
  const fs::path key = dir_ / "host_ed25519";
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "pendrel-test-host", "-f", key.string()});
  std::istringstream pub(ReadText(key.string() + ".pub"));
  std::string type, blob;
  pub >> type >> blob;
  host_key_line_ = type + " " + blob;
  std::istringstream listing(RunTool({"ssh-keygen", "-l", "-E", "sha256", "-f", key.string() + ".pub"}));
  std::string bits;
  listing >> bits >> fingerprint_;
  // sshd reads a user's keys with that user's rights: the file lives where every account
  // can read it (the test's own folders are closed to all but root).
  keys_ = fs::path("/tmp") / ("pendrel-sshd-" + common::RandomHex(8) + ".keys");
  WriteText(keys_, "");
  fs::permissions(keys_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
  Start(options);
}

void SshdFixture::Start(const SshdOptions& options) {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreeLoopbackPort();
    const fs::path config = dir_ / "sshd_config";
    WriteText(config, ConfigText(dir_, keys_, port_, options));
    platform::SpawnOptions o;
    o.argv = {"/bin/sh", "-c",
              // Killed with the test process, should that die before the destructor.
              fmt::format("exec setpriv --pdeathsig KILL {} -D -e -f '{}' 2>>'{}'", kSshd, config.string(), (dir_ / "sshd.log").string())};
    o.stdin_null = true;
    server_ = platform::Spawn(o);
    const bool up = Eventually([&] { return Accepts(port_) || server_.TryWait().has_value(); });
    if (up && Accepts(port_)) return;
    if (server_.Valid()) server_.Stop(std::chrono::milliseconds(500));
  }
  throw common::Error("sshd did not start: " + Log());
}

SshdFixture::~SshdFixture() {
  KillConnections();
  if (server_.Valid()) server_.Stop(std::chrono::milliseconds(2000));
  std::error_code ec;
  fs::remove(keys_, ec);
}

std::string SshdFixture::Url(const std::string& user, const std::string& path) const {
  return fmt::format("ssh://{}@127.0.0.1:{}{}", user, port_, path);
}

void SshdFixture::TrustIn(const fs::path& home) const {
  WriteText(home / ".ssh" / "known_hosts", fmt::format("[127.0.0.1]:{} {}\n", port_, host_key_line_));
}

void SshdFixture::TrustOtherKeyIn(const fs::path& home) const {
  const fs::path other = dir_ / "other_host_key";
  fs::remove(other);
  fs::remove(other.string() + ".pub");
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other.string()});
  std::istringstream pub(ReadText(other.string() + ".pub"));
  std::string type, blob;
  pub >> type >> blob;
  WriteText(home / ".ssh" / "known_hosts", fmt::format("[127.0.0.1]:{} {} {}\n", port_, type, blob));
}

void SshdFixture::AddClientKey(const fs::path& key_path, const std::string& passphrase) {
  fs::create_directories(key_path.parent_path());
  RunTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "pendrel-test-client", "-f",
           key_path.string()});
  std::ofstream(keys_, std::ios::app) << ReadText(key_path.string() + ".pub");
}

int SshdFixture::KillConnections() {
  if (!server_.Valid()) return 0;
  const auto parents = ProcessParents();
  std::vector<pid_t> below{server_.Pid()};
  // The shell exec'd into sshd, so the server is the Process's own pid.
  for (std::size_t i = 0; i < below.size(); ++i) {
    for (const auto& [pid, ppid] : parents) {
      if (ppid == below[i]) below.push_back(pid);
    }
  }
  for (std::size_t i = 1; i < below.size(); ++i) ::kill(below[i], SIGKILL);
  return static_cast<int>(below.size()) - 1;
}

std::string SshdFixture::Log() const { return ReadText(dir_ / "sshd.log"); }

PasswordUser EnsurePasswordUser() {
  // Test processes run side by side; one of them makes the account.
  common::UniqueFd lock(::open("/tmp/pendrel-ssh-test-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600));
  ::flock(lock.Get(), LOCK_EX);
  if (::getpwnam(kPasswordUser) == nullptr) {
    RunTool({"useradd", "-m", "-s", "/bin/sh", "-c", kPasswordUserComment, kPasswordUser});
    platform::SpawnOptions o;
    o.argv = {"chpasswd"};
    o.capture_stdin = true;
    platform::Process p = platform::Spawn(o);
    common::WriteAll(p.StdinFd(), fmt::format("{}:{}\n", kPasswordUser, kPasswordUserPassword));
    p.CloseStdin();
    if (!p.Wait().Success()) throw common::Error("chpasswd failed");
  }
  ::flock(lock.Get(), LOCK_UN);
  return {kPasswordUser, kPasswordUserPassword};
}

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw common::Error::FromErrno("silent listener", errno);
  }
  port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

bool SilentListener::Pending() const {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace pendrel::test
