/*
 * Drives the topic store through its public calls against a private directory and checks three
 * views of the outcome: the records in memory, the bytes of topics.json and its .bak, and the
 * process log. The usual path is to write a document by hand, open a store on it, change
 * something, then read the file or open a second store to see what reached the disk. Records come
 * from one builder with a fixed time, so expected documents can be encoded and compared whole, and
 * a stamped time stands out. Failures are provoked with real file system conditions: damaged
 * documents, a path too long to rename, a folder in the way of the data file, a file size limit
 * and a killed process.
 */
#include "pendrel/topic/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/log.h"
#include "tests/support/source_path.h"
#include "tests/support/test_support.h"

namespace pendrel::topic {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = pendrel::test::SourcePath("pendrel/topic") / "testdata" / "topics.json";

// The time is a constant, so two calls with the same arguments give equal records and equal
// encoded text. Tests rely on this to detect an unwanted stamp: a record that was not stamped
// still equals a freshly built one.
Topic Record(const std::string& id, const std::string& parent = "", const std::string& tag = "") {
  Topic t;
  t.id = id;
  t.name = "name-" + id;
  t.workDir = "/w";
  t.mode = "simple";
  t.sessionType = "acp";
  t.parentId = parent;
  t.tag = tag;
  t.createdAt = t.updatedAt = common::ZonedTime{common::FromUnixMillis(1767312000123), 3600};
  return t;
}

std::vector<std::string> Ids(const std::vector<TopicPtr>& topics) {
  std::vector<std::string> ids;
  for (const TopicPtr& t : topics) ids.push_back(t->id);
  return ids;
}

// The pattern must match the whole file name, not a part of it. Only direct entries of dir are
// looked at, and the iterator throws when dir does not exist.
std::vector<fs::path> FilesMatching(const fs::path& dir, const std::regex& pattern) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (std::regex_match(e.path().filename().string(), pattern)) out.push_back(e.path());
  }
  return out;
}

// A private root with the environment pointed into it, and the process log captured.
class TopicStoreTest : public testing::Test {
 protected:
  // Creates missing parent folders and truncates an existing file. The assertion returns from this
  // helper only, so a test continues after a failed open, though it is marked as failed.
  void WriteFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  void WriteTopics(const std::vector<Topic>& topics) { WriteFile(file_, EncodeDocument(topics)); }
  std::string Read(const fs::path& path) { return common::ReadFile(path); }
  std::string LogText() { return log_.Text(); }
  std::shared_ptr<Store> Open() { return NewStore(dir_); }

  // Members are initialised in the order of declaration, so home_ must stay first: root_, the
  // paths and the log are derived from it.
  test::PrivateHome home_;
  const fs::path root_ = home_.Root();
  // dir_ and file_ are not const because one test points them at another directory. bak_ is fixed
  // and keeps naming the original one. The log sits in root_, so removing dir_ between rounds does
  // not touch it.
  fs::path dir_ = root_ / "data";
  fs::path file_ = dir_ / "topics.json";
  const fs::path bak_ = dir_ / "topics.json.bak";
  test::CapturedLog log_{root_ / "log.txt"};
};

TEST_F(TopicStoreTest, RewritesFixtureByteForByte) {
  const std::string fixture = Read(kFixture);
  WriteFile(file_, fixture);
  auto store = Open();
  ASSERT_EQ(store->List().size(), 3u);
  EXPECT_NE(LogText().find(fmt::format("[topic] 数据目录={} | topics.json 存在，大小={} 字节",
                                       dir_.string(), fixture.size())),
            std::string::npos);
  // Same value again: a full save that stamps nothing.
  store->UpdateACPConfigOption("8b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d", " mode ", "plan");
  // Equality shows that loading and encoding lose nothing and that updatedAt stayed as it was. It
  // also shows that the option id is trimmed: a key kept as " mode " would have appeared beside
  // the existing one.
  EXPECT_EQ(Read(file_), fixture);
  EXPECT_EQ(Read(bak_), fixture);
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits to compare.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(FilesMatching(dir_, std::regex(R"(\.topics-.*\.tmp)")).empty());
}

TEST_F(TopicStoreTest, UnknownKeysSurviveRewriteAndReopen) {
  WriteFile(file_, R"([{"id":"a","sessionType":"cli","future":{"x":[1,"<y>"]},"name":"A"}])");
  Open()->Rename("a", "B");
  const std::string text = Read(file_);
  EXPECT_NE(text.find("\"future\": {\n      \"x\": [\n        1,\n        \"\\u003cy\\u003e\""),
            std::string::npos)
      << text;
  // Keys the record knows are written before the ones it merely carries along. A missing updatedAt
  // would fail here too, because npos is not less than a found position.
  EXPECT_LT(text.find("\"updatedAt\""), text.find("\"future\""));
  // After reopening, the escapes are plain characters again, and extra holds only the unknown key,
  // not id, name or sessionType.
  EXPECT_EQ(Open()->Get("a")->extra.dump(), R"({"future":{"x":[1,"<y>"]}})");
}

