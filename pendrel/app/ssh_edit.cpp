#include "pendrel/app/ssh_edit.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/sshfs/connection.h"
#include "pendrel/sshfs/paths.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using J = common::Json;

constexpr std::string_view kNoEntry = "没有此文件的本地副本记录";
constexpr std::string_view kMetaName = ".pendrel-edit.json";
constexpr std::string_view kRemoteSavedMarker = ".remote-";
constexpr std::string_view kRemotePathFile = "remote-path.txt";

struct LocalInfo {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
};

std::optional<LocalInfo> StatLocal(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return LocalInfo{static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                   static_cast<std::int64_t>(st.st_size)};
}

bool IsPending(const sshEditEntry& e, const LocalInfo& now) {
  return now.mtime_ns > e.ackedLocalMTime || now.size != e.ackedLocalSize;
}

// The last element of the remote path; "remote" where that would name no file here.
std::string RemoteName(const std::string& remote) {
  std::string path = remote;
  try {
    path = sshfs::ParseRemotePath(remote).Path;
  } catch (const common::Error&) {
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "/" || name == "." || name == "..") name = "remote";
  return name;
}

std::string TimeStamp() { return common::FormatLocal(common::Now(), "%Y%m%d-%H%M%S"); }

// Writes data to path through a 0600 temporary file beside it and a rename, so a reader
// never sees half a copy and a failed write leaves the old one.
void WriteAtomically(const fs::path& path, const std::string& data) {
  const std::string tmp = path.string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                          std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id()));
  common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.Valid()) throw common::Error::FromErrno("写入本地副本失败", errno);
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      throw common::Error::FromErrno("写入本地副本失败", err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd.Release()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw common::Error::FromErrno("写入本地副本失败", err);
  }
}

std::string ReadLocal(const std::string& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) throw common::Error::FromErrno("读取本地副本失败", errno);
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw common::Error::FromErrno("读取本地副本失败", errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The copy's record beside it, so a later run can tell a pending copy from a clean one.
void WriteMeta(const sshEditEntry& e) {
  J j = {{"remotePath", e.remotePath},
         {"ackedLocalMTime", e.ackedLocalMTime},
         {"ackedLocalSize", e.ackedLocalSize}};
  try {
    WriteAtomically(fs::path(e.localPath).parent_path() / kMetaName, j.dump());
  } catch (const std::exception& ex) {
    common::Log("sftp-edit", "record of {} not written: {}", e.localPath, ex.what());
  }
}

// Moves from to into the folder dest (made on demand); a rename, or a copy and removal
// across file systems.
void MoveInto(const fs::path& from, const fs::path& dest) {
  fs::create_directories(dest);
  fs::permissions(dest, fs::perms::owner_all);
  const fs::path to = dest / from.filename();
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::remove(from);
}

}  // namespace

void to_json(J& j, const SftpEditPendingItem& v) {
  j = J{{"remotePath", v.RemotePath}, {"localPath", v.LocalPath}, {"name", v.Name},
        {"modTime", v.ModTime},       {"size", v.Size}};
}

sshEditMgr::sshEditMgr(fsexplorer::SSHExplorer& pool, EmitFn emit, fs::path temp_root,
                       fs::path recovered_root, std::chrono::milliseconds interval)
    : pool_(pool),
      emit_(std::move(emit)),
      temp_root_(std::move(temp_root)),
      recovered_root_(std::move(recovered_root)),
      interval_(interval) {
  recover("start");
}

sshEditMgr::~sshEditMgr() { Shutdown(); }

void sshEditMgr::Start() {
  loop_ = std::jthread([this](std::stop_token stop) {
    while (true) {
      {
        std::unique_lock lock(loop_mu_);
        if (wake_.wait_for(lock, stop, interval_, [] { return false; }) || stop.stop_requested()) {
          return;
        }
      }
      scanAndEmitPending();
    }
  });
}

void sshEditMgr::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    {
      std::lock_guard lock(mu_);
      entries_.clear();
    }
    recover("shutdown");
  });
}

