/*
 * Keeps the ordered list of topics in memory and writes the whole list to topics.json on each
 * change. A slot pairs an immutable shared record with its encoded text, so a save only joins
 * texts that are ready, and a reader may keep a record after the lock is gone. Readers take mu_
 * shared; a change takes it exclusively, alters slots_, saves, and puts slots_ back if the save
 * throws. Opening clears leftover temporary files, loads topics.json and turns to the .bak only
 * when that load throws.
 */
#include "pendrel/topic/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/random.h"
#include "common/utf8.h"
#include "pendrel/topic/atomic_write.h"

namespace pendrel::topic {

namespace fs = std::filesystem;
using common::Error;

namespace {

constexpr std::string_view kLogTag = "topic";
constexpr std::string_view kDataFileName = "topics.json";
constexpr std::string_view kBackupSuffix = ".bak";
constexpr mode_t kFileMode = 0644;
constexpr std::string_view kRemotePrefix = "ssh://";
constexpr std::string_view kDefaultMode = "simple";
constexpr std::string_view kDefaultSessionType = "acp";
// Given to loaded records that have no session type; new topics without one get
// kDefaultSessionType instead.
constexpr std::string_view kLegacySessionType = "cli";
constexpr std::string_view kRefuseOverwrite = "topics.json 无法解析且无法另存，已拒绝覆盖";

Error NotFound(std::string_view id) { return Error(fmt::format("话题 {} 不存在", id)); }

common::ZonedTime LocalNow() { return common::ToLocal(common::Now()); }

using common::TrimSpace;

// ".topics-<decimal digits>.tmp", the name AtomicWriteFile gives its temporary file.
bool IsTempName(std::string_view name) {
  constexpr std::string_view kPrefix = ".topics-", kSuffix = ".tmp";
  // The largest such number, 18446744073709551615, has 20 digits.
  constexpr std::size_t kMaxDigits = 20;  // a 64-bit number
  // The length test keeps prefix and suffix from overlapping and the subtraction below from
  // wrapping. ".topics-42.tmp" leaves "42"; ".topics-.tmp" passes here but is refused for having
  // no digits.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return !digits.empty() && digits.size() <= kMaxDigits &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void LogFileState(const fs::path& dir, const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    common::Log(kLogTag, "数据目录={} | topics.json 存在，大小={} 字节", dir.string(),
                static_cast<long long>(st.st_size));
  } else {
    common::Log(kLogTag, "数据目录={} | topics.json 不存在(stat {}: {})", dir.string(),
                path.string(), std::strerror(errno));
  }
}

}  // namespace

// What one file yielded. The flag says that the records now differ from the file because a session
// type was filled in.
struct Store::Loaded {
  std::vector<Topic> topics;
  bool filled_session_type = false;
};

Store::Store(fs::path data_dir)
    : dir_(std::move(data_dir)),
      path_(dir_ / kDataFileName),
      bak_path_(dir_ / (std::string(kDataFileName) + std::string(kBackupSuffix))) {
  Open();
}

std::shared_ptr<Store> NewStore(const fs::path& data_dir) {
  return std::make_shared<Store>(data_dir);
}

// Runs before the store is shared; the lock is taken only because Save expects it held.
void Store::Open() {
  std::unique_lock lock(mu_);
  try {
    // A failure here does not stop the store from opening; a later save that cannot write its file
    // throws to its caller.
    common::MakeDirs(dir_);
  } catch (const Error& e) {
    common::Log(kLogTag, "创建数据目录失败: {}", e.what());
  }
  RemoveLeftTemps();
  LogFileState(dir_, path_);
  try {
    // A missing file is no error: it loads as an empty list, so a first start does not consult the
    // .bak.
    Loaded loaded = LoadFrom(path_);
    const bool rewrite = loaded.filled_session_type;
    Adopt(std::move(loaded.topics));
    if (rewrite) {
      // Needs its own try: otherwise a failed save would reach the outer handler, be taken for an
      // unreadable file, and a good topics.json would be set aside.
      try {
        Save();
      } catch (const Error& e) {
        common::Log(kLogTag, "补写 sessionType 后保存失败: {}", e.what());
      }
    }
  } catch (const std::exception& e) {
    RecoverFromBackup(e);
  }
  common::Log(kLogTag, "启动加载完成：共 {} 个话题（来自 {}）", slots_.size(), path_.string());
}

