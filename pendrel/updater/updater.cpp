#include "pendrel/updater/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/http_client.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/random.h"
#include "pendrel/platform/program.h"
#include "pendrel/updater/package.h"

#ifndef PENDREL_UPDATE_URL
#define PENDREL_UPDATE_URL ""
#endif
#ifndef PENDREL_UPDATE_KEY
#define PENDREL_UPDATE_KEY ""
#endif

namespace pendrel::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "updater";
constexpr std::size_t kEd25519KeyBytes = 32;
constexpr std::size_t kEd25519SigBytes = 64;
constexpr std::size_t kSigBodyLimit = 4096;
constexpr std::chrono::seconds kSigTimeout{30};
constexpr int kDownloadShare = 85;
constexpr int kVerified = 88;
constexpr int kInstalled = 100;
constexpr mode_t kPackageMode = 0600;

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : fallback;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// https anywhere; plain http only to this machine.
void CheckTransport(const std::string& url) {
  const std::string u = Lower(url);
  if (u.rfind("https://", 0) == 0) return;
  if (u.rfind("http://", 0) == 0) {
    std::string host = u.substr(7, u.find_first_of("/?#", 7) - 7);
    if (const auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (host.rfind("[::1]", 0) == 0) return;
    host = host.substr(0, host.find(':'));
    if (host == "localhost" || host.rfind("127.", 0) == 0) return;
  }
  throw common::Error("更新地址必须使用 HTTPS: " + url);
}

std::string HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return {};
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return {};
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

bool VerifyEd25519(std::string_view key, std::string_view sig, std::string_view message) {
  if (key.size() != kEd25519KeyBytes || sig.size() != kEd25519SigBytes) return false;
  static_assert(kEd25519KeyBytes == crypto_sign_PUBLICKEYBYTES && kEd25519SigBytes == crypto_sign_BYTES);
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

// The folder an update may write: this user's, writable by its owner, outside the
// package manager's tree.
void CheckWritable(const fs::path& dir) {
  struct stat st {};
  const std::string d = dir.string();
  const bool managed = d.rfind("/usr/", 0) == 0 && d.rfind("/usr/local/", 0) != 0;
  if (managed || ::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & S_IWUSR) == 0 || ::access(d.c_str(), W_OK) != 0) {
    throw common::Error("程序目录不可写: " + d);
  }
}

// The downloaded package: a private file, removed on every way out.
class TempPackage {
 public:
  TempPackage() {
    fs::path dir;
    try {
      dir = common::PrivateTempDir();
    } catch (const std::exception& e) {
      throw common::Error::Wrap("创建临时文件失败", e);
    }
    path_ = dir / ("pendrel-update-" + std::to_string(common::RandomU64()) + ".zip");
    fd_.Reset(common::OpenNoIntr(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kPackageMode));
    if (!fd_.Valid()) throw common::Error::FromErrno("创建临时文件失败", errno);
  }
  ~TempPackage() { ::unlink(path_.c_str()); }
  TempPackage(const TempPackage&) = delete;
  TempPackage& operator=(const TempPackage&) = delete;

  int Fd() const { return fd_.Get(); }
  const fs::path& Path() const { return path_; }
  void Close() {
    if (fd_.Close() != 0) throw common::Error::FromErrno("写入临时文件失败", errno);
  }

 private:
  fs::path path_;
  common::UniqueFd fd_;
};

void Download(const common::http::Client& http, const std::string& url, TempPackage& file,
              const std::function<void(int)>& progress, std::stop_token stop) {
  common::http::Request req{.url = url, .timeout = kDownloadTimeout};
  std::int64_t got = 0;
  int last = -1;
  common::http::Response resp;
  try {
    resp = http.Download(
        req,
        [&](std::string_view chunk, std::int64_t length) {
          if (const int e = common::WriteAll(file.Fd(), chunk); e != 0) {
            throw common::Error::FromErrno("写入临时文件失败", e);
          }
          got += static_cast<std::int64_t>(chunk.size());
          if (length > 0) {
            const int p = static_cast<int>(std::min<std::int64_t>(got * kDownloadShare / length, kDownloadShare));
            if (p != last) progress(last = p);
          }
        },
        stop);
  } catch (const common::http::TransportError& e) {
    throw common::Error::Wrap(got > 0 ? "下载中断" : "下载失败", e);
  }
  if (resp.status != 200) throw common::Error(fmt::format("下载失败: HTTP {}", resp.status));
  file.Close();
}

std::string FetchSignature(const common::http::Client& http, const std::string& url,
                           std::stop_token stop) {
  common::http::Request req{.url = url + ".sig", .timeout = kSigTimeout, .body_limit = kSigBodyLimit};
  common::http::Response resp;
  try {
    resp = http.Do(req, stop);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("下载签名失败", e);
  }
  if (resp.status != 200) throw common::Error(fmt::format("下载签名失败: HTTP {}", resp.status));
  std::string text = resp.body;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  try {
    return common::Base64Decode(text);
  } catch (const std::exception&) {
    throw common::Error("更新包签名无效");
  }
}

}  // namespace

