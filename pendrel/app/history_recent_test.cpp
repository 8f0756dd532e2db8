// Transcript views, recent chats, conversation search and image references of the hub,
// over real transcript files, input histories and day files.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/paths.h"
#include "common/timefmt.h"
#include "pendrel/acp/chatstore.h"
#include "pendrel/app/acp_hub_test.h"
#include "pendrel/app/app.h"
#include "pendrel/app/history_views.h"
#include "pendrel/app/hub_test.h"
#include "pendrel/project/paths.h"
#include "pendrel/topic/store.h"
#include "pendrel/topic/topic.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Dereferences the parse result without checking it, so every caller has to pass well-formed RFC
// 3339 text. The offset written in the text matters: several expectations below print the wall
// clock in that same offset.
common::ZonedTime At(const std::string& rfc3339) { return *common::ParseRfc3339(rfc3339); }

// One transcript block as the chat logger writes it.
std::string Block(const std::string& sender, const std::string& time, const std::string& content) {
  // The leading newline and the two rulers of 80 and 40 equals signs frame the header, so blocks
  // can be concatenated directly to form a transcript with several messages. The time is copied as
  // given, which lets a test use a full date and time or a bare "09:30".
  return "\n" + std::string(80, '=') + "\n发送人：" + sender + "\n时间：" + time + "\n" +
         std::string(40, '=') + "\n" + content + "\n";
}

// One JSON line of an input history. The text goes in unescaped, so it must not contain quotes,
// backslashes or line breaks.
std::string Record(const std::string& time, const std::string& text) {
  return "{\"t\":\"" + time + "\",\"v\":\"" + text + "\"}\n";
}

// Fixture with two ways to set up topics: Local with LoadTopics for records whose times and
// parents must be exact, and NewTopic for topics created through the running hub. Transcripts and
// turns are then written to disk behind the hub's back, so the tests exercise its reading side.
class RecentTest : public HubTest {
 protected:
  // Replaces the hub's topics with these records (written before a fresh start).
  void LoadTopics(const std::vector<topic::Topic>& topics) {
    // The old hub is shut down and destroyed before the file is written, so nothing it saves on
    // the way out can replace these records. The new hub must start after the write, and any topic
    // pointer taken from the old one no longer belongs to hub_.
    hub_->Shutdown();
    hub_.reset();
    test::WriteText(home_.DataDir() / "topics.json", topic::EncodeDocument(topics));
    hub_ = NewApp();
    hub_->SetHeadless();
    hub_->Startup(nullptr);
  }
  // Builds a record in memory; the hub knows nothing of it until it is passed to LoadTopics. All
  // activity times stay unset, so each test sets just those it wants to rank by.
  topic::Topic Local(const std::string& id, const std::string& session_type = "cli") {
    topic::Topic t;
    t.id = id;
    t.name = "name-" + id;
    t.workDir = Work(id);
    t.sessionType = session_type;
    return t;
  }
  // An empty work_dir means a directory derived from the name, so distinct names keep the topics'
  // files apart. The image test passes an ssh address here to get a remote topic.
  topic::TopicPtr NewTopic(const std::string& name, const std::string& work_dir = "") {
    return hub_->TopicStore()->Create(name, "", work_dir.empty() ? Work(name) : work_dir, "t", "",
                                      "", "simple", "acp");
  }
  void WriteTranscript(const std::string& work_dir, const std::string& blocks) {
    test::WriteText(
        fs::path(project::LocalPendrelDir(work_dir)) / "chat" / "2026-01" / "2026-01-02.txt",
        blocks);
  }
  acp::ChatTurn Turn(const std::string& id, const std::string& question, const std::string& time,
                     std::vector<acp::ChatResponse> responses = {}) {
    acp::ChatTurn t;
    t.ID = id;
    t.Question = question;
    t.Timestamp = At(time);
    t.Responses = std::move(responses);
    return t;
  }
  // The type decides whether a response counts as an answer: search must match "text" responses
  // but skip "thinking" ones.
  static acp::ChatResponse Text(const std::string& content, const std::string& type = "text") {
    return acp::ChatResponse{.ID = "r", .Type = type, .Content = content};
  }
  // Day files are shared: a second store over the same work directory writes what the
  // hub's store reads.
  void Store(const topic::Topic& t, const std::vector<acp::ChatTurn>& turns) {
    // Turns are appended one at a time in the given order, so callers list them oldest first.
    acp::ChatStore store;
    for (const auto& turn : turns) store.AppendTurn(t.id, t.workDir, turn);
  }
};

