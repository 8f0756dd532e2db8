#include "common/log.h"

#include <filesystem>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/fileio.h"
#include "tests/support/test_support.h"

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

// A file opened by the log rolls over to ".1" once it passes its bound: however much is
// written, the two files stay near the bound, each new file begins with the byte-order
// mark, and no line is split between them.
TEST(LogFile, StaysWithinItsBound) {
  pendrel::test::PrivateHome home;
  const std::filesystem::path path = home.Root() / "app.log";
  const std::filesystem::path rolled = home.Root() / "app.log.1";
  constexpr std::uintmax_t kBound = 64 * 1024;
  const std::string payload(1000, 'p');
  ASSERT_TRUE(OpenLogFile(path, kBound));
  constexpr int kLines = 1000;  // about 1 MiB, sixteen times the bound
  for (int i = 0; i < kLines; ++i) Log("t", "{} {}", i, payload);
  CloseLogFile();
  const std::uintmax_t line_bytes = payload.size() + 64;
  for (const auto& p : {path, rolled}) {
    EXPECT_LE(std::filesystem::file_size(p), kBound + line_bytes) << p;
    std::string text = pendrel::test::ReadText(p);
    EXPECT_TRUE(text.starts_with(kUtf8Bom)) << p;
    EXPECT_TRUE(text.ends_with(payload + "\n")) << p;
  }
  // The newest lines are the last ones written, in order, the last one in app.log.
  std::string last = pendrel::test::ReadText(path);
  EXPECT_NE(last.find("[t] " + std::to_string(kLines - 1) + " "), std::string::npos);
  // Logging goes on after the close, to standard error, without touching the file.
  const auto size = std::filesystem::file_size(path);
  Log("t", "after close");
  EXPECT_EQ(std::filesystem::file_size(path), size);
}

// Lines written for later wait in the buffer, in order, until a flushed line, FlushLog or
// the close writes them out; only the first of a waiting run asks for a flush.
TEST(LogFile, LaterLinesWaitForTheNextFlush) {
  pendrel::test::PrivateHome home;
  const std::filesystem::path path = home.Root() / "app.log";
  ASSERT_TRUE(OpenLogFile(path, 1024 * 1024));
  auto lines = [&] {
    std::string text = pendrel::test::ReadText(path);
    std::vector<std::string> got;
    for (std::size_t at; (at = text.find("[t] ")) != std::string::npos; text.erase(0, at + 4)) {
      got.push_back(text.substr(at + 4, text.find('\n', at) - at - 4));
    }
    return got;
  };
  EXPECT_TRUE(LogLater("t", "one"));
  EXPECT_FALSE(LogLater("t", "{}", "two"));
  EXPECT_EQ(lines(), std::vector<std::string>{});
  Log("t", "three");
  EXPECT_EQ(lines(), (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(LogLater("t", "four"));
  FlushLog();
  EXPECT_EQ(lines().size(), 4u);
  EXPECT_TRUE(LogLater("t", "five"));
  CloseLogFile();
  EXPECT_EQ(lines().back(), "five");
}

TEST(LogFile, CutsOutsideValues) {
  EXPECT_EQ(LogValue("model-a"), "model-a");
  const std::string huge(4 * 1024 * 1024, 'm');
  EXPECT_EQ(LogValue(huge), std::string(kLogValueRunes, 'm') + "\u2026");
  EXPECT_EQ(LogValue("话题话题", 2), "话题\u2026");
}

}  // namespace
}  // namespace common
