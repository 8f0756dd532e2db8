// Install: the task, its downloads, Node.js and the npm packages.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/http_client.h"
#include "common/random.h"
#include "pendrel/installer/installer.h"
#include "pendrel/installer/run.h"
#include "pendrel/platform/tool_path.h"

namespace pendrel::installer {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kErrorBodyLimit = 1 << 20;
constexpr char kCancelled[] = "已取消";

// Reports of one item.
struct ItemReport {
  const Report& report;
  const std::string& task_id;
  std::string key;
  void operator()(const std::string& status, const std::string& message, int percent = 0) const {
    report(ProgressEvent{task_id, key, status, message, percent});
  }
};

std::string Expand(std::string pattern) {
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"{version}", kNodeVersion},
                                 {"{arch}", kNodeArch}}) {
    for (std::size_t at; (at = pattern.find(from)) != std::string::npos;) {
      pattern.replace(at, from.size(), to);
    }
  }
  return pattern;
}

std::string TarballName() {
  return fmt::format("node-v{}-linux-{}.tar.xz", kNodeVersion, kNodeArch);
}

// Removes the task's folder, downloads included, on every way out.
struct TempFolder {
  fs::path path;
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

fs::path MakeTaskFolder(const Options& o) {
  fs::path base = o.temp_dir;
  std::error_code ec;
  fs::create_directories(base, ec);
  ::chmod(base.c_str(), 0700);
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path p = base / ("pendrel-installer-" + std::to_string(common::RandomU64() % 1000000000));
    if (::mkdir(p.c_str(), 0700) == 0) return p;
    if (errno != EEXIST) throw common::Error::FromErrno(p.string(), errno);
  }
  throw common::Error("名称已被占用");
}

// One URL into file (0600), percentages through throttle.
void DownloadOne(std::stop_token stop, const std::string& url, const fs::path& file,
                 const Options& o, const std::function<void(int)>& on_percent) {
  common::UniqueFd fd(common::OpenNoIntr(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  if (!fd.Valid()) throw common::Error::FromErrno(file.string(), errno);
  common::http::Request req;
  req.url = url;
  req.timeout = std::chrono::milliseconds(0);
  req.stall_timeout = o.stall_timeout;
  req.body_limit = kErrorBodyLimit;
  std::uint64_t got = 0;
  ProgressThrottle throttle(ProgressThrottle::Clock::now());
  const common::http::Response r = common::http::Client().Download(
      req,
      [&](std::string_view chunk, std::int64_t total) {
        if (int err = common::WriteAll(fd.Get(), chunk); err != 0) {
          throw common::Error::FromErrno(file.string(), err);
        }
        got += chunk.size();
        if (total <= 0) return;
        const int p = static_cast<int>(
            std::min<std::uint64_t>(got * 100 / static_cast<std::uint64_t>(total), 100));
        if (throttle.ShouldReport(p, ProgressThrottle::Clock::now())) on_percent(p);
      },
      stop);
  if (r.status < 200 || r.status > 299) throw common::Error(fmt::format("HTTP {}", r.status));
}

// Tries each source in turn; throws the collected failures.
void DownloadWithFallback(std::stop_token stop, const std::string& label,
                          const std::vector<std::string>& urls, const fs::path& file,
                          const Options& o, const ItemReport& rep) {
  if (urls.empty()) throw common::Error("no download urls");
  std::vector<std::string> failures;
  const std::size_t n = urls.size();
  for (std::size_t i = 0; i < n; ++i) {
    rep("downloading", fmt::format("{} [{}/{}] {}", label, i + 1, n, urls[i]));
    try {
      DownloadOne(stop, urls[i], file, o, [&](int p) {
        rep("downloading", fmt::format("下载中 {}%（源 {}/{}）", p, i + 1, n), p);
      });
      return;
    } catch (const std::exception& e) {
      failures.push_back(fmt::format("[{}] {}", urls[i], e.what()));
      std::error_code ec;
      fs::remove(file, ec);
      if (stop.stop_requested()) break;
    }
  }
  std::string joined;
  for (const std::string& f : failures) joined += (joined.empty() ? "" : "\n  ") + f;
  throw common::Error("所有下载源都失败:\n  " + joined);
}

// The SHA-256 the official list gives for the tarball.
std::string OfficialSum(std::stop_token stop, const Options& o) {
  common::http::Request req;
  req.url = Expand(o.shasums_url);
  req.stall_timeout = o.stall_timeout;
  const common::http::Response r = common::http::Client().Do(req, stop);
  if (r.status < 200 || r.status > 299) {
    throw common::Error(fmt::format("SHASUMS256.txt: HTTP {}", r.status));
  }
  const std::string name = TarballName();
  std::size_t start = 0;
  while (start < r.body.size()) {
    std::size_t end = r.body.find('\n', start);
    if (end == std::string::npos) end = r.body.size();
    const std::string_view line(r.body.data() + start, end - start);
    const std::size_t sp = line.find("  ");
    if (sp == 64 && line.substr(sp + 2) == name) return std::string(line.substr(0, 64));
    start = end + 1;
  }
  throw common::Error("SHASUMS256.txt 中没有 " + name);
}

// True when p, taken below root, stays inside it.
bool Inside(const fs::path& rel) {
  if (rel.is_absolute()) return false;
  int depth = 0;
  for (const fs::path& part : rel) {
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (part != "." && !part.empty()) {
      ++depth;
    }
  }
  return true;
}

// Names of the archive outside its top folder refuse the install before anything is
// written; links pointing out of the staging folder after it.
void CheckArchiveNames(std::stop_token stop, const fs::path& tarball) {
  // -P lists names as they stand, without tar's own (and noisy) rewriting of them.
  RunResult r =
      RunCaptured({"tar", "-tPJf", tarball.string()}, platform::ChildEnvironment(), stop);
  if (!r.status.Success()) throw common::Error("tar -t: " + r.output);
  const std::string top = fmt::format("node-v{}-linux-{}", kNodeVersion, kNodeArch);
  std::size_t start = 0;
  while (start < r.output.size()) {
    std::size_t end = r.output.find('\n', start);
    if (end == std::string::npos) end = r.output.size();
    const std::string name = r.output.substr(start, end - start);
    start = end + 1;
    if (name.empty()) continue;
    const fs::path p(name);
    const bool dot_dot = std::find(p.begin(), p.end(), fs::path("..")) != p.end();
    if (dot_dot || !Inside(p) || p.begin() == p.end() || *p.begin() != top) {
      throw common::Error("压缩包含有目录之外的条目: " + name);
    }
  }
}

void CheckLinks(const fs::path& staging) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    const fs::path rel = fs::relative(it->path().parent_path(), staging) / target;
    if (target.is_absolute() || !Inside(rel)) {
      throw common::Error("压缩包含有指向目录之外的链接: " + it->path().filename().string());
    }
  }
}