// A save killed between creating its temporary file and the rename leaves that file
// behind. Only names of this store's own form are removed: nothing else in the data
// directory is touched, and no save can be running before the store is open.
void Store::RemoveLeftTemps() const {
  std::error_code ec;
  int removed = 0;
  // The error_code forms do not throw, so a folder that cannot be listed merely ends the clean-up
  // and loading goes on.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsTempName(name)) continue;
    if (::unlink(it->path().c_str()) == 0) {
      ++removed;
    } else {
      common::Log(kLogTag, "删除残留临时文件 {} 失败: {}", name, std::strerror(errno));
    }
  }
  if (removed > 0) common::Log(kLogTag, "已删除 {} 个残留临时文件", removed);
}

// The unreadable file is set aside before anything can be written over it, also when the
// .bak is good: it may hold changes that the .bak lacks.
void Store::RecoverFromBackup(const std::exception& load_error) {
  common::Log(kLogTag, "加载 topics.json 失败: {}", load_error.what());
  std::optional<Loaded> backup;
  try {
    // If this throws, backup stays unset. A missing .bak gives a set but empty result, which is
    // why the check below asks for both a value and at least one topic.
    backup = LoadFrom(bak_path_);
  } catch (const std::exception& e) {
    common::Log(kLogTag, "加载 topics.json.bak 失败: {}", e.what());
  }
  const bool usable = backup && !backup->topics.empty();
  std::optional<fs::path> aside;
  try {
    aside = common::SetAsideCorrupt(path_);
  } catch (const Error& e) {
    // The flag outlives this call: each later save first tries the set-aside again and throws
    // while that still fails.
    refuse_overwrite_ = true;
    common::Log(kLogTag, "topics.json 无法另存，保存将被拒绝直到另存成功: {}", e.what());
  }
  if (!usable) {
    if (aside) {
      common::Log(kLogTag,
                  "topics.json 无法解析且无可用 .bak，已保留为 {}，以空列表启动（可从 backup/ "
                  "手动恢复）",
                  aside->string());
    }
    return;
  }
  if (aside) common::Log(kLogTag, "topics.json 无法解析，已保留为 {}", aside->string());
  Adopt(std::move(backup->topics));
  common::Log(kLogTag, "已从 topics.json.bak 恢复 {} 个话题", slots_.size());
  // If the set-aside failed above, this save tries it once more and may be refused. The recovered
  // topics stay in memory and readable either way.
  try {
    Save();
  } catch (const Error& e) {
    common::Log(kLogTag, "保存恢复的话题失败: {}", e.what());
  }
}

Store::Loaded Store::LoadFrom(const fs::path& path) {
  // Parse errors are left to the callers, which treat them differently: Open goes on to the .bak,
  // RecoverFromBackup gives the .bak up.
  Loaded loaded;
  std::string text;
  if (!common::ReadFileIfExists(path, text)) return loaded;
  loaded.topics = ParseDocument(text);
  for (Topic& t : loaded.topics) {
    if (!t.sessionType.empty()) continue;
    t.sessionType = kLegacySessionType;
    // Only Open looks at this flag; RecoverFromBackup saves what it adopts anyway.
    loaded.filled_session_type = true;
  }
  return loaded;
}

void Store::Adopt(std::vector<Topic> topics) {
  slots_.clear();
  slots_.reserve(topics.size());
  for (Topic& t : topics) {
    // Encoded before the record is moved from, since the move may empty its strings.
    std::string entry = EncodeEntry(t);
    slots_.push_back(Slot{std::make_shared<const Topic>(std::move(t)), std::move(entry)});
  }
}