void sshEditMgr::recover(const char* when) {
  std::error_code ec;
  if (!fs::exists(temp_root_, ec)) return;
  const fs::path dest = recovered_root_ / TimeStamp();
  for (const auto& dir : fs::directory_iterator(temp_root_, ec)) {
    if (!dir.is_directory(ec) || dir.is_symlink(ec)) continue;
    std::optional<J> meta;
    try {
      meta = J::parse(ReadLocal((dir.path() / kMetaName).string()));
    } catch (const std::exception&) {
      meta.reset();
    }
    const std::string remote = meta && (*meta)["remotePath"].is_string()
                                   ? (*meta)["remotePath"].get<std::string>()
                                   : std::string();
    for (const auto& f : fs::directory_iterator(dir.path(), ec)) {
      if (!f.is_regular_file(ec) || f.is_symlink(ec)) continue;
      const std::string name = f.path().filename().string();
      if (name == kMetaName || name.find(".tmp-") != std::string::npos) continue;
      bool keep = name.find(kRemoteSavedMarker) != std::string::npos;
      if (!keep) {
        const auto now = StatLocal(f.path().string());
        keep = !meta || !now ||
               IsPending({remote, f.path().string(), 0, 0,
                          (*meta)["ackedLocalMTime"].is_number() ? (*meta)["ackedLocalMTime"].get<std::int64_t>() : 0,
                          (*meta)["ackedLocalSize"].is_number() ? (*meta)["ackedLocalSize"].get<std::int64_t>() : -1},
                         *now);
      }
      if (!keep) continue;
      const fs::path into = dest / dir.path().filename();
      try {
        MoveInto(f.path(), into);
        if (!remote.empty()) {
          WriteAtomically(into / kRemotePathFile, remote + "\n");
        }
        common::Log("sftp-edit", "{}: unpushed copy of {} kept as {}", when,
                    remote.empty() ? "an unknown remote file" : remote, (into / name).string());
      } catch (const std::exception& e) {
        common::Log("sftp-edit", "{}: could not keep {}: {}; the temporary folder stays", when,
                    f.path().string(), e.what());
        return;
      }
    }
  }
  fs::remove_all(temp_root_, ec);
  if (ec) common::Log("sftp-edit", "{}: could not remove {}: {}", when, temp_root_.string(), ec.message());
}

fs::path sshEditMgr::localPathFor(const std::string& remote) const {
  std::unique_ptr<char, decltype(&g_free)> hex(
      g_compute_checksum_for_string(G_CHECKSUM_SHA1, remote.data(), static_cast<gssize>(remote.size())),
      &g_free);
  return temp_root_ / std::string(hex.get(), 16) / RemoteName(remote);
}

void sshEditMgr::emitStatus(const std::string& remote, const std::string& phase,
                            const std::string& info) {
  common::Log("sftp-edit", "{} {} {}", phase, remote, info);
  if (emit_) emit_("sftp:edit:status", J::array({J{{"remotePath", remote}, {"phase", phase}, {"info", info}}}));
}

std::string sshEditMgr::OpenForEdit(const std::string& remote) {
  (void)sshfs::ParseRemotePath(remote);
  emitStatus(remote, "pulling", "");
  try {
    auto c = pool_.ConnFor(remote);
    const auto st = c.conn->SFTPStat(c.path);
    {
      std::lock_guard lock(mu_);
      const auto it = entries_.find(remote);
      if (it != entries_.end()) {
        const auto local = StatLocal(it->second.localPath);
        if (st.ModTime() == it->second.remoteModTime && st.Size() == it->second.remoteSize) {
          if (local) {
            const std::string path = it->second.localPath;
            emitStatus(remote, "opened", path);
            return path;
          }
        } else if (local && IsPending(it->second, *local)) {
          const std::string refusal = fmt::format(
              "远端文件已变化，但本地副本有未上传的修改：{} — 请先在「待上传」列表中处理后再打开",
              RemoteName(remote));
          emitStatus(remote, "pull_failed", refusal);
          throw common::Error(refusal);
        }
      }
    }
    const std::string data = c.conn->SFTPReadFile(c.path);
    const fs::path local = localPathFor(remote);
    fs::create_directories(local.parent_path());
    fs::permissions(temp_root_, fs::perms::owner_all);
    fs::permissions(local.parent_path(), fs::perms::owner_all);
    WriteAtomically(local, data);
    const auto info = StatLocal(local.string());
    if (!info) throw common::Error("本地副本写入后无法读取: " + local.string());
    sshEditEntry e{remote, local.string(), st.ModTime(), st.Size(), info->mtime_ns, info->size};
    WriteMeta(e);
    {
      std::lock_guard lock(mu_);
      entries_[remote] = e;
    }
    emitStatus(remote, "opened", local.string());
    scanAndEmitPending();
    return local.string();
  } catch (const std::exception& ex) {
    const std::string text = ex.what();
    if (!text.starts_with("远端文件已变化")) emitStatus(remote, "pull_failed", text);
    throw;
  }
}

