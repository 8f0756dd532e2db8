#pragma once
// Readers of a topic's files for other parts of the program: the newest transcript
// entries of a work directory and the last recorded input of a private folder. They take
// no lock and may run while a Logger appends; they then see the records completed so
// far. Any thread.
#include <string>
#include <string_view>
#include <vector>

#include "common/timefmt.h"

namespace pendrel::chatlog {

// Names and lines of the files, shared by the writer and the readers.
inline constexpr std::string_view kChatDirName = "chat";
inline constexpr std::string_view kHistoryFileName = "input_history.jsonl";
inline constexpr std::string_view kLegacyHistoryFileName = "input_history.json";
inline constexpr std::string_view kSenderPrefix = "发送人：";
inline constexpr std::string_view kTimePrefix = "时间：";
inline constexpr std::size_t kBlockRuleWidth = 80;
inline constexpr std::size_t kHeaderRuleWidth = 40;

// One transcript block.
struct ChatEntry {
  std::string Sender;
  std::string TimeStr;  // as written in the block
  std::string Content;
  bool operator==(const ChatEntry&) const = default;
};

// The newest limit entries of LocalPendrelDir(work_dir)/chat/<month>/*.txt, oldest
// first; nothing when limit <= 0 or the folder cannot be read.
std::vector<ChatEntry> ReadRecentEntries(std::string_view work_dir, int limit);

struct LastInput {
  common::TimePoint time{};  // zero when the record has no readable "t"
  std::string text;
  bool found = false;
};

// The newest record with a non-empty "v" in dir/input_history.jsonl.
LastInput ReadLastInputFromDir(const std::string& dir);

// Records of an input_history.jsonl text, newest first, each text once (its newest
// record), at most limit; blank, unparsable and empty-text lines are skipped.
std::vector<std::string> ParseJSONLHistory(std::string_view content, std::size_t limit);

}  // namespace pendrel::chatlog