// Caller holds mu_ for writing.
void Store::Save() {
  EnsureMayOverwrite();
  // Views into the slots, not copies; they hold because the caller's lock keeps slots_ unchanged
  // until the join is done.
  std::vector<std::string_view> entries;
  entries.reserve(slots_.size());
  for (const Slot& s : slots_) entries.emplace_back(s.entry);
  JoinEntries(entries, save_buffer_);
  // topics.json goes first. If this throws, the .bak is not reached and still has its earlier
  // content.
  AtomicWriteFile(path_, save_buffer_, kFileMode, &reaper_);
  try {
    common::WriteInPlace(bak_path_, save_buffer_, kFileMode);
  } catch (const Error&) {
    // The .bak is only a second copy; topics.json has been written in full.
  }
}

// Caller holds mu_ for writing. While an unreadable topics.json could not be set aside,
// it must not be replaced: retry the set-aside, and refuse the save while it fails.
void Store::EnsureMayOverwrite() {
  if (!refuse_overwrite_) return;
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link still counts as a file to protect. With
  // nothing there, nothing can be lost and saving is allowed again.
  if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) {
    refuse_overwrite_ = false;
    return;
  }
  try {
    const fs::path aside = common::SetAsideCorrupt(path_);
    common::Log(kLogTag, "topics.json 无法解析，已保留为 {}", aside.string());
    // Cleared only once the set-aside has succeeded; after a failure the flag stays up and the
    // next save tries again.
    refuse_overwrite_ = false;
  } catch (const Error& e) {
    throw Error::Wrap(kRefuseOverwrite, e);
  }
}

// Called with mu_ held for writing and slots_ already changed; undo must bring back exactly the
// earlier slots_. Any exception triggers it, running out of memory while joining as well as a
// failed write, and the caller then receives that same exception.
template <typename Undo>
void Store::SaveOrUndo(Undo undo) {
  try {
    Save();
  } catch (...) {
    // A refused change must not be seen by readers nor written by the next save.
    undo();
    throw;
  }
}

// Copies pointers, not topics. The record addresses are enough for RestoreOrderLocked to find each
// slot again.
std::vector<TopicPtr> Store::OrderLocked() const {
  std::vector<TopicPtr> order;
  order.reserve(slots_.size());
  for (const Slot& s : slots_) order.push_back(s.topic);
  return order;
}

// Puts the slots back into the given order of their records; the set of records is the
// same, only their positions changed.
void Store::RestoreOrderLocked(const std::vector<TopicPtr>& order) {
  // Records live on the heap, so their addresses stay the same while slots move about. All slots
  // are moved into the map before one is written back; assigning directly would overwrite slots
  // still needed.
  std::map<const Topic*, Slot> by_record;
  for (Slot& s : slots_) {
    const Topic* key = s.topic.get();
    by_record.emplace(key, std::move(s));
  }
  for (std::size_t i = 0; i < order.size(); ++i)
    slots_[i] = std::move(by_record.at(order[i].get()));
}

// A linear search by id. No match gives npos, which callers must test before indexing.
std::size_t Store::IndexOf(std::string_view id) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].topic->id == id) return i;
  }
  return std::string::npos;
}

void Store::Put(std::size_t index, Topic topic) {
  // The text and the new record are both built before the slot is assigned, so an encoding that
  // throws leaves the old slot in place.
  std::string entry = EncodeEntry(topic);
  slots_[index] = Slot{std::make_shared<const Topic>(std::move(topic)), std::move(entry)};
}

// The common path of the single-topic updates: look up, copy, change the copy, stamp it, put it
// into the slot, save. An unknown id throws NotFound.
template <typename Change>
void Store::Modify(std::string_view id, Stamp stamp, Change change) {
  std::unique_lock lock(mu_);
  const std::size_t index = IndexOf(id);
  if (index == std::string::npos) throw NotFound(id);
  // Works on a copy because readers may still hold the current record. If change throws, slots_
  // has not been touched.
  Topic topic = *slots_[index].topic;
  change(topic);
  if (stamp == Stamp::kUpdatedAt) topic.updatedAt = LocalNow();
  // Holds the old record and its text together, so undoing needs no second encoding.
  Slot before = slots_[index];
  Put(index, std::move(topic));
  SaveOrUndo([&] { slots_[index] = std::move(before); });
}

