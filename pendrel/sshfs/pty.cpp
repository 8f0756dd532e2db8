// The pseudo-terminal start of Connection and the termination of its process.
#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/random.h"
#include "common/utf8.h"
#include "pendrel/sshfs/connection.h"
#include "pendrel/sshfs/internal/exec.h"
#include "pendrel/sshfs/internal/link.h"
#include "pendrel/sshfs/internal/pty_ready.h"

namespace pendrel::sshfs {

namespace internal {

namespace {

// A start line, a login banner or a prompt longer than this is cut to its tail; the
// marker line itself is short.
constexpr std::size_t kMaxLine = 64 * 1024;

}  // namespace

std::optional<PtyReadyScanner::Ready> PtyReadyScanner::Feed(std::string_view chunk) {
  buffered_.append(chunk);
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffered_.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string_view line = std::string_view(buffered_).substr(start, nl - start);
    const std::size_t at = line.find(kPtyReadyMarker);
    if (at == std::string_view::npos) continue;
    const std::string_view text = common::TrimSpace(line.substr(at + kPtyReadyMarker.size()));
    int pid = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9' && pid < 100000000) {
      pid = pid * 10 + (text[digits++] - '0');
    }
    if (digits == 0 || pid <= 0) {
      throw common::Error(fmt::format("无效的远端 PTY PID: {}", common::Quote(text)));
    }
    return Ready{pid, buffered_.substr(nl + 1)};
  }
  buffered_.erase(0, start);
  if (buffered_.size() > kMaxLine) buffered_.erase(0, buffered_.size() - kMaxLine);
  return std::nullopt;
}

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPtyCols = 40;
constexpr int kPtyRows = 200;
constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kReadChunk = 64 * 1024;

// Reads until the ready line; the process id, with the output after it put back.
int AwaitReady(internal::Channel& ch, std::chrono::milliseconds limit) {
  internal::PtyReadyScanner scanner;
  const auto deadline = Clock::now() + limit;
  std::string buf(kReadChunk, '\0');
  for (;;) {
    std::optional<internal::PtyReadyScanner::Ready> ready;
    try {
      const std::optional<std::size_t> n = ch.Read(buf.data(), buf.size(), false, deadline);
      if (!n) break;
      if (*n == 0) throw common::Error("EOF");
      ready = scanner.Feed(std::string_view(buf.data(), *n));
    } catch (const common::Error& e) {
      throw common::Error(fmt::format("等待 SSH PTY 就绪失败: {}", e.what()));
    }
    if (ready) {
      ch.Unread(std::move(ready->rest));
      return ready->pid;
    }
  }
  throw common::Error("等待 SSH PTY 就绪超时");
}

}  // namespace

ExecStreams Connection::ExecRemotePTYStream(std::string_view command) {
  std::lock_guard lock(mu_);
  CheckOpenLocked();
  ConnectLocked();
  return StartPTYLocked(command);
}

ExecStreams Connection::StartPTYLocked(std::string_view command) {
  const std::shared_ptr<internal::Channel> ch =
      internal::OpenSession(link_, true, "创建 SSH PTY session 失败");
  if (auto cause = ch->RequestPty("xterm", kPtyCols, kPtyRows)) {
    throw common::Error("申请 SSH PTY 失败: " + *cause);
  }
  if (auto cause = ch->RequestShell()) throw common::Error("启动 SSH PTY shell 失败: " + *cause);
  const std::string token = common::RandomHex(kTokenBytes);
  // The empty quotes keep an echo of this line from looking like the marker; exec hands
  // the shell's process id to the command. Without -icanon the terminal's line editor
  // would cut every input line at 4095 bytes, and an agent's requests are long lines.
  const std::string line = fmt::format(
      "stty -echo -onlcr -icanon min 1 time 0 2>/dev/null; export PENDREL_ACP_SESSION_TOKEN={}; "
      "printf '__PEN''DREL_ACP_PTY_READY__:%s\\n' \"$$\"; exec {}\n",
      token, command);
  try {
    ch->Write(line);
  } catch (const common::Error& e) {
    throw common::Error(fmt::format("写入 SSH PTY 启动命令失败: {}", e.what()));
  }
  const int pid = AwaitReady(*ch, limits_.pty_ready);
  pty_pid_ = pid;
  pty_token_ = token;
  return internal::MakeStreams(ch);
}

void Connection::TerminatePTYProcess() {
  int pid = 0;
  std::string token;
  {
    std::lock_guard lock(mu_);
    pid = std::exchange(pty_pid_, 0);
    token = std::exchange(pty_token_, {});
  }
  if (pid <= 0 || token.empty()) return;
  // Only the process that still carries this start's token is signalled: the id may
  // have been reused since.
  const std::string script = fmt::format(
      "pid={}; token={}; [ -r \"/proc/$pid/environ\" ] || exit 0; "
      "if tr '\\0' '\\n' < \"/proc/$pid/environ\" | grep -Fqx \"PENDREL_ACP_SESSION_TOKEN=$token\"; "
      "then kill -TERM \"$pid\"; else echo \"PTY PID verification failed: $pid\" >&2; exit 3; fi",
      pid, token);
  try {
    (void)ExecRemote("bash -lc " + ShellQuoteSingle(script));
  } catch (const CommandError& e) {
    throw common::Error(fmt::format("终止远端 PTY agent PID {} 失败: {} ({})", pid, e.what(),
                                    common::TrimSpace(e.Output())));
  } catch (const common::Error& e) {
    throw common::Error(fmt::format("终止远端 PTY agent PID {} 失败: {} ()", pid, e.what()));
  }
}

}  // namespace pendrel::sshfs
