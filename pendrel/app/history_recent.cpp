// HistoryViews over transcripts and stored chats: the terminal replay and its transcript
// summary, the transcript text file, the recent-chats list, the conversation search and
// the image gallery of a topic. Every call reads the stores and files afresh; none keeps
// state.
#include "pendrel/app/history_road.h"

#include <fcntl.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/app/acp_support.h"
#include "pendrel/app/history_views.h"
#include "pendrel/app/topic_files.h"
#include "pendrel/chatlog/readers.h"
#include "pendrel/project/paths.h"
#include "pendrel/toolkind/table.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kRule = "─";  // U+2500

// Transcript summary and text file.
constexpr int kFallbackEntries = 30;
// The text file reaches further back than the 30 entries replayed in the terminal.
constexpr int kChatLogEntries = 200;
// Content lines shown for each entry; the rest are only counted.
constexpr std::size_t kSummaryLines = 5;
constexpr std::size_t kSummaryHeadRules = 37;
constexpr std::size_t kSummaryFootRules = 58;
// "YYYY-MM-DD HH:MM:SS": the hour and minute start at byte 11.
constexpr std::size_t kClockOffset = 11, kClockLength = 5, kDateTimeMinLength = 16;
constexpr int kChatFileAttempts = 16;  // fresh random names tried before giving up

// Recent chats.
constexpr int kDefaultRecentLimit = 500;
// Previews and snippets are cut by code point, not by byte, so a cut never splits a multi-byte
// character.
constexpr std::size_t kInputPreviewRunes = 120;
constexpr std::size_t kReplyPreviewRunes = 150;
constexpr std::string_view kUserSender = "用户";

// Conversation search.
constexpr int kSearchTurns = 500;
// Used when the caller's limit is zero or negative.
constexpr int kDefaultSearchLimit = 50;
constexpr std::size_t kQuestionSnippetRunes = 100;
constexpr std::size_t kAnswerSnippetRunes = 120;

// Image gallery.
constexpr std::size_t kImageQuestionRunes = 60;

// "YYYY-MM-DD HH:MM:SS" in the zone the time carries; empty for the zero time.
std::string TimeText(const std::optional<common::ZonedTime>& t) {
  if (!t) return "";
  using namespace std::chrono;
  // The offset is added to the instant and the sum is split as if it were UTC. With an offset of
  // 28800, 23:30:00 UTC on 1 January becomes 07:30:00 on 2 January. floor, unlike a cast, also
  // rounds times before 1970 downwards, so the time of day is never negative.
  const auto local = floor<seconds>(t->time) + seconds(t->offset_seconds);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss hms{local - day};
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Simple Unicode lower-casing per code point; invalid bytes stay as they are, so byte
// positions in the result match the text's wherever case mapping keeps lengths.
std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // An undecodable byte is copied through instead of being replaced, which keeps the offsets
    // after it in step with the original text.
    const auto [cp, len] = common::DecodeRune(text, i);
    if (cp == static_cast<char32_t>(-1)) {
      out += text[i];
    } else {
      common::AppendRune(out, static_cast<char32_t>(g_unichar_tolower(cp)));
    }
    i += len;
  }
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx. Of the three bytes E2 80 A6 of "…" only E2
// counts as a start.
bool IsRuneStart(unsigned char c) { return (c & 0xC0) != 0x80; }

// A window of about n code points' worth of bytes around the first match of needle (lower
// case) in text, with "…" on each cut side; without a match the text's first n code points.
std::string Snippet(std::string_view text, std::string_view needle, std::size_t n) {
  // The match is found in the lower-cased copy, but its offset is applied to the original. Where
  // lower-casing changes a length the window may shift a little, and the clamps to text.size()
  // below keep the substr valid even then.
  const std::size_t at = Lower(text).find(needle);
  if (at == std::string::npos) return common::CutRunes(text, n);
  const std::size_t half = n / 2;
  // With n = 100, a match at byte 80 and a needle of 5 bytes, the window runs from 30 to 135, or
  // to the end of a shorter text. Both ends then move outwards to a rune start, so no character is
  // cut in half.
  std::size_t start = std::min(at > half ? at - half : 0, text.size());
  while (start > 0 && start < text.size() && !IsRuneStart(text[start])) --start;
  std::size_t end = std::min(at + needle.size() + half, text.size());
  while (end < text.size() && !IsRuneStart(text[end])) ++end;
  std::string out;
  if (start > 0) out += kEllipsis;
  out.append(text.substr(start, end - start));
  if (end < text.size()) out += kEllipsis;
  return out;
}

}  // namespace

