/*
 * Holds one SSH link with its SFTP session, opened by the first operation that needs it and shared
 * by later ones. Such an operation takes mu_, checks that the connection isn't closed, lets
 * ConnectLocked dial if necessary, and then runs its command; methods named Locked expect mu_ to
 * be held. The link has a mutex of its own, which keeps the keepalive task and the operations from
 * using the libssh session at once. Where both are needed, mu_ comes first. Close is final: an
 * operation that needs the link afterwards throws.
 */
#include "pendrel/sshfs/connection.h"

#include <libssh/server.h>  // ssh_send_keepalive, which libssh declares only there

#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>

#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/oneshot.h"
#include "common/unicase.h"
#include "common/utf8.h"
#include "pendrel/platform/identity.h"
#include "pendrel/sshfs/internal/exec.h"
#include "pendrel/sshfs/internal/link.h"

namespace pendrel::sshfs {

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kClosedMessage = "SSH 连接已关闭";
constexpr int kMaxPort = 65535;

std::string HomeDir() {
  // A HOME that is unset, empty or relative is passed over for the home of the effective user's
  // account.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  return platform::AccountHome(platform::EffectiveUid());
}

// The port text as written after the host, "" when none was given.
std::string_view PortText(std::string_view raw) {
  // Without an "@", find gives npos, and adding 1 wraps to 0, so the whole text is kept.
  // "me@box:22/srv" gives "box:22/srv" here and "22" at the end.
  const std::string_view after = raw.substr(raw.find('@') + 1);
  // Cut at the slash before the colon is looked for, so that a colon in the path isn't taken for
  // the port's.
  const std::string_view host_port = after.substr(0, after.find('/'));
  const std::size_t colon = host_port.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : host_port.substr(colon + 1);
}

void CheckPort(const RemotePath& r, const std::string& address) {
  const std::string_view text = PortText(r.Raw);
  // Empty text passes as digits, which leaves the range check on r.Port to decide. Text such as
  // "22x" is refused whatever number r.Port holds.
  const bool digits = text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits || r.Port < 1 || r.Port > kMaxPort) {
    throw common::Error(fmt::format("SSH 连接失败 ({}): 端口无效: {}", address,
                                    common::Quote(text.empty() ? std::to_string(r.Port) : text)));
  }
}

// Runs the subsystem start on a task of its own: libssh waits for the server's first
// SFTP answer without a limit, so at the limit the socket is shut down under it, which
// makes the start fail and the task end.
sftp_session StartSftpBounded(internal::Link& link, std::chrono::milliseconds limit, bool& timed_out) {
  common::OneShot done;
  sftp_session sftp = nullptr;
  {
    // Captures locals by reference. The jthread joins at the end of this inner block, so they
    // outlive the task and sftp is settled before it is returned.
    std::jthread task([&] {
      std::lock_guard lock(link.mu);
      sftp = sftp_new(link.Session());
      // A session that fails to start is freed and reset at once, so a non-null result means a
      // started one.
      if (sftp != nullptr && sftp_init(sftp) != SSH_OK) sftp_free(std::exchange(sftp, nullptr));
      done.Fire();
    });
    timed_out = !done.WaitFor(limit);
    // Done without link.mu, because the task holds it throughout the start; waiting for it would
    // mean waiting for the very call this has to interrupt.
    if (timed_out) ::shutdown(ssh_get_fd(link.Session()), SHUT_RDWR);
  }
  return sftp;
}

void StartSftp(internal::Link& link, const ConnectLimits& limits) {
  bool timed_out = false;
  sftp_session sftp = StartSftpBounded(link, limits.sftp_start, timed_out);
  std::lock_guard lock(link.mu);
  if (timed_out) {
    // The start may succeed just as the limit passes. The socket is shut down by then, so the
    // session is freed and the timeout reported all the same.
    if (sftp != nullptr) sftp_free(sftp);
    throw common::Error(fmt::format(
        "SFTP 子系统握手超时（{}）：对端可能未开启 sftp-server，或被 ForceCommand 强制路由到非标准入口"
        "（如 docker 容器 shell）。请确认远端 sshd 配置了 sftp 子系统",
        common::FormatDuration(limits.sftp_start)));
  }
  if (sftp == nullptr) throw common::Error("SFTP 初始化失败: " + link.ErrorLocked());
  link.SetSftp(sftp);
}

void RunKeepalive(const std::stop_token& stop, const std::shared_ptr<internal::Link>& link,
                  std::chrono::milliseconds interval) {
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is constantly false, so the wait ends after the interval or at once on a
      // stop request. StopKeepaliveLocked can therefore join without sitting out the interval.
      cv.wait_for(lock, stop, interval, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // Held through the server's answer, so an operation on the same link waits for a keepalive
    // under way.
    std::lock_guard lock(link->mu);
    if (link->Disconnected()) return;
    // Waits for the server's answer (within the session's time limit); a transport that
    // failed meanwhile ends the task and leaves the error to the next operation.
    ssh_send_keepalive(link->Session());
    if (ssh_is_connected(link->Session()) == 0) return;
  }
}

