// The local-image endpoint "/local-img": local files are answered on the window shell's
// request worker; ssh:// files are read on a task per account, so a host that stalls
// holds up only the images of that host, never the local ones.
#include <filesystem>

#include "common/utf8.h"
#include "pendrel/app/app.h"
#include "pendrel/app/local_image.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/platform/file_read.h"
#include "pendrel/sshfs/paths.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

std::string Lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

platform::WebResponse LocalReadAnswer(const std::string& path, std::string_view ext,
                                      const std::string& type, bool full) {
  auto got = platform::ReadRegularFile(path, kLocalImageMaxBytes);
  switch (got.status) {
    case platform::ReadStatus::kOk:
      return LocalImageAnswer(std::move(got.data), got.size, ext, type, full);
    case platform::ReadStatus::kMissing:
    case platform::ReadStatus::kNotRegular:  // a folder or FIFO is no image to serve
      return LocalImageError(404, "not found");
    case platform::ReadStatus::kTooLarge:
      return LocalImageError(400, "too large");
    case platform::ReadStatus::kReadFailed:
      break;
  }
  return LocalImageError(500, "read failed");
}

}  // namespace

platform::Middleware App::LocalImageMiddleware() {
  return [this](const platform::WebRequest& request, const platform::WebAnswer& answer) {
    if (request.path != kLocalImagePath) return false;
    serveLocalImage(request, answer);
    return true;
  };
}

void App::serveLocalImage(const platform::WebRequest& request, const platform::WebAnswer& answer) {
  if (request.method != "GET") {
    auto r = LocalImageError(405, "method not allowed");
    r.headers.emplace_back("Allow", "GET");
    return answer(std::move(r));
  }
  std::string path(common::TrimSpace(QueryValue(request.query, "p")));
  if (path.empty()) return answer(LocalImageError(400, "missing p"));
  const bool remote = Lowered(path).starts_with("ssh://");
  if (!remote) path = std::filesystem::path(path).lexically_normal().string();
  const std::string ext = LowerExtension(path);
  const auto type = LocalImageContentType(ext);
  if (!type) return answer(LocalImageError(400, "unsupported ext"));
  const bool full = QueryValue(request.query, "full") == "1";
  if (!remote) return answer(LocalReadAnswer(path, ext, *type, full));

  sshfs::RemotePath account;
  try {
    account = sshfs::ParseRemotePath(path);
  } catch (const std::exception&) {
    return answer(LocalImageError(403, "ssh target not allowed"));  // no topic can have it
  }
  const std::string key = "local-img:" + account.Username + "@" + Lowered(account.Host) + ":" +
                          std::to_string(account.Port);
  // The check runs with the read: it may wait for Startup, which a window thread must not.
  const bool posted = exec_->Serial(key, "remote image", [this, path, ext, type = *type, full, answer] {
    if (!isAllowedSSHAssetPath(path)) return answer(LocalImageError(403, "ssh target not allowed"));
    try {
      auto got = ssh_explorer_->ReadFileBytes(path, kLocalImageMaxBytes);
      answer(LocalImageAnswer(std::move(got.data), got.size, ext, type, full));
    } catch (const std::exception&) {
      answer(LocalImageError(502, "remote image unavailable"));
    }
  });
  if (!posted) answer(LocalImageError(502, "remote image unavailable"));
}

bool App::isAllowedSSHAssetPath(const std::string& path) const {
  // The page loads while Startup runs: a remote image asked for then waits for the topics
  // rather than being refused. A failed start-up refuses them all.
  startup_ended_.wait(false);
  if (!started_ || !topic_store_ || !ssh_explorer_) return false;
  try {
    for (const auto& t : topic_store_->List()) {
      if (SameSSHAuthority(t->workDir, path)) return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

}  // namespace pendrel::app
