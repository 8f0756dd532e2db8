// Opening a Link: TCP with a deadline, the SSH handshake, the host-key check and the
// authentication methods in their fixed order.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "common/error.h"
#include "pendrel/sshfs/internal/link.h"

namespace pendrel::sshfs::internal {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Seconds between TCP keep-alive probes, so a silently dropped peer is noticed.
constexpr int kTcpKeepaliveSeconds = 30;
// Rounds of keyboard-interactive questions answered before giving up on a server that
// keeps asking.
constexpr int kMaxKbdintRounds = 8;
// Tried in this order; a file that is missing or cannot be decoded is passed over.
constexpr const char* kKeyFiles[] = {"id_ed25519", "id_ecdsa", "id_rsa"};

// Frees the session on any way out of Dial until Release hands it on and leaves null behind. s is
// null when ssh_new failed.
struct SessionOwner {
  ssh_session s = ssh_new();
  ~SessionOwner() {
    if (s != nullptr) ssh_free(s);
  }
  ssh_session Release() { return std::exchange(s, nullptr); }
};

struct KeyOwner {
  ssh_key k = nullptr;
  ~KeyOwner() { ssh_key_free(k); }
};

// A connected TCP socket; throws the connect failure's text.
int DialTcp(const std::string& host, int port, Clock::time_point deadline) {
  // The context is private and runs on the calling thread. The handlers capture locals by
  // reference, which holds because io.run() returns only when no handler is left.
  asio::io_context io;
  asio::ip::tcp::resolver resolver(io);
  asio::ip::tcp::socket socket(io);
  asio::steady_timer timer(io, deadline);
  boost::system::error_code result = asio::error::timed_out;
  bool done = false;
  resolver.async_resolve(host, std::to_string(port), [&](auto ec, auto endpoints) {
    if (ec) {
      result = ec;
      done = true;
      timer.cancel();
      return;
    }
    asio::async_connect(socket, endpoints, [&](auto ec2, auto) {
      result = ec2;
      done = true;
      // Cancelling the timer leaves io.run() nothing to wait for; otherwise a quick connect would
      // still take until the deadline.
      timer.cancel();
    });
  });
  timer.async_wait([&](auto ec) {
    // ec is set when the wait was cancelled; done covers a timer that expired just as the connect
    // finished, when closing would destroy a good socket. Otherwise the close aborts the connect
    // in flight.
    if (ec || done) return;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  io.run();
  if (!done) throw common::Error("i/o timeout");
  if (result) throw common::Error(result.message());
  // Without it each small SFTP request waits out the peer's delayed acknowledgement
  // (about 40 ms), which caps a 32 KiB-per-request write below 1 MiB/s.
  socket.set_option(asio::ip::tcp::no_delay(true));
  socket.set_option(asio::socket_base::keep_alive(true));
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(kTcpKeepaliveSeconds));
  socket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(kTcpKeepaliveSeconds));
  // The socket object gives the descriptor up here, or its destructor would close it on return.
  const int fd = socket.release();
  // Programs that the hub starts later must not hold the connection open.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Sets the libssh time limit of the next blocking step to what is left until deadline.
void SetRemaining(ssh_session s, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  // A deadline already passed still gives 1 ms, not a zero or negative time. With 2.5 s left, sec
  // becomes 2 and usec 500000.
  long usec = std::max<long>(left.count(), 1000);
  long sec = usec / 1000000;
  usec %= 1000000;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec);
}

// Empty without a home; SetOptions and the messages of CheckHostKey put their own text in its
// place.
std::string KnownHostsFile(const std::string& home) {
  return home.empty() ? std::string() : home + "/.ssh/known_hosts";
}

// The name as known_hosts writes it: box on port 22, [box]:2222 on port 2222.
std::string HostLabel(const DialOptions& o) {
  return o.port == 22 ? o.host : fmt::format("[{}]:{}", o.host, o.port);
}

// Returns only for a key that known_hosts confirms and throws otherwise. The fingerprint is worked
// out before the verdict because both refusals show it, and nothing is added to the file here.
void CheckHostKey(ssh_session s, const DialOptions& o) {
  KeyOwner key;
  if (ssh_get_server_publickey(s, &key.k) != SSH_OK) throw common::Error(ssh_get_error(s));
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  if (ssh_get_publickey_hash(key.k, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0) {
    throw common::Error(ssh_get_error(s));
  }
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
  ssh_clean_pubkey_hash(&hash);
  const std::string fingerprint = fp != nullptr ? fp : "";
  ssh_string_free_char(fp);
  const std::string type = ssh_key_type_to_char(ssh_key_type(key.k));
  const std::string file = KnownHostsFile(o.home);
  switch (ssh_session_is_known_server(s)) {
    case SSH_KNOWN_HOSTS_OK: return;
    // Both mean that the file knows the host but not with this key; OTHER is a record of a
    // different key type.
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      throw common::Error(fmt::format(
          "主机密钥已改变: {} 现在出示 {} 密钥 {}，与 {} 中的记录不符（可能有人冒充该主机）；"
          "确认对方确实更换了密钥后，请更新该文件中 {} 的条目",
          HostLabel(o), type, fingerprint, file, HostLabel(o)));
    case SSH_KNOWN_HOSTS_UNKNOWN:
    case SSH_KNOWN_HOSTS_NOT_FOUND:
      throw common::Error(fmt::format(
          "主机密钥未知: {} 出示 {} 密钥 {}，{} 中没有记录；核对指纹无误后，请把该主机的密钥加入此文件"
          "（例如 ssh-keyscan -p {} {} >> {}）",
          HostLabel(o), type, fingerprint, file.empty() ? "~/.ssh/known_hosts" : file, o.port,
          o.host, file.empty() ? "~/.ssh/known_hosts" : file));
    case SSH_KNOWN_HOSTS_ERROR: break;
  }
  throw common::Error(fmt::format("读取 {} 失败: {}", file, ssh_get_error(s)));
}

// One authentication method: its protocol name and the attempt.
struct Method {
  // The libssh bit tested against the methods the server offers; name serves the error text.
  int mask;
  const char* name;
  std::function<int(ssh_session)> attempt;
};

// SSH_AUTH_INFO means that the server has sent questions; each prompt gets the password, and the
// next call sends the answers and fetches the outcome. A server still asking after the last round
// counts as a denial, not an error, so Authenticate ends with its list of attempts.
int Kbdint(ssh_session s, const std::string& password) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  for (int round = 0; rc == SSH_AUTH_INFO && round < kMaxKbdintRounds; ++round) {
    const int prompts = ssh_userauth_kbdint_getnprompts(s);
    for (int i = 0; i < prompts; ++i) {
      if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str()) < 0) {
        return SSH_AUTH_ERROR;
      }
    }
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

// Keys come first, then password, then keyboard-interactive: two usable key files and a password
// give four entries. A key is read without a passphrase first and, if that fails, with the
// password, so an encrypted key that neither opens is skipped silently.
std::vector<Method> CollectMethods(const DialOptions& o, std::vector<std::shared_ptr<KeyOwner>>& keys) {
  std::vector<Method> methods;
  for (const char* name : kKeyFiles) {
    if (o.home.empty()) break;
    const std::string path = o.home + "/.ssh/" + name;
    auto key = std::make_shared<KeyOwner>();
    if (ssh_pki_import_privkey_file(path.c_str(), nullptr, nullptr, nullptr, &key->k) != SSH_OK &&
        (o.password.empty() || ssh_pki_import_privkey_file(path.c_str(), o.password.c_str(), nullptr,
                                                           nullptr, &key->k) != SSH_OK)) {
      continue;
    }
    keys.push_back(key);
    methods.push_back({SSH_AUTH_METHOD_PUBLICKEY, "publickey",
                       [key](ssh_session s) { return ssh_userauth_publickey(s, nullptr, key->k); }});
  }
  const std::string pw = o.password;
  if (!pw.empty()) {
    methods.push_back({SSH_AUTH_METHOD_PASSWORD, "password",
                       [pw](ssh_session s) { return ssh_userauth_password(s, nullptr, pw.c_str()); }});
    methods.push_back({SSH_AUTH_METHOD_INTERACTIVE, "keyboard-interactive",
                       [pw](ssh_session s) { return Kbdint(s, pw); }});
  }
  // With neither key nor password one attempt is still listed; Authenticate skips it when the
  // server does not offer the method.
  if (methods.empty()) {
    methods.push_back({SSH_AUTH_METHOD_PASSWORD, "password",
                       [](ssh_session s) { return ssh_userauth_password(s, nullptr, ""); }});
  }
  return methods;
}

void Authenticate(ssh_session s, const DialOptions& o, Clock::time_point deadline) {
  SetRemaining(s, deadline);
  // The none request has to come first: the server's reply to it is what fills ssh_userauth_list.
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return;
  if (rc == SSH_AUTH_ERROR) throw common::Error(ssh_get_error(s));
  std::vector<std::shared_ptr<KeyOwner>> keys;
  std::vector<std::string> attempted{"none"};
  for (const Method& m : CollectMethods(o, keys)) {
    // Asked again for each method because the offer can change after a partial success. If a
    // server wants a key and then a password, the key attempt returns partial, the loop goes on,
    // and the password now offered completes the login. A denial also moves on, while an error
    // ends the dial.
    if ((ssh_userauth_list(s, nullptr) & m.mask) == 0) continue;
    SetRemaining(s, deadline);
    // Several keys are named publickey once.
    if (std::find(attempted.begin(), attempted.end(), m.name) == attempted.end()) {
      attempted.push_back(m.name);
    }
    rc = m.attempt(s);
    if (rc == SSH_AUTH_SUCCESS) return;
    if (rc == SSH_AUTH_ERROR) throw common::Error(ssh_get_error(s));
  }
  std::string list;
  for (const std::string& a : attempted) list += (list.empty() ? "" : " ") + a;
  throw common::Error(fmt::format(
      "unable to authenticate, attempted methods [{}], no supported methods remain", list));
}

void SetOptions(ssh_session s, const DialOptions& o, int fd) {
  // Turns off the reading of ssh configuration files, whose entries could override the host, port
  // or user set here.
  const int no = 0;
  unsigned int port = static_cast<unsigned int>(o.port);
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, o.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, o.user.c_str());
  // An empty name would let libssh fall back to its own default file.
  const std::string known = o.home.empty() ? "/dev/null" : KnownHostsFile(o.home);
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, known.c_str());
  // libssh takes over the connected socket instead of dialling itself; the host and port above
  // still select the known_hosts entry.
  socket_t sock = fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
}

}  // namespace

