/*
 * Checks that the logger's input history in memory and its line file on disk stay in step through
 * repeats, overflow, damaged lines and migration of the older array file. The tests add texts or
 * plant file contents, then build a second logger on the same folder, whose constructor reloads
 * the file, and compare the two lists.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/chatlog/logger.h"
#include "pendrel/chatlog/readers.h"
#include "tests/support/test_support.h"

namespace pendrel::chatlog {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) { test::WriteText(path, text); }
using Texts = std::vector<std::string>;

class InputHistoryTest : public ::testing::Test {
 protected:
  // The clock is fixed at the default time point, so the stamps in the file are predictable.
  std::shared_ptr<Logger> Make() {
    return NewLogger(work_.string(), "topic", Chrome::kNone, [] { return common::TimePoint{}; });
  }
  fs::path File() const { return data_ / "input_history.jsonl"; }
  // Declaration order matters: work_ is initialised from home_, and data_ from work_.
  test::PrivateHome home_;
  fs::path work_ = home_.Root() / "proj";
  fs::path data_ = work_ / ".pendrel";
};

TEST_F(InputHistoryTest, RepeatsAppendButListOnceNewestFirst) {
  auto logger = Make();
  logger->AddHistory("same");
  logger->AddHistoryWithSource("a<b>&c", "timer");
  logger->AddHistory("same");
  EXPECT_EQ(logger->GetHistory(), (Texts{"same", "a<b>&c"}));
  const std::string t = "{\"t\":\"" + common::FormatRfc3339(common::ToLocal({})) + "\",";
  EXPECT_EQ(test::ReadText(File()), t + "\"v\":\"same\"}\n" + t +
                                        "\"v\":\"a\\u003cb\\u003e\\u0026c\",\"s\":\"timer\"}\n" +
                                        t + "\"v\":\"same\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Make()->GetHistory(), (Texts{"same", "a<b>&c"}));
}

TEST_F(InputHistoryTest, KeepsAThousandTexts) {
  auto logger = Make();
  for (int i = 0; i < 1005; ++i) logger->AddHistory("text " + std::to_string(i));
  const Texts mem = logger->GetHistory();
  // Texts 0 to 1004 go in and the oldest five drop out, leaving 5 to 1004. The file is only
  // appended to and keeps all 1005 lines, so the reload must apply the same limit.
  ASSERT_EQ(mem.size(), kMaxHistoryEntries);
  EXPECT_EQ(mem.front(), "text 1004");
  EXPECT_EQ(mem.back(), "text 5");
  EXPECT_EQ(Make()->GetHistory(), mem);
}

TEST_F(InputHistoryTest, CorruptFileYieldsWhatCanBeRead) {
  Write(File(),
        "{\"t\":\"\",\"v\":\"oldest\"}\n"
        "garbage line\n"
        "\n"
        "[\"not\",\"a record\"]\n"
        "{\"t\":\"\",\"v\":\"\"}\n"
        "{\"t\":\"\",\"v\":42}\n"
        "{\"t\":\"\",\"v\":\"bad \xff byte\"}\n"
        "{\"t\":\"\",\"v\":\"tor");  // a write cut short
  auto logger = Make();
  // Only string values that are not empty survive; an invalid byte is replaced rather than costing
  // the whole record.
  EXPECT_EQ(logger->GetHistory(), (Texts{"bad \uFFFD byte", "oldest"}));
  // The next record starts on its own line, so the torn one does not swallow it.
  logger->AddHistory("after the tear");
  EXPECT_EQ(Make()->GetHistory(), (Texts{"after the tear", "bad \uFFFD byte", "oldest"}));

  fs::remove(File());
  fs::create_directories(File());  // unreadable: a folder
  EXPECT_TRUE(Make()->GetHistory().empty());
}

TEST_F(InputHistoryTest, LegacyArrayIsMigratedOldestFirst) {
  Write(data_ / "input_history.json", "[\"b\",\"a\"]");
  auto logger = Make();
  EXPECT_EQ(logger->GetHistory(), (Texts{"b", "a"}));
  // The array is newest first, so it is written in reverse; it holds no times, hence the empty
  // "t".
  EXPECT_EQ(test::ReadText(File()), "{\"t\":\"\",\"v\":\"a\"}\n{\"t\":\"\",\"v\":\"b\"}\n");
  EXPECT_FALSE(fs::exists(data_ / "input_history.json"));

  // A new file already there: the legacy file is left alone.
  Write(data_ / "input_history.json", "[\"x\"]");
  // Migration stops as soon as the line file exists, so "x" is never read.
  EXPECT_EQ(Make()->GetHistory(), (Texts{"b", "a"}));
  EXPECT_TRUE(fs::exists(data_ / "input_history.json"));
  // Not an array of texts, or an empty one: nothing happens.
  fs::remove(File());
  // With the line file gone, migration gets as far as parsing; the empty array ends it before a
  // new file is opened.
  Write(data_ / "input_history.json", "[]");
  EXPECT_TRUE(Make()->GetHistory().empty());
  EXPECT_FALSE(fs::exists(File()));
}

}  // namespace
}  // namespace pendrel::chatlog