TEST_F(TopicStoreTest, FirstStartWritesNothingUntilFirstChange) {
  // A .bak without a topics.json counts as a first start: the record "old" must not be brought
  // back, since the backup is meant for a damaged file, not an absent one.
  WriteFile(bak_, EncodeDocument({Record("old")}));
  auto store = Open();
  EXPECT_TRUE(store->List().empty());
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_NE(LogText().find("[topic] 数据目录=" + dir_.string() + " | topics.json 不存在("),
            std::string::npos);
  EXPECT_NE(LogText().find("[topic] 启动加载完成：共 0 个话题（来自 " + file_.string() + "）"),
            std::string::npos);
  const TopicPtr t = store->Create("n", "", "ssh://u@h/p", "claude", "", "", "", "");
  // The first save writes both copies, so the stale backup holding "old" is replaced as well.
  EXPECT_EQ(Read(bak_), Read(file_));
  EXPECT_EQ(Ids(Open()->List()), std::vector<std::string>{t->id});
}

TEST_F(TopicStoreTest, CorruptFileRestoredFromGoodBackup) {
  WriteFile(file_, "[{\"id\": \"torn");
  WriteFile(bak_, EncodeDocument({Record("a"), Record("b"), Record("c")}));
  auto store = Open();
  EXPECT_EQ(Ids(store->List()), (std::vector<std::string>{"a", "b", "c"}));
  // Recovery writes the restored list back during start-up, before any change is made. The damaged
  // text survives only under the set-aside name.
  EXPECT_EQ(Read(file_), EncodeDocument({Record("a"), Record("b"), Record("c")}));
  EXPECT_EQ(Read(bak_), Read(file_));
  const auto aside = FilesMatching(dir_, std::regex(R"(topics\.json\.corrupt-\d{8}-\d{6})"));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(Read(aside[0]), "[{\"id\": \"torn");
  EXPECT_NE(LogText().find("[topic] 加载 topics.json 失败: "), std::string::npos);
  EXPECT_NE(LogText().find("[topic] 已从 topics.json.bak 恢复 3 个话题"), std::string::npos);
}

TEST_F(TopicStoreTest, CorruptFileWithoutUsableBackupIsSetAside) {
  // The backup is absent, valid but without topics, or unparsable. An empty list counts as
  // unusable too, because it has nothing to restore.
  const std::optional<std::string> backups[] = {std::nullopt, "[]", "not json"};
  for (const auto& backup : backups) {
    SCOPED_TRACE(backup.value_or("(no .bak)"));
    fs::remove_all(dir_);
    WriteFile(file_, "{\"broken\"");
    if (backup) WriteFile(bak_, *backup);
    auto store = Open();
    EXPECT_TRUE(store->List().empty());
    // The damaged file has been renamed away and the empty list is not saved in its place, so the
    // next start sees a missing file.
    EXPECT_FALSE(fs::exists(file_));
    const auto aside = FilesMatching(dir_, std::regex(R"(topics\.json\.corrupt-\d{8}-\d{6})"));
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(LogText().find("[topic] topics.json 无法解析且无可用 .bak，已保留为 " +
                             aside[0].string() + "，以空列表启动（可从 backup/ 手动恢复）"),
              std::string::npos);
    store->Create("n", "", "ssh://h/p", "", "", "", "", "");
    // The first save after the failure creates a new topics.json and must leave the set-aside text
    // alone, as it may be the last copy of the user's data.
    EXPECT_EQ(Read(aside[0]), "{\"broken\"");
    EXPECT_EQ(store->List().size(), 1u);
  }
}