std::string Lower(std::string_view text) { return common::ToLowerUnicode(text); }

}  // namespace

// A case-sensitive search for fragments of error text: "read: EOF" matches, "eof" doesn't.
bool IsStaleConnectionError(std::string_view text) {
  for (const std::string_view mark : {"connection lost", "EOF", "broken pipe", "connection reset",
                                      "use of closed network connection"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

// Opens nothing; dialing waits for the first operation that needs the link.
std::shared_ptr<Connection> Connection::NewConnection(RemotePath remote, ConnectLimits limits) {
  return std::shared_ptr<Connection>(new Connection(std::move(remote), limits));
}

Connection::Connection(RemotePath remote, ConnectLimits limits)
    : remote_(std::move(remote)), limits_(limits) {}

Connection::~Connection() { Close(); }

// The password is read when dialing, so a later change doesn't affect a link that is already open.
void Connection::SetPassword(std::string password) {
  std::lock_guard lock(mu_);
  password_ = std::move(password);
}

std::string Connection::Address() const { return fmt::format("{}:{}", remote_.Host, remote_.Port); }

void Connection::CheckOpenLocked() const {
  if (closed_) throw common::Error(kClosedMessage);
}

void Connection::ConnectLocked() {
  // Tests only that a link was set, not that its transport still works.
  if (link_ != nullptr) return;
  CheckPort(remote_, Address());
  internal::DialOptions o;
  o.host = remote_.Host;
  o.port = remote_.Port;
  o.user = remote_.Username;
  o.password = password_;
  o.home = HomeDir();
  o.limit = limits_.connect;
  std::shared_ptr<internal::Link> link = internal::Dial(o);
  StartSftp(*link, limits_);
  // Set only after both the dial and the SFTP start have succeeded. If either throws, link_ stays
  // null and the next operation dials again.
  link_ = link;
  // The task holds the link itself and not this object. It never needs mu_, which is why it can be
  // joined while mu_ is held.
  keepalive_ = std::jthread([link, interval = limits_.keepalive](std::stop_token stop) {
    RunKeepalive(stop, link, interval);
  });
}

// The caller must not hold the link's mutex: the task may be waiting for it, and the join would
// then never end.
void Connection::StopKeepaliveLocked() {
  if (!keepalive_.joinable()) return;
  keepalive_.request_stop();
  keepalive_.join();
}

void Connection::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Makes a second call, such as the destructor's after an explicit Close, return early.
  closed_ = true;
  StopKeepaliveLocked();
  if (link_ == nullptr) return;
  // Taken only after the keepalive task has been joined, since that task locks the same mutex.
  std::lock_guard link_lock(link_->mu);
  link_->ShutdownLocked();
}

std::string Connection::RunOnSSHLocked(std::string_view command) {
  return internal::RunCollected(link_, command);
}

// Tries "ver", then "uname -s"; a command that fails counts as no match. Only a recognized system
// is stored, so an unknown one is probed again on the next call.
RemoteOS Connection::EnsureOSLocked() {
  if (detected_os_ != RemoteOS::kUnknown || link_ == nullptr) return detected_os_;
  try {
    const std::string out = Lower(RunOnSSHLocked("ver"));
    if (out.find("windows") != std::string::npos || out.find("microsoft") != std::string::npos) {
      return detected_os_ = RemoteOS::kWindows;
    }
  } catch (const common::Error&) {
  }
  try {
    const std::string out = Lower(common::TrimSpace(RunOnSSHLocked("uname -s")));
    if (out == "linux") return detected_os_ = RemoteOS::kLinux;
    if (out == "darwin") return detected_os_ = RemoteOS::kDarwin;
    // Unix-like shells on Windows answer with names such as "MINGW64_NT-10.0", which in lower case
    // starts with "mingw".
    for (const std::string_view prefix : {"mingw", "msys", "cygwin"}) {
      if (out.starts_with(prefix)) return detected_os_ = RemoteOS::kWindows;
    }
  } catch (const common::Error&) {
  }
  return RemoteOS::kUnknown;
}

RemoteOS Connection::DetectOS() {
  std::lock_guard lock(mu_);
  // A known result is returned without a link, even after Close.
  if (detected_os_ != RemoteOS::kUnknown) return detected_os_;
  CheckOpenLocked();
  ConnectLocked();
  const RemoteOS os = EnsureOSLocked();
  if (os == RemoteOS::kUnknown) throw common::Error("无法识别远端 OS（ver 和 uname 都没匹配）");
  return os;
}

// An unrecognized system counts as not Windows, and the path passes unchanged.
std::string Connection::NormSFTPPathLocked(std::string_view path) {
  return EnsureOSLocked() == RemoteOS::kWindows ? ToSFTPPath(path) : std::string(path);
}

std::string Connection::ResolveRemotePath(std::string_view path) {
  const std::optional<std::string> suffix = RemoteHomeSuffix(path);
  // Paths that don't refer to the home directory return here without connecting.
  if (!suffix) return std::string(path);
  std::lock_guard lock(mu_);
  CheckOpenLocked();
  ConnectLocked();
  std::string home;
  try {
    // Resolves "." over SFTP and takes the session's starting directory as the home.
    home = internal::RealPath(*link_, ".");
  } catch (const common::Error& e) {
    throw common::Error(fmt::format("无法获取远端用户主目录: {}", e.what()));
  }
  // Makes the separators uniform before joining: home "/home/u" and suffix "work" give
  // "/home/u/work".
  std::replace(home.begin(), home.end(), '\\', '/');
  home = std::string(common::TrimSpace(home));
  if (home.empty()) throw common::Error("远端用户主目录为空");
  return CleanSlashPath(suffix->empty() ? home : home + "/" + *suffix);
}

// Tries SFTP first and the remote shell only when that fails, keeping the first error so that the
// final one names both causes. Call it without mu_ held, because ExecRemote takes it.
void Connection::EnsureRemoteDir(RemoteOS os, std::string_view dir) {
  std::string sftp_error;
  try {
    SFTPMkdirAll(dir);
    return;
  } catch (const common::Error& e) {
    sftp_error = e.what();
  }
  std::string command;
  if (os == RemoteOS::kLinux || os == RemoteOS::kDarwin) {
    // Quoted, so that spaces or "$" in the folder name stay literal.
    command = "mkdir -p " + ShellQuoteSingle(dir);
  } else if (os == RemoteOS::kWindows) {
    command = fmt::format("powershell -NoProfile -Command \"New-Item -ItemType Directory -Force -Path {} | Out-Null\"",
                          PowerShellQuoteSingle(ToWindowsPath(dir)));
  } else {
    throw common::Error(
        fmt::format("EnsureRemoteDir: 不支持的 OS: {} (sftp err: {})", RemoteOSName(os), sftp_error));
  }
  try {
    (void)ExecRemote(command);
  } catch (const common::Error& e) {
    throw common::Error(fmt::format("EnsureRemoteDir 失败 (sftp: {}; shell: {})", sftp_error, e.what()));
  }
}

std::string Connection::ExecRemote(std::string_view command) {
  std::lock_guard lock(mu_);
  CheckOpenLocked();
  ConnectLocked();
  return RunOnSSHLocked(command);
}

// mu_ is released on return, so the streams can be used while other operations go on.
ExecStreams Connection::ExecRemoteStream(std::string_view command) {
  std::lock_guard lock(mu_);
  CheckOpenLocked();
  ConnectLocked();
  return internal::StartStreamed(link_, command);
}

// Sends a marker line to a remote cat and checks that it comes back, which proves that standard
// input reaches the command. Failures to connect or to start it are thrown; later ones give false.
bool Connection::SupportsExecStdin(std::chrono::milliseconds limit) {
  static constexpr std::string_view kProbe = "__PENDREL_SSH_STDIN_PROBE__";
  static constexpr std::size_t kProbeBuffer = 4096;
  // Zero or negative means two seconds.
  if (limit.count() <= 0) limit = std::chrono::seconds(2);
  ExecStreams s = ExecRemoteStream("/bin/cat");
  const auto close_all = [&s] {
    s.in->Close();
    s.out->Close();
    s.err->Close();
  };
  // One deadline for all the reads together, set after the start so that connecting doesn't use it
  // up.
  const auto deadline = Clock::now() + limit;
  try {
    s.in->Write(std::string(kProbe) + "\n");
  } catch (const common::Error&) {
    close_all();
    return false;
  }
  std::string line;
  char buf[kProbeBuffer];
  try {
    // An answer may arrive in pieces, so they are gathered up to a line break. The size bound
    // stops a server that sends text without one.
    while (line.find('\n') == std::string::npos && line.size() < kProbeBuffer) {
      const std::optional<std::size_t> n = s.out->ReadUntil(buf, sizeof buf, deadline);
      if (!n || *n == 0) break;
      line.append(buf, *n);
    }
  } catch (const common::Error&) {
    // Drops a partial answer, so a failed read can't count as success.
    line.clear();
  }
  close_all();
  const std::size_t end = line.find('\n');
  // Needs a complete first line. Trimming accepts "\r\n", but a greeting printed before the marker
  // gives false.
  return end != std::string::npos && common::TrimSpace(std::string_view(line).substr(0, end)) == kProbe;
}

}  // namespace pendrel::sshfs