// parentId is left out when empty, while the other keys are written even then. A reader sees an
// unknown time or preview as "".
void to_json(common::Json& j, const GlobalChatEntry& e) {
  j = common::Json::object();
  j["topicId"] = e.TopicID;
  common::SetIfNotEmpty(j, "parentId", e.ParentID);
  j["topicName"] = e.TopicName;
  j["workDir"] = e.WorkDir;
  j["sessionType"] = e.SessionType;
  j["sender"] = e.Sender;
  j["timeStr"] = e.TimeStr;
  j["lastActivityTime"] = e.LastActivityTime;
  j["preview"] = e.Preview;
  j["aiReplyTime"] = e.AIReplyTime;
  j["aiReplyPreview"] = e.AIReplyPreview;
}

void to_json(common::Json& j, const TopicImageRef& r) {
  j = common::Json{{"path", r.Path},
                   {"topicId", r.TopicID},
                   {"turnId", r.TurnID},
                   {"timestamp", r.Timestamp},
                   {"questionSnippet", r.QuestionSnippet},
                   {"from", r.From}};
}

// ---- terminal transcript views ----

namespace {

// "2024-05-06 07:08:09" gives "07:08". A text under 16 bytes, such as the empty text of an unknown
// time, is passed through whole, as substr would throw when it is shorter than 11.
std::string SummaryClock(const std::string& time) {
  return time.size() >= kDateTimeMinLength ? time.substr(kClockOffset, kClockLength) : time;
}

// The dimmed replay of transcript entries shown where a terminal has no recorded output.
std::string RenderSummary(const std::vector<chatlog::ChatEntry>& entries) {
  // The text goes straight to a terminal, where a bare line feed would not return to the first
  // column.
  constexpr std::string_view kCRLF = "\r\n";
  constexpr std::string_view kDim = "\x1b[2m", kReset = "\x1b[0m";
  std::string out;
  out.append(kCRLF).append(kDim).append("── 聊天历史（最近 ");
  out.append(std::to_string(entries.size()))
      .append(" 条）")
      .append(Repeat(kRule, kSummaryHeadRules));
  out.append(kReset).append(kCRLF);
  for (const auto& e : entries) {
    const std::string clock = SummaryClock(e.TimeStr);
    // Replies get a green header and other senders a cyan one. The reset after it keeps the colour
    // off the content lines.
    if (e.Sender == "AI") {
      out.append("\x1b[2;32m[").append(clock).append("] AI");
    } else {
      out.append("\x1b[2;36m[").append(clock).append("] ").append(e.Sender);
    }
    out.append(kReset).append(kCRLF);
    const auto lines = common::SplitLines(e.Content);
    // An entry of 8 lines shows the first 5 and then a note that 3 are omitted; one of exactly 5
    // gets no note.
    for (std::size_t i = 0; i < lines.size() && i < kSummaryLines; ++i) {
      out.append("  ").append(kDim).append(lines[i]).append(kReset).append(kCRLF);
    }
    if (lines.size() > kSummaryLines) {
      out.append("  ").append(kDim).append("... (");
      out.append(std::to_string(lines.size() - kSummaryLines)).append(" 行省略)");
      out.append(kReset).append(kCRLF);
    }
  }
  out.append(kDim).append(Repeat(kRule, kSummaryFootRules)).append(kReset);
  out.append(kCRLF).append(kCRLF);
  return out;
}

// The newest limit transcript entries of the topic; none for an unknown topic or one
// without a work directory.
std::vector<chatlog::ChatEntry> TopicEntries(const topic::Store& store, const std::string& id,
                                             int limit) {
  // An unknown id yields a null pointer here and is treated as a topic without entries, so the
  // callers need only test for an empty list.
  const topic::TopicPtr t = store.Find(id);
  if (!t || t->workDir.empty()) return {};
  return chatlog::ReadRecentEntries(t->workDir, limit);
}

// A new file "pendrel_chat_<random>.txt" in the private temporary folder, created
// exclusively; its path and descriptor, or an invalid descriptor.
std::pair<std::string, common::UniqueFd> CreateChatFile() {
  fs::path dir;
  try {
    dir = common::PrivateTempDir();
  } catch (const common::Error& e) {
    // A missing temporary folder is logged and reported as an invalid descriptor, so
    // GetChatLogPath answers with an empty path instead of throwing.
    common::Log("app", "GetChatLogPath: temp dir: {}", e.what());
    return {};
  }
  for (int attempt = 0; attempt < kChatFileAttempts; ++attempt) {
    const std::string path = (dir / ("pendrel_chat_" + common::RandomHex(8) + ".txt")).string();
    // O_EXCL makes open fail if the name exists, so an existing file is never overwritten, and
    // O_NOFOLLOW refuses a symbolic link in its place. Mode 0600 keeps the chat text readable by
    // its owner alone.
    common::UniqueFd fd(
        common::OpenNoIntr(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (fd.Valid()) return {path, std::move(fd)};
    // Only a name already taken is worth another try; errors such as a full disk or denied access
    // would meet the next name too.
    if (errno != EEXIST) break;
  }
  return {};
}

}  // namespace

// Recorded output of the terminal wins. Only when there is none is the transcript rendered, and
// the result is empty when that has no entries either.
std::string HistoryViews::GetTerminalHistory(const std::string& topic_id) const {
  std::string out = deps_.terminal_output(topic_id);
  if (!out.empty()) {
    common::Log("app", "GetTerminalHistory({}): from sessionMgr, bytes={}", topic_id, out.size());
    return out;
  }
  out = GetRecentChatHistory(topic_id, kFallbackEntries);
  common::Log("app", "GetTerminalHistory({}): fallback to chatlog, bytes={}", topic_id, out.size());
  return out;
}

std::string HistoryViews::GetRecentChatHistory(const std::string& topic_id, int n) const {
  const auto entries = TopicEntries(*topics_, topic_id, n);
  return entries.empty() ? std::string() : RenderSummary(entries);
}

// Writes the newest entries as plain text into a new file for each call and returns its path. The
// empty text stands for both no entries and a failed file, so callers can't tell the two apart.
std::string HistoryViews::GetChatLogPath(const std::string& topic_id) const {
  const auto entries = TopicEntries(*topics_, topic_id, kChatLogEntries);
  if (entries.empty()) return "";
  std::string text = "=== 聊天历史（最近 " + std::to_string(entries.size()) + " 条）===\n\n";
  for (const auto& e : entries) {
    text.append("[").append(e.TimeStr).append("] ").append(e.Sender).append("\n");
    text.append(e.Content).append("\n\n");
  }
  auto [path, fd] = CreateChatFile();
  if (!fd.Valid()) return "";
  // Close is checked as well because some file systems report a failed write only then. The path
  // is given out only once the whole text was accepted.
  if (common::WriteAll(fd.Get(), text) != 0 || fd.Close() != 0) return "";
  return path;
}

// ---- recent chats ----

namespace {

using OptTime = std::optional<common::ZonedTime>;

// A missing time counts as older than any real one, and two missing times as equal. This keeps it
// a strict weak ordering, which the sorts below require. Instants are compared, so the zone
// offsets play no part.
bool Before(const OptTime& a, const OptTime& b) {
  if (!b) return false;
  return !a || a->time < b->time;
}

// Holds the times as instants until the rows are sorted and cut; text is made only for the rows
// that remain.
struct RecentRow {
  topic::TopicPtr topic;
  OptTime input_time, activity;
  std::string input;
};

}  // namespace

std::vector<GlobalChatEntry> HistoryViews::GetRecentChatsGlobal(int limit) const {
  std::vector<RecentRow> rows;
  for (const auto& t : topics_->List()) {
    // Without a work directory there is no place to read the last input from, so the topic gets no
    // row.
    if (t->workDir.empty()) continue;
    RecentRow row{t, std::nullopt, std::nullopt, ""};
    try {
      const auto last = chatlog::ReadLastInputFromDir(pendrelDir(*t));
      if (last.found) row.input = last.text;
      // The reader gives the epoch for a record without a readable time.
      if (last.found && last.time != common::TimePoint{})
        row.input_time = common::ToLocal(last.time);
    } catch (const common::Error&) {
      // A remote topic without a data directory has no input history to read.
    }
    // Activity ends up as the latest of the last reply, the last input and the topic's own
    // activity time. With a reply at 10:00, an input at 10:05 and activity at 09:00 it is 10:05.
    // It stays unset only when all three are missing.
    row.activity = t->lastReplyAt;
    if (Before(row.activity, row.input_time)) row.activity = row.input_time;
    if (Before(row.activity, t->lastActivityAt)) row.activity = t->lastActivityAt;
    rows.push_back(std::move(row));
  }
  // Newest activity comes first. Equal activity is settled by the newer input, and rows equal in
  // both keep the store's order. Rows with no time at all sink to the end.
  std::stable_sort(rows.begin(), rows.end(), [](const RecentRow& a, const RecentRow& b) {
    if (Before(b.activity, a.activity)) return true;
    if (Before(a.activity, b.activity)) return false;
    return Before(b.input_time, a.input_time);
  });
  if (limit < 1) limit = kDefaultRecentLimit;
  // Cutting before the entries are built limits the conversation look-ups below to the rows that
  // are returned.
  if (rows.size() > static_cast<std::size_t>(limit)) rows.resize(limit);

  std::vector<GlobalChatEntry> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const topic::Topic& t = *row.topic;
    GlobalChatEntry e{.TopicID = t.id,
                      .ParentID = t.parentId,
                      .TopicName = t.name,
                      .WorkDir = t.workDir,
                      .SessionType = t.sessionType,
                      .Sender = std::string(kUserSender),
                      .TimeStr = TimeText(row.input_time),
                      .LastActivityTime = TimeText(row.activity),
                      .Preview = common::CutRunes(row.input, kInputPreviewRunes)};
    // Other session types keep both reply fields empty, even if the topic carries a reply time.
    if (toolkind::IsAgentSession(t)) {
      e.AIReplyTime = TimeText(t.lastReplyAt);
      if (const auto conv = deps_.conversation(t.id)) {
        const auto [text, started] = conv->LastAssistantMessage();
        e.AIReplyPreview = common::CutRunes(text, kReplyPreviewRunes);
        // The topic's recorded reply time has priority; the start of the last assistant message
        // only fills in when there is none.
        if (e.AIReplyTime.empty()) e.AIReplyTime = TimeText(started);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// ---- conversation search ----

namespace {

// Carries the turn's time beside the finished row, because the row holds it only as text in
// whatever zone the time had, which would not sort by instant.
struct SearchHit {
  GlobalChatEntry entry;
  OptTime time;
};

// The row of the topic's first matching turn among its newest stored turns, if any.
std::optional<SearchHit> SearchTopic(acp::ChatStore& store, const topic::Topic& t,
                                     const std::string& needle) {
  const auto history = store.LoadFullHistory(t.id, t.workDir, kSearchTurns);
  if (!history) return std::nullopt;
  // The first match in the order of the loaded turns ends the search, so a topic contributes at
  // most one row however often the words occur.
  for (const auto& turn : history->Turns) {
    const bool in_question = Lower(turn.Question).find(needle) != std::string::npos;
    const acp::ChatResponse* answer = nullptr;
    for (const auto& r : turn.Responses) {
      // Responses of other types are not searched. The first matching text is kept, since the
      // snippet must be cut from the response that holds the match.
      if (r.Type == "text" && Lower(r.Content).find(needle) != std::string::npos) {
        answer = &r;
        break;
      }
    }
    if (!in_question && !answer) continue;
    SearchHit hit{.entry = {.TopicID = t.id,
                            .ParentID = t.parentId,
                            .TopicName = t.name,
                            .SessionType = std::string(toolkind::kAgentSessionType),
                            .TimeStr = TimeText(turn.Timestamp)},
                  .time = turn.Timestamp};
    // Only a side that matched gets a snippet: a hit in the answer alone leaves Preview empty. The
    // fields not named above, such as WorkDir and Sender, stay at their defaults.
    if (in_question) hit.entry.Preview = Snippet(turn.Question, needle, kQuestionSnippetRunes);
    if (answer) hit.entry.AIReplyPreview = Snippet(answer->Content, needle, kAnswerSnippetRunes);
    return hit;
  }
  return std::nullopt;
}

}  // namespace

// Searches each agent topic in a thread of its own, gathers at most one hit per topic and returns
// them newest first.
std::vector<GlobalChatEntry> HistoryViews::SearchConversations(const std::string& query,
                                                               int limit) const {
  const std::string needle = Lower(common::TrimSpace(query));
  // An empty needle would be found in every text, so a blank query stops here instead of matching
  // all turns.
  if (needle.empty()) return {};
  acp::ChatStore& store = *chats_;

  std::mutex mu;
  std::vector<SearchHit> hits;  // guarded by mu
  // Takes the pointer by value, so each thread holds the topic for as long as it searches. The
  // captured references stay valid because the threads are joined before this function's locals go
  // away.
  auto search = [&](topic::TopicPtr t) {
    try {
      if (auto hit = SearchTopic(store, *t, needle)) {
        std::lock_guard lock(mu);
        hits.push_back(std::move(*hit));
      }
    } catch (const std::exception& e) {  // the top of a search thread
      // An exception that left a thread's function would end the process. Caught here, it costs
      // only this topic's hit and the others still count.
      common::Log("app", "SearchConversations({}): {}", ACPShortID(t->id), e.what());
    }
  };
  {
    // The inner block is what makes the hits readable without the lock afterwards: destroying the
    // vector joins each thread. It must stay inside the lifetime of mu and hits.
    std::vector<std::jthread> tasks;
    for (const auto& t : topics_->List()) {
      if (t->workDir.empty() || !toolkind::IsAgentSession(*t)) continue;
      try {
        tasks.emplace_back(search, t);
      } catch (const std::system_error&) {
        search(t);  // no thread to spare: search this topic here
      }
    }
  }  // every task joined here

  // Hits arrive in the order the threads finish, so the sort must come before the cut to the
  // limit. Turns without a time go last, and hits with equal times keep their order of arrival.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const SearchHit& a, const SearchHit& b) { return Before(b.time, a.time); });
  if (limit <= 0) limit = kDefaultSearchLimit;
  if (hits.size() > static_cast<std::size_t>(limit)) hits.resize(limit);
  std::vector<GlobalChatEntry> out;
  out.reserve(hits.size());
  for (auto& h : hits) out.push_back(std::move(h.entry));
  return out;
}

// ---- image references ----

namespace {

// Gathers one entry per normalized path over all turns. index holds positions in refs, which stay
// right while refs only grows at its end; after refs is sorted the index no longer fits and Add
// must not be called. topic and topic_id are references and must outlive the walk.
struct ImageWalk {
  const topic::Topic& topic;
  const std::string& topic_id;
  bool remote = false;
  std::vector<TopicImageRef> refs;
  std::map<std::string, std::size_t> index;  // path -> position in refs

  // The path as listed: file URLs unwrapped, relative local paths joined to the work dir.
  std::string Normalize(std::string_view raw) const {
    std::string p(common::TrimSpace(raw));
    if (p.empty()) return p;
    // Function-local statics compile each pattern once, and a compiled RE2 may be used by several
    // threads at once.
    static const re2::RE2 kDrive("^[A-Za-z]:");
    static const re2::RE2 kURLDrive("^/[A-Za-z]:");
    if (p.starts_with("file://")) {
      p.erase(0, 7);
      // "file:///C:/x" names the drive path; "file:///home/x" keeps its root.
      if (RE2::PartialMatch(p, kURLDrive)) p.erase(0, 1);
    }
    // Remote paths are left as written, because joining and normalizing follow the rules of the
    // local file system.
    if (remote || p.starts_with("/") || RE2::PartialMatch(p, kDrive)) return p;
    // With the work directory "/w", "img/../a.png" becomes "/w/a.png". Different spellings of one
    // file thus share a key in index and are listed once.
    std::string joined = (fs::path(topic.workDir) / p).lexically_normal().string();
    if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    return joined;
  }

  void Add(std::string_view raw, const acp::ChatTurn& turn, const char* from) {
    const std::string path = Normalize(raw);
    if (path.empty()) return;
    // A turn without a time counts as 0. It therefore takes an entry over from any turn dated
    // after 1970, and it sorts to the end of the list.
    const std::int64_t at = turn.Timestamp ? common::UnixMillis(turn.Timestamp->time) : 0;
    const auto found = index.find(path);
    if (found != index.end()) {
      TopicImageRef& ref = refs[found->second];
      // For a path seen at 2000 and then at 1000 the entry moves to the turn at 1000; one seen
      // again at 3000 changes nothing. On equal times the first one found stays.
      if (at >= ref.Timestamp) return;  // the earliest turn keeps the entry
      ref.TurnID = turn.ID;
      ref.Timestamp = at;
      ref.QuestionSnippet = common::CutRunes(common::TrimSpace(turn.Question), kImageQuestionRunes);
      ref.From = from;
      return;
    }
    // The position must be taken before push_back, while size() is still the index the new entry
    // will get.
    index.emplace(path, refs.size());
    refs.push_back(
        {.Path = path,
         .TopicID = topic_id,
         .TurnID = turn.ID,
         .Timestamp = at,
         .QuestionSnippet = common::CutRunes(common::TrimSpace(turn.Question), kImageQuestionRunes),
         .From = from});
  }

  void Walk(const acp::ChatTurn& turn) {
    // The user's images are marked in the question as 请看图:[path], and the path ends at the first
    // "]" and can't span lines.
    static const re2::RE2 kUserImage(R"(请看图:\[([^\]\n]+)\])");
    // The target ends at the first ")" and may hold no white space, so a link with a title after
    // its path does not match.
    static const re2::RE2 kMarkdownImage(R"(!\[[^\]]*\]\(([^)\s]+)\))");
    // The piece is a view into the turn's text, and each match moves its start past what was
    // found. That is how the loop reaches every image and ends.
    re2::StringPiece question(turn.Question);
    std::string target;
    while (RE2::FindAndConsume(&question, kUserImage, &target)) Add(target, turn, "user");
    for (const auto& r : turn.Responses) {
      if (r.Type != "text" || r.Content.empty()) continue;
      re2::StringPiece answer(r.Content);
      while (RE2::FindAndConsume(&answer, kMarkdownImage, &target)) {
        // The lower-cased copy serves only the scheme test, so "HTTPS:" is caught too; the path is
        // added in its own spelling. Web and inline data images are skipped because they name no
        // file.
        const std::string lower = Lower(target);
        if (lower.starts_with("http:") || lower.starts_with("https:") ||
            lower.starts_with("data:")) {
          continue;
        }
        Add(target, turn, "assistant");
      }
    }
  }
};

}  // namespace

// An empty id or a topic without a work directory is an error here, while a topic without stored
// history gives an empty list.
std::vector<TopicImageRef> HistoryViews::ListTopicImages(const std::string& topic_id) const {
  if (topic_id.empty()) throw common::Error("topicId 为空");
  const topic::TopicPtr t = topics_->Get(topic_id);
  if (t->workDir.empty()) throw common::Error(fmt::format("话题 {} 没有工作目录", topic_id));
  const auto history = chats_->LoadFullHistory(topic_id, t->workDir, 0);
  if (!history) return {};

  ImageWalk walk{.topic = *t, .topic_id = topic_id, .remote = project::IsRemoteWorkDir(t->workDir)};
  for (const auto& turn : history->Turns) walk.Walk(turn);
  // Newest first. Images with the same time, such as several from one turn, keep the order in
  // which they were found.
  std::stable_sort(
      walk.refs.begin(), walk.refs.end(),
      [](const TopicImageRef& a, const TopicImageRef& b) { return a.Timestamp > b.Timestamp; });
  // A member of a local object is not moved implicitly on return, so without std::move the list
  // would be copied.
  return std::move(walk.refs);
}

}  // namespace pendrel::app
