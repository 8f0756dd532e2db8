#pragma once
// Self-update from the update server: the version record, the decision by version number,
// and on request the download, its checks (the record's SHA-256 and a detached Ed25519
// signature fetched from the package URL + ".sig", under the build's public key), the stop
// of the relay agent's processes and the installation over the program's own folder.
//
//   Updater u(ConfiguredSource());
//   if (auto rec = u.CheckUpdate(current)) ...;
//   fs::path next = u.DownloadAndApply(rec->PlatformURL(), progress, stop);
//   // the caller shuts down in order, then starts `next` and exits
//
// Only a folder this user may write updates (an unpacked release; a package-managed
// install updates through its manager). Nothing is stopped or changed before the
// package passed every check. HTTPS only, plain HTTP to a loopback host only.
//
// Thread-safe: checks may run while an installation runs; one installation at a time.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/updater/version.h"

namespace common::http {
class Client;
}

namespace pendrel::updater {

inline constexpr std::string_view kRecordPath = "/files/pendrel/version.txt";
inline constexpr std::chrono::seconds kCheckTimeout{15};
inline constexpr std::chrono::seconds kDownloadTimeout{600};
inline constexpr std::chrono::seconds kAgentGrace{3};
inline constexpr std::string_view kNotConfigured = "未配置更新源";
inline constexpr std::string_view kBusy = "更新正在进行中";

// Where updates come from: the update host ("https://host[:port]") and the hex text of
// the Ed25519 public key its packages are signed with.
struct Source {
  std::string host;
  std::string key_hex;
  bool Configured() const { return !host.empty() && !key_hex.empty(); }
};

// The build settings PENDREL_UPDATE_URL and PENDREL_UPDATE_KEY, each replaced by the
// environment variable of that name when it is set.
Source ConfiguredSource();

struct ApplyOptions {
  // The program file to replace and restart; empty: the running program's.
  std::filesystem::path executable;
  // Program names of the relay agent, whose processes of this user are stopped.
  std::vector<std::string> agent_names = {"pendrel-agent", "pendrel-agent-linux-amd64"};
  std::chrono::milliseconds agent_grace = kAgentGrace;
};

class Updater {
 public:
  explicit Updater(Source source, ApplyOptions options = {});
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The record when it is newer than current and has a package for this platform (its
  // `version` then holds the effective one); nullopt when it is not newer. Keeps the
  // record for the checks of a later download. Throws common::Error ("未配置更新源",
  // "网络请求失败: ...", "读取失败: ...", "版本格式错误: ...", "当前平台（linux/amd64）
  // 暂无更新包").
  std::optional<VersionInfo> CheckUpdate(std::string_view current, std::stop_token stop = {});

  // Downloads url, checks it, stops the relay agent and installs; progress gets 0-85
  // while downloading, 88 once checked, 100 once installed. Returns the program to start.
  // Throws common::Error; the downloaded file is removed in every case.
  std::filesystem::path DownloadAndApply(const std::string& url,
                                         const std::function<void(int)>& progress,
                                         std::stop_token stop = {});

  // Removes the ".old" files an installation left beside the program.
  void CleanupOldFiles() const;

 private:
  std::filesystem::path Executable() const;
  std::string ExpectedDigest(const std::string& url) const;

  const Source source_;
  const ApplyOptions options_;
  const std::unique_ptr<common::http::Client> http_;
  mutable std::mutex mu_;
  std::optional<VersionInfo> last_;  // guarded by mu_
  std::atomic<bool> applying_{false};
};

}  // namespace pendrel::updater