Source ConfiguredSource() {
  return {Env("PENDREL_UPDATE_URL", PENDREL_UPDATE_URL), Env("PENDREL_UPDATE_KEY", PENDREL_UPDATE_KEY)};
}

Updater::Updater(Source source, ApplyOptions options)
    : source_(std::move(source)),
      options_(std::move(options)),
      http_(std::make_unique<common::http::Client>()) {}

Updater::~Updater() = default;

std::optional<VersionInfo> Updater::CheckUpdate(std::string_view current, std::stop_token stop) {
  if (!source_.Configured()) throw common::Error(std::string(kNotConfigured));
  std::string host = source_.host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  const std::string url = host + std::string(kRecordPath);
  common::http::Response resp;
  try {
    CheckTransport(url);
    resp = http_->Do({.url = url, .timeout = kCheckTimeout}, stop);
  } catch (const common::http::TransportError& e) {
    throw common::Error::Wrap("网络请求失败", e);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("网络请求失败", e);
  }
  VersionInfo rec;
  try {
    rec = ParseVersionInfo(resp.body);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("版本格式错误", e);
  }
  {
    std::lock_guard lock(mu_);
    last_ = rec;
  }
  const std::string remote = rec.PlatformVersion().empty() ? rec.version : rec.PlatformVersion();
  if (!IsNewer(remote, current)) return std::nullopt;
  if (rec.PlatformURL().empty()) {
    throw common::Error(fmt::format("当前平台（{}/{}）暂无更新包", kPlatformOS, kPlatformArch));
  }
  rec.version = remote;
  return rec;
}

std::string Updater::ExpectedDigest(const std::string& url) const {
  std::lock_guard lock(mu_);
  if (!last_) return {};
  const auto* p = last_->Platform();
  return p && p->url == url ? p->sha256 : std::string();
}

fs::path Updater::Executable() const {
  if (!options_.executable.empty()) return options_.executable;
  try {
    return platform::SelfExecutable();
  } catch (const std::exception& e) {
    throw common::Error::Wrap("获取可执行路径失败", e);
  }
}

fs::path Updater::DownloadAndApply(const std::string& url, const std::function<void(int)>& progress,
                                   std::stop_token stop) {
  if (applying_.exchange(true)) throw common::Error(std::string(kBusy));
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag = false; }
  } done{applying_};
  if (!source_.Configured()) throw common::Error(std::string(kNotConfigured));
  const fs::path exe = Executable();
  CheckWritable(exe.parent_path());
  CheckTransport(url);
  const std::string expected = ExpectedDigest(url);
  if (expected.empty()) throw common::Error("更新包缺少校验值，请先检查更新");

  TempPackage file;
  Download(*http_, url, file, progress, stop);
  const std::string bytes = common::ReadFile(file.Path());
  if (Lower(common::Sha256Hex(bytes)) != Lower(expected)) {
    throw common::Error("更新包校验失败: SHA-256 不一致");
  }
  const std::string sig = FetchSignature(*http_, url, stop);
  if (!VerifyEd25519(HexDecode(source_.key_hex), sig, bytes)) {
    throw common::Error("更新包签名无效");
  }
  const Package package = OpenPackage(file.Path());
  progress(kVerified);

  const auto agents = platform::FindOwnProcessesNamed(options_.agent_names);
  if (!agents.empty()) {
    common::Log(kTag, "stopping {} relay agent process(es)", agents.size());
    platform::TerminateProcesses(agents, options_.agent_grace);
  }
  const auto written = Install(package, exe.parent_path());
  common::Log(kTag, "installed {} file(s) into {}", written.size(), exe.parent_path().string());
  progress(kInstalled);
  return exe;
}

void Updater::CleanupOldFiles() const {
  fs::path exe;
  try {
    exe = Executable();
  } catch (const std::exception&) {
    return;
  }
  updater::CleanupOldFiles(exe.parent_path());
}

}  // namespace pendrel::updater
