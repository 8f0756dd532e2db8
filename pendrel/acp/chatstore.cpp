// The daily chat files and the store in front of them. Every write replaces one whole day
// file through a new temporary file and a rename, so lock-free readers see the old or the
// new file; no level below the work folder is entered or written through a link.

#include "pendrel/acp/chatstore.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/nofollow.h"
#include "pendrel/project/paths.h"

namespace pendrel::acp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDayFileSuffix = ".json";
// The owner may write and everyone may read. The backup of a damaged day file gets the same mode
// as the day files themselves.
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

// A day file that a writer could not parse and has set aside; writers start afresh.
class CorruptDailyFile : public common::Error {
 public:
  using common::Error::Error;
};

// The topic's folder, created when missing; a link planted at any level of it inside the
// work folder (the private folder, "chat", "acp", the topic's own) is refused.
// Without a work folder the path would be relative and land wherever the program runs.
void MakeChatDir(const std::string& work_dir, const std::string& topic_id) {
  // Checked before any path is built: an empty topic id would make chatDir name the folder shared
  // by all topics.
  if (topic_id.empty() || work_dir.empty()) throw common::Error("topicID/workDir 不能为空");
  (void)common::OpenDirBelow(project::LocalDataRoot(work_dir), chatDir(work_dir, topic_id),
                             kFolderMode);
}

// Empty input gives an empty document without reaching the JSON parser. Bad JSON or a key of the
// wrong type throws, and the callers decide what that means: readDailyFile keeps a backup,
// tryParseDailyFile returns nullopt.
DailyFile ParseDailyFile(std::string_view bytes) {
  DailyFile doc;
  if (!bytes.empty()) from_json(common::ParseJson(bytes), doc);
  return doc;
}

// readDailyFile for a writer: missing or corrupt (now set aside) start an empty document.
// A link in the day file's place is refused: read through, its target would be taken for
// a damaged day file.
DailyFile ReadForWrite(const fs::path& path) {
  // Has to come before the read, since readDailyFile would make a backup of whatever it could not
  // parse.
  common::EnsureNotLink(path);
  try {
    // Only CorruptDailyFile is turned into an empty document, because the old bytes have been
    // backed up by then. Any other exception goes on to the caller, so a day file that could not
    // be read is not replaced by an almost empty one.
    return readDailyFile(path).value_or(DailyFile{});
  } catch (const CorruptDailyFile&) {
    return DailyFile{};
  }
}

void WriteDailyFile(const std::string& work_dir, const fs::path& path, const DailyFile& doc) {
  atomicWriteFile(project::LocalDataRoot(work_dir), path, EncodeDailyFile(doc));
}

// An open status found on disk belongs to a turn that was saved while the tool ran. Only
// loadFromDisk applies this, to its own copies, so the files keep the stored status.
void FixOpenToolStatus(std::string& status) {
  if (!IsSettledToolStatus(status)) status = "completed";
}

// Every readable day file's turns, older files first.
std::vector<ChatTurn> ReadAllTurns(const std::string& work_dir, const std::string& topic_id) {
  std::vector<ChatTurn> all;
  std::optional<std::vector<fs::path>> files;
  try {
    // The result is neither merged nor sorted by time. Callers pass it to normalizeTurnsAscending,
    // for which the file order decides whose content wins.
    files = listDailyFiles(chatDir(work_dir, topic_id));
  } catch (const std::exception&) {
    return all;  // no private folder for this work directory
  }
  if (!files) return all;
  for (const fs::path& file : *files) {
    std::optional<DailyFile> doc = tryReadDailyFile(file);
    if (!doc) continue;
    for (ChatTurn& t : doc->Turns) all.push_back(std::move(t));
  }
  return all;
}

// Keeps the tail, so the input must already be ascending. With 60 turns and n = 50 the first 10
// are erased; with n or fewer the list is returned unchanged.
std::vector<ChatTurn> Newest(std::vector<ChatTurn> turns, std::size_t n) {
  if (turns.size() > n) turns.erase(turns.begin(), turns.end() - static_cast<std::ptrdiff_t>(n));
  return turns;
}

std::string DayOf(const common::ZonedTime& t) {
  using namespace std::chrono;
  // The offset is added before cutting to a day, so the date is the one the writer's clock showed.
  // 22:30 UTC on 30 April with an offset of 7200 seconds becomes 00:30 on 1 May, hence "-05-01".
  // floor, unlike a truncating cast, also gives the right day for times before 1970.
  const auto local = t.time + seconds(t.offset_seconds);
  const year_month_day ymd{floor<days>(local)};
  // Zero padding matters beyond looks: listDailyFiles sorts by name, and only fixed-width fields
  // make name order equal date order.
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

}  // namespace

