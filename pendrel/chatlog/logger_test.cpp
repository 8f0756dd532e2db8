#include "pendrel/chatlog/logger.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/fd.h"
#include "pendrel/chatlog/readers.h"
#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"

namespace pendrel::chatlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kLongRule(80, '=');
const std::string kShortRule(40, '=');

// A local wall-clock time as a time point.
common::TimePoint Local(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::from_time_t(std::mktime(&tm)));
}

// The zone suffix of an RFC 3339 time at t, worked out from tm_gmtoff.
std::string ZoneSuffix(common::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t));
  std::tm tm{};
  localtime_r(&secs, &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

std::string Block(const std::string& sender, const std::string& time, const std::string& content) {
  return "\n" + kLongRule + "\n发送人：" + sender + "\n时间：" + time + "\n" + kShortRule + "\n" +
         content + "\n";
}

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(work_); }
  std::shared_ptr<Logger> Make(Chrome chrome = Chrome::kNone) {
    return NewLogger(work_.string(), "topic", chrome, [this] { return now_; });
  }
  fs::path Data() const { return work_ / ".pendrel"; }

  test::PrivateHome home_;
  fs::path work_ = home_.Root() / "proj";
  common::TimePoint now_ = Local(2025, 3, 4, 10, 20, 30);
};

// Reads the program's output, feeding every chunk to the logger as the read loop does,
// until the output so far ends with the prompt (or end of file when prompt is empty).
std::string ReadUntil(int fd, Logger& logger, const std::string& prompt) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!prompt.empty() && seen.size() >= prompt.size() &&
        seen.compare(seen.size() - prompt.size(), prompt.size(), prompt) == 0) {
      return seen;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return seen;
    logger.OnAIOutput(std::string_view(buf, static_cast<std::size_t>(n)));
    seen.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no prompt; output so far: " << seen;
  return seen;
}

// A real interactive Python in a pseudo terminal (util-linux script): composer messages,
// typed lines and the tool's output go through the logger as the session manager and
// the hub feed it, and the files come out in their exact formats.
TEST_F(LoggerTest, TranscriptAndHistoryOfARealInteractiveProgram) {
  const std::string script = platform::FindExecutable("script");
  std::string python =
      fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : platform::FindExecutable("python3");
  ASSERT_FALSE(script.empty() || python.empty())
      << "needs script and python3 (scripts/deps.sh installs them)";
  platform::SpawnOptions o;
  o.argv = {script, "-qfec", python + " -q", "/dev/null"};
  o.env = std::vector<std::string>{"TERM=xterm",         "HOME=" + home_.Home().string(),
                                   "PATH=/usr/bin:/bin", "LANG=C.UTF-8",
                                   "COLUMNS=200",        "LINES=50",
                                   "INPUTRC=/dev/null"};
  o.capture_stdin = true;
  o.capture_stdout = true;
  platform::Process py = platform::Spawn(o);
  auto logger = Make();
  const int out = py.StdoutFd();
  auto at = [&](int s) { now_ = Local(2025, 3, 4, 10, 20, 30 + s); };
  auto type = [&](const std::string& bytes) {
    ASSERT_EQ(common::WriteAll(py.StdinFd(), bytes), 0);
  };

  ReadUntil(out, *logger, ">>> ");
  logger->FlushAI();  // the session fell silent

  const std::string cmd1 = R"(print('\x1b[32mgreen\x1b[0m h\xe9llo \u4e16\u754c'))";
  at(5);  // SendChatMessage
  logger->FlushAI();
  logger->LogUserChat(cmd1, "");
  logger->AddHistory(cmd1);
  at(6);
  type(cmd1 + "\r");
  ReadUntil(out, *logger, ">>> ");
  at(9);
  logger->FlushAI();

  const std::string cmd2 = R"(print('abc\rxy'); import os; os.write(1, b'\xff\n'))";
  at(12);  // SendInput: the same keystrokes go to the logger and the terminal
  logger->OnTerminalInput(cmd2 + "\r");
  at(13);
  type(cmd2 + "\r");
  ReadUntil(out, *logger, ">>> ");
  at(15);
  logger->FlushAI();

  at(20);
  logger->OnTerminalInput("1+1\r");  // too short for the input history
  at(21);
  type("1+1\r");
  ReadUntil(out, *logger, ">>> ");
  type("\x04");
  ReadUntil(out, *logger, "");  // to end of file
  logger->FlushAI();            // end of the read loop
  EXPECT_EQ(py.Wait().code, 0);

  const std::string day = "2025-03-04 10:20:";
  const std::string want_chat =
      Block("AI", day + "30", ">>>") + Block("用户", day + "35", cmd1) +
      Block("AI", day + "36", cmd1 + "\ngreen h\u00e9llo \u4e16\u754c\n>>>") +
      Block("用户（终端）", day + "42", cmd2) +
      Block("AI", day + "43", cmd2 + "\nxyc\n\uFFFD\n2\n>>>") +
      Block("用户（终端）", day + "50", "1+1") + Block("AI", day + "51", "1+1\n2\n>>>");
  EXPECT_EQ(test::ReadText(Data() / "chat" / "2025-03" / "2025-03-04.txt"), want_chat);

  const std::string zone = ZoneSuffix(now_);
  const std::string want_history =
      R"({"t":"2025-03-04T10:20:35)" + zone +
      R"j(","v":"print('\\x1b[32mgreen\\x1b[0m h\\xe9llo \\u4e16\\u754c')"})j" + "\n" +
      R"({"t":"2025-03-04T10:20:42)" + zone +
      R"j(","v":"print('abc\\rxy'); import os; os.write(1, b'\\xff\\n')"})j" + "\n";
  EXPECT_EQ(test::ReadText(Data() / "input_history.jsonl"), want_history);
  EXPECT_EQ(logger->GetHistory(), (std::vector<std::string>{cmd2, cmd1}));

  const auto entries = ReadRecentEntries(work_.string(), 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (ChatEntry{"用户（终端）", day + "50", "1+1"}));
  EXPECT_EQ(entries[1], (ChatEntry{"AI", day + "51", "1+1\n2\n>>>"}));
  const LastInput last = ReadLastInputFromDir(Data().string());
  EXPECT_TRUE(last.found);
  EXPECT_EQ(last.text, cmd2);
  EXPECT_EQ(last.time, Local(2025, 3, 4, 10, 20, 42));
}

