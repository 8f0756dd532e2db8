#include "pendrel/chatlog/readers.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/chatlog/logger.h"
#include "tests/support/test_support.h"

namespace pendrel::chatlog {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, const std::string& text) { test::WriteText(path, text); }

std::string Block(const std::string& sender, const std::string& time, const std::string& content) {
  return "\n" + std::string(80, '=') + "\n发送人：" + sender + "\n时间：" + time + "\n" +
         std::string(40, '=') + "\n" + content + "\n";
}

std::string Blocks(const std::string& day, int n) {
  std::string text;
  for (int i = 0; i < n; ++i)
    text += Block("AI", day + " 10:00:0" + std::to_string(i), day + "#" + std::to_string(i));
  return text;
}

std::vector<std::string> Contents(const std::vector<ChatEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Content);
  return out;
}

class ReadersTest : public ::testing::Test {
 protected:
  fs::path Chat() const { return work_ / ".pendrel" / "chat"; }
  test::PrivateHome home_;
  fs::path work_ = home_.Root() / "proj";
};

TEST_F(ReadersTest, RecentEntriesNewestAcrossDayFiles) {
  EXPECT_TRUE(ReadRecentEntries(work_.string(), 5).empty());  // no folder
  Write(Chat() / "2024-04" / "2024-04-30.txt", Blocks("2024-04-30", 10));
  Write(Chat() / "2024-05" / "2024-05-01.txt", Blocks("2024-05-01", 10));
  Write(Chat() / "stray.txt", Blocks("stray", 1));  // not in a month
  Write(Chat() / "2024-05" / "deep" / "x.txt", Blocks("deep", 1));
  Write(Chat() / "2024-05" / "notes.md", Blocks("md", 1));
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(Chat() / "2024-04" / "2024-04-30.txt", old);

  EXPECT_TRUE(ReadRecentEntries(work_.string(), 0).empty());
  EXPECT_EQ(Contents(ReadRecentEntries(work_.string(), 3)),
            (std::vector<std::string>{"2024-05-01#7", "2024-05-01#8", "2024-05-01#9"}));
  const auto twelve = ReadRecentEntries(work_.string(), 12);
  ASSERT_EQ(twelve.size(), 12u);
  EXPECT_EQ(twelve[0], (ChatEntry{"AI", "2024-04-30 10:00:08", "2024-04-30#8"}));
  EXPECT_EQ(twelve[1].Content, "2024-04-30#9");
  EXPECT_EQ(twelve[2].Content, "2024-05-01#0");
  EXPECT_EQ(twelve[11].Content, "2024-05-01#9");
  EXPECT_EQ(ReadRecentEntries(work_.string(), 100).size(), 20u);
}

TEST_F(ReadersTest, BlocksWithoutSenderOrContentAreSkipped) {
  const std::string rule80 = "\n" + std::string(80, '=') + "\n";
  const std::string rule40 = "\n" + std::string(40, '=') + "\n";
  Write(Chat() / "2024-05" / "2024-05-01.txt",
        Block("用户", "t1", "first\nsecond line") + rule80 + "时间：t2" + rule40 +
            "no sender\n" +                                       // skipped
            rule80 + "发送人：\n时间：t3" + rule40 + "empty\n" +  // skipped
            Block("AI", "t4", "  \n") +                           // no content
            rule80 + "发送人：AI\nno header rule\n" +             // skipped
            Block(" 用户 [timer] ", " t6 ", "  padded \n"));
  EXPECT_EQ(ReadRecentEntries(work_.string(), 10),
            (std::vector<ChatEntry>{{"用户", "t1", "first\nsecond line"},
                                    {"用户 [timer]", "t6", "padded"}}));
}

TEST_F(ReadersTest, LastInputSkipsEmptyAndBrokenRecords) {
  const fs::path dir = home_.Root() / "d";
  EXPECT_FALSE(ReadLastInputFromDir(dir.string()).found);
  Write(dir / "input_history.jsonl",
        "{\"t\":\"2024-05-01T10:00:00+02:00\",\"v\":\"older\"}\n"
        "{\"t\":\"2024-05-01T11:00:00Z\",\"v\":\"newest\",\"s\":\"timer\"}\n"
        "not json\n\n"
        "{\"t\":\"2024-05-01T12:00:00Z\",\"v\":\"\"}\n\n\n");
  LastInput last = ReadLastInputFromDir(dir.string());
  EXPECT_TRUE(last.found);
  EXPECT_EQ(last.text, "newest");
  EXPECT_EQ(last.time, common::TimePoint(std::chrono::seconds(1714561200)));
  Write(dir / "input_history.jsonl", "{\"t\":\"\",\"v\":\"migrated\"}\n");
  last = ReadLastInputFromDir(dir.string());
  EXPECT_EQ(last.text, "migrated");
  EXPECT_EQ(last.time, common::TimePoint{});
}

TEST_F(ReadersTest, SubTopicWritesItsOwnFolder) {
  auto logger = NewLogger(work_.string(), "sub", Chrome::kNone);
  const fs::path sub_dir = work_ / ".pendrel" / "tabs" / "abcdefgh";
  logger->SetDataDir(sub_dir.string());
  logger->LogUserChat("in the sub-topic", "");
  logger->AddHistory("remembered by the sub-topic");
  EXPECT_TRUE(ReadRecentEntries(work_.string(), 5).empty());
  EXPECT_EQ(ReadLastInputFromDir(sub_dir.string()).text, "remembered by the sub-topic");
  EXPECT_FALSE(ReadLastInputFromDir((work_ / ".pendrel").string()).found);
}

}  // namespace
}  // namespace pendrel::chatlog