bool IsSettledToolStatus(std::string_view status) {
  // The match is exact, so an empty or unfamiliar status counts as open and loads as "completed".
  return status == "completed" || status == "error" || status == kToolStatusFailed;
}

fs::path chatDir(const std::string& work_dir, const std::string& topic_id) {
  return fs::path(project::LocalPendrelDir(work_dir)) / "chat" / "acp" / topic_id;
}

fs::path dailyFilePath(const std::string& work_dir, const std::string& topic_id,
                       const std::string& day) {
  return chatDir(work_dir, topic_id) / (day + std::string(kDayFileSuffix));
}

std::string TurnDay(const ChatTurn& turn) {
  // The zero time's own date, as its stored text says.
  if (!turn.Timestamp) return "0001-01-01";
  return DayOf(*turn.Timestamp);
}

std::optional<std::vector<fs::path>> listDailyFiles(const fs::path& chat_dir) {
  std::error_code ec;
  fs::directory_iterator it(chat_dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A failed increment turns the iterator into the end iterator, so the loop stops by itself.
    // The check after the loop then keeps a partial listing from passing as a complete one.
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    // The type query has its own error code so that a failure there cannot end the listing. An
    // entry whose type is unknown counts as no directory and stays in when its name fits.
    if (it->is_directory(type_ec) || !name.ends_with(kDayFileSuffix)) continue;
    files.push_back(it->path());
  }
  if (ec) return std::nullopt;
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  return files;
}

