#include "pendrel/session/history.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/utf8.h"
#include "tests/support/test_support.h"

namespace pendrel::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The separator with its time replaced by a pattern, as std::regex source.
const std::string kSeparatorPattern =
    "\r\n\x1b\\[2m(?:─){16} 以上为历史输出（\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d）(?:─){16}"
    "\x1b\\[0m\r\n";

// Collects the debug records of one History.
class Records {
 public:
  History::DebugSink Sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : Lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

template <typename Pred>
bool PollUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class HistoryTest : public ::testing::Test {
 protected:
  fs::path Dir() const { return home_.Root() / "session_history"; }
  test::PrivateHome home_;
};

TEST(HistoryFileNameTest, ReplacesEveryOtherCharacterByOneUnderscore) {
  const struct {
    std::string topic_id;
    std::string file;
  } cases[] = {
      {"a/b:c", "a_b_c.bin"}, {"Abc-_xyz-09", "Abc-_xyz-09.bin"},
      {"t.1 2", "t_1_2.bin"}, {"é世x", "__x.bin"},  // two-byte and three-byte characters
      {"é\x80x", "__x.bin"},  // a stray continuation byte is a character of its own
      {"\xff\xfe", "__.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(HistoryFileName(c.topic_id), c.file) << c.topic_id;
  EXPECT_EQ(histFilePath("", "a"), "");
  EXPECT_EQ(histFilePath("/d", "a/b:c"), "/d/a_b_c.bin");
}

TEST(HistorySeparatorTest, IsTheDimLineWithLocalTime) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 1;
  tm.tm_hour = 14;
  tm.tm_min = 3;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::from_time_t(std::mktime(&tm)));
  EXPECT_EQ(HistorySeparator(at),
            "\r\n\x1b[2m──────────────── 以上为历史输出（2024-05-01 14:03:09）────────────────"
            "\x1b[0m\r\n");
}

TEST_F(HistoryTest, KeepsTheLastTwoMebibytesCutAtCharacters) {
  History ascii("t", "", {}, 1h);
  std::string all;
  for (int i = 0; all.size() < 3 * 1024 * 1024; ++i) {
    std::string chunk(4096, static_cast<char>('a' + i % 26));
    chunk += std::to_string(i);
    ascii.Append(chunk);
    all += chunk;
  }
  EXPECT_EQ(ascii.Snapshot(), all.substr(all.size() - kHistoryLimitBytes));

  // 3-byte characters: the raw cut would fall inside one, so the buffer starts at the
  // next whole character.
  History wide("t", "", {}, 1h);
  std::string text;
  for (int i = 0; i < 800'000; ++i) text += "世";
  text += "z";
  wide.Append(text.substr(0, 1'000'001));  // ends inside a character: kept as is
  wide.Append(text.substr(1'000'001));
  const std::string buf = wide.Snapshot();
  EXPECT_LE(buf.size(), kHistoryLimitBytes);
  EXPECT_GE(buf.size(), kHistoryLimitBytes - 2);
  EXPECT_TRUE(common::IsValidUtf8(buf));
  EXPECT_EQ(text.substr(text.size() - buf.size()), buf);
}

TEST_F(HistoryTest, SavesOnlyAfterOutputFallsQuiet) {
  fs::create_directories(Dir());
  Records records;
  History hist("topic/1", Dir().string(), records.Sink(), 400ms);
  const fs::path file = Dir() / "topic_1.bin";
  std::string all;
  const auto until = std::chrono::steady_clock::now() + 600ms;
  for (int i = 0; std::chrono::steady_clock::now() < until; ++i) {
    const std::string chunk = "line " + std::to_string(i) + "\r\n";
    hist.Append(chunk);
    all += chunk;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(records.CountPrefix("HIST_SAVE"), 0) << "saved while output kept coming";
  // The record follows the rename, so wait for the record, not only the file.
  ASSERT_TRUE(PollUntil([&] { return records.CountPrefix("HIST_SAVE") > 0; }));
  EXPECT_EQ(test::ReadText(file), all);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(records.Lines().back(), "HIST_SAVE bytes=" + std::to_string(all.size()) +
                                        " path=" + file.string() + " err=<nil>");

  // A cancelled save never happens; an explicit one does.
  hist.Append("more");
  hist.CancelPendingSave();
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(records.CountPrefix("HIST_SAVE"), 1);
  hist.Save();
  EXPECT_EQ(test::ReadText(file), all + "more");
}

TEST_F(HistoryTest, LoadAddsSeparatorAndEachStartAddsOneMore) {
  fs::create_directories(Dir());
  const fs::path file = Dir() / "t1.bin";
  test::WriteText(file, "old output");
  const std::regex one("old output" + kSeparatorPattern);
  const std::regex two("old output" + kSeparatorPattern + kSeparatorPattern + "new");
  {
    Records records;
    History hist("t1", Dir().string(), records.Sink(), 1h);
    hist.LoadAtStart();
    EXPECT_EQ(records.Lines().at(0), "HIST_LOAD bytes=10 from disk");
    EXPECT_TRUE(std::regex_match(hist.Snapshot(), one));
    hist.Save();  // a start and a stop without output
  }
  EXPECT_TRUE(std::regex_match(test::ReadText(file), one));
  Records records;
  History hist("t1", Dir().string(), records.Sink(), 1h);
  hist.LoadAtStart();
  hist.Append("new");
  EXPECT_TRUE(std::regex_match(hist.GetHistory(), two));
  EXPECT_EQ(records.Lines().back(),
            "HIST_GET from memory, bytes=" + std::to_string(hist.Snapshot().size()));
  EXPECT_TRUE(std::regex_match(hist.GetInMemoryHistory(), two));
  EXPECT_TRUE(std::regex_match(test::ReadText(file), two));  // saved at once
}

TEST_F(HistoryTest, DiskReadsWithoutSessionAndWithoutDirectory) {
  test::CapturedLog log(home_.Root() / "app.log");
  EXPECT_EQ(GetHistoryFromDisk("", "a"), "");
  EXPECT_EQ(GetHistoryFromDisk(Dir().string(), "a"), "");  // no folder, no file
  fs::create_directories(Dir());
  test::WriteText(Dir() / "a.bin", "");
  EXPECT_EQ(GetHistoryFromDisk(Dir().string(), "a"), "");  // empty counts as none
  fs::create_directories(Dir() / "b.bin");                 // unreadable: a folder
  EXPECT_EQ(GetHistoryFromDisk(Dir().string(), "b"), "");
  test::WriteText(Dir() / "c.bin", "abc");
  EXPECT_TRUE(std::regex_match(GetHistoryFromDisk(Dir().string(), "c"),
                               std::regex("abc" + kSeparatorPattern)));
  const std::string text = log.Text();
  EXPECT_NE(text.find("[hist] GetHistory(a): no data (no session, no disk file)\n"),
            std::string::npos);
  EXPECT_NE(text.find("[hist] GetHistory(c): from disk, bytes=3\n"), std::string::npos);

  // Without a directory a session reads and writes nothing.
  History none("c", "", {}, 1h);
  none.LoadAtStart();
  none.Append("x");
  none.Save();
  EXPECT_EQ(none.Snapshot(), "x");
}

TEST_F(HistoryTest, FailedSaveIsRecordedAndBufferKept) {
  Records records;
  const fs::path missing = home_.Root() / "no" / "such";
  fs::create_directories(missing / "t.bin" / "blocker");  // a folder in the file's place
  History hist("t", missing.string(), records.Sink(), 1h);
  hist.Append("kept");
  hist.Save();
  const std::vector<std::string> lines = records.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_EQ(line.rfind("HIST_SAVE bytes=4 path=" + (missing / "t.bin").string() + " err=", 0), 0u);
  EXPECT_EQ(line.find("err=<nil>"), std::string::npos);
  EXPECT_EQ(hist.Snapshot(), "kept");
}

TEST_F(HistoryTest, PendingSaveIsDoneWhenDestroyed) {
  fs::create_directories(Dir());
  {
    History hist("t", Dir().string(), {}, 1h);
    hist.Append("last words");
  }
  EXPECT_EQ(test::ReadText(Dir() / "t.bin"), "last words");
}

TEST_F(HistoryTest, SetHistoryDirCreatesOrKeepsTheCurrent) {
  HistoryDir dirs;
  EXPECT_EQ(dirs.getHistDir(), "");
  dirs.SetHistoryDir(Dir().string());
  EXPECT_TRUE(fs::is_directory(Dir()));
  EXPECT_EQ(dirs.getHistDir(), Dir().string());
  test::WriteText(home_.Root() / "file", "x");
  dirs.SetHistoryDir((home_.Root() / "file" / "sub").string());  // cannot be created
  EXPECT_EQ(dirs.getHistDir(), Dir().string());
}

}  // namespace
}  // namespace pendrel::session
