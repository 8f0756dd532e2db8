/*
 * Answers a remote client's list, read and upload requests with finished JSON messages. Listing
 * and reading take the same path: the requested name is resolved to its real location and judged,
 * opened without following a link at its end, and judged once more by where the kernel places the
 * descriptor. Content is then taken from that same descriptor, so a later change of the path has
 * no effect. Uploads accept no folder from the client: the name is cut to one element and written
 * below a given base.
 */
#include "pendrel-agent/bridge/remote_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/confined.h"
#include "common/encoding.h"
#include "common/fd.h"
#include "common/nofollow.h"
#include "pendrel-agent/bridge/gzip.h"
#include "pendrel-agent/config/selflog.h"

namespace pagent::bridge {

namespace fs = std::filesystem;
using common::Json;

namespace {

constexpr const char* kDefaultUploadName = "upload.png";

// The errno comes in as an argument, so EISDIR can be reported although no system call failed with
// it.
std::string OsError(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

// A path of a request, judged: the real path inside the topic, or why not.
struct Judged {
  fs::path real;
  bool refused = false;
  std::string error;  // an operating-system failure while resolving
};

// With work directory /w and data directory /w/Pendrel, /w/a.txt is inside and
// /w/Pendrel/settings.json is not. Failing to place a path counts as outside, so doubt ends in
// refusal.
bool Inside(const TopicFolder& t, const fs::path& real) {
  try {
    return common::PlaceOf({.root = t.work_dir, .excluded = {t.data_dir}}, real) ==
           common::PathPlace::kInside;
  } catch (const std::exception&) {
    return false;  // the work directory itself went away
  }
}

// The result is refused, an error text, or a usable real path. Callers test refused, then error,
// and only then open real, which is not set when resolving failed.
Judged Judge(const std::optional<TopicFolder>& topic, const std::string& path) {
  Judged j;
  if (!topic) return {.refused = true};
  fs::path p(path);
  const fs::path abs = p.is_absolute() ? p : topic->work_dir / p;
  try {
    j.real = common::RealPathOf(abs, true);
  } catch (const std::exception& e) {
    // Said only for a path that would lie inside anyway, so the text tells nothing about
    // folders elsewhere.
    if (!Inside(*topic, abs.lexically_normal())) return {.refused = true};
    j.error = e.what();
    return j;
  }
  j.refused = !Inside(*topic, j.real);
  return j;
}

// Where the kernel says an open descriptor really is: a link swapped in after the
// judgement is caught here.
bool OpenedInside(const TopicFolder& t, int fd) {
  char buf[PATH_MAX + 1];
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  // readlink adds no terminating NUL, so the string is built from the returned length; an error or
  // an empty answer counts as not inside.
  const ssize_t n = ::readlink(link.c_str(), buf, PATH_MAX);
  return n > 0 && Inside(t, fs::path(std::string(buf, static_cast<std::size_t>(n))));
}

// Up to max bytes from the descriptor's start; returns 0 or the errno of the read.
int ReadPrefix(int fd, std::size_t max, std::string& out) {
  out.resize(max);
  std::size_t got = 0;
  // One read may return less than asked, so the loop runs until max bytes, end of file or an
  // error. After an error out still has max bytes, so it is usable only when 0 is returned.
  while (got < max) {
    const ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return 0;
}

// Looks the name up through dir_fd, hence in the folder that was judged. A link is described
// itself, so a link to a folder has is_dir false. An entry that vanished meanwhile stays listed
// with size 0.
Json Entry(const std::string& folder, int dir_fd, const char* name) {
  struct stat st {};
  const bool known = ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  return {{"name", name},
          {"path", (fs::path(folder) / name).lexically_normal().string()},
          {"is_dir", known && S_ISDIR(st.st_mode)},
          {"size", known ? static_cast<std::int64_t>(st.st_size) : 0}};
}

// The entries of the opened folder, sorted by name; takes the descriptor.
Json ReadEntries(const std::string& folder, common::UniqueFd fd) {
  Json entries = Json::array();
  // On failure fdopendir does not take the descriptor, so fd still closes it.
  DIR* dir = ::fdopendir(fd.Get());
  if (dir == nullptr) return entries;
  (void)fd.Release();  // the stream owns it now
  std::vector<std::string> names;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) names.emplace_back(d->d_name);
  }
  std::ranges::sort(names);
  // Runs before closedir because Entry needs the stream's descriptor.
  for (const auto& n : names) entries.push_back(Entry(folder, ::dirfd(dir), n.c_str()));
  ::closedir(dir);
  return entries;
}

std::string WithoutNul(std::string s) {
  std::erase(s, '\0');
  return s;
}

}  // namespace

std::optional<TopicFolder> TopicFolder::Of(const std::string& work_dir, const fs::path& data_dir) {
  const fs::path p(work_dir);
  std::error_code ec;
  if (work_dir.empty() || !p.is_absolute() || !fs::is_directory(p, ec)) return std::nullopt;
  return TopicFolder{p, data_dir};
}

Json ListRemoteFolder(const std::optional<TopicFolder>& topic, const std::string& topic_id,
                      const std::string& path_in) {
  // The reply and the entries' paths build on this spelling, not on the real path, so the client
  // can send an entry's path back as its next request.
  const std::string path = path_in.empty() ? "." : path_in;
  Json reply = {{"type", "fs_list_response"}, {"topic_id", topic_id}, {"path", path},
                {"entries", Json::array()}};
  const Judged j = Judge(topic, path);
  if (j.refused) {
    reply["error"] = kOutsideTopic;
    return reply;
  }
  if (!j.error.empty()) return reply;
  // O_DIRECTORY makes a plain file fail here, so listing one gives no entries and no error.
  common::UniqueFd fd(common::OpenNoIntr(j.real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.Valid()) return reply;
  if (!OpenedInside(*topic, fd.Get())) {
    reply["error"] = kOutsideTopic;
    return reply;
  }
  reply["entries"] = ReadEntries(path, std::move(fd));
  return reply;
}

Json ReadRemoteFile(const std::optional<TopicFolder>& topic, const std::string& request_id,
                    const std::string& path) {
  Json reply = {{"type", "fs_read_response"}, {"request_id", request_id}, {"path", path}};
  // Failures leave through here before encoding, data and size are set, so a reply never has both
  // error and data.
  auto fail = [&](std::string error) {
    reply["error"] = std::move(error);
    return reply;
  };
  const Judged j = Judge(topic, path);
  if (j.refused) return fail(kOutsideTopic);
  if (!j.error.empty()) return fail(j.error);
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  common::UniqueFd fd(common::OpenNoIntr(j.real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.Valid()) return fail(OsError("open", path, errno));
  if (!OpenedInside(*topic, fd.Get())) return fail(kOutsideTopic);
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return fail(OsError("stat", path, errno));
  // A folder opens read-only without complaint, so the read error is produced here. The next test
  // drops FIFOs and devices before a read could wait on them.
  if (S_ISDIR(st.st_mode)) return fail(OsError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("read {}: not a regular file", path));
  std::string content;
  if (int err = ReadPrefix(fd.Get(), kMaxReadBytes, content)) return fail(OsError("read", path, err));
  reply["encoding"] = "gzip+base64";
  reply["data"] = common::Base64Encode(Gzip(content));
  // Counts the bytes after the cut and before gzip: a 1 MiB file reports 524288.
  reply["size"] = content.size();
  return reply;
}

std::string UploadFileName(const std::string& request_id, const std::string& filename) {
  std::string name = WithoutNul(filename);
  // "C:x.png" has no separator, so the cut below would leave its drive prefix in place.
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0])))
    name.erase(0, 2);
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  // "dir/" is empty by now and gets the default. ".." may pass, since the id and "_" in front turn
  // it into an ordinary name such as "r1_..".
  if (name.empty() || name == ".") name = kDefaultUploadName;
  std::string id = WithoutNul(request_id);
  std::ranges::replace_if(id, [](char c) { return c == '/' || c == '\\' || c == ':'; }, '_');
  return id + "_" + name;
}

Json StoreUpload(const fs::path& base, const std::string& request_id, const std::string& topic_id,
                 const std::string& filename, const std::string& data_b64) {
  Json reply = {{"type", "file_upload_ack"}, {"request_id", request_id}};
  std::string bytes;
  try {
    bytes = common::Base64Decode(data_b64);
  } catch (const std::exception& e) {
    reply["error"] = std::string("base64 decode failed: ") + e.what();
    return reply;
  }
  // The limit applies to the decoded bytes; exactly 10 MiB is accepted.
  if (bytes.size() > kMaxUploadBytes) {
    reply["error"] = "file too large (max 10MB)";
    return reply;
  }
  const fs::path target = base / kUploadFolder / UploadFileName(request_id, filename);
  try {
    common::WriteFileAtomicBelow(base, target, bytes, 0644, 0755);
  } catch (const std::exception& e) {
    reply["error"] = std::string("write failed: ") + e.what();
    return reply;
  }
  config::Log("[bridge] file_upload: saved {} ({} bytes) -> {}", WithoutNul(filename), bytes.size(), target.string());
  reply["topic_id"] = topic_id;
  reply["path"] = target.string();
  return reply;
}

}  // namespace pagent::bridge
