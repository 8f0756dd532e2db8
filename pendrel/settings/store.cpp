#include "pendrel/settings/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/error.h"
#include "common/fileio.h"
#include "common/log.h"
#include "pendrel/settings/builtin.h"

namespace pendrel::settings {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "settings.json";
constexpr std::string_view kLogTag = "settings";
// The file holds the relay agent's login key.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0755;

enum class ReadOutcome { kOk, kMissing, kUnreadable, kUndecodable };

std::int64_t MtimeNs(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Decodes the text into a fresh record; throws common::Error when it cannot be decoded.
Settings Decode(std::string_view text) {
  try {
    return common::ParseJson(text).get<Settings>();
  } catch (const common::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw common::Error::Wrap("JSON 解析失败", e);
  }
}

// Stat, read and decode; out and mtime_ns are set only when all three succeed.
ReadOutcome ReadSettingsFile(const fs::path& path, Settings& out, std::int64_t& mtime_ns) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return ReadOutcome::kMissing;
    common::Log(kLogTag, "cannot stat {}: {}", path.string(), std::strerror(errno));
    return ReadOutcome::kUnreadable;
  }
  std::string text;
  try {
    if (!common::ReadFileIfExists(path, text)) return ReadOutcome::kMissing;
  } catch (const std::exception& e) {
    common::Log(kLogTag, "{}", e.what());
    return ReadOutcome::kUnreadable;
  }
  try {
    out = Decode(text);
  } catch (const std::exception& e) {
    common::Log(kLogTag, "cannot decode {}: {}", path.string(), e.what());
    return ReadOutcome::kUndecodable;
  }
  mtime_ns = MtimeNs(st);
  return ReadOutcome::kOk;
}

}  // namespace

std::shared_ptr<Store> NewStore(const fs::path& data_dir) {
  try {
    common::MakeDirs(data_dir, kDirMode);
  } catch (const std::exception& e) {
    common::Log(kLogTag, "{}", e.what());  // the write below fails and says so as well
  }
  std::shared_ptr<Store> store(new Store(data_dir / kFileName));
  store->LoadAtStart();
  return store;
}

void Store::LoadAtStart() {
  std::unique_lock lock(mu_);
  Settings fresh;
  std::int64_t mtime_ns = 0;
  switch (ReadSettingsFile(path_, fresh, mtime_ns)) {
    case ReadOutcome::kOk:
      record_ = std::move(fresh);
      mtime_ns_ = mtime_ns;
      ensureDefaults(record_);
      return;
    case ReadOutcome::kUnreadable:
      // What cannot be read cannot be kept: leave the file alone and work from memory.
      common::Log(kLogTag, "keeping unreadable {}; using the built-in settings", path_.string());
      record_ = BuiltinSettings();
      return;
    case ReadOutcome::kMissing:
    case ReadOutcome::kUndecodable:
      record_ = BuiltinSettings();
      try {
        WriteLocked();
      } catch (const std::exception& e) {
        common::Log(kLogTag, "{}", e.what());
      }
      return;
  }
}

common::Json Store::KeysOnlyOnDiskLocked() {
  common::Json kept = common::Json::object();
  std::string text;
  // A read failure throws: writing now would lose what the file holds.
  if (!common::ReadFileIfExists(path_, text)) return kept;
  // Unchanged since our last write: its keys are known without decoding it again.
  if (!last_written_.empty() && text == last_written_) return last_kept_;
  common::Json disk;
  bool decodable = true;
  try {
    disk = common::ParseJson(text);
    (void)disk.get<Settings>();
  } catch (const std::exception&) {
    decodable = false;
  }
  if (!decodable) {
    const fs::path aside = common::SetAsideCorrupt(path_);
    common::Log(kLogTag, "{} cannot be decoded; set aside as {}", path_.string(), aside.string());
  }
  if (disk.is_object()) {
    for (const auto& [key, value] : disk.items()) {
      if (!IsSettingsKey(key)) kept[key] = value;
    }
  }
  return kept;
}

void Store::WriteLocked() {
  common::Json doc = record_;
  common::Json kept = KeysOnlyOnDiskLocked();
  for (const auto& [key, value] : kept.items()) doc[key] = value;
  std::string text = common::DumpPretty(doc);
  common::WriteFileAtomic(path_, text, kFileMode);
  last_written_ = std::move(text);
  last_kept_ = std::move(kept);
}

void Store::WriteOrRestoreLocked(Settings before) {
  try {
    WriteLocked();
  } catch (...) {
    record_ = std::move(before);
    throw;
  }
}

void Store::ReloadIfChanged() {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return;
  const std::int64_t mtime_ns = MtimeNs(st);
  {
    std::shared_lock lock(mu_);
    if (mtime_ns <= mtime_ns_) return;
  }
  std::unique_lock lock(mu_);
  // Another caller may have reloaded while the lock was free.
  if (mtime_ns <= mtime_ns_) return;
  Settings fresh;
  std::int64_t read_mtime_ns = 0;
  if (ReadSettingsFile(path_, fresh, read_mtime_ns) != ReadOutcome::kOk) return;
  record_ = std::move(fresh);
  mtime_ns_ = read_mtime_ns;
  ensureDefaults(record_);
}

Settings Store::Get() const {
  std::shared_lock lock(mu_);
  return record_;
}

void Store::Save(Settings s) {
  std::unique_lock lock(mu_);
  ensureDefaults(s);
  Settings before = std::exchange(record_, std::move(s));
  WriteOrRestoreLocked(std::move(before));
}

std::optional<CLITool> Store::FindTool(std::string_view id) const {
  std::shared_lock lock(mu_);
  return FindToolIn(record_.tools, id);
}

std::vector<FileExecutor> Store::FindExecutors(std::string_view ext) const {
  std::shared_lock lock(mu_);
  std::vector<FileExecutor> out;
  for (const FileExecutor& e : record_.fileExecutors) {
    if (e.extensions && std::ranges::find(*e.extensions, ext) != e.extensions->end())
      out.push_back(e);
  }
  return out;
}

OptStringList Store::GetTagOrder() const {
  std::shared_lock lock(mu_);
  return record_.tagOrder;
}

StringList Store::GetSSHPathHistory() const {
  std::shared_lock lock(mu_);
  return record_.sshPathHistory;
}

void Store::AddSSHPath(const std::string& path) {
  if (path.empty()) return;
  std::unique_lock lock(mu_);
  StringList history = {path};
  for (const std::string& entry : record_.sshPathHistory) {
    if (history.size() >= kMaxSSHPathHistory) break;
    if (entry != path) history.push_back(entry);
  }
  Settings before = record_;
  record_.sshPathHistory = std::move(history);
  WriteOrRestoreLocked(std::move(before));
}

void Store::DeleteSSHPath(const std::string& path) {
  std::unique_lock lock(mu_);
  Settings before = record_;
  std::erase(record_.sshPathHistory, path);
  WriteOrRestoreLocked(std::move(before));
}

}  // namespace pendrel::settings