// ---- transcript views ----

TEST_F(RecentTest, TranscriptSummaryText) {
  const auto t = NewTopic("summary");
  EXPECT_EQ(hub_->GetRecentChatHistory(t->id, 30), "");  // no transcript yet
  WriteTranscript(t->workDir, Block("AI", "2026-01-02 15:04:05", "l1\nl2\nl3\nl4\nl5\nl6\nl7") +
                                  Block("用户 [timer]", "09:30", "hi"));

  // The AI message has seven lines: five are shown and the remaining two become the omission line.
  // Times shrink to hours and minutes, so "2026-01-02 15:04:05" gives 15:04 while "09:30" stays as
  // it is. The sender "用户 [timer]" still gets the user colour, 36, rather than the 32 used for the
  // AI.
  const std::string want =
      "\r\n\x1b[2m── 聊天历史（最近 2 条）─────────────────────────────────────\x1b[0m\r\n"
      "\x1b[2;32m[15:04] AI\x1b[0m\r\n"
      "  \x1b[2ml1\x1b[0m\r\n  \x1b[2ml2\x1b[0m\r\n  \x1b[2ml3\x1b[0m\r\n"
      "  \x1b[2ml4\x1b[0m\r\n  \x1b[2ml5\x1b[0m\r\n"
      "  \x1b[2m... (2 行省略)\x1b[0m\r\n"
      "\x1b[2;36m[09:30] 用户 [timer]\x1b[0m\r\n"
      "  \x1b[2mhi\x1b[0m\r\n"
      "\x1b[2m──────────────────────────────────────────────────────────\x1b[0m\r\n\r\n";
  EXPECT_EQ(hub_->GetRecentChatHistory(t->id, 30), want);
  EXPECT_EQ(hub_->GetRecentChatHistory("no-such-topic", 30), "");
  // No recorded output: the terminal view falls back to the same summary.
  EXPECT_EQ(hub_->GetTerminalHistory(t->id), want);
}

TEST_F(RecentTest, TerminalHistoryPrefersSessionOutput) {
  settings::CLITool tool;
  tool.ID = "sh";
  tool.Kind = "other";
  tool.Name = "sh";
  tool.Command = "/bin/sh";
  // Prints once and then stays alive, so the session is still running while the test polls. With
  // exec, sleep takes over the shell's process, leaving a single process to stop.
  tool.Args = settings::StringList{"-c", "echo LIVE-OUTPUT; exec sleep 30"};
  tool.Enabled = true;
  auto s = hub_->GetSettings();
  s.tools.push_back(tool);
  hub_->SaveSettings(s);
  const auto t =
      hub_->TopicStore()->Create("live", "", Work("live"), "sh", "", "", "simple", "cli");
  // Gives the fallback something to show; without a transcript, the missing summary header checked
  // below would prove nothing.
  WriteTranscript(t->workDir, Block("AI", "2026-01-02 15:04:05", "from the transcript"));

  hub_->StartSession(t->id);
  std::string out;
  // The process writes its output asynchronously after StartSession, so the history is polled
  // until the marker appears. The last value read stays in out for the check that follows.
  EXPECT_TRUE(test::Eventually([&] {
    out = hub_->GetTerminalHistory(t->id);
    return out.find("LIVE-OUTPUT") != std::string::npos;
  }));
  EXPECT_EQ(out.find("聊天历史"), std::string::npos);
  hub_->StopSession(t->id);
}

TEST_F(RecentTest, ChatLogFileInPrivateTempFolder) {
  const auto t = NewTopic("file");
  EXPECT_EQ(hub_->GetChatLogPath(t->id), "");  // no transcript
  WriteTranscript(t->workDir, Block("用户", "2026-01-02 09:00:00", "question\nsecond line") +
                                  Block("AI", "2026-01-02 09:00:05", "answer"));

  const std::string path = hub_->GetChatLogPath(t->id);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), common::PrivateTempDir());
  const std::string name = fs::path(path).filename().string();
  EXPECT_TRUE(name.starts_with("pendrel_chat_") && name.ends_with(".txt")) << name;
  // Unlike the terminal summary, the file holds plain text with full timestamps and no colour
  // codes.
  EXPECT_EQ(test::ReadText(path),
            "=== 聊天历史（最近 2 条）===\n\n"
            "[2026-01-02 09:00:00] 用户\nquestion\nsecond line\n\n"
            "[2026-01-02 09:00:05] AI\nanswer\n\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(hub_->GetChatLogPath(t->id), path);  // a new file per call
  EXPECT_EQ(hub_->GetChatLogPath("no-such-topic"), "");
}

