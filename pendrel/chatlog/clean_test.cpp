/*
 * Checks the cleaning pipeline in two ways. Fixed tables pin exact results for chosen inputs, run
 * through the whole of processANSIOutput, or through isWorthRecording. Random texts, glued
 * together from awkward fragments, then compare the hand-written scanners and the whole-text
 * chrome search with slower, plainer reference computations. The generators start from fixed
 * seeds, and a failing comparison prints its input.
 */
#include "pendrel/chatlog/clean.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "common/utf8.h"

namespace pendrel::chatlog {
namespace {

// One row of the cleaning table: raw goes in with the given chrome and must come out exactly as
// want; name only labels a failure.
struct CleanCase {
  const char* name;
  Chrome chrome;
  std::string raw;
  std::string want;
};

TEST(ProcessANSIOutputTest, CleansTerminalOutput) {
  // Expected values depend on the order of the steps. The "banners" row keeps three line feeds
  // because, with no chrome filters, blank runs collapse only before banners are removed. In the
  // Claude row a single "─" stays: it is 3 bytes, under the 4-byte minimum, while "──" is 6 and
  // goes. In "redraw of wide over narrow", 世界 replaces two characters of abcdef to give 世界cdef,
  // then 1 replaces one more, giving 1界cdef.
  const CleanCase cases[] = {
      {"empty", Chrome::kNone, "", ""},
      {"only escapes, bells and returns", Chrome::kNone,
       "\x1b[2K\x1b[1G\x07\r\r\x1b]0;title\x07\x1b[?25l", ""},
      {"after the last clear", Chrome::kNone, "old\x1b[2Jmid\x1b[H\x1b[2Jfinal", "final"},
      {"home then clear", Chrome::kNone, "x\x1b[1;1H\x1b[2Jy", "y"},
      {"clear then home", Chrome::kNone, "x\x1b[2J\x1b[Hy", "y"},
      {"form feed clears", Chrome::kNone, "a\fb", "b"},
      {"colours and modes", Chrome::kNone, "\x1b[?2004h\x1b[1;32mok\x1b[0m\x1b[>4;2m", "ok"},
      {"hyperlink with ESC backslash", Chrome::kNone, "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
       "link"},
      {"device control string", Chrome::kNone, "\x1bPq#0;2\x1b\\x", "x"},
      // Whole control sequences whatever their parameter, intermediate and final bytes;
      // the text around them stays exactly.
      {"bracketed paste of a bash prompt", Chrome::kNone,
       "me@box:~$ \x1b[?2004hls\x1b[?2004l\r\nout", "me@box:~$ ls\nout"},
      {"modify-other-keys", Chrome::kNone, "a\x1b[>4;1mb", "ab"},
      {"keyboard protocol", Chrome::kNone, "a\x1b[=5u b", "a b"},
      {"cursor style with an intermediate space", Chrome::kNone, "a\x1b[ q b\x1b[2 q", "a b"},
      {"colon parameters and other finals", Chrome::kNone,
       "\x1b[4:3mc\x1b[58:2::1:2:3m\x1b[1`d\x1b[2{e", "cde"},
      {"colour", Chrome::kNone, "x \x1b[1;32mgreen\x1b[0m y", "x green y"},
      {"window title", Chrome::kNone, "t\x1b]0;title\x07u", "tu"},
      {"hyperlink in a line", Chrome::kNone, "see \x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\ here",
       "see link here"},
      {"two-character escapes", Chrome::kNone, "\x1b=\x1b>\x1b(Bok", "Bok"},
      {"redraw shorter overwrites", Chrome::kNone, "abc\rxy", "xyc"},
      {"redraw longer replaces", Chrome::kNone, "50%\r100%", "100%"},
      {"trailing return changes nothing", Chrome::kNone, "abc\r\nnext", "abc\nnext"},
      {"redraw counts characters", Chrome::kNone, "世界人\rab", "ab人"},
      {"redraw of wide over narrow", Chrome::kNone, "abcdef\r世界\r1", "1界cdef"},
      {"redraw of an empty piece", Chrome::kNone, "abc\r\rd", "dbc"},
      {"controls dropped, tab kept", Chrome::kNone,
       "a\x01\x08"
       "b\tc",
       "ab\tc"},
      {"blank runs become one blank line", Chrome::kNone, "a\n\n\n\n\nb", "a\n\nb"},
      {"invalid bytes replaced", Chrome::kNone, "bad \xff\xfe byte", "bad \uFFFD\uFFFD byte"},
      {"command tags", Chrome::kNone,
       "<command-name>/model</command-name>\nreal\n  <local-command-stdout>x", "real"},
      {"banner under case folding", Chrome::kNone, "TO\u212AENS: 12\nx", "x"},
      {"banners", Chrome::kNone, "Model set to opus\nhello\nREADY TO ASSIST you\nTokens: 12\nend",
       "hello\n\n\nend"},
      {"whitespace trimmed", Chrome::kNone, "\u3000 \n text \t\n", "text"},
      {"claude chrome", Chrome::kClaudeCode,
       "keep1\n────\n──\n─\n>\n> hi\nThinking · working...\n  Tip: x\n└ Tip：y\n"
       "? for shortcuts · esc to interrupt\n- - -\nkeep2",
       "keep1\n─\n> hi\nkeep2"},
      {"kimi chrome", Chrome::kKimi, "a\n$\n 提示：x\n═══\n>\nb", "a\nb"},
      {"codex chrome", Chrome::kCodex,
       "OpenAI Codex v0.1.2\n--------\n  --------  \nworkdir: /x\nmodel: gpt\nsession id: 1\n"
       "mcp startup: ok\n  tokens used  \ntokens used: 12\n1,234\n12\n7\ncodex\nexec\nuser said\n"
       "codex resume",
       "tokens used: 12\n7\nuser said\ncodex resume"},
      {"no chrome filters", Chrome::kNone, "────\n>\ntokens used", "────\n>\ntokens used"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processANSIOutput(c.raw, c.chrome), c.want) << c.name;
  }
}

TEST(ProcessANSIOutputTest, ChromeFiltersLeaveOneBlankLine) {
  // Before the chrome step no run is longer than two line feeds, so the first collapse changes
  // nothing. Dropping the rule line joins the two blank lines into a run of three, which only the
  // collapse after the filters can shorten.
  EXPECT_EQ(processANSIOutput("a\n\n────\n\nb", Chrome::kClaudeCode), "a\n\nb");
}

TEST(IsWorthRecordingTest, NeedsFourteenCharacters) {
  // The limit is on characters after trimming, not bytes: thirteen Chinese characters take 39
  // bytes and still fail, and thirteen digits padded with six spaces fail too.
  const struct {
    std::string text;
    bool want;
  } cases[] = {
      {"hello", false},
      {"1234567890123", false},
      {"12345678901234", true},
      {"   1234567890123   ", false},
      {"一二三四五六七八九十一二三四", true},
      {"一二三四五六七八九十一二三", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isWorthRecording(c.text), c.want) << c.text;
}

// Pieces around which the scanners, the single pass for the last clear and the whole-text
// chrome search could go wrong: sequences whole and cut, clears, returns, wide and invalid
// characters, chrome lines and the words of the cheap tests.
const std::vector<std::string>& AwkwardPieces() {
  // Neighbouring pieces can also form sequences that neither holds alone: "\x1bP" followed by
  // "\x1b\\" makes a complete, empty device control string.
  static const std::vector<std::string> pieces = {
      "\x1b[1;32m", "\x1b[0m", "\x1b[", "\x1b[?2004h", "\x1b]0;t\x07", "\x1b]8;;u\x1b\\", "\x1b]0;",
      "\x1bPq#0\x1b\\", "\x1bP", "\x1b_x", "\x1b", "\x1b\\", "\x1b\x1b", "\x1b\n", "\x1b世", "\x07",
      "\x1b[2J", "\x1b[H", "\x1b[1;1H", "\x1b[2J\x1b[H", "\f", "\r", "\n", "\n\n\n", "\r\n", " ", "\t",
      "\x01", "\xff", "\xe4\xb8", "世界", "\u3000", "\u212A", "ok", "──────", "> ", ">", "Tip: x",
      "esc to interrupt", "Thinking · working...", "tokens: 3", "Model set to x", "<command-name>",
      "提示：", "$", "--------", "tokens used", "1,234", "codex", "workdir: /x",
  };
  return pieces;
}

std::string RandomText(std::mt19937& rng, int pieces) {
  // Both bounds of this distribution are inclusive, hence the size less one.
  std::uniform_int_distribution<std::size_t> pick(0, AwkwardPieces().size() - 1);
  std::string text;
  for (int i = 0; i < pieces; ++i) text += AwkwardPieces()[pick(rng)];
  return text;
}

TEST(CleanScannersTest, AgreeWithTheirDefinitions) {
  static const std::string_view kClears[] = {"\x1b[H\x1b[2J", "\x1b[1;1H\x1b[2J", "\x1b[2J\x1b[H",
                                             "\x1b[2J", "\f"};
  const RE2 escapes(TranscriptEscapePattern());
  ASSERT_TRUE(escapes.ok());
  std::mt19937 rng(20);
  for (int i = 0; i < 3000; ++i) {
    // Lengths cycle from 1 to 40 pieces, so short texts, where the edges matter, come up as often
    // as long ones.
    const std::string raw = RandomText(rng, 1 + i % 40);
    // The reference cut is the furthest end among the last occurrences of each clear. In
    // "x\x1b[2J\x1b[Hy" the bare clear ends at 5 and the pair at 8, so 8 wins and "y" is left;
    // with no clear it stays 0 and keeps the whole text.
    std::size_t cut = 0;
    for (std::string_view clear : kClears) {
      const std::size_t at = std::string_view(raw).rfind(clear);
      if (at != std::string_view::npos) cut = std::max(cut, at + clear.size());
    }
    // Runs on the unsanitized text, as the pipeline cuts at the last clear before it repairs
    // UTF-8.
    EXPECT_EQ(keepAfterLastClear(raw), std::string_view(raw).substr(cut)) << testing::PrintToString(raw);
    // DropEscapes requires valid UTF-8, and some pieces are invalid or cut short, so both sides
    // start from the repaired text.
    std::string want = common::SanitizeUtf8(raw);
    const std::string valid = want;
    RE2::GlobalReplace(&want, escapes, "");
    // Bells must go after the escapes, since a bell can end an operating-system command. Erased
    // first, "\x1b]0;t\x07" would lose its end, and only its first two bytes would match, leaving
    // "0;t".
    std::erase(want, '\x07');
    EXPECT_EQ(DropEscapes(valid), want) << testing::PrintToString(valid);
  }
}

// The whole-text search for chrome lines drops exactly the lines that the per-line
// searches drop; a text with an invalid byte takes the per-line searches, so each line
// followed by one is the reference.
TEST(CleanScannersTest, ChromeSearchOverTheWholeTextDropsWhatEachLineWould) {
  std::mt19937 rng(21);
  // kNone is left out: without filters the text comes back unchanged, blank runs included, and
  // would not equal the collapsed reference.
  for (Chrome chrome : {Chrome::kClaudeCode, Chrome::kKimi, Chrome::kCodex}) {
    for (int i = 0; i < 300; ++i) {
      const std::string text = common::SanitizeUtf8(RandomText(rng, 1 + i % 30));
      std::string want;
      bool first = true;
      for (std::string_view line : common::SplitLines(text)) {
        // A dropped line leaves just the "\xff" line. A kept one leaves its line feed as well, so
        // even an empty kept line gives "\n\xff" and is not mistaken for a dropped one.
        if (stripTUIChrome(std::string(line) + "\n\xff", chrome) == "\xff") continue;
        // A flag rather than a test for empty want: an empty first line that is kept must still be
        // followed by a separator.
        if (!first) want += '\n';
        first = false;
        want.append(line);
      }
      // stripTUIChrome collapses blank runs after dropping lines, which the line-by-line calls
      // cannot show, so the reference does it here over the joined result.
      std::string collapsed;
      std::size_t run = 0;
      for (char c : want) {
        run = c == '\n' ? run + 1 : 0;
        if (run <= 2) collapsed += c;
      }
      EXPECT_EQ(stripTUIChrome(text, chrome), collapsed) << testing::PrintToString(text);
    }
  }
}

}  // namespace
}  // namespace pendrel::chatlog
