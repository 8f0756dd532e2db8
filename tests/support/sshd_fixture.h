#pragma once
// A real OpenSSH server for tests: /usr/sbin/sshd -D -e -f CONFIG on 127.0.0.1 at a free
// port, with its own ed25519 host key and pid file in a folder of the test, and the client
// side's ~/.ssh/known_hosts written into a test home.
//
//   PrivateHome home;                         // HOME for the client (Connection reads it)
//   SshdFixture sshd(home.Root() / "sshd");
//   sshd.TrustIn(home.Home());                // known_hosts entry for [127.0.0.1]:port
//   sshd.AddClientKey(home.Home() / ".ssh" / "id_ed25519");
//   ... connect to ssh://root@127.0.0.1:<sshd.Port()>/...
//
// Logins. Key logins run as root (the tests' own account), or as the account of
// EnsurePasswordUser, with StrictModes no and one authorized-keys file below /tmp. With UsePAM no, sshd checks passwords against
// /etc/shadow and offers no keyboard-interactive device; so password logins use the
// dedicated account of EnsurePasswordUser (never root's password), and keyboard-
// interactive ones additionally run with UsePAM yes, where PAM's pam_unix asks for the
// same password. Everything else stays with UsePAM no.
//
// Needs root (sshd's privilege separation) and the folder /run/sshd, which it creates.
// Not thread-safe; one test thread owns a fixture. The destructor kills the server's
// connections and the server.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pendrel/platform/process.h"

namespace pendrel::test {

struct SshdOptions {
  bool use_pam = false;
  // More sshd_config lines, such as "AuthenticationMethods password".
  std::vector<std::string> extra_config;
  // The sftp subsystem command ("internal-sftp -P write" refuses writes).
  std::string sftp_subsystem = "internal-sftp";
};

class SshdFixture {
 public:
  // dir: a fresh folder for the server's files (created).
  explicit SshdFixture(std::filesystem::path dir, SshdOptions options = {});
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  int Port() const { return port_; }
  const std::filesystem::path& Dir() const { return dir_; }
  // "ssh://user@127.0.0.1:port" followed by path.
  std::string Url(const std::string& user, const std::string& path) const;
  // "SHA256:..." of the host key, as ssh-keygen -l prints it.
  const std::string& HostKeyFingerprint() const { return fingerprint_; }

  // Writes home/.ssh/known_hosts with this server's key (replacing the file).
  void TrustIn(const std::filesystem::path& home) const;
  // Writes home/.ssh/known_hosts with a freshly made key for this server's address, as
  // after the server's key changed.
  void TrustOtherKeyIn(const std::filesystem::path& home) const;
  // Makes an ed25519 key pair at key_path (with passphrase when not empty) and
  // authorizes it.
  void AddClientKey(const std::filesystem::path& key_path, const std::string& passphrase = "");

  // SIGKILLs every process below the listening server (its connections); the number.
  int KillConnections();
  // The server's log (-e output).
  std::string Log() const;

 private:
  void Start(const SshdOptions& options);
  std::filesystem::path dir_;
  int port_ = 0;
  std::string fingerprint_;
  std::string host_key_line_;  // "ssh-ed25519 AAAA..."
  std::filesystem::path keys_;  // the authorized keys of every account
  platform::Process server_;
};

struct PasswordUser {
  std::string name;
  std::string password;
};
// The local account for password logins ("pendrel-ssh-test", password fixed), made with
// useradd and chpasswd the first time on a machine and kept afterwards. Root only.
PasswordUser EnsurePasswordUser();

// A socket on 127.0.0.1 that listens and never accepts nor writes: a host whose TCP
// answers and whose SSH never does.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }
  // A connection waits to be accepted.
  bool Pending() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Whether the fixture can run here: as root, with /usr/sbin/sshd installed. Tests that
// need a server skip without.
bool SshdUsable();

// Runs argv, waits, and returns its standard output; throws common::Error on a non-zero
// status.
std::string RunTool(const std::vector<std::string>& argv);

}  // namespace pendrel::test