// ---- recent chats ----

TEST_F(RecentTest, RecentChatsOrderAndRows) {
  std::vector<topic::Topic> topics;
  auto add = [&](topic::Topic t) { topics.push_back(std::move(t)); };
  // The times use different offsets, so the expected order holds only if instants are compared. On
  // 3 March in UTC, f is at 22:00:00, a at 21:06:10, b and c at 21:06:05, and d at 21:06:03. The
  // tie goes to c, whose input at 21:06:02 is one second later than b's.
  topic::Topic a = Local("a");
  a.lastActivityAt = At("2026-03-04T05:06:10+08:00");
  add(a);
  topic::Topic b = Local("b");  // same activity as c, older input
  b.lastActivityAt = At("2026-03-04T05:06:05+08:00");
  add(b);
  topic::Topic c = Local("c");
  c.lastActivityAt = At("2026-03-04T05:06:05+08:00");
  add(c);
  topic::Topic d = Local("d", "acp");  // no input; reply time only
  d.lastReplyAt = At("2026-03-03T19:06:03-02:00");
  add(d);
  topic::Topic f = Local("f");  // its input is the newest activity
  add(f);
  topic::Topic child = Local("childtopic");  // a sub-topic reads its own folder
  child.parentId = "a";
  add(child);
  // Has no work directory and must be missing from the rows. Lack of activity is not the reason,
  // since the 500-row test below gets rows for topics without any.
  topic::Topic no_dir = Local("nodir");
  no_dir.workDir = "";
  add(no_dir);
  LoadTopics(topics);

  auto history = [&](const std::string& id, const std::string& dir_in_private = "") {
    return fs::path(project::LocalPendrelDir(Work(id))) / dir_in_private / "input_history.jsonl";
  };
  test::WriteText(history("b"), Record("2026-03-03T21:06:01Z", "from b"));
  test::WriteText(history("c"), Record("2026-03-03T21:06:02Z", "from c"));
  test::WriteText(history("f"), Record("2026-03-03T22:00:00Z", std::string(130, 'x')));
  // The sub-topic's folder under "tabs" is named after the first eight characters of its id:
  // "childtopic" gives "childtop".
  test::WriteText(history("childtopic", "tabs/childtop"), Record("2026-03-01T00:00:00Z", "sub"));

  const auto rows = hub_->GetRecentChatsGlobal(0);
  std::vector<std::string> ids;
  for (const auto& r : rows) {
    ids.push_back(r.TopicID);
    EXPECT_EQ(r.Sender, "用户") << r.TopicID;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"f", "a", "c", "b", "d", "childtopic"}));

  // The input has 130 characters; the preview keeps 120 and marks the cut with an ellipsis.
  EXPECT_EQ(rows[0].Preview, std::string(120, 'x') + "…");
  // Input times are expected in the machine's local zone, so the expectation is computed rather
  // than written out, and the test passes in any zone.
  EXPECT_EQ(rows[0].TimeStr,
            common::FormatLocal(At("2026-03-03T22:00:00Z").time, "%Y-%m-%d %H:%M:%S"));
  EXPECT_EQ(rows[0].LastActivityTime, rows[0].TimeStr);
  // Zones are kept as recorded.
  EXPECT_EQ(common::Json(rows[1]),
            common::Json::parse(R"({"topicId":"a","topicName":"name-a","workDir":")" + Work("a") +
                                R"(","sessionType":"cli","sender":"用户","timeStr":"",)"
                                R"("lastActivityTime":"2026-03-04 05:06:10","preview":"",)"
                                R"("aiReplyTime":"","aiReplyPreview":""})"));
  // The reply time stays in its recorded offset of -02:00, though d was ranked by the instant
  // 21:06:03 UTC.
  EXPECT_EQ(rows[4].AIReplyTime, "2026-03-03 19:06:03");
  EXPECT_EQ(rows[4].AIReplyPreview, "");  // no conversation in memory
  EXPECT_EQ(rows[5].ParentID, "a");
  EXPECT_EQ(rows[5].Preview, "sub");
  EXPECT_EQ(common::Json(rows[5])["parentId"], "a");

  EXPECT_EQ(hub_->GetRecentChatsGlobal(2).size(), 2u);
}

