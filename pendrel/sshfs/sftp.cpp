// The SFTP operations of Connection and the launch command whose environment travels in
// a file written over SFTP.
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/random.h"
#include "pendrel/sshfs/connection.h"
#include "pendrel/sshfs/internal/link.h"

namespace pendrel::sshfs {

namespace {

// Bytes per SFTP read or write request; OpenSSH's server takes up to 256 KiB, others less.
constexpr std::size_t kChunk = 32 * 1024;
constexpr mode_t kDirMode = 0755;
// A new file's permissions before the server's umask, as a local create would.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPermissionBits = 07777;
constexpr std::size_t kTempSuffixBytes = 6;
constexpr std::size_t kEnvFileBytes = 16;
// How long a raw SFTP request waits for its reply.
constexpr std::chrono::milliseconds kSftpReplyLimit{30000};
// What an SFTP operation on a closed connection fails with (IsStaleConnectionError knows it).
constexpr const char* kClosedTransportText = "use of closed network connection";

using internal::Link;

struct AttrOwner {
  sftp_attributes a = nullptr;
  ~AttrOwner() { sftp_attributes_free(a); }
};

std::string StatusText(Link& link) {
  // A transport that went away speaks for itself; the SFTP status would be stale.
  if (link.Disconnected() || ssh_is_connected(link.Session()) == 0 || link.Sftp() == nullptr) {
    return link.ErrorLocked();
  }
  switch (sftp_get_error(link.Sftp())) {
    case SSH_FX_NO_SUCH_FILE:
    case SSH_FX_NO_SUCH_PATH: return "file does not exist";
    case SSH_FX_PERMISSION_DENIED: return "permission denied";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
    default: return link.ErrorLocked();
  }
}

[[noreturn]] void Fail(Link& link, std::string_view op, std::string_view path) {
  throw common::Error(fmt::format("{} {}: {}", op, path, StatusText(link)));
}

sftp_session SftpOf(Link& link) {
  if (link.Disconnected() || link.Sftp() == nullptr) throw common::Error(link.ErrorLocked());
  return link.Sftp();
}

SFTPFileInfo InfoOf(const sftp_attributes a, std::string name) {
  SFTPFileInfo info;
  info.Name_ = std::move(name);
  info.Size_ = static_cast<std::int64_t>(a->size);
  info.Mode_ = a->permissions;
  info.IsDir_ = a->type == SSH_FILEXFER_TYPE_DIRECTORY || S_ISDIR(a->permissions);
  info.ModTime_ = a->mtime64 != 0 ? static_cast<std::int64_t>(a->mtime64) : a->mtime;
  return info;
}

std::string BaseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ParentOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Attributes of path, following links when follow is set; null when it does not exist.
sftp_attributes StatOrNull(Link& link, const std::string& path, bool follow) {
  sftp_session s = SftpOf(link);
  sftp_attributes a = follow ? sftp_stat(s, path.c_str()) : sftp_lstat(s, path.c_str());
  if (a != nullptr) return a;
  const int code = sftp_get_error(s);
  if (ssh_is_connected(link.Session()) != 0 && (code == SSH_FX_NO_SUCH_FILE || code == SSH_FX_NO_SUCH_PATH)) {
    return nullptr;
  }
  Fail(link, "stat", path);
}

void MkdirAllLocked(Link& link, const std::string& path) {
  std::size_t pos = 0;
  while (pos < path.size()) {
    const std::size_t slash = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, slash);
    pos = slash == std::string::npos ? path.size() : slash;
    if (prefix.empty() || prefix == "/") continue;
    AttrOwner a{StatOrNull(link, prefix, true)};
    if (a.a != nullptr) {
      if (a.a->type != SSH_FILEXFER_TYPE_DIRECTORY && !S_ISDIR(a.a->permissions)) {
        throw common::Error(fmt::format("mkdir {}: not a directory", prefix));
      }
      continue;
    }
    if (sftp_mkdir(SftpOf(link), prefix.c_str(), kDirMode) != 0) {
      AttrOwner again{StatOrNull(link, prefix, true)};
      if (again.a == nullptr) Fail(link, "mkdir", prefix);
    }
  }
}

void WriteAllLocked(Link& link, sftp_file f, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), kChunk);
    const ssize_t written = sftp_write(f, data.data(), n);
    if (written <= 0) Fail(link, "write", path);
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

void PutU32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void PutString(std::string& out, std::string_view text) {
  PutU32(out, static_cast<std::uint32_t>(text.size()));
  out += text;
}

