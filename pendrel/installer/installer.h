#pragma once
// The prerequisite installer: Node.js (the official linux-x64 tarball, checked against the
// official SHASUMS256.txt and unpacked below ~/.local/lib/pendrel without root), Git (only
// detected: the system's package manager installs it) and the tools' npm packages
// (`npm install -g`, into ~/.local when npm's global prefix is not writable). It also keeps
// the tool search path (platform/tool_path.h), so commands installed meanwhile are found
// without a restart.
//
//   installer::Options o = installer::DefaultOptions();
//   std::vector<installer::Item> items = installer::ListItems(o);
//   installer::Install(stop, "inst-1", {"node", "codex"}, "official", o, report);
//
// Stateless apart from the tool path; Install runs on the caller's thread and reports each
// step through `report` on it. Stopping the token cancels a download, kills the running
// npm and stops the task before its next package or item.

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/json.h"

namespace pendrel::installer {

inline constexpr char kNodeVersion[] = "24.15.0";
inline constexpr char kNodeArch[] = "x64";

struct Item {
  std::string key;
  std::string name;
  std::string description;  // left out when empty
  bool required = false;
  bool defaultChecked = false;
  bool needsNode = false;
  bool installed = false;
};
void to_json(common::Json& j, const Item& item);

struct ProgressEvent {
  std::string taskId;
  std::string item;  // empty: the whole task
  std::string status;  // "downloading", "installing", "done", "error", "skipped"
  std::string message;  // left out when empty
  int percent = 0;      // left out when 0
};
void to_json(common::Json& j, const ProgressEvent& e);

// Where things come from and go to. URL patterns hold "{version}" and "{arch}".
struct Options {
  std::vector<std::string> node_china;  // mirror "china": in order
  std::vector<std::string> node_official;
  std::string shasums_url;       // always the official host, whatever the mirror
  std::string china_registry;    // npm registry of mirror "china"
  std::string public_registry;   // the orvane item's registry
  std::string orvane_package;    // the orvane package's full name
  std::filesystem::path home;    // node below home/.local/lib/pendrel, npm fallback prefix home/.local
  std::filesystem::path temp_dir;  // the program's private temporary folder
  std::chrono::seconds stall_timeout{60};  // a source that sends no byte this long fails
};
// The build's hosts, HOME, and the private temporary folder.
Options DefaultOptions();

// The folder of the installed Node.js: home/.local/lib/pendrel/node-v<version>-linux-<arch>.
std::filesystem::path NodeDir(const Options& o);
// The table's npm packages of an item, in install order; empty for others.
std::vector<std::string> PackagesOf(const std::string& key, const Options& o);

// Refreshes the tool path, then the table with `installed` detected.
std::vector<Item> ListItems(const Options& o);

using Report = std::function<void(const ProgressEvent&)>;
void Install(std::stop_token stop, const std::string& task_id, const std::vector<std::string>& keys,
             const std::string& mirror, const Options& o, const Report& report);

// PATH followed by those of home/.local/bin, npm's bin, our Node.js's bin and
// home/.cargo/bin that exist, without repeats (compared exactly, trailing "/" ignored).
std::string MergedToolPath(const std::string& path, const Options& o);
// Sets the tool path to MergedToolPath of the process's PATH.
void RefreshToolPath(const Options& o);

// Progress of one download: reports a percentage that changed when it gained 5 points or
// 200 ms passed since the last report.
class ProgressThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressThrottle(Clock::time_point start) : last_at_(start) {}
  bool ShouldReport(int percent, Clock::time_point now);

 private:
  int last_ = -1;
  Clock::time_point last_at_;
};

}  // namespace pendrel::installer
