/*
 * Tests the chat store, which keeps the turns and system notes of one topic in one JSON file per
 * day, with a cache of turns in front of them. Small builders make turns, tool calls and whole
 * days, and a fixture gives each test a fresh home, work folder and store. Some tests write day
 * files directly, as if an earlier run had left them, and then go through the store; others go
 * through the store and then read the files. Comparing the two sides shows what comes from the
 * cache and what from disk. Merging by id, time order, corrupt files, limits and concurrent
 * writers are pinned this way.
 */
#include "pendrel/acp/chatstore.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/timefmt.h"
#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::WriteText;

// The result is optional: turns store it as it is, while system notes need a real time and so
// dereference it.
TurnTime At(const char* rfc3339) { return common::ParseRfc3339(rfc3339); }

// A null time leaves the turn without a timestamp, which is different from passing the zero time
// as text. The question doubles as a content marker, so tests can tell which copy of a repeated id
// survived.
ChatTurn Turn(std::string id, const char* time, std::string question = "q") {
  ChatTurn t;
  t.ID = std::move(id);
  t.Question = std::move(question);
  t.Timestamp = time ? At(time) : std::nullopt;
  return t;
}

ChatToolCall Tool(std::string id, std::string tool, std::string status) {
  ChatToolCall c;
  c.ID = std::move(id);
  c.Tool = std::move(tool);
  c.Status = std::move(status);
  return c;
}

// Reduces turns to their ids in order, so one comparison checks count, identity and order
// together.
std::vector<std::string> Ids(const std::vector<ChatTurn>& turns) {
  std::vector<std::string> ids;
  for (const ChatTurn& t : turns) ids.push_back(t.ID);
  return ids;
}

// Gives bare file names, so callers join them with the folder again to open one. Sorting is needed
// because directory iteration has no fixed order. The folder must exist, or the iterator throws.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// The exact bytes expected for PinnedDay, key order and two-space indentation included. It fixes
// which empty values are written and which are left out: empty responses and toolCalls become
// null, while a zero duration, empty items and a zero "at" vanish. A missing timestamp is written
// as the zero time, and the characters <, > and & are escaped.
constexpr char kPinnedDay[] = R"({
  "date": "2024-05-01",
  "turns": [
    {
      "id": "",
      "question": "",
      "timestamp": "0001-01-01T00:00:00Z",
      "responses": null,
      "toolCalls": null
    },
    {
      "id": "turn-1",
      "question": "why \u003cx\u003e \u0026 y?",
      "timestamp": "2024-05-01T09:30:00.5+08:00",
      "durationMs": 1500,
      "responses": [
        {
          "id": "turn-1-r0",
          "type": "text",
          "content": "ok",
          "at": 1714527000500
        },
        {
          "id": "turn-1-r1",
          "type": "thinking",
          "content": "hmm"
        }
      ],
      "toolCalls": [
        {
          "id": "call-1",
          "responseId": "turn-1-r0",
          "tool": "read",
          "title": "Read a.txt",
          "status": "error",
          "input": "{\"path\":\"a.txt\"}",
          "output": "hi",
          "error": "denied",
          "at": 1714527001000
        }
      ],
      "items": [
        {
          "type": "text",
          "response": {
            "id": "turn-1-r0",
            "type": "text",
            "content": "ok",
            "at": 1714527000500
          }
        },
        {
          "type": "tool",
          "tool": {
            "id": "call-1",
            "tool": "read",
            "status": "running"
          }
        }
      ],
      "usage": {
        "inputTokens": 1,
        "outputTokens": 2,
        "totalTokens": 3
      },
      "modelId": "m-1",
      "source": "local",
      "outcome": "complete_ack"
    }
  ],
  "systemNotes": [
    {
      "id": "note-1",
      "kind": "error",
      "content": "boom",
      "timestamp": "2024-05-01T10:00:00Z"
    }
  ]
})";