void sshEditMgr::ConfirmPush(const std::string& remote) {
  sshEditEntry e;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(remote);
    if (it == entries_.end()) throw common::Error(std::string(kNoEntry));
    e = it->second;
  }
  std::string note;
  fsexplorer::SSHExplorer::Conn c;
  try {
    const std::string data = ReadLocal(e.localPath);
    c = pool_.ConnFor(remote);
    // Someone else changed the file since the pull: keep what they wrote beside the copy
    // before it is overwritten.
    std::optional<sshfs::SFTPFileInfo> before;
    try {
      before = c.conn->SFTPStat(c.path);
    } catch (const std::exception&) {
      before.reset();
    }
    if (before && (before->ModTime() != e.remoteModTime || before->Size() != e.remoteSize)) {
      const fs::path saved = e.localPath + std::string(kRemoteSavedMarker) + TimeStamp();
      WriteAtomically(saved, c.conn->SFTPReadFile(c.path));
      note = fmt::format("远端文件在拉取后已被修改，原远端内容已保存到 {}", saved.string());
    }
    c.conn->SFTPWriteFile(c.path, data, 0);
  } catch (const std::exception& ex) {
    emitStatus(remote, "push_failed", ex.what());
    throw;
  }
  std::optional<sshfs::SFTPFileInfo> after;
  try {
    after = c.conn->SFTPStat(c.path);
  } catch (const std::exception&) {
    after.reset();
  }
  const auto local = StatLocal(e.localPath);
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(remote);
    if (it != entries_.end()) {
      if (after) {
        it->second.remoteModTime = after->ModTime();
        it->second.remoteSize = after->Size();
      }
      if (local) {
        it->second.ackedLocalMTime = local->mtime_ns;
        it->second.ackedLocalSize = local->size;
      }
      e = it->second;
    }
  }
  WriteMeta(e);
  emitStatus(remote, "pushed", note);
  scanAndEmitPending();
}

void sshEditMgr::Skip(const std::string& remote) {
  sshEditEntry e;
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(remote);
    if (it == entries_.end()) throw common::Error(std::string(kNoEntry));
    if (const auto local = StatLocal(it->second.localPath)) {
      it->second.ackedLocalMTime = local->mtime_ns;
      it->second.ackedLocalSize = local->size;
    }
    e = it->second;
  }
  WriteMeta(e);
  // After the lock is released, as the page may ask for the list at once.
  scanAndEmitPending();
}

std::vector<SftpEditPendingItem> sshEditMgr::Pending() { return scan(); }

std::vector<SftpEditPendingItem> sshEditMgr::scan() {
  std::vector<SftpEditPendingItem> out;
  std::lock_guard lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const auto local = StatLocal(it->second.localPath);
    if (!local) {
      it = entries_.erase(it);
      continue;
    }
    if (IsPending(it->second, *local)) {
      const auto secs = std::chrono::seconds(local->mtime_ns / 1'000'000'000);
      out.push_back({it->second.remotePath, it->second.localPath, RemoteName(it->second.remotePath),
                     common::FormatRfc3339(common::ToLocal(common::TimePoint(secs))), local->size});
    }
    ++it;
  }
  return out;
}

void sshEditMgr::scanAndEmitPending() {
  const auto list = scan();
  if (emit_) emit_("sftp:edit:pending", J::array({list.empty() ? J(nullptr) : J(list)}));
}

}  // namespace pendrel::app
