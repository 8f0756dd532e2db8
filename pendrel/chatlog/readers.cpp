#include "pendrel/chatlog/readers.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

#include "common/fileio.h"
#include "common/json.h"
#include "pendrel/chatlog/clean.h"
#include "pendrel/project/paths.h"

namespace pendrel::chatlog {
namespace {

namespace fs = std::filesystem;

struct DayFile {
  fs::path path;
  fs::file_time_type mtime;
};

std::optional<std::string> ReadQuietly(const fs::path& path) {
  try {
    std::string content;
    if (common::ReadFileIfExists(path, content)) return content;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::vector<std::string_view> SplitOn(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(sep, start)) != std::string_view::npos;
       start = at + sep.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// Lines from the last to the first, trailing line feeds dropped.
std::vector<std::string_view> LinesNewestFirst(std::string_view content) {
  while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
  std::vector<std::string_view> lines = SplitOn(content, "\n");
  std::reverse(lines.begin(), lines.end());
  return lines;
}

// The record's object when the line is one with a non-empty "v".
std::optional<common::Json> ParseRecord(std::string_view line) {
  if (TrimSpace(line).empty()) return std::nullopt;
  try {
    common::Json j = common::ParseJson(line);
    if (!j.is_object() || common::GetString(j, "v").empty()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The .txt files one level below the transcript folder, newest first.
std::optional<std::vector<DayFile>> ListDayFiles(const fs::path& chat_dir) {
  std::error_code ec;
  fs::directory_iterator months(chat_dir, ec);
  if (ec) return std::nullopt;
  std::vector<DayFile> files;
  for (const auto& month : months) {
    if (!month.is_directory(ec)) continue;
    for (const auto& file : fs::directory_iterator(month.path(), ec)) {
      const std::string name = file.path().filename().string();
      if (name.size() < 4 || name.compare(name.size() - 4, 4, ".txt") != 0) continue;
      const auto mtime = file.last_write_time(ec);
      if (!ec) files.push_back({file.path(), mtime});
    }
  }
  std::sort(files.begin(), files.end(), [](const DayFile& a, const DayFile& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.path > b.path;
  });
  return files;
}

// One block's entry, or nothing when it has no header rule, no content or no sender.
std::optional<ChatEntry> ParseBlock(std::string_view piece) {
  const std::string header_rule = "\n" + std::string(kHeaderRuleWidth, '=') + "\n";
  const std::size_t rule = piece.find(header_rule);
  if (rule == std::string_view::npos) return std::nullopt;
  const std::string_view content = TrimSpace(piece.substr(rule + header_rule.size()));
  if (content.empty()) return std::nullopt;
  std::string_view sender;
  std::string_view time;
  for (std::string_view line : SplitOn(piece.substr(0, rule), "\n")) {
    if (line.starts_with(kSenderPrefix)) sender = line.substr(kSenderPrefix.size());
    if (line.starts_with(kTimePrefix)) time = line.substr(kTimePrefix.size());
  }
  if (sender.empty()) return std::nullopt;
  return ChatEntry{std::string(TrimSpace(sender)), std::string(TrimSpace(time)),
                   std::string(content)};
}

}  // namespace

std::vector<ChatEntry> ReadRecentEntries(std::string_view work_dir, int limit) {
  if (limit <= 0) return {};
  fs::path chat_dir;
  try {
    chat_dir = fs::path(project::LocalPendrelDir(work_dir)) / kChatDirName;
  } catch (const std::exception&) {
    return {};  // a remote work directory without a data directory
  }
  const auto files = ListDayFiles(chat_dir);
  if (!files) return {};
  const std::string block_rule = "\n" + std::string(kBlockRuleWidth, '=') + "\n";
  std::vector<ChatEntry> entries;  // built from the back: newest found first
  for (const DayFile& file : *files) {
    const auto text = ReadQuietly(file.path);
    if (!text) continue;
    const std::vector<std::string_view> pieces = SplitOn(*text, block_rule);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      if (auto entry = ParseBlock(*it)) entries.push_back(std::move(*entry));
      if (entries.size() == static_cast<std::size_t>(limit)) break;
    }
    if (entries.size() == static_cast<std::size_t>(limit)) break;
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

std::vector<std::string> ParseJSONLHistory(std::string_view content, std::size_t limit) {
  std::vector<std::string> texts;
  std::unordered_set<std::string> seen;
  for (std::string_view line : LinesNewestFirst(content)) {
    if (texts.size() >= limit) break;
    const auto record = ParseRecord(line);
    if (!record) continue;
    std::string v = common::GetString(*record, "v");
    if (seen.insert(v).second) texts.push_back(std::move(v));
  }
  return texts;
}

LastInput ReadLastInputFromDir(const std::string& dir) {
  const auto content = ReadQuietly(fs::path(dir) / kHistoryFileName);
  if (!content) return {};
  for (std::string_view line : LinesNewestFirst(*content)) {
    const auto record = ParseRecord(line);
    if (!record) continue;
    LastInput last{{}, common::GetString(*record, "v"), true};
    if (const auto t = common::ParseRfc3339(common::GetString(*record, "t"))) {
      last.time = t->time;
    }
    return last;
  }
  return {};
}

}  // namespace pendrel::chatlog
