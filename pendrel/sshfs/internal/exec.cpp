/*
 * Starts commands on an SSH link and hands back either their whole output or live streams.
 * OpenSession makes the channel, then RunCollected and StartStreamed request the command on it, so
 * each command gets a channel of its own. The link's non-recursive mutex is taken inside
 * OpenSession and again inside the Channel calls, so the callers here must not hold it across
 * them. RealPath needs no channel and asks the SFTP session directly.
 */
#include "pendrel/sshfs/internal/exec.h"

#include <fmt/format.h>

#include "pendrel/sshfs/connection.h"
#include "pendrel/sshfs/internal/link.h"

namespace pendrel::sshfs::internal {

std::shared_ptr<Channel> OpenSession(const std::shared_ptr<Link>& link, bool pty,
                                     std::string_view context) {
  std::lock_guard lock(link->mu);
  if (link->Disconnected()) throw common::Error(fmt::format("{}: {}", context, link->ErrorLocked()));
  ssh_channel ch = ssh_channel_new(link->Session());
  if (ch == nullptr) throw common::Error(fmt::format("{}: {}", context, link->ErrorLocked()));
  if (ssh_channel_open_session(ch) != SSH_OK) {
    // Copied before the free, which calls into libssh again and may replace the session's error
    // text.
    const std::string cause = link->ErrorLocked();
    ssh_channel_free(ch);
    throw common::Error(fmt::format("{}: {}", context, cause));
  }
  return std::make_shared<Channel>(link, ch, pty);
}

std::string RunCollected(const std::shared_ptr<Link>& link, std::string_view command) {
  const std::shared_ptr<Channel> ch = OpenSession(link, false, "创建 SSH session 失败");
  if (auto cause = ch->RequestExec(command)) throw common::Error(*cause);
  std::string out;
  const int status = ch->Collect(out);
  if (status == 0) return out;
  // A negative status means that none came; the output gathered so far still travels in the
  // exception.
  if (status < 0) {
    throw CommandError("wait: remote command exited without exit status or exit signal", out, -1);
  }
  throw CommandError(fmt::format("Process exited with status {}", status), out, status);
}

ExecStreams MakeStreams(const std::shared_ptr<Channel>& channel) {
  ExecStreams s;
  s.in = std::make_unique<RemoteInput>(channel);
  s.out = std::make_unique<RemoteOutput>(channel, RemoteOutput::Kind::kStdout);
  s.err = std::make_unique<RemoteOutput>(channel, RemoteOutput::Kind::kStderr);
  return s;
}

ExecStreams StartStreamed(const std::shared_ptr<Link>& link, std::string_view command) {
  const std::shared_ptr<Channel> ch = OpenSession(link, false, "创建 SSH session 失败");
  if (auto cause = ch->RequestExec(command)) {
    throw common::Error(fmt::format("SSH 命令启动失败 ({}): {}", command, *cause));
  }
  return MakeStreams(ch);
}

std::string RealPath(Link& link, std::string_view path) {
  std::lock_guard lock(link.mu);
  if (link.Disconnected() || link.Sftp() == nullptr) throw common::Error(link.ErrorLocked());
  char* real = sftp_canonicalize_path(link.Sftp(), std::string(path).c_str());
  if (real == nullptr) throw common::Error(link.ErrorLocked());
  // The text belongs to libssh, so it is copied first and then released with libssh's own
  // function.
  std::string out = real;
  ssh_string_free_char(real);
  return out;
}

}  // namespace pendrel::sshfs::internal