TEST_F(RecentTest, RecentChatsLimitBelowOneKeepsFiveHundred) {
  std::vector<topic::Topic> topics;
  // One topic more than the default limit, so a missing default would show up as 501 rows.
  for (int i = 0; i < 501; ++i) topics.push_back(Local("t" + std::to_string(i)));
  LoadTopics(topics);
  EXPECT_EQ(hub_->GetRecentChatsGlobal(0).size(), 500u);
  EXPECT_EQ(hub_->GetRecentChatsGlobal(-3).size(), 500u);
  // An explicit limit may exceed 500, so 500 is the default for values below one and not an upper
  // bound.
  EXPECT_EQ(hub_->GetRecentChatsGlobal(501).size(), 501u);
}

// ---- conversation search ----

TEST_F(RecentTest, SearchConversations) {
  const auto lower = NewTopic("lower");
  Store(*lower, {Turn("l1", "please fix the login bug", "2026-01-05T10:00:00+08:00")});
  const auto window = NewTopic("window");
  // The text is 300 characters long with the match at position 200. The preview keeps 50
  // characters on each side of the six-character match, hence substr(150, 106), and both ends are
  // cut, hence two ellipses.
  const std::string long_q = std::string(200, 'a') + "needle" + std::string(94, 'b');
  Store(*window, {Turn("w1", long_q, "2026-01-04T10:00:00Z")});
  const auto answer = NewTopic("answer");
  Store(*answer, {Turn("a1", "unrelated", "2026-01-03T10:00:00Z",
                       {Text("needle in a thought", "thinking"), Text("no match"),
                        Text("the answer has a NEEDLE inside")})});
  const auto thought = NewTopic("thought");
  // This turn is dated later than the other needle turns, so if thoughts were searched it would
  // appear as the first row.
  Store(*thought, {Turn("th1", "unrelated", "2026-01-07T10:00:00Z",
                        {Text("needle in a thought", "thinking")})});
  const auto first = NewTopic("first");
  // Both turns match, yet the topic yields one row built from the older one. That also places it
  // last: by its newer turn of 6 January it would come before window, dated 4 January.
  Store(*first, {Turn("f1", "needle, the older", "2026-01-01T10:00:00Z"),
                 Turn("f2", "needle, the newer", "2026-01-06T10:00:00Z")});

  // The query is trimmed and compared without regard to case.
  const auto login = hub_->SearchConversations("  LOGIN ", 10);
  ASSERT_EQ(login.size(), 1u);
  EXPECT_EQ(common::Json(login[0]),
            common::Json::parse(R"({"topicId":")" + lower->id +
                                R"(","topicName":"lower","workDir":"","sessionType":"acp",)"
                                R"("sender":"","timeStr":"2026-01-05 10:00:00",)"
                                R"("lastActivityTime":"","preview":"please fix the login bug",)"
                                R"("aiReplyTime":"","aiReplyPreview":""})"));

  // A limit of zero does not mean zero rows; it still returns all three matches.
  const auto rows = hub_->SearchConversations("Needle", 0);
  ASSERT_EQ(rows.size(), 3u);  // newest first; the thought alone is no match
  EXPECT_EQ(rows[0].TopicID, window->id);
  EXPECT_EQ(rows[0].Preview, "…" + long_q.substr(150, 106) + "…");
  EXPECT_EQ(rows[0].AIReplyPreview, "");
  EXPECT_EQ(rows[1].TopicID, answer->id);
  // The question did not match, so its preview stays empty and the matching answer fills the reply
  // preview instead.
  EXPECT_EQ(rows[1].Preview, "");
  EXPECT_EQ(rows[1].AIReplyPreview, "the answer has a NEEDLE inside");
  EXPECT_EQ(rows[2].TopicID, first->id);
  EXPECT_EQ(rows[2].TimeStr, "2026-01-01 10:00:00");
  EXPECT_EQ(rows[2].Preview, "needle, the older");

  EXPECT_EQ(hub_->SearchConversations("needle", 1).size(), 1u);
  EXPECT_TRUE(hub_->SearchConversations(" \t", 10).empty());
  // Finding nothing first shows that the next hit comes from the turn stored in between. That hit
  // also shows that case folding covers letters beyond ASCII, and that turns written after earlier
  // searches are seen.
  EXPECT_EQ(hub_->SearchConversations("ÄPFEL", 10).size(), 0u);
  Store(*lower, {Turn("l2", "grüne äpfel", "2026-01-08T10:00:00Z")});
  EXPECT_EQ(hub_->SearchConversations("ÄPFEL", 10).size(), 1u);
}