std::uint32_t GetU32(std::string_view in, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

// Exactly len bytes of the SFTP channel.
std::string ReadExact(Link& link, ssh_channel ch, std::size_t len) {
  std::string out(len, '\0');
  std::size_t got = 0;
  while (got < len) {
    const int n = ssh_channel_read_timeout(ch, out.data() + got, static_cast<uint32_t>(len - got), 0,
                                           static_cast<int>(kSftpReplyLimit.count()));
    if (n < 0 || (n == 0 && ssh_channel_is_eof(ch) != 0)) throw common::Error(link.ErrorLocked());
    if (n == 0) throw common::Error("connection lost: no SFTP reply in time");
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// posix-rename@openssh.com, which replaces the target in one step. libssh 0.10 has no
// call for it, so the request goes onto the SFTP channel as it is; under the link's
// lock nothing else is in flight there, and libssh reads no further than a packet.
void PosixRenameLocked(Link& link, const std::string& from, const std::string& to) {
  sftp_session s = SftpOf(link);
  const std::uint32_t id = ++s->id_counter;
  std::string body(1, static_cast<char>(SSH_FXP_EXTENDED));
  PutU32(body, id);
  PutString(body, "posix-rename@openssh.com");
  PutString(body, from);
  PutString(body, to);
  std::string packet;
  PutString(packet, body);
  if (ssh_channel_write(s->channel, packet.data(), static_cast<uint32_t>(packet.size())) !=
      static_cast<int>(packet.size())) {
    throw common::Error(fmt::format("rename {}: {}", from, link.ErrorLocked()));
  }
  const std::uint32_t len = GetU32(ReadExact(link, s->channel, 4), 0);
  const std::string reply = ReadExact(link, s->channel, len);
  if (len < 9 || static_cast<unsigned char>(reply[0]) != SSH_FXP_STATUS || GetU32(reply, 1) != id) {
    throw common::Error(fmt::format("rename {}: unexpected SFTP reply", from));
  }
  const std::uint32_t code = GetU32(reply, 5);
  if (code == SSH_FX_OK) return;
  std::string text = code == SSH_FX_PERMISSION_DENIED ? "permission denied" : "failure";
  if (len >= 13 && GetU32(reply, 9) <= len - 13) text = reply.substr(13, GetU32(reply, 9));
  throw common::Error(fmt::format("rename {}: {}", from, text));
}

// Over an existing target where the server can: else the target goes first (the new
// content is complete by then).
void ReplaceLocked(Link& link, const std::string& from, const std::string& to) {
  if (sftp_extension_supported(SftpOf(link), "posix-rename@openssh.com", "1") != 0) {
    PosixRenameLocked(link, from, to);
    return;
  }
  if (sftp_rename(SftpOf(link), from.c_str(), to.c_str()) == 0) return;
  if (sftp_unlink(SftpOf(link), to.c_str()) != 0 || sftp_rename(SftpOf(link), from.c_str(), to.c_str()) != 0) {
    Fail(link, "rename", from);
  }
}

// Fills a fresh temporary file and closes it; throws the first failure.
void FillTemp(Link& link, const std::string& temp, std::string_view data, mode_t create_mode,
              std::optional<mode_t> chmod_to) {
  sftp_file f = sftp_open(SftpOf(link), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, create_mode);
  if (f == nullptr) Fail(link, "open", temp);
  try {
    WriteAllLocked(link, f, data, temp);
  } catch (...) {
    sftp_close(f);
    throw;
  }
  if (sftp_close(f) != SSH_NO_ERROR) Fail(link, "close", temp);
  if (chmod_to && sftp_chmod(SftpOf(link), temp.c_str(), *chmod_to) != 0) Fail(link, "chmod", temp);
}

void WriteFileLocked(Link& link, const std::string& path, std::string_view data, std::uint32_t mode) {
  const std::string parent = ParentOf(path);
  if (!parent.empty()) MkdirAllLocked(link, parent);
  std::optional<mode_t> chmod_to;
  if (mode != 0) {
    chmod_to = mode & kPermissionBits;
  } else if (AttrOwner old{StatOrNull(link, path, true)}; old.a != nullptr) {
    chmod_to = old.a->permissions & kPermissionBits;
  }
  // The temporary name sits in the same folder, so the rename never crosses a file system.
  const std::string temp = fmt::format("{}/.{}.{}.tmp", parent, BaseName(path),
                                       common::RandomHex(kTempSuffixBytes));
  try {
    FillTemp(link, temp, data, mode != 0 ? (mode & kPermissionBits) : kNewFileMode, chmod_to);
    ReplaceLocked(link, temp, path);
  } catch (...) {
    if (!link.Disconnected() && link.Sftp() != nullptr) sftp_unlink(link.Sftp(), temp.c_str());
    throw;
  }
}

std::string ReadFileLocked(Link& link, const std::string& path) {
  sftp_file f = sftp_open(SftpOf(link), path.c_str(), O_RDONLY, 0);
  if (f == nullptr) Fail(link, "open", path);
  std::string out;
  char buf[kChunk];
  for (;;) {
    const ssize_t n = sftp_read(f, buf, sizeof buf);
    if (n < 0) {
      sftp_close(f);
      Fail(link, "read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  sftp_close(f);
  return out;
}

std::vector<SFTPFileInfo> ReadDirLocked(Link& link, const std::string& path) {
  sftp_dir dir = sftp_opendir(SftpOf(link), path.c_str());
  if (dir == nullptr) Fail(link, "opendir", path);
  std::vector<SFTPFileInfo> out;
  while (sftp_attributes a = sftp_readdir(SftpOf(link), dir)) {
    AttrOwner owner{a};
    const std::string name = a->name != nullptr ? a->name : "";
    if (name != "." && name != "..") out.push_back(InfoOf(a, name));
  }
  const bool complete = sftp_dir_eof(dir) != 0;
  sftp_closedir(dir);
  if (!complete) Fail(link, "readdir", path);
  return out;
}

void RemoveLocked(Link& link, const std::string& path) {
  if (sftp_unlink(SftpOf(link), path.c_str()) == 0) return;
  const std::string unlink_error = StatusText(link);
  if (sftp_rmdir(SftpOf(link), path.c_str()) == 0) return;
  throw common::Error(fmt::format("remove {}: {}", path, unlink_error));
}

void RemoveAllLocked(Link& link, const std::string& path) {
  AttrOwner a{StatOrNull(link, path, false)};
  if (a.a == nullptr) throw common::Error(fmt::format("lstat {}: file does not exist", path));
  if (a.a->type != SSH_FILEXFER_TYPE_DIRECTORY) {
    if (sftp_unlink(SftpOf(link), path.c_str()) != 0) Fail(link, "remove", path);
    return;
  }
  for (const SFTPFileInfo& child : ReadDirLocked(link, path)) {
    RemoveAllLocked(link, path + "/" + child.Name_);
  }
  if (sftp_rmdir(SftpOf(link), path.c_str()) != 0) Fail(link, "rmdir", path);
}

}  // namespace

void Connection::SftpOp(std::initializer_list<std::string_view> paths, const SftpBody& body) {
  std::lock_guard lock(mu_);
  // A closed connection never connects anew; SFTP callers read it as a closed transport
  // (as after a close that shut a live link), whether or not it had connected.
  if (closed_) throw common::Error(kClosedTransportText);
  ConnectLocked();
  // Normalising may run the OS detection, which takes the link's lock itself.
  std::vector<std::string> normal;
  for (const std::string_view path : paths) normal.push_back(NormSFTPPathLocked(path));
  std::lock_guard link_lock(link_->mu);
  body(*link_, normal);
}

std::string Connection::SFTPReadFile(std::string_view path) {
  std::string out;
  SftpOp({path}, [&](Link& link, const auto& p) { out = ReadFileLocked(link, p[0]); });
  return out;
}

void Connection::SFTPWriteFile(std::string_view path, std::string_view data, std::uint32_t mode) {
  SftpOp({path}, [&](Link& link, const auto& p) { WriteFileLocked(link, p[0], data, mode); });
}

std::vector<SFTPFileInfo> Connection::SFTPReadDir(std::string_view path) {
  std::vector<SFTPFileInfo> out;
  SftpOp({path}, [&](Link& link, const auto& p) { out = ReadDirLocked(link, p[0]); });
  return out;
}

SFTPFileInfo Connection::SFTPStat(std::string_view path) {
  SFTPFileInfo out;
  SftpOp({path}, [&](Link& link, const auto& p) {
    AttrOwner a{StatOrNull(link, p[0], true)};
    if (a.a == nullptr) throw common::Error(fmt::format("stat {}: file does not exist", p[0]));
    out = InfoOf(a.a, BaseName(p[0]));
  });
  return out;
}

void Connection::SFTPMkdirAll(std::string_view path) {
  SftpOp({path}, [](Link& link, const auto& p) { MkdirAllLocked(link, p[0]); });
}

void Connection::SFTPRemove(std::string_view path) {
  SftpOp({path}, [](Link& link, const auto& p) { RemoveLocked(link, p[0]); });
}

void Connection::SFTPRemoveAll(std::string_view path) {
  SftpOp({path}, [](Link& link, const auto& p) { RemoveAllLocked(link, p[0]); });
}

void Connection::SFTPRename(std::string_view old_path, std::string_view new_path) {
  SftpOp({old_path, new_path}, [](Link& link, const auto& p) {
    if (sftp_rename(SftpOf(link), p[0].c_str(), p[1].c_str()) != 0) Fail(link, "rename", p[0]);
  });
}

std::string Connection::PrepareLaunchCommand(RemoteOS os, std::string_view dir, const EnvTable& env,
                                             std::string_view script, std::string_view exe,
                                             const std::vector<std::string>& args) {
  if (env.empty()) return BuildRemoteLaunchCommand(os, dir, env, script, exe, args);
  const std::string folder = ResolveRemotePath("~/.pendrel_ssh");
  const std::string file = fmt::format("{}/env-{}{}", folder, common::RandomHex(kEnvFileBytes),
                                       os == RemoteOS::kWindows ? ".cmd" : ".sh");
  // Built first, so a refused name or value leaves nothing behind on the host.
  const std::string text = LaunchEnvFileText(os, env, file);
  std::string command = BuildRemoteLaunchCommandWithEnvFile(os, dir, file, script, exe, args);
  SFTPWriteFile(file, text, 0600);
  return command;
}

}  // namespace pendrel::sshfs