// Builds arrays inside each other, the innermost empty: Nested(3) is "[[[]]]", three levels.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A document whose deepest value is `depth` levels down (the list is one, the record
// two): loaded at the limit; beyond it set aside like any unparsable file, also when the
// .bak is just as deep, and the store starts empty.
TEST_F(TopicStoreTest, NestingDeeperThanTheLimitIsSetAsideAtStart) {
  constexpr int kDeep = 100'000;  // far past what recursion over the value would survive
  const auto document = [](int depth) {
    // Two levels are already used by the list and the record, so document(5) embeds Nested(3),
    // whose innermost array is level five.
    return R"([{"id":"a","name":"n","deep":)" + Nested(depth - 2) + "}]";
  };
  const struct {
    int depth;
    bool deep_bak;
  } cases[] = {{common::kMaxJsonDepth, false},
               {common::kMaxJsonDepth + 1, false},
               {kDeep, false},
               {kDeep, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + (c.deep_bak ? " with a deep .bak" : ""));
    fs::remove_all(dir_);
    WriteFile(file_, document(c.depth));
    if (c.deep_bak) WriteFile(bak_, document(c.depth));
    auto store = Open();
    const auto aside = FilesMatching(dir_, std::regex(R"(topics\.json\.corrupt-\d{8}-\d{6})"));
    // The limit is inclusive: a document exactly kMaxJsonDepth deep loads, and one level more is
    // refused.
    if (c.depth <= common::kMaxJsonDepth) {
      ASSERT_EQ(Ids(store->List()), std::vector<std::string>{"a"});
      EXPECT_EQ(store->List()[0]->extra["deep"], common::ParseJson(Nested(c.depth - 2)));
      EXPECT_TRUE(aside.empty());
      continue;
    }
    EXPECT_TRUE(store->List().empty());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Read(aside[0]), document(c.depth));
    EXPECT_NE(LogText().find("[topic] topics.json 无法解析且无可用 .bak，已保留为 " +
                             aside[0].string()),
              std::string::npos);
    // The damaged file was renamed by the first start, so the second finds none. It must not turn
    // to the equally deep .bak either.
    EXPECT_EQ(Ids(Open()->List()), std::vector<std::string>{});  // the next start too
  }
}

// A data directory so deep that the set-aside name no longer fits in PATH_MAX while the
// temporary and data file names still do: the unreadable file cannot be renamed.
TEST_F(TopicStoreTest, UnreadableFileThatCannotBeSetAsideIsNeverOverwritten) {
  // The set-aside suffix with its slash has 36 characters, giving 4097, too long for a path. The
  // data file needs 12 more, giving 4073, and a temporary name with a 20-digit number needs 33,
  // giving 4094, so both still fit. Changing this length or one of the names can make the test
  // exercise a different failure.
  constexpr std::size_t kDirLength = 4061;  // + "/topics.json.corrupt-YYYYMMDD-HHMMSS" > 4095
  // Each step of the loop adds a slash and 200 letters, which keeps a single name under the usual
  // limit of 255. From a root of 61 characters it stops at 3880, and the last name then gets 4061
  // - 3880 - 1 = 180 letters, the 1 being its slash.
  fs::path deep = root_;
  while (deep.string().size() + 201 < kDirLength) deep /= std::string(200, 'd');
  deep /= std::string(kDirLength - deep.string().size() - 1, 'e');
  ASSERT_EQ(deep.string().size(), kDirLength);
  dir_ = deep;
  file_ = dir_ / "topics.json";
  WriteFile(file_, "[oops");
  // Spelled from dir_ because bak_ still names the directory chosen when the fixture was built.
  WriteFile(dir_ / "topics.json.bak", EncodeDocument({Record("a")}));
  auto store = Open();
  EXPECT_EQ(store->List().size(), 1u);  // from the .bak, but not written over the original
  EXPECT_EQ(Read(file_), "[oops");
  try {
    store->Rename("a", "x");
    FAIL() << "save over an unreadable file";
  } catch (const common::Error& e) {
    // Only the start is compared, since the cause appended to it comes from the system.
    EXPECT_TRUE(std::string(e.what()).starts_with("topics.json 无法解析且无法另存，已拒绝覆盖: "))
        << e.what();
  }
  EXPECT_EQ(Read(file_), "[oops");
  EXPECT_EQ(store->Get("a")->name, "name-a");  // the refused change is taken back
  fs::remove(file_);                           // moved away by hand: saving may go on
  store->UpdateTag("a", "t");
  // Reads the file with a new store: the refused rename must not slip in with the later tag
  // change.
  EXPECT_EQ(NewStore(dir_)->Get("a")->name, "name-a");
  EXPECT_EQ(NewStore(dir_)->Get("a")->tag, "t");
}

TEST_F(TopicStoreTest, MissingSessionTypeReadsAsCliAndFileDropsJsonMode) {
  WriteFile(file_,
            R"([{"id":"a","sessionType":"acp","jsonMode":true},{"id":"b","jsonMode":false}])");
  auto store = Open();
  EXPECT_EQ(store->Get("a")->sessionType, "acp");
  EXPECT_EQ(store->Get("b")->sessionType, "cli");
  // Nothing was changed through the store, so the missing jsonMode and the added session type show
  // that opening it rewrote the file.
  const std::string text = Read(file_);
  EXPECT_EQ(text.find("jsonMode"), std::string::npos);
  EXPECT_NE(text.find(R"("sessionType": "cli")"), std::string::npos);
}