std::optional<DailyFile> tryReadDailyFile(const fs::path& path) {
  std::string bytes;
  try {
    // Reading may throw as well as report a missing file. Both become nullopt here, so one
    // unreadable day costs a loader only that day's turns.
    if (!common::ReadFileIfExists(path, bytes)) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return tryParseDailyFile(bytes);
}

std::optional<DailyFile> tryParseDailyFile(std::string_view bytes) {
  try {
    return ParseDailyFile(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The strict reader for writers. A missing file, an unreadable one and a corrupt one stay
// distinct: nullopt, the read's own exception, and CorruptDailyFile.
std::optional<DailyFile> readDailyFile(const fs::path& path) {
  std::string bytes;
  if (!common::ReadFileIfExists(path, bytes)) return std::nullopt;
  try {
    return ParseDailyFile(bytes);
  } catch (const std::exception& parse_error) {
    // The backup is made from the bytes already in memory, so it holds exactly what failed to
    // parse. It comes before the throw because ReadForWrite answers that exception with an empty
    // document, which then replaces the day file.
    const fs::path copy = common::SetAsideAsBackup(path, bytes, kFileMode);
    common::Log("chatstore", "daily file corrupt, backed up to {}: {}", copy.string(),
                parse_error.what());
    throw CorruptDailyFile(
        fmt::format("daily file {} corrupt: {}", path.string(), parse_error.what()));
  }
}

void atomicWriteFile(const fs::path& base, const fs::path& path, const std::string& bytes) {
  common::WriteFileAtomicBelow(base, path, bytes, kFileMode, kFolderMode);
}

void appendToDailyFile(const std::string& work_dir, const std::string& topic_id,
                       const ChatTurn& turn) {
  // The folder chain is checked for links before anything in it is read, as the read may write a
  // backup there.
  MakeChatDir(work_dir, topic_id);
  const std::string day = TurnDay(turn);
  const fs::path path = dailyFilePath(work_dir, topic_id, day);
  DailyFile doc = ReadForWrite(path);
  // A document that was just started has no date yet; for an existing one this restores the date
  // its name carries.
  doc.Date = day;
  // Matching by id makes repeated saves of a growing turn replace the stored copy instead of
  // adding one. The search covers this day's file only; copies on other days are merged on
  // loading.
  const auto same = std::find_if(doc.Turns.begin(), doc.Turns.end(),
                                 [&](const ChatTurn& t) { return t.ID == turn.ID; });
  if (same != doc.Turns.end()) {
    *same = turn;
  } else {
    doc.Turns.push_back(turn);
  }
  // Puts a turn that arrives late in its place by time and folds copies with the same non-empty id
  // into one.
  doc.Turns = normalizeTurnsAscending(doc.Turns);
  WriteDailyFile(work_dir, path, doc);
}

void rewriteTurnInDailyFile(const std::string& work_dir, const std::string& topic_id,
                            const std::string& day, const ChatTurn& turn) {
  MakeChatDir(work_dir, topic_id);  // before the read, which may set a damaged file aside
  const fs::path path = dailyFilePath(work_dir, topic_id, day);
  common::EnsureNotLink(path);
  // Calls readDailyFile directly, not ReadForWrite: in a missing or corrupt file there is no turn
  // to replace, so no new document is started. For a corrupt file the exception reaches the
  // caller.
  std::optional<DailyFile> doc = readDailyFile(path);
  if (!doc) return;
  const auto same = std::find_if(doc->Turns.begin(), doc->Turns.end(),
                                 [&](const ChatTurn& t) { return t.ID == turn.ID; });
  if (same == doc->Turns.end()) return;
  *same = turn;
  WriteDailyFile(work_dir, path, *doc);
}

std::vector<ChatTurn> loadFromDisk(const std::string& work_dir, const std::string& topic_id,
                                   int limit) {
  // Older files first, so for an id stored on several days the newest file's copy wins.
  std::vector<ChatTurn> turns = normalizeTurnsAscending(ReadAllTurns(work_dir, topic_id));
  // Cut after the merge, so several copies of one turn take up one place of the limit.
  if (limit > 0) turns = Newest(std::move(turns), static_cast<std::size_t>(limit));
  for (ChatTurn& turn : turns) {
    // Items hold their own copies of tool calls, so both lists need the change or they would
    // disagree about the same call.
    for (ChatToolCall& tool : turn.ToolCalls) FixOpenToolStatus(tool.Status);
    for (ChatTurnItem& item : turn.Items) {
      if (item.Tool) FixOpenToolStatus(item.Tool->Status);
    }
  }
  return turns;
}

std::vector<ChatTurn> loadAllTurnsAscending(const std::string& work_dir,
                                            const std::string& topic_id) {
  return normalizeTurnsAscending(ReadAllTurns(work_dir, topic_id));
}

std::vector<SystemNote> loadSystemNotesFromDisk(const std::string& work_dir,
                                                const std::string& topic_id, int limit) {
  std::vector<SystemNote> notes;
  // Unlike the turn loaders, a limit of zero or less means no notes here.
  if (limit <= 0) return notes;
  std::optional<std::vector<fs::path>> files;
  try {
    files = listDailyFiles(chatDir(work_dir, topic_id));
  } catch (const std::exception&) {
    return notes;
  }
  if (!files) return notes;
  const auto want = static_cast<std::size_t>(limit);
  // Walks from the newest day back and stops once enough notes are collected, so older files are
  // not even opened. Each day goes in front of the later ones, which keeps the result oldest
  // first. With limit 5 and days of 6, 4 and 3 notes, the last two days give 7 and the two oldest
  // of those are then dropped.
  for (auto it = files->rbegin(); it != files->rend() && notes.size() < want; ++it) {
    std::optional<DailyFile> doc = tryReadDailyFile(*it);
    if (!doc) continue;
    notes.insert(notes.begin(), doc->SystemNotes.begin(), doc->SystemNotes.end());
  }
  if (notes.size() > want)
    notes.erase(notes.begin(), notes.end() - static_cast<std::ptrdiff_t>(want));
  return notes;
}

ChatHistory ChatStore::Load(const std::string& topic_id, const std::string& work_dir) {
  std::lock_guard lock(mu_);
  // The cache is keyed by topic id alone; the work folder counts only on a miss. An empty result
  // is cached too, so a topic without turns does not read the disk on each call.
  if (const auto it = cache_.find(topic_id); it != cache_.end()) return it->second;
  ChatHistory loaded{loadFromDisk(work_dir, topic_id, kCachedTurns)};
  cache_[topic_id] = loaded;
  return loaded;
}

std::optional<ChatHistory> ChatStore::LoadFullHistory(const std::string& topic_id,
                                                      const std::string& work_dir, int limit) {
  std::vector<ChatTurn> cached;
  {
    // The lock covers only the copy. The files are read without it below, so a long history does
    // not hold up writers.
    std::lock_guard lock(mu_);
    if (const auto it = cache_.find(topic_id); it != cache_.end()) cached = it->second.Turns;
  }
  const auto keep = [limit](std::vector<ChatTurn> turns) {
    return limit > 0 ? Newest(std::move(turns), static_cast<std::size_t>(limit)) : turns;
  };
  if (!cached.empty()) {
    cached = normalizeTurnsAscending(cached);
    // Enough turns in memory answer the call without the disk: 50 cached turns serve a limit of
    // 20. A limit of 80, or no limit, needs the files as well.
    if (limit > 0 && cached.size() >= static_cast<std::size_t>(limit)) {
      return ChatHistory{keep(std::move(cached))};
    }
    std::vector<ChatTurn> merged = loadFromDisk(work_dir, topic_id, limit);
    // Cached turns go after those from disk because normalizeTurnsAscending lets the later copy's
    // content win. The joined list can exceed the limit again, hence the second cut.
    merged.insert(merged.end(), cached.begin(), cached.end());
    return ChatHistory{keep(normalizeTurnsAscending(merged))};
  }
  std::vector<ChatTurn> loaded = loadFromDisk(work_dir, topic_id, limit);
  if (loaded.empty()) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    ChatHistory& entry = cache_[topic_id];
    // Another thread may have filled the entry during the unlocked read. Its turns can be newer
    // than those loaded here, so only an empty entry is filled.
    if (entry.Turns.empty()) entry.Turns = Newest(loaded, kCachedTurns);
  }
  return ChatHistory{std::move(loaded)};
}

void ChatStore::AppendTurn(const std::string& topic_id, const std::string& work_dir,
                           const ChatTurn& turn) {
  std::lock_guard lock(mu_);
  // The disk comes first: if the write throws, the cache still shows the state before the call.
  appendToDailyFile(work_dir, topic_id, turn);
  std::vector<ChatTurn>& turns = cache_[topic_id].Turns;
  const auto same =
      std::find_if(turns.begin(), turns.end(), [&](const ChatTurn& t) { return t.ID == turn.ID; });
  if (same != turns.end()) {
    *same = turn;
    // A replaced turn may carry another time, so the order is renewed. The count has not grown, so
    // no cut is needed.
    turns = normalizeTurnsAscending(turns);
    return;
  }
  turns.push_back(turn);
  turns = Newest(normalizeTurnsAscending(turns), kCachedTurns);
}

void ChatStore::UpdateLastTurn(const std::string& topic_id, const std::string& work_dir,
                               const ChatTurn& turn) {
  std::lock_guard lock(mu_);
  const auto it = cache_.find(topic_id);
  // Without cached turns there is no last turn to update, and the file is left alone too.
  if (it == cache_.end() || it->second.Turns.empty()) return;
  appendToDailyFile(work_dir, topic_id, turn);
  std::vector<ChatTurn>& turns = it->second.Turns;
  // The cache replaces its last turn whatever the id, while the file matches by id. The caller
  // must therefore pass the last turn's own id for the two to stay in step.
  turns.back() = turn;
  turns = normalizeTurnsAscending(turns);
}

void ChatStore::UpdateTurnOutcome(const std::string& topic_id, const std::string& work_dir,
                                  const std::string& turn_id, const std::string& outcome) {
  std::lock_guard lock(mu_);
  const auto it = cache_.find(topic_id);
  if (it == cache_.end()) return;
  std::vector<ChatTurn>& turns = it->second.Turns;
  const auto turn =
      std::find_if(turns.begin(), turns.end(), [&](const ChatTurn& t) { return t.ID == turn_id; });
  if (turn == turns.end()) return;
  turn->Outcome = outcome;
  // The cached turn's timestamp tells which day file to rewrite, so only turns still in the cache
  // can be updated.
  rewriteTurnInDailyFile(work_dir, topic_id, TurnDay(*turn), *turn);
}

SystemNote ChatStore::RecordSystemNote(const std::string& topic_id, const std::string& work_dir,
                                       const std::string& kind, const std::string& content) {
  if (topic_id.empty() || work_dir.empty()) throw common::Error("topicID/workDir 不能为空");
  // One reading of the clock gives both the id and the timestamp, and it is taken before waiting
  // for the lock.
  const common::TimePoint now = common::Now();
  const SystemNote note{fmt::format("note-{}", common::UnixNanos(now)), kind, content,
                        common::ToLocal(now)};
  std::lock_guard lock(mu_);
  // From here to the write the lock must be held: notes and turns share a day file, and a turn
  // saved between read and write would be lost.
  MakeChatDir(work_dir, topic_id);
  const std::string day = DayOf(note.Timestamp);
  const fs::path path = dailyFilePath(work_dir, topic_id, day);
  DailyFile doc = ReadForWrite(path);
  doc.Date = day;
  doc.SystemNotes.push_back(note);
  WriteDailyFile(work_dir, path, doc);
  return note;
}

std::vector<SystemNote> ChatStore::LoadSystemNotes(const std::string& topic_id,
                                                   const std::string& work_dir,
                                                   std::int64_t since_ms, int limit) {
  std::vector<SystemNote> notes = loadSystemNotesFromDisk(work_dir, topic_id, limit);
  // Applied after the limit, so the result can be shorter than the limit even when older notes
  // exist. A note stamped exactly since_ms stays; zero or less turns the filter off.
  if (since_ms > 0) {
    std::erase_if(notes, [since_ms](const SystemNote& n) {
      return common::UnixMillis(n.Timestamp.time) < since_ms;
    });
  }
  return notes;
}

void ChatStore::Clear(const std::string& topic_id) {
  std::lock_guard lock(mu_);
  // Drops only the memory copy. The day files stay, and the next Load reads them again.
  cache_.erase(topic_id);
}

}  // namespace pendrel::acp
