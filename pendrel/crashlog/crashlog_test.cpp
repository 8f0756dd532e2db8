#include "pendrel/crashlog/crashlog.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::crashlog {
namespace {

namespace fs = std::filesystem;

using test::ReadText;

// A private environment: the roaming-base variables and TMPDIR point into a fresh folder.
class CrashlogTest : public testing::Test {
 protected:
  fs::path InitWithAppdata() {
    Init();
    return home_.DataDir() / "logs";
  }
  test::PrivateHome home_;
};

TEST_F(CrashlogTest, RunLogRecordsAndByteOrderMark) {
  fs::path logs = InitWithAppdata();
  ASSERT_EQ(LogDir(), logs);
  RecordSignalExit(SIGTERM);
  RecordNormalExit();
  std::string pid = std::to_string(::getpid());
  std::string ts = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )";
  std::regex want("\xEF\xBB\xBF" + ts + "START  pid=" + pid + "  pid=" + pid + "\n" +  //
                  ts + "EXIT_SIGNAL  pid=" + pid + "  signal=terminated\n" +          //
                  ts + "EXIT_NORMAL  pid=" + pid + "  \n");
  std::string text = ReadText(logs / "run.log");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

TEST_F(CrashlogTest, PanicLeavesRecordAndReport) {
  fs::path logs = InitWithAppdata();
  RecordPanic("boom");
  RecordPanic("boom again");
  std::string run = ReadText(logs / "run.log");
  EXPECT_NE(run.find("EXIT_PANIC  pid=" + std::to_string(::getpid()) + "  panic=boom\n"),
            std::string::npos);
  EXPECT_NE(run.find("panic=boom again\n"), std::string::npos);

  int reports = 0;
  for (const auto& e : fs::directory_iterator(logs)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("crash_")) continue;
    ++reports;
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(crash_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log)")));
    std::string text = ReadText(e.path());
    EXPECT_TRUE(text.starts_with("\xEF\xBB\xBFPendrel Crash Report\nTime: ")) << text;
    EXPECT_NE(text.find("\nPID:  " + std::to_string(::getpid()) + "\n\npanic: boom"),
              std::string::npos);
    EXPECT_NE(text.find("\n\ngoroutines:\n"), std::string::npos);
    EXPECT_NE(text.find("\nStack:\n"), std::string::npos);
  }
  // Two panics within one second share one report; across a second boundary, two.
  EXPECT_GE(reports, 1);
  EXPECT_LE(reports, 2);
}

TEST_F(CrashlogTest, NoRoamingBaseLogsInThePrivateTemporaryFolder) {
  home_.Env().Set("APPDATA", "relative/appdata");  // never used: it is not absolute
  home_.Env().Unset("HOME");
  Init();
  fs::path want = home_.Tmp() / ("pendrel-" + std::to_string(::getuid())) / "Pendrel" / "logs";
  EXPECT_EQ(LogDir(), want);
  EXPECT_TRUE(fs::exists(want / "run.log"));
  EXPECT_FALSE(fs::exists("relative"));
}

TEST_F(CrashlogTest, RotateArchivesNonEmptyLogAndKeepsFifteen) {
  fs::path logs = InitWithAppdata();
  std::ofstream(logs / "app.log").close();
  RotateAppLog();  // empty: neither archived nor touched
  for (const auto& e : fs::directory_iterator(logs)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("app-"));
  }

  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  for (int i = 0; i < 16; ++i) {
    fs::path p = logs / ("app-2020010" + std::to_string(i % 10) + "-0000" + std::to_string(10 + i) + ".log.gz");
    std::ofstream(p) << "x";
    fs::last_write_time(p, old_time + std::chrono::minutes(i));
  }
  fs::path oldest = logs / "app-20200100-000010.log.gz";
  std::ofstream(logs / "app.log") << "line one\nline two\n";
  RotateAppLog();

  EXPECT_EQ(fs::file_size(logs / "app.log"), 0u);
  int archives = 0;
  fs::path fresh;
  for (const auto& e : fs::directory_iterator(logs)) {
    std::string name = e.path().filename().string();
    if (!name.starts_with("app-") || !name.ends_with(".log.gz")) continue;
    ++archives;
    if (!name.starts_with("app-2020")) fresh = e.path();
  }
  EXPECT_EQ(archives, 15);
  EXPECT_FALSE(fs::exists(oldest));
  ASSERT_FALSE(fresh.empty());
  gzFile gz = gzopen(fresh.c_str(), "rb");
  char buf[64] = {};
  int n = gzread(gz, buf, sizeof buf - 1);
  gzclose(gz);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "line one\nline two\n");
}

}  // namespace
}  // namespace pendrel::crashlog