TEST_F(TopicStoreTest, ErrorTexts) {
  WriteTopics({Record("p"), Record("c", "p")});
  auto store = Open();
  const std::string before = Read(file_);
  const std::string not_found = "话题 nope 不存在";
  // Some rows fix the order of checks. An unknown id is reported before a bad direction, but a
  // blank option id before an unknown topic. In a reorder the count comes first, so {"p","p"}
  // fails as 2 against 1 and not as a duplicate. The sub-topic "c" and the unknown "x" give the
  // same text.
  const std::vector<std::pair<std::function<void()>, std::string>> cases = {
      {[&] { (void)store->Get("nope"); }, not_found},
      {[&] { store->MarkHookCreated("nope"); }, not_found},
      {[&] { store->Delete("nope"); }, not_found},
      {[&] { store->Rename("nope", "n"); }, not_found},
      {[&] { store->UpdateAlias("nope", "a"); }, not_found},
      {[&] { store->UpdateAliasInfo("nope", "a", "d"); }, not_found},
      {[&] { store->UpdateWorkDir("nope", "/w"); }, not_found},
      {[&] { store->UpdateInfo("nope", "n", "d"); }, not_found},
      {[&] { store->UpdateTool("nope", "t"); }, not_found},
      {[&] { store->UpdateToolAndModel("nope", "t", "m", "p"); }, not_found},
      {[&] { store->UpdateModel("nope", "m", "p"); }, not_found},
      {[&] { store->UpdateAdvanced("nope", "openai", {}); }, not_found},
      {[&] { store->UpdateSessionType("nope", "cli"); }, not_found},
      {[&] { store->UpdateTag("nope", "t"); }, not_found},
      {[&] { store->UpdateACPConfigOption("nope", "o", "v"); }, not_found},
      {[&] { (void)store->UpdateLastActivity("nope"); }, not_found},
      {[&] { store->Move("nope", "up"); }, not_found},
      {[&] { store->Move("nope", "sideways"); }, not_found},
      {[&] { store->Move("p", "sideways"); }, "未知方向: sideways"},
      {[&] { store->Move("p", "Up"); }, "未知方向: Up"},
      {[&] { (void)store->CreateSubTopic("nope", "n"); }, "父话题 nope 不存在"},
      {[&] { store->UpdateACPConfigOption("nope", " \t ", "v"); }, "ACP 配置 ID 不能为空"},
      {[&] { store->ReorderTopLevel({}); }, "顶层话题排序数量不匹配: got 0 want 1"},
      {[&] {
         store->ReorderTopLevel({"p", "p"});
       },
       "顶层话题排序数量不匹配: got 2 want 1"},
      {[&] { store->ReorderTopLevel({"c"}); }, "顶层话题不存在或不是顶层话题: c"},
      {[&] { store->ReorderTopLevel({"x"}); }, "顶层话题不存在或不是顶层话题: x"},
  };
  for (const auto& [call, want] : cases) {
    try {
      call();
      ADD_FAILURE() << "no error, want " << want;
    } catch (const common::Error& e) {
      EXPECT_EQ(e.what(), want);
    }
  }
  // None of the rejected calls may have written. The text was taken after opening, so a rewrite at
  // start-up does not count as a difference.
  EXPECT_EQ(Read(file_), before);
  // A regular file in the middle of the path makes creating the directory fail, even for a user
  // with full rights.
  WriteFile(root_ / "plain", "x");
  try {
    (void)store->Create("n", "", (root_ / "plain" / "sub").string(), "", "", "", "", "");
    ADD_FAILURE() << "work directory under a file";
  } catch (const common::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("无法创建工作目录: ")) << e.what();
  }
  // The directory is made before the record is kept, so a failure there leaves the list at its two
  // records.
  EXPECT_EQ(store->List().size(), 2u);
}

TEST_F(TopicStoreTest, DuplicateIdReportedBeforeUnknownOne) {
  WriteTopics({Record("a"), Record("b")});
  try {
    // Two ids for two topics pass the count check, which lets the duplicate check be reached.
    Open()->ReorderTopLevel({"a", "a"});
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "顶层话题排序包含重复 ID: a");
  }
}

// Encodes the records in list order, so one string comparison covers their written fields and
// their order, and the result can be compared with the file's bytes directly.
std::string Snapshot(const Store& store) {
  std::vector<Topic> topics;
  for (const TopicPtr& t : store.List()) topics.push_back(*t);
  return EncodeDocument(topics);
}