TEST_F(LoggerTest, EntryTakesTheDayOfItsFirstChunk) {
  auto logger = Make();
  now_ = Local(2024, 5, 31, 23, 59, 58);
  logger->OnAIOutput("\x1b[1mlate\x1b[0m ");
  now_ = Local(2024, 6, 1, 0, 0, 5);
  logger->OnAIOutput("night");
  logger->FlushAI();
  logger->OnAIOutput("\x1b[2K\r\x07");  // nothing left after cleaning: no entry
  logger->FlushAI();
  logger->FlushAI();  // nothing pending
  EXPECT_EQ(test::ReadText(Data() / "chat" / "2024-05" / "2024-05-31.txt"),
            Block("AI", "2024-05-31 23:59:58", "late night"));
  EXPECT_FALSE(fs::exists(Data() / "chat" / "2024-06"));
  logger->LogUserChat("from the timer", "timer");
  EXPECT_EQ(test::ReadText(Data() / "chat" / "2024-06" / "2024-06-01.txt"),
            Block("用户 [timer]", "2024-06-01 00:00:05", "from the timer"));
}

TEST_F(LoggerTest, KeystrokesBecomeTerminalEntries) {
  const struct {
    std::string keys;
    std::string entry;  // empty: no entry
    bool recorded;
  } cases[] = {
      {"hello\r", "hello", false},
      {"ab\x7f"
       "c\n",
       "ac", false},
      {"x\xe4\xb8\xad\x08\r", "x", false},              // backspace takes the whole character
      {"ab\x1b[Ac\x1b[1;5D\x1b[3~d\r", "abcd", false},  // cursor keys add nothing
      {"\x1bOxy\r", "xy", false},                       // the byte after ESC ends it, dropped
      {"a\tb\r", "ab", false},
      {"junk\x03ok\r", "ok", false},
      {"junk\x15\x04\r", "", false},
      {"   \r", "", false},
      {"git status --short\r", "git status --short", true},
      {"  bad \xff byte here ok  \r", "bad \uFFFD byte here ok", true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const fs::path dir = home_.Root() / ("case" + std::to_string(i));
    auto logger = NewLogger(dir.string(), "t", Chrome::kNone, [this] { return now_; });
    logger->OnTerminalInput(c.keys.substr(0, 2));  // state carries across calls
    logger->OnTerminalInput(c.keys.substr(2));
    const auto entries = ReadRecentEntries(dir.string(), 10);
    if (c.entry.empty()) {
      EXPECT_TRUE(entries.empty()) << i;
    } else {
      EXPECT_EQ(entries, (std::vector<ChatEntry>{{"用户（终端）", "2025-03-04 10:20:30", c.entry}}))
          << i;
    }
    EXPECT_EQ(logger->GetHistory(),
              c.recorded ? std::vector<std::string>{c.entry} : std::vector<std::string>{})
        << i;
  }
}

TEST_F(LoggerTest, BoundedOutputBufferLosesNothing) {
  auto logger = Make();
  std::string all;
  std::size_t want = 0;
  for (; all.size() < 3 * kMaxPendingAIOutputBytes; ++want) all += "世界 ";
  // 4096-byte chunks as the read loop gives them: most split a character.
  for (std::size_t at = 0; at < all.size(); at += 4096) logger->OnAIOutput(all.substr(at, 4096));
  logger->FlushAI();
  const std::string chat = test::ReadText(Data() / "chat" / "2025-03" / "2025-03-04.txt");
  EXPECT_EQ(chat.find("\uFFFD"), std::string::npos) << "a character was cut";
  const auto blocks = ReadRecentEntries(work_.string(), 1000);
  EXPECT_GE(blocks.size(), 3u);
  // A cut may fall between two characters of a pair, never inside one.
  std::size_t first = 0;
  std::size_t second = 0;
  for (const auto& b : blocks) {
    EXPECT_EQ(b.Sender, "AI");
    EXPECT_LE(b.Content.size(), kMaxPendingAIOutputBytes);
    for (std::size_t at = 0; (at = b.Content.find("世", at)) != std::string::npos; at += 3) ++first;
    for (std::size_t at = 0; (at = b.Content.find("界", at)) != std::string::npos; at += 3)
      ++second;
  }
  EXPECT_EQ(first, want);
  EXPECT_EQ(second, want);
}

// A full buffer's entry is written beside the read loop: whatever comes next, a composer
// message, a typed line, a flush or the logger's end, lands after it, never before or
// lost, and every entry is cleaned.
TEST_F(LoggerTest, FullBufferEntryKeepsItsPlace) {
  const std::string line = "\x1b[32mok\x1b[0m line of output\n";
  std::string full;
  while (full.size() <= kMaxPendingAIOutputBytes) full += line;
  enum class Next { kUserChat, kTerminalLine, kFlush, kEnd };
  for (Next next : {Next::kUserChat, Next::kTerminalLine, Next::kFlush, Next::kEnd}) {
    fs::remove_all(Data());
    {
      auto logger = Make(Chrome::kClaudeCode);
      logger->OnAIOutput(full);  // past the bound: handed to the writer
      logger->OnAIOutput("after");
      switch (next) {
        case Next::kUserChat:
          logger->LogUserChat("question", "");
          break;
        case Next::kTerminalLine:
          logger->OnTerminalInput("typed line\r");
          break;
        case Next::kFlush:
          logger->FlushAI();
          break;
        case Next::kEnd:
          break;
      }
      // Without a flush the logger's end writes no pending output, as ever.
      if (next != Next::kEnd) logger->FlushAI();
    }
    const auto entries = ReadRecentEntries(work_.string(), 10);
    const int n = static_cast<int>(next);
    ASSERT_FALSE(entries.empty()) << n;
    const ChatEntry& first = entries.front();
    EXPECT_EQ(first.Sender, "AI") << n;
    EXPECT_EQ(first.Content.find('\x1b'), std::string::npos) << n;
    EXPECT_NE(first.Content.find("ok line of output"), std::string::npos) << n;
    std::vector<std::string> rest;
    for (std::size_t i = 1; i < entries.size(); ++i) rest.push_back(entries[i].Sender + ":" + entries[i].Content);
    std::vector<std::string> want;
    if (next == Next::kUserChat) want.push_back("用户:question");
    if (next == Next::kTerminalLine) want.push_back("用户（终端）:typed line");
    if (next != Next::kEnd) want.push_back("AI:after");
    EXPECT_EQ(rest, want) << n;
  }
}

}  // namespace
}  // namespace pendrel::chatlog