std::vector<TopicPtr> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<TopicPtr> out;
  out.reserve(slots_.size());
  // Hands out the shared records themselves. A later change puts a new record into the slot, so
  // the caller's list stays as it was at this moment.
  for (const Slot& s : slots_) out.push_back(s.topic);
  return out;
}

TopicPtr Store::Find(std::string_view id) const {
  std::shared_lock lock(mu_);
  const std::size_t index = IndexOf(id);
  if (index == std::string::npos) return nullptr;
  return slots_[index].topic;
}

TopicPtr Store::Get(std::string_view id) const {
  TopicPtr t = Find(id);
  if (!t) throw NotFound(id);
  return t;
}

std::optional<std::vector<TopicPtr>> Store::ListChildren(std::string_view parent_id) const {
  std::shared_lock lock(mu_);
  std::vector<TopicPtr> out;
  for (const Slot& s : slots_) {
    // An empty parent_id matches the topics without a parent. When nothing matches, an unknown
    // parent included, the result is nullopt rather than an empty list.
    if (s.topic->parentId == parent_id) out.push_back(s.topic);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::vector<std::string> Store::GetAllTags() const {
  std::shared_lock lock(mu_);
  // The set drops duplicates and returns the tags sorted.
  std::set<std::string> tags;
  for (const Slot& s : slots_) {
    if (!s.topic->tag.empty()) tags.insert(s.topic->tag);
  }
  return {tags.begin(), tags.end()};
}

TopicPtr Store::Create(const std::string& name, const std::string& description,
                       const std::string& work_dir, const std::string& tool_id,
                       const std::string& model_id, const std::string& provider_id,
                       const std::string& mode, const std::string& session_type) {
  std::unique_lock lock(mu_);
  if (!work_dir.starts_with(kRemotePrefix)) {
    try {
      common::MakeDirs(work_dir);
    } catch (const Error& e) {
      throw Error::Wrap("无法创建工作目录", e);
    }
  }
  Topic t;
  t.id = common::NewUuidV4();
  t.name = name;
  t.description = description;
  t.workDir = work_dir;
  t.toolId = tool_id;
  t.modelId = model_id;
  t.providerId = provider_id;
  t.mode = mode.empty() ? std::string(kDefaultMode) : mode;
  t.sessionType = session_type.empty() ? std::string(kDefaultSessionType) : session_type;
  t.createdAt = t.updatedAt = LocalNow();
  std::string entry = EncodeEntry(t);
  auto record = std::make_shared<const Topic>(std::move(t));
  // New topics go to the front, whereas CreateSubTopic appends. The lock is held through the save,
  // so the first slot is still this one when the undo erases it.
  slots_.insert(slots_.begin(), Slot{record, std::move(entry)});
  SaveOrUndo([&] { slots_.erase(slots_.begin()); });
  return record;
}

TopicPtr Store::CreateSubTopic(std::string_view parent_id, const std::string& name) {
  std::unique_lock lock(mu_);
  const std::size_t index = IndexOf(parent_id);
  if (index == std::string::npos) throw Error(fmt::format("父话题 {} 不存在", parent_id));
  // Refers to the heap record, not to the slot, and is last used before the list grows.
  const Topic& parent = *slots_[index].topic;
  Topic t;
  t.id = common::NewUuidV4();
  t.name = name;
  // The child starts with the parent's settings copied here. Fields not listed, such as alias,
  // envVars and acpConfigOptions, keep the defaults of a new Topic.
  t.description = parent.description;
  t.workDir = parent.workDir;
  t.toolId = parent.toolId;
  t.modelId = parent.modelId;
  t.providerId = parent.providerId;
  t.mode = parent.mode;
  t.sessionType = parent.sessionType;
  t.tag = parent.tag;
  t.hookCreated = true;
  t.parentId = parent.id;
  t.createdAt = t.updatedAt = LocalNow();
  std::string entry = EncodeEntry(t);
  auto record = std::make_shared<const Topic>(std::move(t));
  slots_.push_back(Slot{record, std::move(entry)});
  SaveOrUndo([&] { slots_.pop_back(); });
  return record;
}

void Store::Delete(std::string_view id) {
  std::unique_lock lock(mu_);
  const std::size_t index = IndexOf(id);
  if (index == std::string::npos) throw NotFound(id);
  // Kept aside so that a failed save can put the topic back at the same index with its text.
  Slot removed = std::move(slots_[index]);
  slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(index));
  SaveOrUndo([&] {
    slots_.insert(slots_.begin() + static_cast<std::ptrdiff_t>(index), std::move(removed));
  });
}

void Store::MarkHookCreated(std::string_view id) {
  Modify(id, Stamp::kUpdatedAt, [](Topic& t) { t.hookCreated = true; });
}

void Store::Rename(std::string_view id, const std::string& name) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) { t.name = name; });
}