TEST_F(RecentTest, SearchReadsOnlyNewestFiveHundredTurns) {
  const auto t = NewTopic("deep");
  std::vector<acp::ChatTurn> turns;
  const auto base = At("2025-01-01T00:00:00Z").time;
  for (int i = 0; i < 501; ++i) {
    // One day file per turn keeps every write small.
    const auto at = common::ZonedTime{base + std::chrono::days(i), 0};
    // Turn 0 is the oldest of the 501 and alone holds the needle, so it falls just outside the
    // newest 500.
    turns.push_back(Turn("d" + std::to_string(i), i == 0 ? "needle long ago" : "other",
                         common::FormatRfc3339(at)));
  }
  Store(*t, turns);
  EXPECT_TRUE(hub_->SearchConversations("needle", 10).empty());
  // Hundreds of turns match, but they belong to one topic and so give one row.
  EXPECT_EQ(hub_->SearchConversations("other", 10).size(), 1u);
}

// ---- image references ----

struct ImageTurn {
  // An empty answer stands for a turn without any response.
  std::string question, answer;
};
struct ImageWant {
  std::string path;  // "WORK/" stands for the work directory
  std::string from;
  int turn;  // index into the case's turns
};
struct ImageCase {
  std::string name;
  bool remote;
  std::vector<ImageTurn> turns;  // one minute apart, oldest first
  std::vector<ImageWant> want;   // newest first
};

TEST_F(RecentTest, ListTopicImages) {
  // A path referenced twice keeps its first entry: the later "![shot](a.png)" resolves to the same
  // file as the user's marker, so the result stays "user" with turn 0. Web and data addresses are
  // skipped whatever their letter case, and the name containing a space gives no entry.
  // "./sub/../f.png" is reduced to f.png before being joined to the work directory, while absolute
  // paths are not joined. Images within one turn keep their order in the text.
  const std::vector<ImageCase> cases = {
      {"user marker joined",
       false,
       {{"看看 请看图:[a.png] 谢谢", ""}},
       {{"WORK/a.png", "user", 0}}},
      {"later answer keeps the earlier entry",
       false,
       {{"请看图:[a.png]", ""}, {"again", "![shot](a.png)"}},
       {{"WORK/a.png", "user", 0}}},
      {"urls skipped, file url unwrapped, paths cleaned",
       false,
       {{"q",
         "![a](http://x/a.png) ![b](HTTPS://x/b.png) ![c](data:image/png;base64,AA) "
         "![d](file:///C:/img/d.png) ![e](/abs/e.png) ![f](./sub/../f.png) ![g](my pic.png) "
         "![h](file:///abs/h.png)"}},
       {{"C:/img/d.png", "assistant", 0},
        {"/abs/e.png", "assistant", 0},
        {"WORK/f.png", "assistant", 0},
        {"/abs/h.png", "assistant", 0}}},
      {"newest first",
       false,
       {{"请看图:[old.png]", ""}, {"请看图:[new.png]", ""}},
       {{"WORK/new.png", "user", 1}, {"WORK/old.png", "user", 0}}},
      {"remote keeps relative paths", true, {{"请看图:[a.png]", ""}}, {{"a.png", "user", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Subtracting addresses gives the case's index, which works because c is a reference into the
    // vector and not a copy. Each case thus gets its own topic and directory.
    const std::string name = "img" + std::to_string(&c - cases.data());
    const auto t = NewTopic(name, c.remote ? "ssh://me@host/" + name : "");
    std::vector<acp::ChatTurn> turns;
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      std::vector<acp::ChatResponse> responses;
      if (!c.turns[i].answer.empty()) responses.push_back(Text(c.turns[i].answer));
      // The index fills the last digit of the minute, so a case can have at most ten turns before
      // the timestamp becomes malformed.
      turns.push_back(Turn("turn" + std::to_string(i), c.turns[i].question,
                           "2026-01-02T10:0" + std::to_string(i) + ":00Z", responses));
    }
    Store(*t, turns);
    const auto got = hub_->ListTopicImages(t->id);
    // Must stop on a mismatch, because the loop below indexes both lists by the same position. It
    // leaves the whole test, so later cases do not run.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      std::string want_path = c.want[i].path;
      // Drops four characters and keeps the slash: "WORK/a.png" becomes the work directory
      // followed by "/a.png".
      if (want_path.starts_with("WORK/")) want_path = t->workDir + want_path.substr(4);
      EXPECT_EQ(got[i].Path, want_path);
      EXPECT_EQ(got[i].From, c.want[i].from);
      EXPECT_EQ(got[i].TurnID, turns[c.want[i].turn].ID);
      EXPECT_EQ(got[i].Timestamp, common::UnixMillis(turns[c.want[i].turn].Timestamp->time));
      EXPECT_EQ(got[i].TopicID, t->id);
    }
  }
}

TEST_F(RecentTest, ImageQuestionSnippetAndErrors) {
  const auto t = NewTopic("snippet");
  // The marker has 11 characters and the filler 89. The snippet keeps the first 60, so 49 of the
  // filler remain before the ellipsis. Counting is by character, not by byte, as the Chinese
  // letters take several bytes each, and the leading blanks are trimmed first.
  const std::string question = "请看图:[z.png]" + std::string(89, 'q');  // 100 characters
  Store(*t, {Turn("s1", "  \t" + question, "2026-01-02T10:00:00Z")});
  const auto got = hub_->ListTopicImages(t->id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].QuestionSnippet, "请看图:[z.png]" + std::string(49, 'q') + "…");
  EXPECT_EQ(common::Json(got[0]),
            common::Json::parse(R"({"path":")" + t->workDir + R"(/z.png","topicId":")" + t->id +
                                R"(","turnId":"s1","timestamp":1767348000000,"questionSnippet":")" +
                                got[0].QuestionSnippet + R"(","from":"user"})"));

  EXPECT_TRUE(hub_->ListTopicImages(NewTopic("empty")->id).empty());  // no turns
  EXPECT_EQ(test::ErrorOf([&] { hub_->ListTopicImages(""); }), "topicId 为空");
  EXPECT_EQ(test::ErrorOf([&] { hub_->ListTopicImages("nope"); }), "话题 nope 不存在");
  topic::Topic no_dir;
  no_dir.id = "nodir";
  no_dir.sessionType = "acp";
  // Replaces the hub and all its topics, so it comes after every check that uses the topics
  // created above.
  LoadTopics({no_dir});
  EXPECT_EQ(test::ErrorOf([&] { hub_->ListTopicImages("nodir"); }), "话题 nodir 没有工作目录");
}