// Unpacks into a staging folder beside the target, then renames it into place.
void Unpack(std::stop_token stop, const fs::path& tarball, const Options& o) {
  CheckArchiveNames(stop, tarball);
  const fs::path target = NodeDir(o);
  common::MakeDirs(target.parent_path());
  const fs::path staging = target.parent_path() / (".staging-" + common::RandomHex(6));
  TempFolder cleanup{staging};
  common::MakeDirs(staging, 0700);
  RunResult r = RunCaptured({"tar", "-xJf", tarball.string(), "-C", staging.string(),
                             "--no-same-owner", "--delay-directory-restore"},
                            platform::ChildEnvironment(), stop);
  if (r.cancelled) throw common::Error(kCancelled);
  if (!r.status.Success()) throw common::Error("tar -x: " + r.output);
  CheckLinks(staging);
  std::error_code ec;
  const fs::path aside = target.parent_path() / (".old-" + common::RandomHex(6));
  const bool had_old = fs::exists(target, ec);
  if (had_old) fs::rename(target, aside);
  fs::rename(staging / target.filename(), target);
  if (had_old) fs::remove_all(aside, ec);
}

void InstallNode(std::stop_token stop, const fs::path& dir, const std::string& mirror,
                 const Options& o, const ItemReport& rep) {
  std::vector<std::string> urls;
  for (const std::string& u : mirror == "china" ? o.node_china : o.node_official) {
    urls.push_back(Expand(u));
  }
  const fs::path file = dir / TarballName();
  try {
    DownloadWithFallback(stop, "下载 Node.js", urls, file, o, rep);
  } catch (const std::exception& e) {
    rep("error", std::string("下载失败: ") + e.what());
    return;
  }
  try {
    const std::string want = OfficialSum(stop, o);
    if (common::Sha256Hex(common::ReadFile(file)) != want) {
      throw common::Error("SHA-256 与 SHASUMS256.txt 不符");
    }
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(file, ec);
    rep("error", std::string("校验失败: ") + e.what());
    return;
  }
  rep("installing", "解压到 " + NodeDir(o).string() + " ...");
  try {
    Unpack(stop, file, o);
  } catch (const std::exception& e) {
    rep("error", fmt::format("安装失败: {}", e.what()));
    return;
  }
  RefreshToolPath(o);
  rep("done", fmt::format("Node.js v{} 安装完成", kNodeVersion), 100);
}