TEST_F(TopicStoreTest, FailedRenameLeavesNoTempAndKeepsBackup) {
  WriteTopics({Record("a")});
  auto store = Open();
  store->Rename("a", "old");
  const std::string bak_before = Read(bak_);
  fs::remove(file_);
  fs::create_directories(file_ / "blocker");  // rename over a non-empty folder fails
  EXPECT_THROW(store->Rename("a", "new"), common::Error);
  EXPECT_EQ(store->Get("a")->name, "old");
  EXPECT_TRUE(FilesMatching(dir_, std::regex(R"(\.topics-.*\.tmp)")).empty());
  // The backup is not touched when replacing the main file fails, so it still holds the last state
  // that was saved.
  EXPECT_EQ(Read(bak_), bak_before);
  fs::remove_all(file_);
  store->UpdateTag("a", "t");
  // The later save writes the whole list, so a failed rename left in memory would show up here as
  // "new".
  EXPECT_EQ(Open()->Get("a")->name, "old");
}

// A save that fails as on a full disk: the change is answered with the error, memory
// reads as before it, and the next successful save does not write it.
TEST_F(TopicStoreTest, FailedSaveTakesEveryKindOfChangeBack) {
  struct Case {
    const char* name;
    std::function<void(Store&)> change;
  };
  // The changes cover adding at either end, removing, replacing a record in place and reordering,
  // since each needs its own way back.
  const std::vector<Case> cases = {
      {"Create",
       [this](Store& s) { s.Create("n", "", (root_ / "w").string(), "claude", "", "", "", ""); }},
      {"CreateSubTopic", [](Store& s) { s.CreateSubTopic("a", "sub"); }},
      {"Delete", [](Store& s) { s.Delete("b"); }},
      {"Rename", [](Store& s) { s.Rename("a", "renamed"); }},
      {"UpdateToolAndModel", [](Store& s) { s.UpdateToolAndModel("c", "codex", "m", "p"); }},
      {"UpdateACPConfigOption", [](Store& s) { s.UpdateACPConfigOption("a", "mode", "plan"); }},
      {"UpdateLastActivity", [](Store& s) { (void)s.UpdateLastActivity("a"); }},
      {"UpdateLastOutcome", [](Store& s) { s.UpdateLastOutcome("a", "completed"); }},
      {"Move", [](Store& s) { s.Move("c", "top"); }},
      {"Move down", [](Store& s) { s.Move("a", "down"); }},
      {"ReorderTopLevel",
       [](Store& s) {
         s.ReorderTopLevel({"c", "a"});
       }},
  };
  constexpr std::uint64_t kLimitBytes = 16;  // far below one record
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts from the same three records. "b" is a sub-topic of "a", so a full reorder
    // names just "c" and "a".
    WriteTopics({Record("a"), Record("b", "a"), Record("c")});
    auto store = Open();
    const std::string before = Snapshot(*store);
    {
      // The limit holds for the inner block alone. The document is written and the store opened
      // before it, and it must be lifted before the later save, which has to succeed.
      test::FileSizeLimit full(kLimitBytes);
      EXPECT_THROW(c.change(*store), common::Error);
    }
    EXPECT_EQ(Snapshot(*store), before);
    // The option does not exist, so the record stays the same, yet the call still saves the whole
    // list without stamping. That exposes anything the failed change left behind.
    store->UpdateACPConfigOption("a", "unset", "");  // a later save that succeeds, changing nothing
    EXPECT_EQ(Snapshot(*store), before);
    EXPECT_EQ(Read(file_), before);
    EXPECT_TRUE(FilesMatching(dir_, std::regex(R"(\.topics-.*\.tmp)")).empty());
  }
}

// The second copy is the store's own file: a link in its place is not written through.
TEST_F(TopicStoreTest, SaveNeverWritesThroughALinkedBackup) {
  const fs::path outside = root_ / "outside.txt";
  WriteFile(outside, "original");
  WriteTopics({Record("a")});
  fs::create_symlink(outside, bak_);
  auto store = Open();
  store->Rename("a", "new");
  // Writing into the linked file would have replaced its text with the document.
  EXPECT_EQ(Read(outside), "original");
  EXPECT_EQ(Open()->Get("a")->name, "new");
}