void Store::UpdateAlias(std::string_view id, const std::string& alias) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) { t.alias = alias; });
}

void Store::UpdateAliasInfo(std::string_view id, const std::string& alias,
                            const std::string& description) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) {
    t.alias = alias;
    t.description = description;
  });
}

// Only records the path; unlike Create it makes no folder.
void Store::UpdateWorkDir(std::string_view id, const std::string& work_dir) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) { t.workDir = work_dir; });
}

void Store::UpdateInfo(std::string_view id, const std::string& name,
                       const std::string& description) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) {
    t.name = name;
    t.description = description;
  });
}

void Store::UpdateTool(std::string_view id, const std::string& tool_id) {
  // The empty arguments clear the model and provider, also when the tool stays the same.
  UpdateToolAndModel(id, tool_id, "", "");
}

void Store::UpdateToolAndModel(std::string_view id, const std::string& tool_id,
                               const std::string& model_id, const std::string& provider_id) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) {
    // Option ids belong to one agent; another tool's agent would not know them.
    if (t.toolId != tool_id) t.acpConfigOptions.clear();
    // Assigned after the comparison above, which needs the old tool id.
    t.toolId = tool_id;
    t.modelId = model_id;
    t.providerId = provider_id;
  });
}

void Store::UpdateModel(std::string_view id, const std::string& model_id,
                        const std::string& provider_id) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) {
    t.modelId = model_id;
    t.providerId = provider_id;
  });
}

void Store::UpdateAdvanced(std::string_view id, const std::string& api_protocol,
                           const std::map<std::string, std::string>& env_vars) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) {
    t.apiProtocol = api_protocol;
    // Replaces the whole map: variables missing from env_vars are gone afterwards, not merged.
    t.envVars = env_vars;
  });
}

void Store::UpdateSessionType(std::string_view id, const std::string& session_type) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) { t.sessionType = session_type; });
}

void Store::UpdateTag(std::string_view id, const std::string& tag) {
  Modify(id, Stamp::kUpdatedAt, [&](Topic& t) { t.tag = tag; });
}

void Store::UpdateACPConfigOption(std::string_view id, std::string_view option_id,
                                  const std::string& value) {
  // Trimmed first, so " x " and "x" name the same option. A blank id is refused before the lock is
  // taken.
  const std::string key(TrimSpace(option_id));
  if (key.empty()) throw Error("ACP 配置 ID 不能为空");
  // An empty value removes the option instead of storing an empty one. Stamp::kNone leaves
  // updatedAt alone.
  Modify(id, Stamp::kNone, [&](Topic& t) {
    if (value.empty()) {
      t.acpConfigOptions.erase(key);
    } else {
      t.acpConfigOptions[key] = value;
    }
  });
}

