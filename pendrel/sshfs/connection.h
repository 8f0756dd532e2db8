#pragma once
// Connection: the program's one SSH client, a link to one remote account with an SFTP
// session on top, opened by the first operation that needs it and kept until Close.
//
//   auto conn = Connection::NewConnection(ParseRemotePath("ssh://me@box/~/proj"));
//   conn->SetPassword(stored_password);
//   RemoteOS os = conn->DetectOS();
//   std::string dir = conn->ResolveRemotePath("/~/proj");
//   conn->EnsureRemoteDir(os, dir);
//   ExecStreams s = conn->ExecRemoteStream(conn->PrepareLaunchCommand(os, dir, env, ...));
//
// Host keys are checked against ~/.ssh/known_hosts of HOME: an unknown or changed key
// fails the connect with the host, key type and SHA256 fingerprint. Keys are read from
// ~/.ssh (id_ed25519, id_ecdsa, id_rsa); the password is also the answer to
// keyboard-interactive questions and the passphrase of encrypted keys.
//
// Threads: every member may be called from any thread. One lock serialises the
// operations of one connection (a long transfer delays the next operation on it); the
// returned streams are used outside it. A host that does not answer costs at most the
// connect limit and never blocks other connections. Shared by shared_ptr, never copied;
// the destructor closes. Errors are common::Error; a lost or closed transport reads
// "connection lost: ..." or "use of closed network connection" (IsStaleConnectionError).

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.h"
#include "pendrel/sshfs/launch.h"
#include "pendrel/sshfs/paths.h"
#include "pendrel/sshfs/sftp_info.h"
#include "pendrel/sshfs/streams.h"

namespace pendrel::sshfs {

namespace internal {
class Link;
}

struct ConnectLimits {
  std::chrono::milliseconds connect{30000};    // TCP connect, handshake and authentication
  std::chrono::milliseconds sftp_start{15000};  // the SFTP subsystem's first answer
  std::chrono::milliseconds keepalive{30000};   // between keep-alive requests
  std::chrono::milliseconds pty_ready{5000};    // a pseudo-terminal start's ready line
};

// A remote command that ran and failed (non-zero status, or no status at all): what it
// printed is kept beside the error text.
class CommandError : public common::Error {
 public:
  CommandError(const std::string& message, std::string output, int exit_status)
      : common::Error(message), output_(std::move(output)), exit_status_(exit_status) {}
  const std::string& Output() const { return output_; }
  int ExitStatus() const { return exit_status_; }  // -1 when the command gave none

 private:
  std::string output_;
  int exit_status_;
};

// True for the texts of a lost or closed transport (the pool's cue to reconnect once).
bool IsStaleConnectionError(std::string_view text);

class Connection {
 public:
  static std::shared_ptr<Connection> NewConnection(RemotePath remote, ConnectLimits limits = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const RemotePath& Remote() const { return remote_; }
  // Set before the first operation.
  void SetPassword(std::string password);

  // Idempotent; a second call does nothing.
  void Close();
  [[nodiscard]] RemoteOS DetectOS();
  [[nodiscard]] std::string ResolveRemotePath(std::string_view path);
  void EnsureRemoteDir(RemoteOS os, std::string_view dir);

  // Standard output and error together; throws CommandError when the command fails.
  [[nodiscard]] std::string ExecRemote(std::string_view command);
  [[nodiscard]] ExecStreams ExecRemoteStream(std::string_view command);
  // Whether exec sessions deliver standard input (a non-positive limit means 2 s).
  [[nodiscard]] bool SupportsExecStdin(std::chrono::milliseconds limit);
  // The command through the login shell of a pseudo terminal (xterm, 40x200), after a
  // ready handshake of at most limits.pty_ready; the process id and session token are kept for
  // TerminatePTYProcess.
  [[nodiscard]] ExecStreams ExecRemotePTYStream(std::string_view command);
  // TERM to the last pseudo-terminal process once its token is confirmed; nothing when
  // none is recorded.
  void TerminatePTYProcess();

  // The launch command with env carried by a 0600 file written over SFTP (below the
  // account's ~/.pendrel_ssh) that the command sources and removes, so values never
  // appear on the remote command line. Without env it is BuildRemoteLaunchCommand's.
  [[nodiscard]] std::string PrepareLaunchCommand(RemoteOS os, std::string_view dir,
                                                 const EnvTable& env, std::string_view script,
                                                 std::string_view exe,
                                                 const std::vector<std::string>& args);

  // SFTP operations; each holds the lock for its whole duration and takes paths in the
  // "/" form (turned into the Windows SFTP form on Windows hosts).
  [[nodiscard]] std::string SFTPReadFile(std::string_view path);
  // Writes a temporary file beside path and renames it over path, so a failed write
  // leaves the old file whole. mode 0: a new file gets the server's default, an existing
  // one keeps its own; otherwise mode from the first byte on.
  void SFTPWriteFile(std::string_view path, std::string_view data, std::uint32_t mode);
  [[nodiscard]] std::vector<SFTPFileInfo> SFTPReadDir(std::string_view path);
  [[nodiscard]] SFTPFileInfo SFTPStat(std::string_view path);
  void SFTPMkdirAll(std::string_view path);
  void SFTPRemove(std::string_view path);
  void SFTPRemoveAll(std::string_view path);
  void SFTPRename(std::string_view old_path, std::string_view new_path);

 private:
  Connection(RemotePath remote, ConnectLimits limits);
  std::string Address() const;
  void CheckOpenLocked() const;
  void ConnectLocked();
  void StopKeepaliveLocked();
  RemoteOS EnsureOSLocked();
  std::string NormSFTPPathLocked(std::string_view path);
  std::string RunOnSSHLocked(std::string_view command);
  ExecStreams StartPTYLocked(std::string_view command);
  // Runs body under both locks, connected, with paths normalised for the host.
  using SftpBody = std::function<void(internal::Link&, const std::vector<std::string>&)>;
  void SftpOp(std::initializer_list<std::string_view> paths, const SftpBody& body);

  const RemotePath remote_;
  const ConnectLimits limits_;
  std::mutex mu_;  // serialises the operations; taken before the link's own lock
  std::string password_;                  // guarded by mu_
  std::shared_ptr<internal::Link> link_;  // guarded by mu_; null until connected
  bool closed_ = false;                   // guarded by mu_
  RemoteOS detected_os_ = RemoteOS::kUnknown;  // guarded by mu_
  std::jthread keepalive_;                // guarded by mu_; stopped by Close
  int pty_pid_ = 0;                       // guarded by mu_
  std::string pty_token_;                 // guarded by mu_
};

}  // namespace pendrel::sshfs