TEST_F(TopicStoreTest, StartRemovesOnlyItsOwnLeftTemporaryFiles) {
  WriteTopics({Record("a")});
  // The last number is the largest unsigned 64-bit value, 20 digits long, so the full range of
  // such a counter is recognised.
  const std::vector<std::string> own = {".topics-0.tmp", ".topics-1234567890.tmp",
                                        ".topics-18446744073709551615.tmp"};
  // Near misses: no digits, a letter among them, 21 digits, text before or after the pattern, and
  // a matching name in a subfolder, which is not searched.
  const std::vector<std::string> others = {".topics-.tmp",
                                           ".topics-12a.tmp",
                                           "topics-1.tmp",
                                           ".topics-1.tmp.keep",
                                           ".topics-1.tmpx",
                                           ".other-1.tmp",
                                           ".topics-123456789012345678901.tmp",
                                           "sub/.topics-1.tmp",
                                           ".topics.json.tmp-abcd"};
  for (const std::string& name : own) WriteFile(dir_ / name, "torn");
  for (const std::string& name : others) WriteFile(dir_ / name, "keep");
  auto store = Open();
  for (const std::string& name : own) EXPECT_FALSE(fs::exists(dir_ / name)) << name;
  for (const std::string& name : others) EXPECT_EQ(Read(dir_ / name), "keep") << name;
  EXPECT_EQ(store->Get("a")->name, "name-a");
  // The count equals the size of own, so skipped files are not reported as deleted.
  EXPECT_NE(LogText().find("[topic] 已删除 3 个残留临时文件"), std::string::npos) << LogText();
}

TEST_F(TopicStoreTest, MoveAlongFlatList) {
  struct Case {
    const char* id;
    const char* direction;
    std::vector<std::string> want;  // empty: nothing changes and nothing is written
  };
  const Case cases[] = {
      {"A", "up", {}},
      {"C", "up", {"A", "C", "B", "D"}},
      {"D", "down", {}},
      {"A", "down", {"B", "A", "C", "D"}},
      {"C", "top", {"C", "A", "B", "D"}},
      {"A", "top", {}},
      {"B", "bottom", {"A", "C", "D", "B"}},
      {"D", "bottom", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.id, c.direction));
    // "B" is a sub-topic, yet moves treat it like any other entry: "C" up swaps with "B" and gives
    // A, C, B, D, without jumping over the family of "A".
    WriteTopics({Record("A"), Record("B", "A"), Record("C"), Record("D")});
    auto store = Open();
    // With the file gone, its presence after the move tells whether a save took place. A move at
    // the edge must not cause one.
    fs::remove(file_);
    store->Move(c.id, c.direction);
    if (c.want.empty()) {
      EXPECT_FALSE(fs::exists(file_));
      continue;
    }
    EXPECT_EQ(Ids(store->List()), c.want);
    EXPECT_EQ(Ids(Open()->List()), c.want);
  }
}

TEST_F(TopicStoreTest, ReorderTopLevelKeepsSubTopicPositions) {
  WriteTopics({Record("A"), Record("a1", "A"), Record("B"), Record("C")});
  auto store = Open();
  store->ReorderTopLevel({"C", "A", "B"});
  // The top-level topics occupy positions 0, 2 and 3. C, A and B fill these in turn while "a1"
  // stays at 1, so it now stands after "C" and not after its parent.
  const std::vector<std::string> want = {"C", "a1", "A", "B"};
  EXPECT_EQ(Ids(store->List()), want);
  EXPECT_EQ(Ids(Open()->List()), want);
  EXPECT_EQ(*store->Get("A"), Record("A"));  // updatedAt not stamped
}

