#pragma once
// The stored form of agent conversations: one JSON file per topic and calendar day in
// <private folder>/chat/acp/<topic id>/<YYYY-MM-DD>.json, and the ChatStore that writes
// them with a cache of each topic's newest 50 turns.
//
// Thread-safety: one mutex serialises every read-modify-write of every day file;
// loaders that bypass the cache read without it and rely on each write replacing a
// file whole by a rename. Writers throw common::Error; loaders never fail.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"

namespace pendrel::acp {

// nullopt is the zero time (written "0001-01-01T00:00:00Z"): a turn without timestamp.
using TurnTime = std::optional<common::ZonedTime>;

struct ChatUsage {
  std::int64_t inputTokens = 0, outputTokens = 0, totalTokens = 0;
  bool operator==(const ChatUsage&) const = default;
};

struct ChatResponse {
  std::string ID, Type, Content;  // Type "text" or "thinking"
  std::int64_t At = 0;            // Unix milliseconds
};

struct ChatToolCall {
  std::string ID, ResponseID, Tool, Title, Status, Input, Output, Error;
  std::int64_t At = 0;
};

// The status of a tool call that never ran because the user refused or dismissed its
// permission (the protocol's word for a call that did not succeed; a failure the agent
// reports itself is "error").
inline constexpr std::string_view kToolStatusFailed = "failed";
// "completed", "error" and "failed" are final; every other status is a tool still open.
bool IsSettledToolStatus(std::string_view status);

// One entry of a turn's interleaved order; holds a copy of its response or tool call.
struct ChatTurnItem {
  std::string Type;  // "text", "thinking" or "tool"
  std::optional<ChatResponse> Response;
  std::optional<ChatToolCall> Tool;
};

struct ChatTurn {
  std::string ID, Question;
  TurnTime Timestamp;
  std::int64_t DurationMS = 0;
  std::vector<ChatResponse> Responses;
  std::vector<ChatToolCall> ToolCalls;
  std::vector<ChatTurnItem> Items;
  std::optional<ChatUsage> Usage;
  std::string ModelID, Source, Outcome;
};

struct SystemNote {
  std::string ID, Kind, Content;
  common::ZonedTime Timestamp;
};

struct DailyFile {
  std::string Date;
  std::vector<ChatTurn> Turns;
  std::vector<SystemNote> SystemNotes;
};

struct ChatHistory {
  std::vector<ChatTurn> Turns;  // ascending by timestamp
};

// Day-file JSON in the documented key order. from_json throws on a wrong type.
void to_json(common::Json& j, const ChatTurn& t);
void from_json(const common::Json& j, ChatTurn& t);
void to_json(common::Json& j, const SystemNote& n);
void from_json(const common::Json& j, SystemNote& n);
void to_json(common::Json& j, const DailyFile& d);
void from_json(const common::Json& j, DailyFile& d);
// The whole day file's text: two-space indent, no final line feed.
std::string EncodeDailyFile(const DailyFile& d);

class ChatStore {
 public:
  ChatStore() = default;
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  ChatHistory Load(const std::string& topic_id, const std::string& work_dir);
  // Newest limit turns (all when limit <= 0) merged from cache and files; nullopt when
  // the topic has no turn.
  std::optional<ChatHistory> LoadFullHistory(const std::string& topic_id,
                                             const std::string& work_dir, int limit);
  void AppendTurn(const std::string& topic_id, const std::string& work_dir, const ChatTurn& turn);
  void UpdateLastTurn(const std::string& topic_id, const std::string& work_dir,
                      const ChatTurn& turn);
  void UpdateTurnOutcome(const std::string& topic_id, const std::string& work_dir,
                         const std::string& turn_id, const std::string& outcome);
  SystemNote RecordSystemNote(const std::string& topic_id, const std::string& work_dir,
                              const std::string& kind, const std::string& content);
  std::vector<SystemNote> LoadSystemNotes(const std::string& topic_id, const std::string& work_dir,
                                          std::int64_t since_ms, int limit);
  void Clear(const std::string& topic_id);

 private:
  std::mutex mu_;                             // serialises all day-file writes
  std::map<std::string, ChatHistory> cache_;  // guarded by mu_
};

inline constexpr int kCachedTurns = 50;

std::filesystem::path chatDir(const std::string& work_dir, const std::string& topic_id);
std::filesystem::path dailyFilePath(const std::string& work_dir, const std::string& topic_id,
                                    const std::string& day);
// "YYYY-MM-DD" of the timestamp in the offset it carries.
std::string TurnDay(const ChatTurn& turn);
// nullopt when the file does not exist; a corrupt file is set aside and throws.
std::optional<DailyFile> readDailyFile(const std::filesystem::path& path);
// Replaces path, which lies below base, never through a link below base.
void atomicWriteFile(const std::filesystem::path& base, const std::filesystem::path& path,
                     const std::string& bytes);
// Every turn of the topic, ascending; tool statuses as stored. Never fails.
std::vector<ChatTurn> loadAllTurnsAscending(const std::string& work_dir,
                                            const std::string& topic_id);
// Unique by non-empty id (later content, earlier timestamp), stably sorted by time.
std::vector<ChatTurn> normalizeTurnsAscending(const std::vector<ChatTurn>& turns);

// The turn writers: upsert a turn into the file of its day; replace the first stored turn
// with the record's id in the given day's file (nothing when the file or turn is missing).
void appendToDailyFile(const std::string& work_dir, const std::string& topic_id,
                       const ChatTurn& turn);
void rewriteTurnInDailyFile(const std::string& work_dir, const std::string& topic_id,
                            const std::string& day, const ChatTurn& turn);
// The loaders behind the operations; unreadable files are skipped, nothing is written.
// limit <= 0 means all. Tools still open when saved read back as "completed" (a settled
// status stays).
std::vector<ChatTurn> loadFromDisk(const std::string& work_dir, const std::string& topic_id,
                                   int limit);
std::vector<SystemNote> loadSystemNotesFromDisk(const std::string& work_dir,
                                                const std::string& topic_id, int limit);
// The day files of a chat folder in ascending name order; nullopt when it cannot be listed.
std::optional<std::vector<std::filesystem::path>> listDailyFiles(
    const std::filesystem::path& chat_dir);
// The parsed file, or nullopt when it cannot be read or parsed (no corrupt copy made).
std::optional<DailyFile> tryReadDailyFile(const std::filesystem::path& path);
// A day file's bytes parsed, or nullopt when they cannot be parsed.
std::optional<DailyFile> tryParseDailyFile(std::string_view bytes);

}  // namespace pendrel::acp