void DetectGit(const ItemReport& rep) {
  const std::string git = platform::FindExecutable("git");
  if (git.empty()) {
    rep("error", "请用系统包管理器安装 Git（例如 sudo apt install git）");
  } else {
    rep("done", "已检测到 Git: " + git, 100);
  }
}

// npm's global prefix, when writing below it is not allowed: then ~/.local.
std::vector<std::string> PrefixArgs(const std::string& npm, const Options& o) {
  RunResult r = RunCaptured({npm, "prefix", "-g"}, platform::ChildEnvironment(), {});
  std::string prefix = r.output;
  while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
  if (r.status.Success() && !prefix.empty()) {
    const fs::path lib = fs::path(prefix) / "lib" / "node_modules";
    std::error_code ec;
    const fs::path probe = fs::exists(lib, ec) ? lib : fs::path(prefix);
    if (::access(probe.c_str(), W_OK) == 0) return {};
  }
  return {"--prefix", (o.home / ".local").string()};
}

std::string ExitText(const RunResult& r) {
  if (r.cancelled) return kCancelled;
  if (r.status.signal != 0) return fmt::format("signal: {}", r.status.signal);
  return fmt::format("exit status {}", r.status.code);
}

void InstallNpm(std::stop_token stop, const std::vector<std::string>& packages,
                const std::string& registry, const Options& o, const ItemReport& rep) {
  std::string npm;
  try {
    npm = FindNpm(o);
  } catch (const std::exception& e) {
    rep("error", std::string("找不到 npm 命令（确认 Node.js 已成功安装）: ") + e.what());
    return;
  }
  const std::vector<std::string> prefix = PrefixArgs(npm, o);
  std::vector<std::string> env = platform::ChildEnvironment();
  if (!registry.empty()) env.push_back("NPM_CONFIG_REGISTRY=" + registry);
  for (const std::string& pkg : packages) {
    if (stop.stop_requested()) {
      rep("error", kCancelled);
      return;
    }
    rep("installing", "执行: " + fs::path(npm).filename().string() + " install -g " + pkg);
    std::vector<std::string> argv = {npm, "install", "-g", pkg};
    argv.insert(argv.end(), prefix.begin(), prefix.end());
    RunResult r;
    try {
      r = RunCaptured(argv, env, stop);
    } catch (const std::exception& e) {
      rep("error", fmt::format("{} 安装失败: {}\n", pkg, e.what()));
      return;
    }
    if (!r.status.Success() || r.cancelled) {
      rep("error", fmt::format("{} 安装失败: {}\n{}", pkg, ExitText(r), r.output));
      RefreshToolPath(o);
      return;
    }
  }
  // A first install into ~/.local creates its bin folder.
  RefreshToolPath(o);
  rep("done", fmt::format("已安装 {} 个 npm 包", packages.size()), 100);
}

std::vector<std::string> Ordered(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const char* first : {"node", "git"}) {
    if (std::find(keys.begin(), keys.end(), first) != keys.end()) out.emplace_back(first);
  }
  for (const std::string& k : keys) {
    if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
  }
  return out;
}

bool KnownKey(const std::string& key) {
  return key == "node" || key == "git" || key == "orvane" ||
         !PackagesOf(key, Options{}).empty();
}

}  // namespace

void Install(std::stop_token stop, const std::string& task_id, const std::vector<std::string>& keys,
             const std::string& mirror, const Options& o, const Report& report) {
  const ItemReport whole{report, task_id, ""};
  TempFolder folder;
  try {
    folder.path = MakeTaskFolder(o);
  } catch (const std::exception& e) {
    whole("error", std::string("无法创建临时目录: ") + e.what());
    return;
  }
  for (const std::string& key : Ordered(keys)) {
    const ItemReport rep{report, task_id, key};
    if (stop.stop_requested()) {
      rep("error", kCancelled);
      break;
    }
    if (!KnownKey(key)) {
      rep("error", "未知项");
    } else if (key == "git") {
      DetectGit(rep);
    } else if (key == "node") {
      InstallNode(stop, folder.path, mirror, o, rep);
    } else {
      const std::string registry = key == "orvane" ? o.public_registry
                                   : mirror == "china" ? o.china_registry
                                                       : std::string();
      InstallNpm(stop, PackagesOf(key, o), registry, o, rep);
    }
  }
  // A cancel at any point, the last item's included, ends the task as cancelled.
  if (stop.stop_requested()) {
    whole("error", kCancelled);
  } else {
    whole("done", "全部完成", 100);
  }
}

}  // namespace pendrel::installer
