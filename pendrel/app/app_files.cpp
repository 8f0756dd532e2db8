// The file panel's operations of the hub: listing, preview, information and recent files
// of local paths (the local Explorer) and of ssh:// paths (the SSH pool), the walks behind
// mentions and name search, rename, trash and delete, copy and upload, temporary images
// and the pick dialogs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel/app/app.h"
#include "pendrel/fsexplorer/explorer.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/fsexplorer/walk.h"
#include "pendrel/platform/file_ops.h"
#include "pendrel/project/paths.h"
#include "pendrel/sshfs/paths.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

using fsexplorer::FileEntry;

constexpr std::string_view kLocalNote =
    "本地映射目录 — Pendrel 写到此话题的所有数据（聊天记录/ACP 日志/规则等）都在这里，不在远端。";
constexpr std::string_view kTempImagePrefix = "pendrel_img_";
// Larger pastes are refused: a prompt image never needs more, and the page sends it whole.
constexpr std::size_t kTempImageLimit = 50 * 1024 * 1024;
constexpr int kTempImageAttempts = 16;
constexpr std::uint32_t kClipFileMode = 0644;

// The text is in ssh:// form with a user: the test for a remote path.
bool IsRemote(const std::string& path) {
  try {
    (void)sshfs::ParseRemotePath(common::TrimSpace(path));
    return true;
  } catch (const common::Error&) {
    return false;
  }
}

// The last element of a path; trailing "/" ignored.
std::string LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The folder holding path ("." for a bare name, "/" for a top-level entry).
std::string ParentOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string JoinSlash(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// A new name that stays in its folder: no separator, no NUL, not "", "." or "..".
void CheckNewName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    throw common::Error("无效的文件名: " + common::Quote(name));
  }
}

