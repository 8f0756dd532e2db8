#pragma once
// Store: the one list of topics of the desktop program, kept in "topics.json" of the data
// directory with a copy in "topics.json.bak". Every change is written through at once by
// rewriting the whole file atomically.
//
//   std::shared_ptr<Store> store = NewStore(data_dir);   // never fails
//   TopicPtr t = store->Create("name", "", "/work", "claude", "", "", "", "");
//   store->Rename(t->id, "new name");                      // throws common::Error
//
// Threads: every member may be called from any thread. One read-write lock: List, Find, Get,
// ListChildren and GetAllTags read; every other operation holds the lock for writing from
// its look-up to the end of the save, file work included. The store owns one helper thread
// that releases replaced copies of topics.json (see Reaper), joined on destruction.
//
// Records: handed out as immutable snapshots (shared_ptr<const Topic>). A change builds a
// new record and puts it in the list in place of the old one, so a caller reading a
// record without the lock never sees it half-changed; to see later changes, look the
// topic up again.
//
// Errors: operations throw common::Error with the text the user sees. An unknown id
// gives "话题 <id> 不存在" and changes nothing. When the save fails, the change is taken
// back out of memory (later reads and saves do not see it) and the operation throws the
// save's error.
//
// Protection: a topics.json that cannot be read or parsed is renamed to
// "topics.json.corrupt-YYYYMMDD-HHMMSS" at start-up before anything is written. When even
// that rename fails, every save tries it again (unless the file has gone) and, while it keeps
// failing, throws "topics.json 无法解析且无法另存，已拒绝覆盖: <cause>" instead of overwriting the
// file.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.h"
#include "pendrel/topic/atomic_write.h"
#include "pendrel/topic/topic.h"

namespace pendrel::topic {

class Store {
 public:
  // Use NewStore. Creates data_dir when missing, removes the temporary files a killed save
  // left there (".topics-<n>.tmp") and loads topics.json (or its .bak).
  explicit Store(std::filesystem::path data_dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // All records in list order; empty, never absent, for an empty store.
  [[nodiscard]] std::vector<TopicPtr> List() const;
  // The record, or null for an id the store does not hold.
  [[nodiscard]] TopicPtr Find(std::string_view id) const;
  // The record; throws "话题 <id> 不存在" for an id the store does not hold.
  [[nodiscard]] TopicPtr Get(std::string_view id) const;
  // Records whose parentId is parent_id, in list order; nullopt when there is none.
  [[nodiscard]] std::optional<std::vector<TopicPtr>> ListChildren(std::string_view parent_id) const;
  // Every non-empty tag once, in ascending byte order.
  [[nodiscard]] std::vector<std::string> GetAllTags() const;

  // A new top-level topic, first in the list. Creates a local work directory (not one
  // starting with "ssh://"); mode defaults to "simple", session type to "acp".
  TopicPtr Create(const std::string& name, const std::string& description,
                  const std::string& work_dir, const std::string& tool_id,
                  const std::string& model_id, const std::string& provider_id,
                  const std::string& mode, const std::string& session_type);
  // A new sub-topic, last in the list, sharing most settings with its parent.
  TopicPtr CreateSubTopic(std::string_view parent_id, const std::string& name);
  // Removes one record; its sub-topics stay with their parentId unchanged.
  void Delete(std::string_view id);

  // These set the named fields and stamp updatedAt.
  void MarkHookCreated(std::string_view id);
  void Rename(std::string_view id, const std::string& name);
  void UpdateAlias(std::string_view id, const std::string& alias);
  void UpdateAliasInfo(std::string_view id, const std::string& alias,
                       const std::string& description);
  void UpdateWorkDir(std::string_view id, const std::string& work_dir);
  void UpdateInfo(std::string_view id, const std::string& name, const std::string& description);
  void UpdateTool(std::string_view id, const std::string& tool_id);
  // A different tool drops acpConfigOptions.
  void UpdateToolAndModel(std::string_view id, const std::string& tool_id,
                          const std::string& model_id, const std::string& provider_id);
  void UpdateModel(std::string_view id, const std::string& model_id,
                   const std::string& provider_id);
  // Replaces envVars (an empty map removes the key); the protocol is not checked here.
  void UpdateAdvanced(std::string_view id, const std::string& api_protocol,
                      const std::map<std::string, std::string>& env_vars);
  void UpdateSessionType(std::string_view id, const std::string& session_type);
  void UpdateTag(std::string_view id, const std::string& tag);

  // These do not stamp updatedAt.
  // An empty value removes the option (and the map when it was the last one).
  void UpdateACPConfigOption(std::string_view id, std::string_view option_id,
                             const std::string& value);
  // direction: "up", "down", "top" or "bottom" over the flat list; at the edge a no-op.
  void Move(std::string_view id, std::string_view direction);
  // ids: every top-level topic once, in the new order; sub-topics keep their positions.
  void ReorderTopLevel(const std::vector<std::string>& ids);
  // Sets lastReplyAt and lastActivityAt to now; an unknown id is no error and writes nothing.
  void UpdateLastOutcome(std::string_view id, const std::string& outcome);
  // Sets lastActivityAt to now and returns it.
  common::ZonedTime UpdateLastActivity(std::string_view id);

  const std::filesystem::path& DataFile() const { return path_; }

 private:
  struct Slot {
    TopicPtr topic;
    std::string entry;  // the record's text in the document, kept so a save only joins
  };
  struct Loaded;
  enum class Stamp { kUpdatedAt, kNone };

  void Open();
  void RecoverFromBackup(const std::exception& load_error);
  static Loaded LoadFrom(const std::filesystem::path& path);
  void Adopt(std::vector<Topic> topics);
  void Save();
  // Saves; when the save throws, undo takes the change back out of memory first.
  template <typename Undo>
  void SaveOrUndo(Undo undo);
  std::vector<TopicPtr> OrderLocked() const;
  void RestoreOrderLocked(const std::vector<TopicPtr>& order);
  void RemoveLeftTemps() const;
  void EnsureMayOverwrite();
  std::size_t IndexOf(std::string_view id) const;  // npos when absent
  void Put(std::size_t index, Topic topic);
  // Finds id, applies change to a copy, stamps, replaces the record and saves.
  template <typename Change>
  void Modify(std::string_view id, Stamp stamp, Change change);

  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  const std::filesystem::path bak_path_;
  mutable std::shared_mutex mu_;
  std::vector<Slot> slots_;        // guarded by mu_
  bool refuse_overwrite_ = false;  // guarded by mu_
  std::string save_buffer_;        // guarded by mu_; kept to spare an allocation per save
  Reaper reaper_;
};

// The store over data_dir (the hub passes the data directory).
std::shared_ptr<Store> NewStore(const std::filesystem::path& data_dir);

}  // namespace pendrel::topic