TEST_F(TopicStoreTest, DeletedParentLeavesChildren) {
  WriteTopics({Record("A"), Record("B"), Record("a1", "A"), Record("a2", "A")});
  auto store = Open();
  store->Delete("A");
  EXPECT_EQ(Ids(Open()->List()), (std::vector<std::string>{"B", "a1", "a2"}));
  ASSERT_TRUE(store->ListChildren("A").has_value());
  // Children are found by their stored parentId alone, so a parent that no longer exists still has
  // a list.
  EXPECT_EQ(Ids(*store->ListChildren("A")), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_FALSE(store->ListChildren("B").has_value());
  // The orphans keep a parentId and so do not count as top-level: one id is the complete order,
  // and a count error thrown here would fail the test.
  store->ReorderTopLevel({"B"});
}

TEST_F(TopicStoreTest, CreateAndCreateSubTopic) {
  auto store = Open();
  const fs::path work = root_ / "work" / "deep";
  const TopicPtr first = store->Create("one", "d", work.string(), "claude", "", "", "", "");
  const TopicPtr second =
      store->Create("two", "", "ssh://u@h:22/srv", "codex", "m", "p", "large", "cli");
  EXPECT_TRUE(fs::is_directory(work));
  // An ssh address treated as a local path would have left a folder "ssh:" in the current
  // directory.
  EXPECT_FALSE(fs::exists("ssh:"));
  EXPECT_EQ(Ids(store->List()), (std::vector<std::string>{second->id, first->id}));
  EXPECT_EQ(first->id.size(), 36u);
  EXPECT_NE(first->id, second->id);
  EXPECT_EQ(first->mode, "simple");
  EXPECT_EQ(first->sessionType, "acp");
  EXPECT_FALSE(first->hookCreated);
  EXPECT_EQ(first->createdAt, first->updatedAt);
  EXPECT_FALSE(first->lastReplyAt.has_value());

  // Done before the sub-topic is created, so that the tag is among the settings it takes over.
  store->UpdateTag(second->id, "ops");
  const TopicPtr child = store->CreateSubTopic(second->id, "child");
  EXPECT_EQ(store->List().back()->id, child->id);
  EXPECT_EQ(child->parentId, second->id);
  // The parent was never marked, so the flag is set for the sub-topic itself and not copied.
  EXPECT_TRUE(child->hookCreated);
  EXPECT_EQ(child->name, "child");
  for (auto field : {&Topic::workDir, &Topic::toolId, &Topic::modelId, &Topic::providerId,
                     &Topic::mode, &Topic::sessionType, &Topic::tag}) {
    // The parent is looked up again because second is the snapshot from before UpdateTag and has
    // no tag.
    EXPECT_EQ((*child).*field, (*store->Get(second->id)).*field);
  }
  EXPECT_EQ(*Open()->Get(child->id), *child);
}

TEST_F(TopicStoreTest, ToolChangeDropsAgentOptions) {
  WriteTopics({Record("a")});
  auto store = Open();
  // Gives the record a tool first. The later call with the same tool then changes only the model
  // and provider and must keep both options.
  store->UpdateToolAndModel("a", "claude", "", "");
  store->UpdateACPConfigOption("a", "mode", "plan");
  store->UpdateACPConfigOption("a", "model", "opus");
  store->UpdateToolAndModel("a", "claude", "m2", "p2");
  EXPECT_EQ(store->Get("a")->acpConfigOptions.size(), 2u);
  store->UpdateACPConfigOption("a", "mode", "");
  EXPECT_EQ(store->Get("a")->acpConfigOptions,
            (std::map<std::string, std::string>{{"model", "opus"}}));
  store->UpdateACPConfigOption("a", "model", "");
  // Removing the last option drops the key from the file instead of leaving an empty object.
  EXPECT_EQ(Read(file_).find("acpConfigOptions"), std::string::npos);
  store->UpdateACPConfigOption("a", "mode", "plan");
  store->UpdateTool("a", "codex");
  EXPECT_TRUE(Open()->Get("a")->acpConfigOptions.empty());
  // UpdateTool clears the model as well: "m2" was set above and is gone after the change to
  // another tool.
  EXPECT_EQ(store->Get("a")->modelId, "");

  store->UpdateAdvanced("a", "openai", {{"K", "v"}});
  EXPECT_NE(Read(file_).find("envVars"), std::string::npos);
  store->UpdateAdvanced("a", "", {});
  EXPECT_EQ(Read(file_).find("envVars"), std::string::npos);
}

TEST_F(TopicStoreTest, ActivityTimesAndStamping) {
  WriteTopics({Record("a")});
  auto store = Open();
  const TopicPtr before = store->Get("a");
  // Removed so that its absence after the next call proves an unknown id writes nothing.
  fs::remove(file_);
  store->UpdateLastOutcome("gone", "end_turn");
  EXPECT_FALSE(fs::exists(file_));
  store->UpdateLastOutcome("a", "end_turn");
  TopicPtr t = store->Get("a");
  EXPECT_EQ(t->lastOutcome, "end_turn");
  ASSERT_TRUE(t->lastReplyAt.has_value());
  // Both times must come from one reading of the clock, as two readings could differ.
  EXPECT_EQ(t->lastReplyAt, t->lastActivityAt);
  EXPECT_EQ(t->updatedAt, before->updatedAt);
  const common::ZonedTime at = store->UpdateLastActivity("a");
  EXPECT_EQ(store->Get("a")->lastActivityAt, at);
  EXPECT_EQ(store->Get("a")->updatedAt, before->updatedAt);
  store->Rename("a", "renamed");
  // The record began with the fixed time of the builder, so a stamp with the present time is bound
  // to differ.
  EXPECT_NE(store->Get("a")->updatedAt, before->updatedAt);
  // A handed-out record is a snapshot: it never changes under its reader.
  EXPECT_EQ(*before, Record("a"));
  EXPECT_EQ(*Open()->Get("a"), *store->Get("a"));
}

TEST_F(TopicStoreTest, GetAllTags) {
  // "b" occurs twice and must appear once, the empty tag of "4" is left out, and the result is
  // sorted although "b" comes first in the list.
  WriteTopics({Record("1", "", "b"), Record("2", "", "a"), Record("3", "", "b"), Record("4")});
  EXPECT_EQ(Open()->GetAllTags(), (std::vector<std::string>{"a", "b"}));
  WriteTopics({});
  EXPECT_TRUE(Open()->GetAllTags().empty());
}

TEST_F(TopicStoreTest, ConcurrentCreatesAndRenames) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  auto store = Open();
  std::atomic<bool> done{false};
  // What a thread throws fails the test here instead of ending the test program.
  std::thread reader([&] {
    EXPECT_EQ(test::ErrorOf([&] {
                while (!done) {
                  for (const TopicPtr& t : store->List()) ASSERT_FALSE(t->id.empty());
                  (void)store->GetAllTags();
                }
              }),
              "");
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kThreads; ++w) {
    writers.emplace_back([&store, w] {
      EXPECT_EQ(test::ErrorOf([&] {
                  for (int i = 0; i < kPerThread; ++i) {
                    const TopicPtr t = store->Create(fmt::format("t{}-{}", w, i), "", "ssh://h/p",
                                                     "", "", "", "", "");
                    // Uses the id just returned, while other threads insert at the front of the
                    // list. A position remembered across the two calls would hit the wrong record.
                    store->Rename(t->id, fmt::format("final{}-{}", w, i));
                  }
                }),
                "");
    });
  }
  // The writers are joined before done is set, so the reader keeps running until the last change.
  // Joining the reader first would wait forever.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  // Checks memory and file alike for 8 * 25 = 200 records. A lost insertion shows in the count, a
  // lost rename as a missing "final" name.
  for (const auto& list : {store->List(), Open()->List()}) {
    std::set<std::string> names;
    for (const TopicPtr& t : list) names.insert(t->name);
    ASSERT_EQ(list.size(), static_cast<std::size_t>(kThreads * kPerThread));
    for (int w = 0; w < kThreads; ++w) {
      for (int i = 0; i < kPerThread; ++i)
        EXPECT_TRUE(names.count(fmt::format("final{}-{}", w, i)));
    }
  }
}

// A child saving in a loop is killed at random moments; the file must always be one whole
// document, and temporary files left behind must not be taken for it.
TEST_F(TopicStoreTest, KilledWriterLeavesWholeDocument) {
  constexpr int kTopics = 100;
  constexpr int kRounds = 20;
  std::vector<Topic> topics;
  for (int i = 0; i < kTopics; ++i) topics.push_back(Record(fmt::format("id{}", i)));
  WriteTopics(topics);
  // The trace prints the seed with a failure, so that the same kill delays can be drawn again.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < kRounds; ++round) {
    const bool killed = test::KillWriterMidway(
        [&](const std::function<void()>& ready) {
          // Built inside the callback because the store owns a thread, and a forked child inherits
          // only the thread that called fork. Calling ready afterwards keeps start-up out of the
          // timed part.
          auto store = NewStore(dir_);
          ready();
          // The loop has no end, so the child can stop by itself only through an error. Names
          // carry the running number: k = 205 renames "id5" to "r205".
          for (int k = 0;; ++k) store->Rename(fmt::format("id{}", k % kTopics), fmt::format("r{}", k));
        },
        std::chrono::microseconds(30000), rng);
    ASSERT_TRUE(killed) << "child stopped on its own";

    // Parses the file directly. Opening a store could hide a torn file by restoring it from the
    // .bak.
    const std::vector<Topic> now = ParseDocument(Read(file_));
    ASSERT_EQ(now.size(), static_cast<std::size_t>(kTopics)) << "round " << round;
    for (int i = 0; i < kTopics; ++i) {
      ASSERT_EQ(now[i].id, fmt::format("id{}", i));
      // Either name is valid, depending on how far the child got in this round or an earlier one.
      // Anything else would mean mixed content.
      ASSERT_TRUE(now[i].name == topics[i].name || now[i].name.starts_with("r")) << now[i].name;
    }
  }
  EXPECT_EQ(Open()->List().size(), static_cast<std::size_t>(kTopics));
  // Each child opened the store at the start of its round and one more was opened just now, so a
  // torn document met by one of them would have left a set-aside file.
  EXPECT_TRUE(FilesMatching(dir_, std::regex(R"(topics\.json\.corrupt-.*)")).empty());
}

}  // namespace
}  // namespace pendrel::topic