void Store::Move(std::string_view id, std::string_view direction) {
  std::unique_lock lock(mu_);
  const std::size_t index = IndexOf(id);
  if (index == std::string::npos) throw NotFound(id);
  const auto at = slots_.begin() + static_cast<std::ptrdiff_t>(index);
  const bool first = index == 0;
  const bool last = index + 1 == slots_.size();
  // Taken before the swap or rotation so that a failed save can return to it. A topic already at
  // the wanted end returns without saving, and an unknown direction throws with slots_ unchanged.
  std::vector<TopicPtr> order = OrderLocked();
  if (direction == "up") {
    if (first) return;
    // The neighbour is the next slot in the whole list, subtopics included.
    std::iter_swap(at, at - 1);
  } else if (direction == "down") {
    if (last) return;
    std::iter_swap(at, at + 1);
  } else if (direction == "top") {
    if (first) return;
    // Brings one slot to the front and shifts those before it back by one: with A B C D and index
    // 2 the result is C A B D.
    std::rotate(slots_.begin(), at, at + 1);
  } else if (direction == "bottom") {
    if (last) return;
    // The mirror case: with A B C D and index 1 the result is A C D B.
    std::rotate(at, at + 1, slots_.end());
  } else {
    throw Error(fmt::format("未知方向: {}", direction));
  }
  SaveOrUndo([&] { RestoreOrderLocked(order); });
}

void Store::ReorderTopLevel(const std::vector<std::string>& ids) {
  std::unique_lock lock(mu_);
  // The indexes held by top-level topics, in ascending order. Only these are refilled, so
  // subtopics stay put: A a1 B C, with a1 a child, has positions 0, 2, 3, and the ids C A B give C
  // a1 A B.
  std::vector<std::size_t> positions;
  std::map<std::string_view, std::size_t> top_level;  // id -> position
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i].topic->parentId.empty()) continue;
    positions.push_back(i);
    top_level.emplace(slots_[i].topic->id, i);
  }
  // Equal counts, no repeated id and each id known together prove that ids is a permutation of the
  // top-level topics, so none can be lost.
  if (ids.size() != positions.size()) {
    throw Error(
        fmt::format("顶层话题排序数量不匹配: got {} want {}", ids.size(), positions.size()));
  }
  std::set<std::string_view> seen;
  std::vector<Slot> reordered;
  reordered.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) throw Error(fmt::format("顶层话题排序包含重复 ID: {}", id));
    const auto it = top_level.find(id);
    if (it == top_level.end()) {
      throw Error(fmt::format("顶层话题不存在或不是顶层话题: {}", id));
    }
    // Copied, not moved: a later id may still throw, and slots_ must be intact then.
    reordered.push_back(slots_[it->second]);
  }
  std::vector<TopicPtr> order = OrderLocked();
  for (std::size_t k = 0; k < positions.size(); ++k) slots_[positions[k]] = std::move(reordered[k]);
  SaveOrUndo([&] { RestoreOrderLocked(order); });
}

// Does its own lookup instead of calling Modify, which would throw for an unknown id. updatedAt is
// left alone.
void Store::UpdateLastOutcome(std::string_view id, const std::string& outcome) {
  std::unique_lock lock(mu_);
  const std::size_t index = IndexOf(id);
  if (index == std::string::npos) return;  // a turn of a deleted topic: nothing to record
  Topic topic = *slots_[index].topic;
  // Read once, so that the reply and activity times are equal.
  const common::ZonedTime now = LocalNow();
  topic.lastReplyAt = now;
  topic.lastActivityAt = now;
  topic.lastOutcome = outcome;
  Slot before = slots_[index];
  Put(index, std::move(topic));
  SaveOrUndo([&] { slots_[index] = std::move(before); });
}

common::ZonedTime Store::UpdateLastActivity(std::string_view id) {
  // Filled inside the change, so the caller gets the very time that was stored. An unknown id
  // throws from Modify, unlike in UpdateLastOutcome.
  common::ZonedTime now;
  Modify(id, Stamp::kNone, [&](Topic& t) {
    now = LocalNow();
    t.lastActivityAt = now;
  });
  return now;
}

}  // namespace pendrel::topic