// Builds the value behind kPinnedDay: one turn with nothing set and one with its optional parts
// filled, so both the written and the omitted form of a key are covered.
DailyFile PinnedDay() {
  ChatTurn full = Turn("turn-1", "2024-05-01T09:30:00.5+08:00", "why <x> & y?");
  full.DurationMS = 1500;
  // The same instant as the turn's timestamp, in milliseconds: 09:30:00.5 at +08:00 is 01:30:00.5
  // UTC, which is 1714527000500.
  const ChatResponse text{"turn-1-r0", "text", "ok", 1714527000500};
  // The second response has 0 as its time, which is why its "at" key is absent from the expected
  // text.
  full.Responses = {text, {"turn-1-r1", "thinking", "hmm", 0}};
  full.ToolCalls = {{"call-1", "turn-1-r0", "read", "Read a.txt", "error", R"({"path":"a.txt"})",
                     "hi", "denied", 1714527001000}};
  // An item holds either a response or a tool, and the other side stays nullopt. The tool here is
  // a separate copy whose status differs from the entry in ToolCalls, so a mix-up of the two would
  // show.
  full.Items = {{"text", text, std::nullopt},
                {"tool", std::nullopt, Tool("call-1", "read", "running")}};
  full.Usage = ChatUsage{1, 2, 3};
  full.ModelID = "m-1";
  full.Source = "local";
  full.Outcome = "complete_ack";
  // The first turn passes an empty question explicitly, because the default of Turn would write
  // "q".
  return {"2024-05-01",
          {Turn("", nullptr, ""), full},
          {{"note-1", "error", "boom", *At("2024-05-01T10:00:00Z")}}};
}

// Encoding is compared with the pinned text first, then decoded and encoded again. The second
// comparison catches a field that is written but not read back, without needing equality operators
// on the types.
TEST(ChatStoreJson, PinsDayFileAndReadsItBack) {
  const std::string written = EncodeDailyFile(PinnedDay());
  EXPECT_EQ(written, kPinnedDay);

  DailyFile back;
  from_json(common::ParseJson(written), back);
  EXPECT_EQ(EncodeDailyFile(back), written);
  // The zero time in the file reads back as no timestamp, so the two forms convert into each other
  // without loss.
  EXPECT_FALSE(back.Turns[0].Timestamp.has_value());
  // Decoding alone leaves an open tool as "running"; turning it into "completed" belongs to the
  // loaders tested further down.
  EXPECT_EQ(back.Turns[1].Items[1].Tool->Status, "running");
}

// Each bad text is valid JSON with a wrong type at a different depth: the root, a list, a turn
// field, a date, and a fractional number where an integer is needed. Strictness matters, as a
// failed read is what marks a day file as corrupt.
TEST(ChatStoreJson, WrongKeyTypesFailAndNullOrEmptyListsRead) {
  for (const char* bad : {R"({"turns": {}})", R"({"turns": [{"durationMs": "5"}]})",
                          R"({"turns": [{"timestamp": "yesterday"}]})", R"({"date": 7})",
                          R"({"turns": [{"responses": [{"at": 1.5}]}]})", "[]"}) {
    DailyFile d;
    EXPECT_ANY_THROW(from_json(common::ParseJson(bad), d)) << bad;
  }
  DailyFile d;
  // An empty list, a null list and an unknown key "x" are all accepted, and the missing date does
  // not fail either.
  from_json(common::ParseJson(R"({"turns": [{"responses": [], "toolCalls": null, "x": 1}]})"), d);
  ASSERT_EQ(d.Turns.size(), 1u);
  EXPECT_TRUE(d.Turns[0].Responses.empty());
}

