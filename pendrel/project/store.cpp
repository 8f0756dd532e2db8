#include "pendrel/project/store.h"

#include <map>
#include <memory>
#include <system_error>

#include "common/fileio.h"
#include "common/json.h"
#include "common/log.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/private_files.h"

namespace pendrel::project {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kPlainFileMode = 0644;
constexpr mode_t kSecretFileMode = 0600;  // the file holds encrypted passwords

// One mutex per project.json for the life of the process; the set of projects touched
// in one run is small, so entries are never removed.
class LockRegistry {
 public:
  std::recursive_mutex& For(const std::string& key) {
    std::lock_guard lock(mu_);
    std::unique_ptr<std::recursive_mutex>& slot = mutexes_[key];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    return *slot;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<std::recursive_mutex>> mutexes_;  // guarded by mu_
};

LockRegistry& Registry() {
  static auto* registry = new LockRegistry();  // never destroyed: threads may outlive exit
  return *registry;
}

// Spellings of one file ("a/b", "a/b/", a linked folder) share one key.
std::string LockKey(const fs::path& file) {
  std::error_code ec;
  fs::path absolute = fs::absolute(file, ec);
  if (ec) return file.lexically_normal().string();
  fs::path canonical = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal().string() : canonical.string();
}

bool IsBlank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// Last element of a path, as the log line shows it.
std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Config LoadFile(const fs::path& file) {
  auto lock = LockConfigPath(file);
  std::string content;
  if (!common::ReadFileIfExists(file, content)) return Config{};
  if (IsBlank(content)) return Config{};  // nothing there that a save could lose
  try {
    return common::ParseJson(content).get<Config>();
  } catch (const std::exception& e) {
    // Set aside first: the empty record answered here must not overwrite the content.
    const fs::path aside = common::SetAsideCorrupt(file);
    common::Log("project", "unreadable {} set aside as {}: {}", file.string(), aside.string(),
                e.what());
    return Config{};
  }
}

void SaveFile(const fs::path& file, const Config& config) {
  auto lock = LockConfigPath(file);
  const mode_t mode = config.sshCreds.empty() ? kPlainFileMode : kSecretFileMode;
  WritePrivateFileAtomic(file, common::DumpPretty(common::Json(config)), mode);
}

void LogSessionIds(std::string_view work_dir, const Config& config) {
  const std::string base = BaseName(work_dir);
  for (const auto& [tool, id] : config.sessionIds) {
    if (!id.empty()) common::Log("project", "Save workDir={} tool={} sessionID={}", base, tool, id);
  }
}

}  // namespace

fs::path ConfigFile(std::string_view work_dir) {
  return fs::path(LocalPendrelDir(work_dir)) / kConfigFileName;
}

fs::path ConfigFileInDir(std::string_view dir) {
  return (fs::path(dir) / kConfigFileName).lexically_normal();
}

std::unique_lock<std::recursive_mutex> LockConfigPath(const fs::path& config_file) {
  return std::unique_lock(Registry().For(LockKey(config_file)));
}

Config Load(std::string_view work_dir) { return LoadFile(ConfigFile(work_dir)); }

Config LoadDir(std::string_view dir) { return LoadFile(ConfigFileInDir(dir)); }

void Save(std::string_view work_dir, const Config& config) {
  LogSessionIds(work_dir, config);
  SaveFile(ConfigFile(work_dir), config);
}

void SaveDir(std::string_view dir, const Config& config) { SaveFile(ConfigFileInDir(dir), config); }

Config Update(std::string_view work_dir, const std::function<void(Config&)>& change) {
  auto lock = LockConfigPath(ConfigFile(work_dir));
  Config config = Load(work_dir);
  change(config);
  Save(work_dir, config);
  return config;
}

Config UpdateDir(std::string_view dir, const std::function<void(Config&)>& change) {
  auto lock = LockConfigPath(ConfigFileInDir(dir));
  Config config = LoadDir(dir);
  change(config);
  SaveDir(dir, config);
  return config;
}

}  // namespace pendrel::project
