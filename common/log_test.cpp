#include "common/log.h"

#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

// Sends the log to a temporary file for one test and reads back its lines.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    file_ = std::tmpfile();
    ASSERT_NE(file_, nullptr);
    SetLogFile(file_);
  }
  void TearDown() override {
    SetLogFile(nullptr);
    std::fclose(file_);
  }
  std::vector<std::string> Lines() {
    std::rewind(file_);
    std::vector<std::string> lines;
    std::string current;
    for (int c; (c = std::fgetc(file_)) != EOF;) {
      if (c == '\n') {
        lines.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(c));
      }
    }
    EXPECT_EQ(current, "") << "last line without line end";
    return lines;
  }
  std::FILE* file_ = nullptr;
};

TEST_F(LogTest, LineFormat) {
  LogLine("tag", "msg");
  LogLine("tag", "msg\n");  // the line end is not doubled
  Log("", "untagged {} {}", 1, "x");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex tagged(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} \[tag\] msg$)");
  EXPECT_TRUE(std::regex_match(lines[0], tagged)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], tagged)) << lines[1];
  const std::regex untagged(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} untagged 1 x$)");
  EXPECT_TRUE(std::regex_match(lines[2], untagged)) << lines[2];
  EXPECT_TRUE(std::regex_match(LogTimePrefix(), std::regex(R"(^[\d/: .]{27}$)")));
}

TEST_F(LogTest, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 200;
  const std::string payload(300, 'p');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&payload, t] {
        for (int i = 0; i < kLinesEach; ++i) Log("t", "{} {}", t, payload);
      });
    }
  }
  const std::regex whole(R"(^\S+ \S+ \[t\] \d )" + payload + "$");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  for (const std::string& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace common
