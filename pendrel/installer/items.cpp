// The item table, detection, and the tool path.
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "common/paths.h"
#include "pendrel/installer/installer.h"
#include "pendrel/installer/run.h"
#include "pendrel/platform/identity.h"
#include "pendrel/platform/process.h"
#include "pendrel/platform/tool_path.h"

#ifndef PENDREL_NPM_MIRROR
#define PENDREL_NPM_MIRROR "https://registry.npmmirror.com"
#endif
#ifndef PENDREL_NODE_MIRROR_A
#define PENDREL_NODE_MIRROR_A "https://mirrors.aliyun.com"
#endif
#ifndef PENDREL_NODE_MIRROR_B
#define PENDREL_NODE_MIRROR_B "https://mirrors.cloud.tencent.com"
#endif
#ifndef PENDREL_NODE_OFFICIAL
#define PENDREL_NODE_OFFICIAL "https://nodejs.org"
#endif
#ifndef PENDREL_NPM_PUBLIC
#define PENDREL_NPM_PUBLIC "https://registry.npmjs.org"
#endif
#ifndef PENDREL_ORVANE_SCOPE
#define PENDREL_ORVANE_SCOPE "@pendrel"
#endif

namespace pendrel::installer {
namespace {

namespace fs = std::filesystem;

constexpr char kTarball[] = "/v{version}/node-v{version}-linux-{arch}.tar.xz";

const Item kItems[] = {
    {"node", "Node.js LTS (24)", "JavaScript 运行时；npm 是后续 CLI 工具的基础", true, true, false},
    {"git", "Git", "版本控制工具，许多 CLI 工具/项目依赖", true, true, false},
    {"orvane", "Orvane (Pendrel 自研 Agent)", "", false, true, true},
    {"claude-code", "Claude Code (Anthropic)",
     "@anthropic-ai/claude-code + rarive-radoz-ozi-ru (Pendrel 修改版，更稳定)", false, true, true},
    {"kilocode", "Kilo Code", "@kilocode/cli", false, true, true},
    {"codex", "Codex CLI (OpenAI)", "@openai/codex + @agentclientprotocol/codex-acp", false, false,
     true},
    {"pi-agent", "Pi Agent 本体", "@earendil-works/pi-coding-agent；提供 pi 命令", false, false, true},
    {"pi-agent-acp", "Pi Agent ACP 中转桥接", "ro-zur-ar；ACP 模式需要", false, false, true},
    {"qoder", "Qoder CLI", "@qoder-ai/qodercli；提供 qoder 和 qodercli --acp", false, false, true},
    {"codebuddy", "CodeBuddy (腾讯)", "@tencent-ai/codebuddy", false, false, true},
    {"opencode", "OpenCode", "opencode-ai", false, false, true},
};

const std::pair<const char*, std::vector<std::string>> kPackages[] = {
    {"claude-code", {"@anthropic-ai/claude-code", "rarive-radoz-ozi-ru"}},
    {"kilocode", {"@kilocode/cli"}},
    {"codex", {"@openai/codex", "@agentclientprotocol/codex-acp"}},
    {"pi-agent", {"@earendil-works/pi-coding-agent"}},
    {"pi-agent-acp", {"ro-zur-ar"}},
    {"qoder", {"@qoder-ai/qodercli"}},
    {"codebuddy", {"@tencent-ai/codebuddy"}},
    {"opencode", {"opencode-ai"}},
};

bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string TrimSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Where `npm install -g` puts commands: the configured prefix's bin, else npm's own
// folder (the default prefix is that of the Node.js npm came with).
fs::path NpmBin() {
  for (const char* name : {"npm_config_prefix", "NPM_CONFIG_PREFIX"}) {
    const char* prefix = std::getenv(name);
    if (prefix != nullptr && *prefix == '/') return fs::path(prefix) / "bin";
  }
  const std::string npm = platform::FindExecutable("npm");
  return npm.empty() ? fs::path() : fs::path(npm).parent_path();
}

std::vector<fs::path> GlobalRoots(const Options& o) {
  std::vector<fs::path> roots;
  try {
    const std::string npm = FindNpm(o);
    RunResult r = RunCaptured({npm, "root", "-g"}, platform::ChildEnvironment(), {});
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (r.status.Success() && !out.empty() && out.find('\n') == std::string::npos) {
      roots.emplace_back(out);
    }
  } catch (const std::exception&) {
    // No npm: only the fixed folders below.
  }
  roots.push_back(o.home / ".local" / "lib" / "node_modules");
  roots.push_back(NodeDir(o) / "lib" / "node_modules");
  return roots;
}

}  // namespace

void to_json(common::Json& j, const Item& item) {
  j = common::Json::object();
  j["key"] = item.key;
  j["name"] = item.name;
  if (!item.description.empty()) j["description"] = item.description;
  j["required"] = item.required;
  j["defaultChecked"] = item.defaultChecked;
  j["needsNode"] = item.needsNode;
  j["installed"] = item.installed;
}

void to_json(common::Json& j, const ProgressEvent& e) {
  j = common::Json::object();
  j["taskId"] = e.taskId;
  j["item"] = e.item;
  j["status"] = e.status;
  if (!e.message.empty()) j["message"] = e.message;
  if (e.percent != 0) j["percent"] = e.percent;
}

Options DefaultOptions() {
  Options o;
  const std::string npm_mirror = PENDREL_NPM_MIRROR;
  o.node_china = {npm_mirror + "/-/binary/node" + kTarball,
                  std::string(PENDREL_NODE_MIRROR_A) + "/nodejs-release" + kTarball,
                  std::string(PENDREL_NODE_MIRROR_B) + "/nodejs-release" + kTarball,
                  std::string(PENDREL_NODE_OFFICIAL) + "/dist" + kTarball};
  o.node_official = {o.node_china.back()};
  o.shasums_url = std::string(PENDREL_NODE_OFFICIAL) + "/dist/v{version}/SHASUMS256.txt";
  o.china_registry = npm_mirror;
  o.public_registry = PENDREL_NPM_PUBLIC;
  o.orvane_package = std::string(PENDREL_ORVANE_SCOPE) + "/orvane";
  const char* home = std::getenv("HOME");
  o.home = home != nullptr && *home == '/' ? fs::path(home) : fs::path(platform::AccountHome(::getuid()));
  o.temp_dir = common::PrivateTempDirPath();
  return o;
}

fs::path NodeDir(const Options& o) {
  return o.home / ".local" / "lib" / "pendrel" /
         (std::string("node-v") + kNodeVersion + "-linux-" + kNodeArch);
}

std::vector<std::string> PackagesOf(const std::string& key, const Options& o) {
  if (key == "orvane") return {o.orvane_package};
  for (const auto& [k, pkgs] : kPackages) {
    if (key == k) return pkgs;
  }
  return {};
}

std::string MergedToolPath(const std::string& path, const Options& o) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    if (end > start) entries.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  const fs::path extra[] = {o.home / ".local" / "bin", NpmBin(),
                            NodeDir(o) / "bin", o.home / ".cargo" / "bin"};
  for (const fs::path& p : extra) {
    if (!p.empty() && IsDir(p)) entries.push_back(p.string());
  }
  std::set<std::string> seen;
  std::string merged;
  for (const std::string& e : entries) {
    if (!seen.insert(TrimSlash(e)).second) continue;
    if (!merged.empty()) merged += ':';
    merged += e;
  }
  return merged;
}