common::TimePoint ModTimeOf(const struct stat& st) {
  return common::TimePoint(std::chrono::seconds(st.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string MimeOf(std::string_view file_name) {
  std::string ext = fsexplorer::filepathExt(LastElement(file_name));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".webp") return "image/webp";
  return "image/png";
}

// Uploads below a folder in name order; links are never followed (one skipped is logged).
void UploadRecursive(sshfs::Connection& conn, const std::string& local, const struct stat& st,
                     const std::string& remote) {
  if (S_ISDIR(st.st_mode)) {
    try {
      conn.SFTPMkdirAll(remote);
    } catch (const common::Error& e) {
      throw common::Error::Wrap("远程目录创建失败", e);
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(local)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = JoinSlash(local, name);
      struct stat cst {};
      if (::lstat(child.c_str(), &cst) != 0) throw common::Error::FromErrno("lstat " + child, errno);
      UploadRecursive(conn, child, cst, remote + "/" + name);
    }
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    common::Log("files", "upload skips {} (a link or special file)", local);
    return;
  }
  const std::string bytes = common::ReadFile(local);
  try {
    conn.SFTPMkdirAll(ParentOf(remote));
  } catch (const common::Error& e) {
    throw common::Error::Wrap("远程父目录创建失败", e);
  }
  conn.SFTPWriteFile(remote, bytes, st.st_mode & 0777);
}

fsexplorer::SSHExplorer::Conn ConnOrWrap(fsexplorer::SSHExplorer& pool, const std::string& path) {
  try {
    return pool.ConnFor(path);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("SSH 连接失败", e);
  }
}

}  // namespace

bool App::isSSHTopicRoot(const std::string& path) const {
  if (!path.starts_with("ssh://") || !topic_store_) return false;
  for (const auto& t : topic_store_->List()) {
    if (t->workDir == path) return true;
  }
  return false;
}

FileEntry App::buildVirtualPendrelEntry(const std::string& work_dir) const {
  FileEntry e;
  e.Name = ".pendrel";
  e.Path = project::LocalPendrelDir(work_dir, data_dir_);
  e.IsDir = true;
  struct stat st {};
  e.ModTime = ::stat(e.Path.c_str(), &st) == 0 ? ModTimeOf(st) : common::Now();
  e.FileType = "dir";
  e.IsLocalSpecial = true;
  e.LocalNote = kLocalNote;
  return e;
}

std::vector<FileEntry> App::ListDirectory(const std::string& folder) {
  if (!IsRemote(folder)) return fs_explorer_->List(folder);
  const bool root = isSSHTopicRoot(folder);
  common::Log("ListDirectory", "ssh path={} isTopicRoot={}", common::Quote(folder), root);
  std::vector<FileEntry> remote;
  try {
    remote = ssh_explorer_->List(folder);
  } catch (const common::Error& e) {
    common::Log("ListDirectory", "sshExplorer.List failed: {}", e.what());
    // The host being away must not hide the topic's own local data.
    if (!root) throw;
    return {buildVirtualPendrelEntry(folder)};
  }
  common::Log("ListDirectory", "ssh entries={}", remote.size());
  if (!root) return remote;
  std::vector<FileEntry> out{buildVirtualPendrelEntry(folder)};
  for (auto& e : remote) {
    if (e.Name != ".pendrel") out.push_back(std::move(e));
  }
  return out;
}

std::vector<FileEntry> App::ListRecentFiles(const std::string& root, int offset, int limit) {
  if (IsRemote(root)) return ssh_explorer_->ListRecent(root, offset, limit);
  return fs_explorer_->ListRecent(root, offset, limit);
}

fsexplorer::FileContentResult App::ReadFileContent(const std::string& path) {
  if (IsRemote(path)) return ssh_explorer_->ReadContent(path);
  return fs_explorer_->ReadContent(path);
}

FileEntry App::GetFileInfo(const std::string& path) {
  if (IsRemote(path)) return ssh_explorer_->GetInfo(path);
  return fs_explorer_->GetInfo(path);
}

bool App::FileExists(const std::string& path) const {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> App::ListFilesRecursive(const std::string& folder) const {
  return fsexplorer::ListFilesRecursive(folder);
}

std::vector<std::string> App::SearchEntries(const std::string& folder,
                                            const std::string& query) const {
  return fsexplorer::SearchEntries(folder, query);
}

void App::RenameFile(const std::string& path, const std::string& new_name) {
  CheckNewName(new_name);
  if (!IsRemote(path)) {
    return platform::RenameNoReplace(path, JoinSlash(ParentOf(path), new_name));
  }
  const auto c = ssh_explorer_->ConnFor(path);
  const std::string target = JoinSlash(ParentOf(c.path), new_name);
  bool exists = true;
  try {
    (void)c.conn->SFTPStat(target);
  } catch (const common::Error&) {
    exists = false;
  }
  if (exists) throw common::Error("目标已存在: " + target);
  c.conn->SFTPRename(c.path, target);
}

void App::DeleteFile(const std::string& path, bool permanent) {
  if (IsRemote(path)) {
    // Remote hosts have no trash: deleting there is always permanent.
    const auto c = ssh_explorer_->ConnFor(path);
    return c.conn->SFTPRemoveAll(c.path);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw common::Error::FromErrno("lstat " + path, errno);
  if (!permanent) return platform::MoveToTrash(path);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);  // removes links, never what they point at
  if (ec) throw common::Error("删除失败: " + path + ": " + ec.message());
}

std::vector<std::string> App::CheckCopyConflicts(const std::vector<std::string>& sources,
                                                 const std::string& dest) {
  std::vector<std::string> found;
  if (!IsRemote(dest)) {
    for (const auto& s : sources) {
      const std::string joined = JoinSlash(dest, LastElement(s));
      struct stat st {};
      if (::lstat(joined.c_str(), &st) == 0) found.push_back(joined);
    }
    return found;
  }
  const auto c = ConnOrWrap(*ssh_explorer_, dest);
  for (const auto& s : sources) {
    const std::string joined = JoinSlash(c.path, LastElement(s));
    try {
      (void)c.conn->SFTPStat(joined);
      found.push_back(joined);
    } catch (const common::Error&) {
    }
  }
  return found;
}

void App::CopyPathToDir(const std::string& source, const std::string& dest,
                        const std::string& topic_id) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    throw common::Error::Wrap("源路径不可访问",
                              common::Error::FromErrno("lstat " + source, errno).what());
  }
  if (!IsRemote(dest)) {
    struct stat dst {};
    if (::stat(dest.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
      throw common::Error("目标目录不存在: " + dest);
    }
    return platform::CopyInto(source, dest);
  }
  const auto c = ConnOrWrap(*ssh_explorer_, dest);
  UploadRecursive(*c.conn, source, st, JoinSlash(c.path, LastElement(source)));
  if (!topic_id.empty()) emitEvent("fs:changed:" + topic_id, common::Json::array({dest}));
}

std::string App::SSHClipUpload(const std::string& topic_id, const std::string& local_file) {
  topic::TopicPtr t;
  try {
    t = topic_store_->Get(topic_id);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("话题不存在", e);
  }
  if (!t->workDir.starts_with("ssh://")) throw common::Error("非 SSH 话题");
  const auto c = ConnOrWrap(*ssh_explorer_, t->workDir);
  const std::string clip = JoinSlash(c.path, ".pendrel_ssh/clip");
  try {
    c.conn->SFTPMkdirAll(clip);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("创建远端 clip 目录失败", e);
  }
  std::string bytes;
  try {
    bytes = common::ReadFile(local_file);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("读取本地文件失败", e);
  }
  const std::string remote = clip + "/" + LastElement(local_file);
  try {
    c.conn->SFTPWriteFile(remote, bytes, kClipFileMode);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("SFTP 写入失败", e);
  }
  return remote;
}

std::string App::SaveTempImage(const std::string& bytes) const {
  if (bytes.size() > kTempImageLimit) throw common::Error("图片太大（超过 50 MB），无法保存");
  const std::string dir = common::PrivateTempDir().string();
  for (int attempt = 0; attempt < kTempImageAttempts; ++attempt) {
    const std::string path = fmt::format("{}/{}{}.png", dir, kTempImagePrefix,
                                         common::UnixNanos(common::Now()) + attempt);
    common::UniqueFd fd(common::OpenNoIntr(
        path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() && errno == EEXIST) continue;
    if (!fd.Valid()) throw common::Error::FromErrno("create " + path, errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd.Get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int err = errno;
        ::unlink(path.c_str());
        throw common::Error::FromErrno("write " + path, err);
      }
      done += static_cast<std::size_t>(n);
    }
    return path;
  }
  throw common::Error("无法创建临时图片文件");
}

std::string App::ReadImageAsBase64(const std::string& path) const {
  const std::string clean = fsexplorer::CleanLocalPath(path);
  if (!LastElement(clean).starts_with(kTempImagePrefix)) throw common::Error("not allowed");
  common::UniqueFd fd(
      common::OpenNoIntr(clean.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) throw common::Error::FromErrno("open " + clean, errno);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw common::Error("not allowed");
  if (static_cast<std::uint64_t>(st.st_size) > kTempImageLimit) {
    throw common::Error("图片太大（超过 50 MB），无法读取");
  }
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.Get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw common::Error::FromErrno("read " + clean, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return "data:" + MimeOf(clean) + ";base64," + common::Base64Encode(bytes);
}

std::string App::SelectDirectory(const std::string& default_dir) const {
  return ctx_ ? ctx_->SelectDirectory("选择工作目录", default_dir) : std::string();
}

std::string App::SelectFile() const {
  return ctx_ ? ctx_->SelectFile("选择附件", "所有文件") : std::string();
}

}  // namespace pendrel::app
