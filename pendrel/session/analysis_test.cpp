#include "pendrel/session/analysis.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/utf8.h"

namespace pendrel::session {
namespace {

constexpr char kLowerId[] = "1b3e4a67-e8fb-4cd3-a4e6-4c6a1f4b7d0e";
constexpr char kUpperId[] = "1B3E4A67-E8FB-4CD3-A4E6-4C6A1F4B7D0E";

TEST(SessionAnalysisTest, StripEscapesRemovesCsiOscAndC1Sequences) {
  struct Case {
    std::string raw, plain;
  } cases[] = {
      {"\x1b[1;32mok\x1b[0m done", "ok done"},
      {"\x1b[2K\x1b[1G\x1b[?25lline", "line"},
      // Private and extended sequences go whole, with the text around them kept exactly.
      {"a \x1b[?2004hb", "a b"},
      {"user@host:~$ \x1b[?2004l\r\n", "user@host:~$ \r\n"},
      {"x\x1b[>4;1my", "xy"},
      {"x\x1b[=5u y", "x y"},
      {"cursor\x1b[ q style", "cursor style"},         // intermediate byte (space)
      {"\x1b[2 q\x1b[0\"pquote", "quote"},             // intermediates " " and '"'
      {"\x1b[4:3mcurly\x1b[58:2::255:0:0m", "curly"},  // ':' parameters
      {"\x1b[?1;2$y\x1b[1~\x1b[200~paste\x1b[201~", "paste"},
      {"\x1b]0;claude: ~/proj\x07prompt", "prompt"},
      {"\x1b]0;title\x1b\\prompt", "prompt"},
      {"\x1b]8;;https://x.test\x07link\x1b]8;;\x07", "link"},
      {"see \x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ here", "see link here"},
      {"cut \x1b[?20", "cut \x1b[?20"},  // an incomplete sequence stays as it is
      {"\xc2\x9b"
       "31mred\xc2\x9b"
       "0m",
       "red"},  // U+009B, the one-character CSI
      {"\xc2\x9b"
       "?25lhidden",
       "hidden"},
      {"\x9b"
       "31mraw byte",
       "\x9b"
       "31mraw byte"},  // a lone 0x9b byte is not U+009B
      {"\x1b[38;5;208m\xe2\xa0\x8b \xe6\x80\x9d\xe8\x80\x83",
       "\xe2\xa0\x8b \xe6\x80\x9d\xe8\x80\x83"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripEscapes(c.raw), c.plain) << c.raw;
}

TEST(SessionAnalysisTest, ErrorLineMustBeginALine) {
  struct Case {
    const char* text;
    bool error;
  } cases[] = {
      {"exit code 2", true},
      {"exit code 10", true},
      {"exit code 0", false},
      {"ERROR: x", true},
      {"Fatal: y", true},
      {"  panic: z", true},
      {"error\tat line 3", true},
      {"Errors: 3", false},
      {"FAILED", true},
      {"tests FAILED", false},
      {"FAILED_TESTS=2", false},
      {"FAILEDx", false},
      {"3 passed\r\n  FAILED test_x", true},
      {"terror: x", false},
      {"build ended with exit code 2", false},
      {"ok\n\t fatal: repository not found", true},
  };
  for (const auto& c : cases) EXPECT_EQ(HasErrorLine(c.text), c.error) << c.text;
}

TEST(SessionAnalysisTest, ErrorLineInRawChunkAfterStripping) {
  // A red "Error:" at a line start is only seen once the colour codes are gone.
  const std::string chunk = "compiling...\r\n\x1b[31mError:\x1b[0m cannot find module\r\n";
  EXPECT_TRUE(HasErrorLine(StripEscapes(chunk)));
}

TEST(SessionAnalysisTest, ExtractSessionIdFromRawOutput) {
  struct Case {
    std::string text, id;
  } cases[] = {
      {std::string("Session ID: ") + kUpperId, kUpperId},
      {std::string("Resuming session ") + kLowerId, kLowerId},
      {std::string("codex resume ") + kLowerId, kLowerId},
      {std::string("\x1b[2msession: \x1b[0m") + kLowerId, ""},  // escape codes break the label
      {std::string("\x1b[2m--resume=") + kLowerId + "\x1b[0m\r\n", kLowerId},
      {std::string("To continue: claude --resume ") + kLowerId + "\r", kLowerId},
      {"opencode run --session ses_Ab12Cd34\r\n", "ses_Ab12Cd34"},
      {"kilo -s ses_9z\r\n", "ses_9z"},
      // Pattern 3 wins even when the token comes first.
      {std::string("-s ses_first then session ") + kLowerId, kLowerId},
      {"session 1b3e4a67-e8fb-4cd3-a4e6-4c6a1f4b7d0", ""},  // one digit short
      {"-s ses_" + std::string(200, 'a'), ""},              // too long to be an id
      {"nothing here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(extractSessionID(c.text), c.id) << c.text;
}

TEST(SessionAnalysisTest, SessionIdSplitAcrossChunksIsFoundInTheJoinedWindow) {
  const std::string first = std::string("\x1b[1mResuming session ") + std::string(kLowerId, 20);
  const std::string second = std::string(kLowerId + 20) + "\x1b[0m\r\n";
  EXPECT_EQ(extractSessionID(first), "");
  EXPECT_EQ(extractSessionID(first + second), kLowerId);
}

TEST(SessionAnalysisTest, ResumeCandidateIsCaseSensitive) {
  struct Case {
    std::string text, id;
  } cases[] = {
      {std::string("--resume ") + kLowerId, kLowerId},
      {std::string("--resume ") + kUpperId, ""},
      {std::string("--Resume ") + kLowerId, ""},
      {std::string("Session ID: ") + kLowerId, ""},
      {std::string("codex  resume\t") + kLowerId, kLowerId},
      {"kilo -s ses_Ab12", "ses_Ab12"},
      {"--session=ses_x1", "ses_x1"},
      {std::string("-s ses_tok --session ") + kLowerId, kLowerId},  // pattern 4 first
  };
  for (const auto& c : cases) EXPECT_EQ(ResumeCandidate(c.text), c.id) << c.text;
}

TEST(SessionAnalysisTest, InvalidSessionTexts) {
  struct Case {
    const char* text;
    bool invalid;
  } cases[] = {
      {"No conversation found with session ID: x", true},
      {"Session abc has expired", true},
      {"session\nexpired", false},
      {"Error: Invalid Session", true},
      {"Unable to resume: gone", true},
      {"session 123 does not exist", true},
      {"session started", false},
      {"resumed fine", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsInvalidSession(c.text), c.invalid) << c.text;
}

TEST(SessionAnalysisTest, StatusLineFromCapturedChunks) {
  const std::string sixty(60, 'x');
  struct Case {
    std::string chunk, status;
  } cases[] = {
      {"\x1b[32m\xe2\xa0\x8b Thinking\x1b[0m\r\n\r\n", "Thinking"},
      {"Reading files\r\n\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80\xe2\x94\x80", "Reading files"},
      {sixty, std::string(52, 'x') + "..."},
      {std::string(55, 'y'), std::string(55, 'y')},
      {"Working\r\n  \xe2\x8f\xb5\xe2\x8f\xb5 bypass permissions on (shift+tab)\r\n", "Working"},
      {"\xe2\xa3\xbe\xe2\xa3\xbd\xe2\xa3\xbb \t\xe2\xa0\x8b", ""},
      // A \r redraw: the last frame of the line is what shows.
      {"\r\x1b[2K\xe2\xa0\x8b Compiling 1/3\r\x1b[2K\xe2\xa0\x99 Compiling 2/3", "Compiling 2/3"},
      // Bullets and spinners mixed with blanks are all stripped; inner ones stay.
      {"\xe2\x97\x8f \xe2\x9c\x93\t\xe2\x86\x92 Edited a \xe2\x86\x92 b  \r\n",
       "Edited a \xe2\x86\x92 b"},
      // Unicode letters count, and the cut is by code points.
      {std::string(30, 'a') + std::string(30, 'b') + "\xe6\x80\x9d",
       std::string(30, 'a') + std::string(22, 'b') + "..."},
      {"\xe6\x80\x9d\xe8\x80\x83\xe4\xb8\xad", "\xe6\x80\x9d\xe8\x80\x83\xe4\xb8\xad"},
      {"\x1b]0;title\x07\r\n", ""},
      // A bash 5 prompt: bracketed paste on before it, off after the line is read.
      {"\x1b]0;me@box: ~\x07\x1b[?2004hme@box:~$ ", "me@box:~$"},
      {"me@box:~$ ls\r\n\x1b[?2004l\r", "me@box:~$ ls"},
      {"\x1b[?2004h\x1b[>4;1m\x1b[=5u\x1b[ q\x1b[1;32mready\x1b[0m", "ready"},
      {"", ""},
      // Trailing white space of either kind, ASCII after a wide space.
      {"\xe2\x80\xa2 status\xe3\x80\x80  \t\r\n", "status"},
      {"done \xff  ", "done \xff"},
      // Read from the end as from the start: a cut or stray lead byte, an overlong space
      // and a lead that cannot take the wide space after it are no white space.
      {"\xe6\x95\xb0\xe6\x8d\xae \xe3\x80\x80", "\xe6\x95\xb0\xe6\x8d\xae"},
      {"ok \xe3\x80", "ok \xe3\x80"},
      {"ok \xc0\xa0", "ok \xc0\xa0"},
      {"ok\xf0\xe3\x80\x80 ", "ok\xf0"},
      {"ok \x80\x80\x80\x80", "ok \x80\x80\x80\x80"},
      // Exactly at the limit, in wide characters.
      {std::string(54, 'z') + "\xe6\x80\x9d", std::string(54, 'z') + "\xe6\x80\x9d"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractStatusLine(c.chunk), c.status) << c.chunk;
}

TEST(SessionAnalysisTest, StatusLineCutsLongUnicodeLineByCodePoints) {
  std::string line;
  for (int i = 0; i < 60; ++i) line += "\xe6\x80\x9d";  // 60 CJK characters
  std::string want;
  for (int i = 0; i < 52; ++i) want += "\xe6\x80\x9d";
  EXPECT_EQ(extractStatusLine("\xe2\x80\xa2 " + line + "\r\n"), want + "...");
}

TEST(SessionAnalysisTest, SessionIdShape) {
  EXPECT_TRUE(IsValidSessionID(kLowerId));
  EXPECT_TRUE(IsValidSessionID(kUpperId));
  EXPECT_TRUE(IsValidSessionID("ses_AbC123"));
  for (const char* bad :
       {"", "ses_", "ses_a-b", "--help", "x; rm -rf /", "../../etc/passwd",
        "1b3e4a67-e8fb-4cd3-a4e6-4c6a1f4b7d0e ", "1b3e4a67e8fb4cd3a4e64c6a1f4b7d0e"}) {
    EXPECT_FALSE(IsValidSessionID(bad)) << bad;
  }
  EXPECT_FALSE(IsValidSessionID("ses_" + std::string(kMaxSessionIdBytes, 'a')));
}

// Pieces of terminal output around which the scanners and cheap pre-tests could go wrong:
// sequences whole and cut, C1 CSI, invalid bytes, multi-byte and folding characters,
// screen clears, returns, session ids and the words the patterns look for.
const std::vector<std::string>& AwkwardPieces() {
  static const std::vector<std::string> pieces = {
      "\x1b[1;32m", "\x1b[0m", "\x1b[", "\x1b[?20", "\x1b[2J", "\x1b[H", "\x1b]0;t\x07",
      "\x1b]8;;u\x1b\\", "\x1b]0;", "\x1b", "\x1b\\", "\x07", "\xc2\x9b" "31m", "\xc2\x9b", "\x9b",
      "\xff", "\xe4\xb8", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8\xad", "\xe2\x80\xa2 ", "\u3000",
      "\u212A", "\u017F", "\r", "\n", "\r\n", "\f", " ", "ok", "Error: x", "FAILED", "exit code 3",
      "panic:", "session ", "invalid session", "cannot resume", "--resume ", kLowerId, kUpperId,
      "-s ses_Ab12", "ses_", "1b3e4a67-", "Tokens", "a long status line with many words in it",
  };
  return pieces;
}

std::string RandomText(std::mt19937& rng, int pieces) {
  const auto& all = AwkwardPieces();
  std::uniform_int_distribution<std::size_t> pick(0, all.size() - 1);
  std::string text;
  for (int i = 0; i < pieces; ++i) text += all[pick(rng)];
  return text;
}

std::string PatternGroup(const re2::RE2& re, std::string_view text) {
  std::string group;
  return re2::RE2::PartialMatch(text, re, &group) ? group : std::string();
}

// The analysis of every chunk of streams cut as the read loop cuts them (at character
// boundaries, at every size from 1 byte) agrees with the patterns applied directly: the
// escape scanner, the status line's stripping once, and the cheap tests that spare the
// patterns change no result.
TEST(SessionAnalysisTest, ChunksAgreeWithThePatternsWhereverTheyAreCut) {
  std::mt19937 rng(20);
  for (int stream = 0; stream < 40; ++stream) {
    const std::string text = RandomText(rng, 60);
    for (std::size_t size : {1, 2, 3, 5, 8, 13, 64, 4096}) {
      common::Utf8Carry carry;
      for (std::size_t pos = 0; pos <= text.size(); pos += size) {
        const std::string chunk =
            pos < text.size() ? carry.Feed(std::string_view(text).substr(pos, size)) : carry.Flush();
        std::string want_plain = chunk;
        re2::RE2::GlobalReplace(&want_plain, EscapeSequencePattern(), "");
        const std::string plain = StripEscapes(chunk);
        ASSERT_EQ(plain, want_plain) << testing::PrintToString(chunk);
        EXPECT_EQ(HasErrorLine(plain), re2::RE2::PartialMatch(plain, ErrorLinePattern()))
            << testing::PrintToString(plain);
        EXPECT_EQ(IsInvalidSession(plain), re2::RE2::PartialMatch(plain, InvalidSessionPattern()))
            << testing::PrintToString(plain);
        std::string id = PatternGroup(SessionIdPattern(), chunk);
        if (id.empty()) id = PatternGroup(SessionTokenPattern(), chunk);
        EXPECT_EQ(extractSessionID(chunk), IsValidSessionID(id) ? id : "")
            << testing::PrintToString(chunk);
        std::string resume = PatternGroup(ResumeOptionPattern(), plain);
        if (resume.empty()) resume = PatternGroup(SessionTokenPattern(), plain);
        EXPECT_EQ(ResumeCandidate(plain), IsValidSessionID(resume) ? resume : "");
      }
    }
  }
}

}  // namespace
}  // namespace pendrel::session