void RefreshToolPath(const Options& o) {
  // The process's own PATH never changes, so each refresh starts from it.
  const char* path = std::getenv("PATH");
  platform::SetToolPath(MergedToolPath(path != nullptr ? path : "", o));
}

std::vector<Item> ListItems(const Options& o) {
  RefreshToolPath(o);
  const std::vector<fs::path> roots = GlobalRoots(o);
  std::vector<Item> items(std::begin(kItems), std::end(kItems));
  for (Item& item : items) {
    if (item.key == "orvane") item.description = o.orvane_package + "；Pendrel 内置默认 Agent";
    if (item.key == "node") {
      item.installed = !platform::FindExecutable("node").empty();
    } else if (item.key == "git") {
      item.installed = !platform::FindExecutable("git").empty();
    } else {
      const std::vector<std::string> pkgs = PackagesOf(item.key, o);
      item.installed = !pkgs.empty();
      for (const std::string& pkg : pkgs) {
        bool found = false;
        for (const fs::path& root : roots) found = found || IsDir(root / pkg);
        item.installed = item.installed && found;
      }
    }
  }
  return items;
}

bool ProgressThrottle::ShouldReport(int percent, Clock::time_point now) {
  if (percent == last_) return false;
  if (percent < last_ + 5 && now - last_at_ <= std::chrono::milliseconds(200)) return false;
  last_ = percent;
  last_at_ = now;
  return true;
}

}  // namespace pendrel::installer