// One deadline spans the TCP connect, handshake, host-key check and login, so time lost in one
// step is missing in the next. The error prefix tells a failure before the SSH exchange from one
// during it.
std::shared_ptr<Link> Dial(const DialOptions& o) {
  const std::string address = fmt::format("{}:{}", o.host, o.port);
  const Clock::time_point deadline = Clock::now() + o.limit;
  int fd = -1;
  try {
    fd = DialTcp(o.host, o.port, deadline);
  } catch (const common::Error& e) {
    throw common::Error(fmt::format("SSH 连接失败 ({}): {}", address, e.what()));
  }
  SessionOwner owner;
  // The session has not taken fd yet, so it is closed by hand.
  if (owner.s == nullptr) {
    ::close(fd);
    throw common::Error(fmt::format("SSH 连接失败 ({}): 无法创建 SSH 会话", address));
  }
  // From here the session owns fd and closes it when freed.
  SetOptions(owner.s, o, fd);
  try {
    SetRemaining(owner.s, deadline);
    if (ssh_connect(owner.s) != SSH_OK) throw common::Error(ssh_get_error(owner.s));
    // Must stay ahead of Authenticate, so that the password is never sent to a host whose key was
    // not confirmed.
    CheckHostKey(owner.s, o);
    Authenticate(owner.s, o, deadline);
    // Every later blocking call (a channel open, a command's status, window space) gets
    // the whole limit, so a dead peer never holds the link's lock for good.
    SetRemaining(owner.s, Clock::now() + o.limit);
  } catch (const common::Error& e) {
    ssh_disconnect(owner.s);
    throw common::Error(fmt::format("SSH 握手失败 ({}): {}", address, e.what()));
  }
  return std::make_shared<Link>(owner.Release());
}

}  // namespace pendrel::sshfs::internal