// ---- agent-protocol row with a live conversation ----

class RecentACPTest : public ACPHubTest {
 protected:
  // The topic file has to exist before the base SetUp brings up the hub, since topics are loaded
  // at startup. The tool is added afterwards because that needs the running hub; its id must equal
  // the topic's toolId for the session to find it.
  void SetUp() override {
    topic::Topic t;
    t.id = "acp-recent-topic";
    t.name = "acp";
    t.workDir = Work("acp");
    t.toolId = "hub";
    t.sessionType = "acp";
    t.lastReplyAt = At("2026-01-02T03:04:05+08:00");
    fs::create_directories(t.workDir);
    test::WriteText(home_.DataDir() / "topics.json", topic::EncodeDocument({t}));
    ACPHubTest::SetUp();
    // A skip raised in the base SetUp returns from that function alone, so it has to be checked
    // here before the hub is used.
    if (IsSkipped()) return;
    AddTool(AgentTool("hub"));
  }
};

TEST_F(RecentACPTest, ReplyTimeFromTopicWhileTurnRuns) {
  const std::string id = "acp-recent-topic";
  hub_->StartSession(id);
  // The prompt is sent from its own thread so that the test can poll while the turn is in
  // progress. The thread joins when the test's scope ends, and id is declared before it so that
  // the captured reference outlives it.
  std::jthread turn([&] {
    try {
      hub_->ACPSendPrompt(id, "slow 20000", "", "turn-1", "");
    } catch (const std::exception& e) {
      // An exception leaving the thread function would terminate the whole test program, so it is
      // turned into an ordinary failure.
      ADD_FAILURE() << e.what();
    }
  });
  GlobalChatEntry row;
  // The preview comes from the live conversation, so it appears some time after the prompt is
  // sent. EXPECT is used so that a timeout still reaches the cancel below; returning early would
  // leave the thread's join waiting for the slow turn.
  EXPECT_TRUE(test::Eventually([&] {
    const auto rows = hub_->GetRecentChatsGlobal(10);
    if (rows.empty()) return false;
    row = rows[0];
    return row.AIReplyPreview == "working";
  }));
  // The live turn started later; the topic's own reply time still wins.
  EXPECT_EQ(row.AIReplyTime, "2026-01-02 03:04:05");
  // Ends the slow turn so that the sending thread can return and be joined.
  hub_->ACPCancel(id);
}

}  // namespace
}  // namespace pendrel::app