// Covers the rule for merging turns with one id: the copy that comes later in the input gives the
// content, while the earliest known time is kept. Input position, not timestamp, decides which
// content wins.
TEST(ChatStoreOrder, NormalizeTable) {
  struct Case {
    const char* name;
    std::vector<ChatTurn> in;
    std::vector<std::string> ids;        // result order
    std::vector<std::string> questions;  // result content
    std::vector<const char*> times;      // result timestamps (nullptr: none)
  };
  // In the last case "b" at 00:00 UTC and the turn "3" at 08:00+08:00 are the same instant, so
  // they keep their input order. "z" has no time and sorts first, giving 4, 2, 3, 1. The two empty
  // ids are not treated as duplicates of each other.
  const Case cases[] = {
      {"later content, earlier time",
       {Turn("a", "2024-01-02T00:00:00Z", "old"), Turn("a", "2024-01-03T00:00:00Z", "new")},
       {"a"},
       {"new"},
       {"2024-01-02T00:00:00Z"}},
      {"later copy earlier in time keeps its own",
       {Turn("a", "2024-01-03T00:00:00Z", "old"), Turn("a", "2024-01-02T00:00:00Z", "new")},
       {"a"},
       {"new"},
       {"2024-01-02T00:00:00Z"}},
      {"a time wins over none",
       {Turn("a", "2024-01-02T00:00:00Z", "old"), Turn("a", nullptr, "new")},
       {"a"},
       {"new"},
       {"2024-01-02T00:00:00Z"}},
      {"none gives way to a time",
       {Turn("a", nullptr, "old"), Turn("a", "2024-01-02T00:00:00Z", "new")},
       {"a"},
       {"new"},
       {"2024-01-02T00:00:00Z"}},
      {"empty ids all kept, zero time first, ties stable",
       {Turn("", "2024-01-02T00:00:00Z", "1"), Turn("b", "2024-01-01T00:00:00+00:00", "2"),
        Turn("", "2024-01-01T08:00:00+08:00", "3"), Turn("z", nullptr, "4")},
       {"z", "b", "", ""},
       {"4", "2", "3", "1"},
       {nullptr, "2024-01-01T00:00:00Z", "2024-01-01T08:00:00+08:00", "2024-01-02T00:00:00Z"}},
  };
  for (const Case& c : cases) {
    const std::vector<ChatTurn> out = normalizeTurnsAscending(c.in);
    EXPECT_EQ(Ids(out), c.ids) << c.name;
    // Stops here on a wrong size, since the loop below indexes the expected lists by the position
    // in the result.
    ASSERT_EQ(out.size(), c.questions.size()) << c.name;
    for (std::size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].Question, c.questions[i]) << c.name;
      EXPECT_EQ(out[i].Timestamp, c.times[i] ? At(c.times[i]) : std::nullopt) << c.name;
    }
  }
}

// Gives each test its own home folder and store, so neither files nor cached turns carry over from
// one test to the next.
class ChatStoreTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return chatDir(work_, kTopic); }
  fs::path Day(const std::string& day) const { return dailyFilePath(work_, kTopic, day); }
  // Writes the file without telling store_, so its cache knows nothing of these turns. Any earlier
  // file of that day is replaced as a whole.
  void WriteDay(const std::string& day, std::vector<ChatTurn> turns) {
    WriteText(Day(day), EncodeDailyFile({day, std::move(turns), {}}));
  }
  // Reads the file past the cache. An empty result from readDailyFile becomes no turns, so a test
  // fails on its expectation rather than on dereferencing nothing.
  std::vector<ChatTurn> FileTurns(const std::string& day) const {
    return readDailyFile(Day(day)).value_or(DailyFile{}).Turns;
  }

  static constexpr char kTopic[] = "topic-1234567890";
  // Must stay declared before work_, whose initializer calls home_.Root(); members are initialized
  // in declaration order.
  test::PrivateHome home_;
  std::string work_ = (home_.Root() / "work").string();
  ChatStore store_;
};

