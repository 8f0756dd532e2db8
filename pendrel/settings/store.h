#pragma once
// Store: settings.json in memory behind one reader-writer lock. Every operation is safe
// from any thread; results are copies, so callers need no lock afterwards. The hub owns
// the store (shared with background tasks through the shared_ptr).
//
// Each change rewrites the whole file atomically (mode 0600: it holds the relay agent's
// key) and keeps every top-level key of the file that Settings does not carry, after the
// record's keys. A file that cannot be decoded is set aside as a dated copy before it is
// replaced; a file that cannot be read is never replaced.
//
//   auto store = settings::NewStore(data_dir);
//   store->ReloadIfChanged();
//   Settings s = store->Get();
//   s.closeAction = "exit";
//   store->Save(std::move(s));   // throws common::Error when the file cannot be written

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/settings/settings.h"

namespace pendrel::settings {

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Re-reads the file when its modification time is later than at the last successful
  // read, and normalises what it read. A failed read keeps the current record.
  void ReloadIfChanged();

  // A copy of the whole current record.
  [[nodiscard]] Settings Get() const;

  // Makes s current as a whole, normalises it and writes the file. Throws common::Error
  // when the file cannot be written; the record stays current even then.
  void Save(Settings s);

  // The tool with exactly this id; else the first enabled tool; else nothing.
  [[nodiscard]] std::optional<CLITool> FindTool(std::string_view id) const;
  // The file executors, in list order, whose extensions hold ext exactly (case counts).
  [[nodiscard]] std::vector<FileExecutor> FindExecutors(std::string_view ext) const;

  // The tag order alone, without copying the whole record (the bridge lists topics often).
  [[nodiscard]] OptStringList GetTagOrder() const;
  [[nodiscard]] StringList GetSSHPathHistory() const;
  // Puts path first (once), keeps at most 30 entries and writes the file; an empty path
  // changes nothing. Throws common::Error when the file cannot be written.
  void AddSSHPath(const std::string& path);
  // Removes every entry equal to path and writes the file, even when none was removed.
  // Throws common::Error when the file cannot be written.
  void DeleteSSHPath(const std::string& path);

  const std::filesystem::path& FilePath() const { return path_; }

 private:
  friend std::shared_ptr<Store> NewStore(const std::filesystem::path& data_dir);
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  void LoadAtStart();
  // Both need mu_ held for writing.
  void WriteLocked();
  // Writes the record; when the write throws, before becomes the record again, so a
  // refused change is neither read nor written by a later save.
  void WriteOrRestoreLocked(Settings before);
  [[nodiscard]] common::Json KeysOnlyOnDiskLocked();

  const std::filesystem::path path_;
  mutable std::shared_mutex mu_;
  Settings record_;            // guarded by mu_
  std::int64_t mtime_ns_ = 0;  // guarded by mu_; of the last successful read, 0 before one
  // What the last write put on disk and the kept keys in it, so that a rewrite of an
  // unchanged file need not decode it again. Guarded by mu_.
  std::string last_written_;
  common::Json last_kept_;
};

// Creates the data directory (0755) when missing and reads settings.json in it. Without a
// usable file the store starts from the built-in lists (BuiltinSettings) and writes them at
// once, unnormalised and without recording a modification time, so the first
// ReloadIfChanged reads them back and normalises them. Never throws for file problems.
[[nodiscard]] std::shared_ptr<Store> NewStore(const std::filesystem::path& data_dir);

}  // namespace pendrel::settings
