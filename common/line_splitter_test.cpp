/*
 * Drives LineSplitter with streams cut at various places and checks the lines reported, the lines
 * dropped, the storage held and the bytes searched. Split runs a whole stream, feed by feed and
 * then Finish, into one Outcome; the two tests with large lines use a splitter directly, as they
 * need limits of their own.
 */
#include "common/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

constexpr std::size_t kMax = 8;

// Both callbacks write to lines in the order they run, so a drop keeps its place among the lines.
struct Outcome {
  std::vector<std::string> lines;  // a dropped line shows as "<dropped>"
  std::optional<std::string> last;
  std::size_t most_held = 0;
};

Outcome Split(const std::vector<std::string>& chunks) {
  LineSplitter splitter(kMax);
  Outcome out;
  for (const std::string& chunk : chunks) {
    splitter.Feed(
        chunk, [&](std::string_view line) { out.lines.emplace_back(line); },
        [&] { out.lines.emplace_back("<dropped>"); });
    out.most_held = std::max(out.most_held, splitter.HeldBytes());
  }
  out.last = splitter.Finish();
  EXPECT_EQ(splitter.HeldBytes(), 0u);
  return out;
}

TEST(LineSplitterTest, SplitsAtLineFeedsAndDropsLinesPastTheLimit) {
  using Lines = std::vector<std::string>;
  // The limit is inclusive: 4 + 4 bytes make a line of 8, while 4 + 5 = 9 is dropped once and
  // skipped to its line feed, after which "ok" is read as usual. The 20-byte chunk passes because
  // the limit counts per line, not per feed.
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
    std::optional<std::string> last;
  } cases[] = {
      {"lines in one chunk", {"a\nbb\n\nc"}, {"a", "bb", ""}, "c"},
      {"a line across chunks", {"ab", "cd", "e\nf"}, {"abcde"}, "f"},
      {"a line of the limit", {"1234", "5678\n"}, {"12345678"}, std::nullopt},
      {"one byte past the limit", {"1234", "56789\nok\n"}, {"<dropped>", "ok"}, std::nullopt},
      {"a dropped line goes on over chunks",
       {"123456789", "xxxxxxxxxxxx", "xxx", "x\nok"},
       {"<dropped>"},
       "ok"},
      {"a dropped line ended by the stream", {"123456789abc"}, {"<dropped>"}, std::nullopt},
      {"two dropped lines", {"123456789\n", "123456789\nz\n"}, {"<dropped>", "<dropped>", "z"},
       std::nullopt},
      {"a long chunk of short lines", {"a\nb\nc\nd\ne\nf\ng\nh\ni\nj\n"},
       {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = Split(c.chunks);
    EXPECT_EQ(out.lines, c.lines);
    EXPECT_EQ(out.last, c.last);
    // Storage doubles but is capped at the limit: for "ab", "cd", "e" it asks for 2, 4 and then 8
    // bytes.
    EXPECT_LE(out.most_held, kMax);
  }
}

TEST(LineSplitterTest, StorageOfALongLineIsGivenBackWhenItEnds) {
  constexpr std::size_t kBig = 4 * 1024 * 1024;
  LineSplitter splitter(kBig);
  std::size_t got = 0;
  const std::string piece(64 * 1024, 'x');
  // 64 pieces of 64 KiB fill the line to exactly the limit, so neither callback may run yet.
  for (std::size_t fed = 0; fed < kBig; fed += piece.size()) {
    splitter.Feed(piece, [&](std::string_view) { ADD_FAILURE(); }, [] { ADD_FAILURE(); });
  }
  EXPECT_EQ(splitter.HeldBytes(), kBig);
  splitter.Feed("\n", [&](std::string_view line) { got = line.size(); }, [] { ADD_FAILURE(); });
  EXPECT_EQ(got, kBig);
  // 4 MiB is above the 256 KiB that may be kept for the next line, so all of it goes back.
  EXPECT_EQ(splitter.HeldBytes(), 0u);
}

// A long line that arrives a few bytes at a time is searched once, not from its start
// after every read.
TEST(LineSplitterTest, EachByteIsSearchedOnce) {
  LineSplitter splitter(1024 * 1024);
  const std::string line = std::string(1000 * 1000, 'x') + "\nshort\n";
  std::vector<std::size_t> sizes;
  // Seven does not divide 1000000: the feed at 999999 is "x\nshort", which ends one line and
  // starts the next in one call.
  for (std::size_t at = 0; at < line.size(); at += 7) {
    splitter.Feed(std::string_view(line).substr(at, 7),
                  [&](std::string_view l) { sizes.push_back(l.size()); }, [] { ADD_FAILURE(); });
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000 * 1000, 5}));
  EXPECT_EQ(splitter.ScannedBytes(), line.size());
}

}  // namespace
}  // namespace common