TEST_F(ChatStoreTest, PlacesAndDayOfTurn) {
  EXPECT_EQ(Dir(), fs::path(work_) / ".pendrel" / "chat" / "acp" / kTopic);
  EXPECT_EQ(Day("2024-05-01"), Dir() / "2024-05-01.json");
  // The day is the date in the offset the time carries, not in UTC or the local zone.
  EXPECT_EQ(TurnDay(Turn("a", "2024-05-01T23:59:00-05:00")), "2024-05-01");
  // In UTC this is 15:30 on 1 May, so a day taken from UTC would give the wrong file. The case
  // above shifts the other way: 23:59 at -05:00 is already 2 May in UTC.
  EXPECT_EQ(TurnDay(Turn("a", "2024-05-02T00:30:00+09:00")), "2024-05-02");
  // A turn without a time gets the day of the zero time, so it still has a definite file.
  EXPECT_EQ(TurnDay(Turn("a", nullptr)), "0001-01-01");
}

// Saves one turn twice, as when it starts and when it ends. The day comes from the turn's own
// timestamp, not from the clock at saving, so the second save two minutes later does not open a
// file for the next day.
TEST_F(ChatStoreTest, TurnAt2359StaysInItsDayWhenSavedAgain) {
  ChatTurn t = Turn("t1", "2024-05-01T23:59:00-05:00", "start");
  store_.AppendTurn(kTopic, work_, t);
  t.Question = "done";
  t.DurationMS = 120000;
  store_.AppendTurn(kTopic, work_, t);
  EXPECT_EQ(FilesIn(Dir()), std::vector<fs::path>{"2024-05-01.json"});
  const std::vector<ChatTurn> stored = FileTurns("2024-05-01");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Question, "done");
  // The second save replaced the cached copy too, instead of adding another one.
  EXPECT_EQ(store_.Load(kTopic, work_).Turns.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(Day("2024-05-01").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves just the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Merging by id works across day files, not just inside one: "a" from the later day gives the
// content and the earlier day gives the time. The two turns with empty ids both remain.
TEST_F(ChatStoreTest, DuplicateIdsAcrossDaysAndCache) {
  WriteDay("2024-01-01",
           {Turn("a", "2024-01-01T10:00:00Z", "day1"), Turn("", "2024-01-01T11:00:00Z")});
  WriteDay("2024-01-02",
           {Turn("a", "2024-01-02T10:00:00Z", "day2"), Turn("", "2024-01-02T11:00:00Z")});
  const std::vector<ChatTurn> all = loadAllTurnsAscending(work_, kTopic);
  ASSERT_EQ(Ids(all), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(all[0].Question, "day2");
  EXPECT_EQ(all[0].Timestamp, At("2024-01-01T10:00:00Z"));

  // A cached copy of the same id wins over both files, with the earliest time kept.
  store_.AppendTurn(kTopic, work_, Turn("a", "2024-01-03T10:00:00Z", "cache"));
  // A limit of 0 means the whole history here; a positive limit keeps the newest turns.
  const auto full = store_.LoadFullHistory(kTopic, work_, 0);
  ASSERT_TRUE(full);
  EXPECT_EQ(Ids(full->Turns), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(full->Turns[0].Question, "cache");
  EXPECT_EQ(full->Turns[0].Timestamp, At("2024-01-01T10:00:00Z"));
}

// Separates two kinds of damaged day: a zero-byte file counts as an empty day, while blanks or
// wrongly typed JSON count as corrupt. Readers leave a corrupt file in place, and writers move it
// aside.
TEST_F(ChatStoreTest, ZeroByteAndCorruptFiles) {
  WriteText(Day("2024-01-01"), "");
  WriteText(Day("2024-01-02"), "   ");
  WriteText(Day("2024-01-03"), R"({"turns": [{"id": 5}]})");
  WriteDay("2024-01-04", {Turn("ok", "2024-01-04T10:00:00Z")});
  ASSERT_TRUE(readDailyFile(Day("2024-01-01")));
  EXPECT_TRUE(readDailyFile(Day("2024-01-01"))->Turns.empty());

  // Loaders skip the broken files and leave them alone.
  EXPECT_EQ(Ids(store_.Load(kTopic, work_).Turns), std::vector<std::string>{"ok"});
  // Still the four files written above, so loading has made no backup.
  EXPECT_EQ(FilesIn(Dir()).size(), 4u);

  // A zero-byte day takes a turn like a missing one.
  store_.AppendTurn(kTopic, work_, Turn("z", "2024-01-01T10:00:00Z"));
  EXPECT_EQ(Ids(FileTurns("2024-01-01")), std::vector<std::string>{"z"});

  // The first writer sets a corrupt file aside and starts the day afresh.
  test::CapturedLog log(home_.Root() / "log.txt");
  store_.AppendTurn(kTopic, work_, Turn("new", "2024-01-02T10:00:00Z"));
  EXPECT_EQ(Ids(FileTurns("2024-01-02")), std::vector<std::string>{"new"});
  std::vector<fs::path> names = FilesIn(Dir());
  const auto bak = std::find_if(names.begin(), names.end(), [](const fs::path& p) {
    return p.string().starts_with("2024-01-02.json.corrupt-");
  });
  ASSERT_NE(bak, names.end());
  // The time stamp in the name depends on the clock, so just its length is compared with a sample:
  // eight digits, a dash and six digits.
  EXPECT_EQ(bak->string().size(),
            std::string("2024-01-02.json.corrupt-20240101-101010.bak").size());
  EXPECT_TRUE(bak->string().ends_with(".bak"));
  // The backup holds the original bytes, here three blanks, so nothing of the broken file is lost.
  EXPECT_EQ(ReadText(Dir() / *bak), "   ");
  EXPECT_NE(log.Text().find("[chatstore] daily file corrupt, backed up to " +
                            (Dir() / *bak).string() + ": "),
            std::string::npos);

  // The outcome rewrite reports the corrupt file instead of replacing it.
  ChatTurn cached = Turn("c", "2024-01-03T10:00:00Z");
  store_.AppendTurn(kTopic, work_, cached);  // sets 2024-01-03 aside too
  // Breaks the file again behind the store's back. The turn "c" is still cached from the append,
  // so the outcome update gets as far as the file.
  WriteText(Day("2024-01-03"), "{broken");
  const std::string err =
      test::ErrorOf([&] { store_.UpdateTurnOutcome(kTopic, work_, "c", "truncated"); });
  EXPECT_TRUE(err.starts_with("daily file " + Day("2024-01-03").string() + " corrupt: ")) << err;
  EXPECT_FALSE(fs::exists(Day("2024-01-03")));  // set aside, not rewritten
  std::size_t copies = 0;
  for (const fs::path& p : FilesIn(Dir()))
    copies += p.string().starts_with("2024-01-03.json.corrupt-");
  EXPECT_EQ(copies, 2u);  // two discoveries, likely in one second: neither copy is lost
}

// A tool still "running" or "pending" in a day file can no longer finish, so loads through the
// store report it as "completed". Final states such as "error" and "failed" stay as they are.
TEST_F(ChatStoreTest, OpenToolsReadBackCompletedOnlyFromDayFileLoads) {
  ChatTurn t = Turn("t", "2024-01-01T10:00:00Z");
  t.ToolCalls = {Tool("c1", "read", "running"), Tool("c2", "edit", "error"),
                 Tool("c3", "exec", "pending"), Tool("c4", "edit", "failed")};
  // The item carries its own copy of the first tool call, so the correction has to reach both
  // places.
  t.Items = {{"tool", std::nullopt, t.ToolCalls[0]}};
  WriteDay("2024-01-01", {t});
  // Lists the statuses of ToolCalls first and the item's tool last, hence five values for four
  // calls.
  const auto statuses = [](const ChatTurn& turn) {
    std::vector<std::string> s;
    for (const auto& c : turn.ToolCalls) s.push_back(c.Status);
    s.push_back(turn.Items.at(0).Tool->Status);
    return s;
  };
  const std::vector<std::string> fixed{"completed", "error", "completed", "failed", "completed"};
  const std::vector<std::string> stored{"running", "error", "pending", "failed", "running"};
  // The plain loader returns what the file holds; the correction is made in the store on top of
  // it.
  EXPECT_EQ(statuses(loadAllTurnsAscending(work_, kTopic).at(0)), stored);
  EXPECT_EQ(statuses(store_.LoadFullHistory(kTopic, work_, 0)->Turns.at(0)), fixed);
  // A new store has an empty cache, so its Load has to go to the day file.
  ChatStore fresh;
  EXPECT_EQ(statuses(fresh.Load(kTopic, work_).Turns.at(0)), fixed);
  // A turn appended to the cache keeps what it was given.
  ChatStore live;
  ChatTurn running = t;
  running.ID = "live";
  live.AppendTurn(kTopic, work_, running);
  EXPECT_EQ(statuses(live.Load(kTopic, work_).Turns.at(0)), stored);
}

// Covers a topic without files, then the limits on notes, which are counted over the days together
// rather than per file.
TEST_F(ChatStoreTest, EmptyTopicAndNoteLimits) {
  EXPECT_FALSE(store_.LoadFullHistory(kTopic, work_, 10));
  EXPECT_TRUE(store_.Load(kTopic, work_).Turns.empty());
  EXPECT_FALSE(store_.LoadFullHistory(kTopic, work_, 0));  // an empty cache entry is no history

  DailyFile d1{"2024-01-01",
               {},
               {{"n1", "k", "1", *At("2024-01-01T10:00:00Z")},
                {"n2", "k", "2", *At("2024-01-01T11:00:00Z")}}};
  DailyFile d2{"2024-01-02", {}, {{"n3", "k", "3", *At("2024-01-02T10:00:00Z")}}};
  WriteText(Day("2024-01-01"), EncodeDailyFile(d1));
  WriteText(Day("2024-01-02"), EncodeDailyFile(d2));
  const auto ids = [](const std::vector<SystemNote>& notes) {
    std::vector<std::string> out;
    for (const auto& n : notes) out.push_back(n.ID);
    return out;
  };
  // For notes a limit of 0 gives none, unlike LoadFullHistory, where 0 means no limit.
  EXPECT_TRUE(store_.LoadSystemNotes(kTopic, work_, 0, 0).empty());
  // The limit keeps the newest notes but returns them oldest first: of n1, n2 and n3, a limit of 2
  // leaves n2 and n3.
  EXPECT_EQ(ids(store_.LoadSystemNotes(kTopic, work_, 0, 2)),
            (std::vector<std::string>{"n2", "n3"}));
  EXPECT_EQ(ids(store_.LoadSystemNotes(kTopic, work_, 0, 9)),
            (std::vector<std::string>{"n1", "n2", "n3"}));
  // The lower bound is inclusive: n2 has exactly this time and is still returned.
  const std::int64_t since = common::UnixMillis(At("2024-01-01T11:00:00Z")->time);
  EXPECT_EQ(ids(store_.LoadSystemNotes(kTopic, work_, since, 9)),
            (std::vector<std::string>{"n2", "n3"}));
}

// Appending to a topic that is not yet cached does not pull older files into the cache. Load
// therefore returns just the new turn, while LoadFullHistory joins files and cache.
TEST_F(ChatStoreTest, AppendAfterRestartCachesOnlyNewTurns) {
  WriteDay("2024-01-01",
           {Turn("old1", "2024-01-01T10:00:00Z"), Turn("old2", "2024-01-01T11:00:00Z")});
  const std::string before = ReadText(Day("2024-01-01"));
  store_.AppendTurn(kTopic, work_, Turn("new", "2024-01-02T10:00:00Z"));
  EXPECT_EQ(Ids(store_.Load(kTopic, work_).Turns), std::vector<std::string>{"new"});
  // "old1" is on disk but not cached, so the update does nothing and the file stays byte for byte
  // the same.
  store_.UpdateTurnOutcome(kTopic, work_, "old1", "truncated");
  EXPECT_EQ(ReadText(Day("2024-01-01")), before);
  EXPECT_EQ(Ids(store_.LoadFullHistory(kTopic, work_, 0)->Turns),
            (std::vector<std::string>{"old1", "old2", "new"}));
  EXPECT_EQ(Ids(store_.LoadFullHistory(kTopic, work_, 2)->Turns),
            (std::vector<std::string>{"old2", "new"}));
}

// The cache entry is replaced by position even when the id differs, so "b" gives way to "c". The
// file merges by id, so there "b" stays and "c" is added.
TEST_F(ChatStoreTest, UpdateLastTurnReplacesNewestCachedTurn) {
  store_.UpdateLastTurn(kTopic, work_, Turn("x", "2024-01-01T09:00:00Z"));
  EXPECT_FALSE(fs::exists(Dir()));  // no cached turn: nothing happens
  store_.AppendTurn(kTopic, work_, Turn("a", "2024-01-01T10:00:00Z"));
  store_.AppendTurn(kTopic, work_, Turn("b", "2024-01-01T11:00:00Z"));
  store_.UpdateLastTurn(kTopic, work_, Turn("c", "2024-01-01T12:00:00Z"));
  EXPECT_EQ(Ids(store_.Load(kTopic, work_).Turns), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Ids(FileTurns("2024-01-01")), (std::vector<std::string>{"a", "b", "c"}));
}

// The cache and the file can disagree when something else rewrites the day. The update then
// changes the cached outcome, does not throw, and does not put the missing turn back into the
// file.
TEST_F(ChatStoreTest, OutcomeOfTurnTheFileLost) {
  store_.AppendTurn(kTopic, work_, Turn("a", "2024-01-01T10:00:00Z"));
  store_.UpdateTurnOutcome(kTopic, work_, "a", "complete_ack");
  EXPECT_EQ(FileTurns("2024-01-01").at(0).Outcome, "complete_ack");

  WriteDay("2024-01-01", {Turn("other", "2024-01-01T09:00:00Z")});
  const std::string before = ReadText(Day("2024-01-01"));
  EXPECT_NO_THROW(store_.UpdateTurnOutcome(kTopic, work_, "a", "truncated"));
  EXPECT_EQ(store_.Load(kTopic, work_).Turns.at(0).Outcome, "truncated");
  EXPECT_EQ(ReadText(Day("2024-01-01")), before);
}

// A relative path would put the turn wherever the program happens to run.
TEST_F(ChatStoreTest, TurnWithoutWorkFolderIsRefused) {
  // The text says that the topic id and work folder must not be empty.
  EXPECT_EQ(test::ErrorOf([&] { store_.AppendTurn(kTopic, "", Turn("a", "2024-01-01T10:00:00Z")); }),
            "topicID/workDir 不能为空");
  // The refused turn has not reached the cache under the valid work folder either.
  EXPECT_TRUE(store_.Load(kTopic, work_).Turns.empty());
}

TEST_F(ChatStoreTest, NotesOnlyDayAndNoteErrors) {
  EXPECT_EQ(test::ErrorOf([&] { store_.RecordSystemNote("", work_, "k", "c"); }),
            "topicID/workDir 不能为空");
  EXPECT_EQ(test::ErrorOf([&] { store_.RecordSystemNote(kTopic, "", "k", "c"); }),
            "topicID/workDir 不能为空");
  const SystemNote note = store_.RecordSystemNote(kTopic, work_, "error", "boom <1>");
  // The id is derived from the note's own timestamp in nanoseconds, so both come from one reading
  // of the clock.
  EXPECT_EQ(note.ID, "note-" + std::to_string(common::UnixNanos(note.Timestamp.time)));
  // Notes are filed under the local day. Taking it from the returned timestamp, not from a new
  // clock reading, keeps the test right across midnight.
  const std::string day = common::FormatLocal(note.Timestamp.time, "%Y-%m-%d");
  // A day with notes alone still has a "turns" key, written as null, and the angle brackets in the
  // content are escaped as in turns.
  const std::string expected = "{\n  \"date\": \"" + day +
                               "\",\n  \"turns\": null,\n  \"systemNotes\": [\n    {\n"
                               "      \"id\": \"" +
                               note.ID +
                               "\",\n"
                               "      \"kind\": \"error\",\n"
                               "      \"content\": \"boom \\u003c1\\u003e\",\n"
                               "      \"timestamp\": \"" +
                               common::FormatRfc3339Nano(note.Timestamp) + "\"\n    }\n  ]\n}";
  EXPECT_EQ(ReadText(Day(day)), expected);
}

// Agent output may hold broken UTF-8, and a file containing it could not be parsed on the next
// append. Each of the two stray bytes becomes one U+FFFD, and so does the lone lead byte 0xC3 at
// the end of the response.
TEST_F(ChatStoreTest, InvalidUtf8BecomesReplacementAndFileStaysReadable) {
  ChatTurn t = Turn("a", "2024-01-01T10:00:00Z", "bad \xff\xfe byte");
  t.Responses = {{"r", "text", "x\xc3", 0}};
  store_.AppendTurn(kTopic, work_, t);
  store_.AppendTurn(kTopic, work_, Turn("b", "2024-01-01T11:00:00Z"));  // re-reads the file
  const std::vector<ChatTurn> stored = FileTurns("2024-01-01");
  ASSERT_EQ(Ids(stored), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(stored[0].Question, "bad \uFFFD\uFFFD byte");
  EXPECT_EQ(stored[0].Responses.at(0).Content, "x\uFFFD");
  EXPECT_EQ(FilesIn(Dir()).size(), 1u);  // nothing set aside
}

TEST_F(ChatStoreTest, FailedWriteLeavesCacheAlone) {
  // A plain file stands where the chat folder should be, so creating the folders below it fails.
  WriteText(fs::path(work_) / ".pendrel" / "chat", "not a folder");
  EXPECT_ANY_THROW(store_.AppendTurn(kTopic, work_, Turn("a", "2024-01-01T10:00:00Z")));
  // The cache changes only after a successful write, so a failed append leaves no turn that exists
  // in memory alone.
  EXPECT_TRUE(store_.Load(kTopic, work_).Turns.empty());
  EXPECT_ANY_THROW(store_.RecordSystemNote(kTopic, work_, "k", "c"));
}

// Turns and notes share one file that is read, changed and written as a whole. Without a common
// lock one writer would overwrite the other's entry, and the counts at the end would fall below
// 20.
TEST_F(ChatStoreTest, ConcurrentTurnsAndNotesOnOneDayKeepBoth) {
  constexpr int kEach = 20;
  // Taken once and shared by the turns, so they land in one day file even if midnight passes
  // during the run.
  const common::ZonedTime now = common::ToLocal(common::Now());
  std::vector<std::jthread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) {
      ChatTurn t;
      t.ID = "t" + std::to_string(i);
      t.Timestamp = now;
      store_.AppendTurn(kTopic, work_, t);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kEach; ++i) store_.RecordSystemNote(kTopic, work_, "k", std::to_string(i));
  });
  // Destroying the jthreads joins them, so the file is read only after both writers have finished.
  threads.clear();
  ChatTurn probe;
  probe.Timestamp = now;
  const std::string day = TurnDay(probe);
  // A note recorded after local midnight would go to the next day; the test then only
  // checks the turns.
  const std::optional<DailyFile> doc = readDailyFile(Day(day));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Turns.size(), static_cast<std::size_t>(kEach));
  if (common::FormatLocal(common::Now(), "%Y-%m-%d") == day) {
    EXPECT_EQ(doc->SystemNotes.size(), static_cast<std::size_t>(kEach));
  }
  // A leftover temporary file would mean that a write did not run to its end.
  EXPECT_FALSE(fs::exists(Day(day).string() + ".tmp"));
}

}  // namespace
}  // namespace pendrel::acp
