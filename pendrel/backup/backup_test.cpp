#include "pendrel/backup/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::backup {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::WriteText;

// A local time on the given date; the tests run in UTC so dates and midnights agree.
common::TimePoint At(int y, int m, int d, int hour = 10) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_hour = hour;
  tm.tm_isdst = -1;
  return common::TimePoint(std::chrono::seconds(std::mktime(&tm)));
}

std::string Shell(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) return out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p.get())) out.append(buf.data(), n);
  return out;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t Mode(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class BackupTest : public testing::Test {
 protected:
  void SetUp() override {
    env_.Set("TZ", "UTC");
    ::tzset();
    data_ = home_.Root() / "data";
    fs::create_directories(data_);
    dir_ = data_ / "backup";
  }
  void TearDown() override {
    env_.Unset("TZ");
    ::tzset();
  }
  void Stores(const std::string& tag) {
    WriteText(data_ / "topics.json", "topics " + tag);
    WriteText(data_ / "settings.json", "settings " + tag);
    WriteText(data_ / "providers_user.json", "providers " + tag);
  }
  fs::path Zip(const std::string& date) const { return dir_ / ("backup_" + date + ".zip"); }

  test::ScopedEnv env_{"TZ"};
  test::PrivateHome home_;
  fs::path data_, dir_;
};

TEST_F(BackupTest, RunsOfOneDayKeepTheNewestCopyPrivately) {
  for (int i = 0; i < 3; ++i) {
    Stores(std::to_string(i));
    RunBackup(data_, At(2026, 3, 7, 9 + i));
  }
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"topics_2026-03-07.json",
                                                "config_2026-03-07_settings.json",
                                                "config_2026-03-07_providers_user.json"}));
  EXPECT_EQ(ReadText(dir_ / "topics_2026-03-07.json"), "topics 2");
  EXPECT_EQ(ReadText(dir_ / "config_2026-03-07_providers_user.json"), "providers 2");
  EXPECT_EQ(Mode(dir_), 0700u);
  for (const auto& n : Names(dir_)) EXPECT_EQ(Mode(dir_ / n), 0600u) << n;
}

TEST_F(BackupTest, ANewDayPacksTheLastOnesLooseCopies) {
  Stores("old");
  RunBackup(data_, At(2026, 3, 7));
  Stores("new");
  RunBackup(data_, At(2026, 3, 8, 0));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"backup_2026-03-07.zip", "topics_2026-03-08.json",
                                                "config_2026-03-08_settings.json",
                                                "config_2026-03-08_providers_user.json"}));
  EXPECT_EQ(Mode(Zip("2026-03-07")), 0600u);
  const std::string z = Zip("2026-03-07").string();
  EXPECT_EQ(Shell("unzip -p " + z + " topics_2026-03-07.json"), "topics old");
  EXPECT_EQ(Shell("unzip -p " + z + " config_2026-03-07_settings.json"), "settings old");
  // One line per entry: mode, version, system, size, text/binary, extra flags, method,
  // date, time, name. Bare names, Deflate, the format's zero date and time, no extra
  // fields (no other time stamps) and no comment.
  const std::string info = Shell("zipinfo -T -s " + z);
  EXPECT_NE(info.find("3 files"), std::string::npos) << info;
  std::vector<std::string> entries;
  for (std::size_t at = 0, nl; (nl = info.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string line = info.substr(at, nl - at);
    if (line.find("_2026-03-07") == std::string::npos || line.rfind("Archive", 0) == 0) continue;
    entries.push_back(line);
    EXPECT_NE(line.find(" def"), std::string::npos) << line;  // Deflate, at any level
    EXPECT_NE(line.find(" 19801130.000000 "), std::string::npos) << line;  // DOS date and time 0
    EXPECT_EQ(line.find('/'), std::string::npos) << line;
  }
  EXPECT_EQ(entries.size(), 3u) << info;
  EXPECT_EQ(Shell("unzip -z " + z + " | tail -n +2"), "");
}

TEST_F(BackupTest, AWeeksGapGivesOneArchivePerDateAndAnArchivedDateLosesItsStrays) {
  fs::create_directories(dir_);
  for (const char* d : {"2026-03-01", "2026-03-03", "2026-03-05"}) {
    WriteText(dir_ / (std::string("topics_") + d + ".json"), d);
    WriteText(dir_ / (std::string("config_") + d + "_settings.json"), d);
  }
  // 03-03 was already packed: its strays go, the archive stays as it was.
  WriteText(Zip("2026-03-03"), "earlier archive");
  // A copy of today is never packed, nor is one dated in the future.
  WriteText(dir_ / "topics_2026-03-09.json", "later");
  Stores("now");
  RunBackup(data_, At(2026, 3, 8));
  EXPECT_EQ(Names(dir_),
            (std::set<std::string>{"backup_2026-03-01.zip", "backup_2026-03-03.zip",
                                   "backup_2026-03-05.zip", "topics_2026-03-09.json",
                                   "topics_2026-03-08.json", "config_2026-03-08_settings.json",
                                   "config_2026-03-08_providers_user.json"}));
  EXPECT_EQ(ReadText(Zip("2026-03-03")), "earlier archive");
  EXPECT_EQ(Shell("unzip -p " + Zip("2026-03-05").string() + " config_2026-03-05_settings.json"),
            "2026-03-05");
}

TEST_F(BackupTest, ALeftoverPartialArchiveCostsNoCopy) {
  fs::create_directories(dir_);
  WriteText(dir_ / "topics_2026-03-07.json", "loose");
  // What a run killed while writing the day's archive leaves.
  WriteText(dir_ / ".backup_2026-03-07.zip.tmp-0123456789abcdef", "PK\3\4 cut off");
  Stores("now");
  RunBackup(data_, At(2026, 3, 8));
  EXPECT_FALSE(fs::exists(dir_ / ".backup_2026-03-07.zip.tmp-0123456789abcdef"));
  EXPECT_FALSE(fs::exists(dir_ / "topics_2026-03-07.json"));
  EXPECT_EQ(Shell("unzip -p " + Zip("2026-03-07").string() + " topics_2026-03-07.json"), "loose");
}

TEST_F(BackupTest, PruningRemovesWhatIsDatedMoreThanThirtyDaysBack) {
  fs::create_directories(dir_);
  struct Case {
    std::string name;
    bool removed;
  };
  // The run is on 2026-04-10 at 10:00 UTC, so the cut-off is 2026-03-11 10:00.
  const std::vector<Case> cases = {
      {"backup_2026-03-10.zip", true},              // 31 days
      {"topics_2026-03-10.json.gz", true},          // nothing writes it; it goes the same way
      {"backup_2026-03-11.zip", true},              // 30 days: that midnight lies before 10:00
      {"backup_2026-03-12.zip", false},             // 29 days
      {"backup_2026-04-09.zip", false},             // yesterday
      {"topics_2026-03-01.txt", false},             // topics_ with another ending
      {"backup_notadate.zip", false},               // no date
      {"backup_2026-02-30.zip", false},             // no such day
      {"notes_2026-01-01.json", false},             // another prefix
  };
  for (const auto& c : cases) WriteText(dir_ / c.name, "x");
  // A loose copy that old is packed first, then its archive goes.
  WriteText(dir_ / "config_2026-02-01_settings.json", "x");
  Stores("now");
  RunBackup(data_, At(2026, 4, 10));
  const auto left = Names(dir_);
  for (const auto& c : cases) EXPECT_EQ(left.count(c.name) == 0, c.removed) << c.name;
  EXPECT_EQ(left.count("config_2026-02-01_settings.json"), 0u);
  EXPECT_EQ(left.count("backup_2026-02-01.zip"), 0u);
  // Today's copies stay.
  EXPECT_EQ(left.count("config_2026-04-10_settings.json"), 1u);
  EXPECT_EQ(left.count("topics_2026-04-10.json"), 1u);
}

TEST_F(BackupTest, MissingSourcesAreSkippedAndAFolderThatCannotBeMadeEndsTheRun) {
  RunBackup(data_, At(2026, 3, 7));  // no store files at all: logged, nothing copied
  EXPECT_TRUE(Names(dir_).empty());
  WriteText(data_ / "settings.json", "s");
  RunBackup(data_, At(2026, 3, 7));
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"config_2026-03-07_settings.json"}));

  const fs::path blocked = home_.Root() / "blocked";
  WriteText(blocked / "backup", "a file where the folder belongs");
  EXPECT_EQ(test::ErrorOf([&] { RunBackup(blocked, At(2026, 3, 7)); }).rfind("create backup dir: ", 0),
            0u);
}

TEST_F(BackupTest, StartRunsAtOnceThenEveryIntervalUntilTheExecutorCloses) {
  Stores("loop");
  std::atomic<int> runs{0};
  common::Executor exec;
  Start(exec, data_, [&] {
    ++runs;
    return At(2026, 3, 7);
  }, std::chrono::milliseconds(20));
  EXPECT_TRUE(test::Eventually([&] { return runs.load() >= 3; }));
  EXPECT_TRUE(fs::exists(dir_ / "topics_2026-03-07.json"));
  exec.Close(std::chrono::seconds(5));
  const int after_close = runs.load();
  EXPECT_EQ(exec.Running(), 0u);
  EXPECT_EQ(runs.load(), after_close);
}

}  // namespace
}  // namespace pendrel::backup
