/*
 * Checks the raw-bytes test from two sides. A table of queries and stored texts fixes the exact
 * answer of MayMatch at many offsets, and a randomized comparison sets SearchDailyFilesQuery
 * against a plain search that parses the day files and evaluates the query on text lowered one
 * character at a time. The fixture writes generated files under a private home, some rewritten
 * with extra JSON escapes, and both searches read those same files. A separate check ties
 * LowerText to LowerRune, from which the raw test builds its byte forms.
 */
#include "pendrel/acp/search_prefilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include <fmt/format.h>

#include "common/json.h"
#include "common/utf8.h"
#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

namespace fs = std::filesystem;

// Every case is one stored question; "may" is what the raw test says, and whenever the
// real search would match it must say true.
TEST(RawPrefilter, KeepsEveryFileTheSearchCouldHit) {
  // The expected value is compared for equality, so false demands that the file is ruled out,
  // while true only says it must be kept, not that the text is a hit.
  struct Case {
    const char* query;
    const char* stored;  // the JSON text of the question, escapes as written in the file
    bool may;
  };
  const Case cases[] = {
      {"zebra", R"(a ZeBrA here)", true},
      {"zebra", R"(a zebu here)", false},
      {"zebra", R"(z\u0065bra)", true},
      {"zebra", R"(\u005A\u0045BRA)", true},
      {"zebra", R"(ze\u0062\u0052a)", true},
      {"zebra", R"(zeb\nra)", false},   // a line feed between the halves
      {"kelvin", "\u212Aelvin", true},  // the Kelvin sign lowers to k
      {"kelvin", R"(\u212aelvin)", true},
      {"istanbul", "\u0130stanbul", true},
      {"café", "CAFÉ", true},
      {"café", R"(caf\u00C9)", true},
      {"café", R"(cafe)", false},
      {"straße", "STRAßE", true},
      {"\U00010428", "\U00010400", true},  // Deseret: lower case outside the first plane
      {"\U00010428", R"(\uD801\uDC00)", true},
      {"\U00010428", R"(\ud801\udc28)", true},
      {"\U00010428", R"(\uD801)", false},  // a lone half: no file the reader takes
      {"失效", "缓存失效逻辑", true},
      {"失效", R"(\u5931\u6548)", true},
      {"失效", "缓存失败", false},
      {"\"line one\nline two\"", R"(line one\nline two)", true},
      {"\"line one\nline two\"", R"(line one line two)", false},
      {"\"say \"", R"(say \"hi\")", true},
      {"a\\b", R"(a\\b)", true},
      {"a\\b", R"(ab)", false},
      {"src/module", R"(src\/module)", true},
      {"src/module", R"(src\u002fmodule)", true},
      {"src/module", R"(src module)", false},
      {"\"a && b\"", R"(a \u0026\u0026 b)", true},
      {"<tag>", R"(\u003cTAG\u003e)", true},
      {"zebra and lion", R"(zebra)", false},
      {"zebra or lion", R"(LION)", true},
      {"not zebra", R"(zebra)", true},  // another text of the file may lack it
      {"zebra not lion", R"(zebra lion)", true},
      {"\"\"", R"(anything)", true},
      {"\uFFFD", "bad \xFF byte", true},               // invalid bytes read as U+FFFD
      {"zebra", R"(\u003czebu\u003e \u00e9)", false},  // escapes of other characters
      {"\u212A", R"(K)", true},                        // the query is lowered too
      {"ǆ", "ǅ", true},
  };
  // Padding in front moves each text across the wide and narrow blocks of the byte scan
  // and its byte-by-byte tail.
  constexpr std::size_t kMaxPad = 70;
  for (const Case& c : cases) {
    const ParsedQuery parsed = ParseQuery(c.query);
    const RawPrefilter prefilter(*parsed.query);
    // The stored text starts at byte 43 + pad, so the pads 0 to 70 put it at offsets 43 to 113,
    // which covers each position within a 32-byte block at least twice.
    for (std::size_t pad = 0; pad <= kMaxPad; ++pad) {
      // The stored text goes in verbatim, so it must already be written as a JSON string's
      // content; doubled braces in the format come out as single ones.
      const std::string raw = fmt::format(R"({{"date":"d","pad":"{}","turns":[{{"question":"{}"}}]}})",
                                          std::string(pad, 'x'), c.stored);
      EXPECT_EQ(prefilter.MayMatch(raw), c.may) << c.query << " in " << c.stored << " pad " << pad;
    }
  }
}

// The search as it was before the raw test: every file parsed, every part lower-cased
// character by character.
class PlainSearch {
 public:
  static std::string Lower(std::string_view text) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
      const auto [cp, len] = common::DecodeRune(text, pos);
      // The value -1 signals bytes that do not decode; the byte is copied unchanged, because
      // LowerRune has no character to map.
      if (cp == char32_t(-1)) {
        out += text[pos];
      } else {
        common::AppendRune(out, LowerRune(cp));
      }
      pos += len;
    }
    return out;
  }

  // Walks files and turns from last to first and yields at most one result per turn. The order of
  // files, turns and fields is part of what the comparison checks, so a change here changes the
  // expected pages.
  SearchPage Run(const std::string& work, const std::string& topic, const Query& q,
                 const std::optional<SearchFields>& fields, const std::vector<std::string>& terms,
                 int offset, int limit) {
    SearchPage page;
    const auto listed = listDailyFiles(chatDir(work, topic));
    if (!listed) return page;
    const SearchFields f = fields.value_or(SearchFields{true, true, true, true});
    // One result more than the limit is collected to learn whether another page follows. A limit
    // of 3 gives want = 4, and a limit of 0 or less falls back to 100, so want = 101.
    const std::size_t want = static_cast<std::size_t>(limit > 0 ? limit : 100) + 1;
    int skip = std::max(offset, 0);
    for (auto file = listed->rbegin(); file != listed->rend() && page.results.size() < want;
         ++file) {
      const std::string name = file->filename().string();
      if (name.find(".corrupt-") != std::string::npos || name.ends_with(".tmp")) continue;
      const std::optional<DailyFile>& doc = Parsed(*file);
      if (!doc) continue;
      for (auto t = doc->Turns.rbegin(); t != doc->Turns.rend() && page.results.size() < want;
           ++t) {
        const auto hit = Hit(*t, q, f);
        if (!hit) continue;
        // The offset counts hits, not turns: a turn without a hit has already been passed over and
        // does not use it up.
        if (skip > 0) {
          --skip;
          continue;
        }
        // The snippet is cut from the text as stored, not from its lowered copy, so letter case
        // survives in the result.
        page.results.push_back({topic, "Topic", t->ID, t->Question,
                                extractSnippetMulti(*hit->text, terms), t->Timestamp, hit->type,
                                hit->field});
      }
    }
    // Reaching want proves a further hit exists; that surplus result is then removed, leaving
    // exactly the limit.
    page.hasMore = page.results.size() == want;
    if (page.hasMore) page.results.pop_back();
    page.terms = terms;
    return page;
  }

 private:
  // The text pointer refers into the turn it was found in, so a Found must not outlive the parsed
  // file.
  struct Found {
    const char *type, *field;
    const std::string* text;
  };
  // Returns the first match in a fixed order: question, responses, then each tool call's input
  // before its output. The query is evaluated on one text at a time, so both sides of an "and"
  // must hold within the same text.
  static std::optional<Found> Hit(const ChatTurn& t, const Query& q, const SearchFields& f) {
    const auto in = [&](const std::string& s) { return q.Eval(Lower(s)); };
    if (f.question && in(t.Question)) return Found{"question", "question", &t.Question};
    for (const ChatResponse& r : t.Responses) {
      // Any response type other than "thinking" is searched and reported as a response.
      const bool think = r.Type == "thinking";
      if ((think ? f.thinking : f.response) && in(r.Content)) {
        return Found{"answer", think ? "thinking" : "response", &r.Content};
      }
    }
    for (const ChatToolCall& c : t.ToolCalls) {
      if (f.tool && in(c.Input)) return Found{"tool", "tool_input", &c.Input};
      if (f.tool && in(c.Output)) return Found{"tool", "tool_output", &c.Output};
    }
    return std::nullopt;
  }
  // Each file is parsed once for all the queries of a test.
  const std::optional<DailyFile>& Parsed(const fs::path& file) {
    // A file that cannot be read is remembered too, as an empty optional. References to std::map
    // elements stay valid when others are inserted, so Run may hold the result while it walks the
    // turns. The files must not change once read, or the cached copy would be stale.
    auto it = parsed_.find(file);
    if (it == parsed_.end()) it = parsed_.emplace(file, tryReadDailyFile(file)).first;
    return it->second;
  }
  std::map<fs::path, std::optional<DailyFile>> parsed_;
};

TEST(RawPrefilter, LowerTextMapsEveryCharacterAsTheCharacterMapping) {
  // Three kinds of damage: a byte that never occurs in UTF-8, a lead byte followed by a plain "(",
  // and a three-byte sequence cut short by the character appended next.
  std::string all = "\xFF\xC3(\xE4\xB8";  // invalid bytes are kept
  for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
    // Surrogates are left out because they have no valid UTF-8 form.
    if (cp < 0xD800 || cp > 0xDFFF) common::AppendRune(all, cp);
  }
  // The strings hold over four million bytes each; comparing them inside EXPECT_TRUE keeps a
  // failure from printing both.
  EXPECT_TRUE(LowerText(all) == PlainSearch::Lower(all));
}

// Pieces of stored text: letter cases, characters that lower to ASCII, characters outside
// the first plane, escapes the encoder writes (\n, \", \u003c) and halves of terms.
const std::vector<std::string> kPieces = {"Zebra",
                                          "ZEBRA",
                                          "zebra",
                                          "zeb",
                                          "ra",
                                          "Straße",
                                          "CAFÉ",
                                          "café",
                                          "\u0130stanbul",
                                          "\u212Aelvin",
                                          "Kelvin",
                                          "缓存",
                                          "失效",
                                          "超时",
                                          "\U00010400",
                                          "src/module",
                                          "a\\b",
                                          "say \"hi\"",
                                          "line one\nline two",
                                          "tab\there",
                                          "<tag>",
                                          "a && b",
                                          "ǅ",
                                          "Σίσυφος",
                                          "😀",
                                          "ΑΒΓ",
                                          "question",
                                          "content",
                                          "CheckPoint",
                                          "\u00e9t\u00e9",
                                          " ",
                                          " ",
                                          "\u3000",
                                          "Read file",
                                          "completed"};

// Joins zero to max_pieces pieces with no separator, so terms also arise across a border: "zeb"
// followed by "ra" reads as zebra, and "zebra" followed by "ra" as zebrara. The result may be
// empty.
std::string Text(std::mt19937& rng, int max_pieces) {
  std::string out;
  const int n = std::uniform_int_distribution<int>(0, max_pieces)(rng);
  for (int i = 0; i < n; ++i) {
    out += kPieces[std::uniform_int_distribution<std::size_t>(0, kPieces.size() - 1)(rng)];
  }
  return out;
}

// Each draw advances the shared generator, so adding, removing or reordering one changes all the
// data generated after it.
ChatTurn RandomTurn(std::mt19937& rng, int day, int n) {
  ChatTurn t;
  t.ID = fmt::format("t{}-{}", day, n);
  t.Question = Text(rng, 4);
  if (rng() % 8 != 0) {
    // Turns lie one minute apart within a day: day 2, turn 3 is 2 * 86400000 + 3 * 60000 =
    // 172980000 ms after the base. About one turn in eight keeps the default timestamp.
    t.Timestamp =
        common::ZonedTime{common::FromUnixMillis(1704067200000LL + day * 86400000LL + n * 60000LL),
                          static_cast<int>(rng() % 3) * 3600};
  }
  for (int r = 0, count = static_cast<int>(rng() % 4); r < count; ++r) {
    t.Responses.push_back(
        {fmt::format("r{}", r), rng() % 2 ? "text" : "thinking", Text(rng, 5), 0});
  }
  for (int c = 0, count = static_cast<int>(rng() % 3); c < count; ++c) {
    // The path object is itself stored as a string, so encoding the file escapes its quotes once
    // more.
    t.ToolCalls.push_back({fmt::format("c{}", c), "", "exec", Text(rng, 2), "completed",
                           fmt::format(R"({{"path":"{}"}})", Text(rng, 2)), Text(rng, 6),
                           Text(rng, 2), 0});
  }
  return t;
}

// The same JSON with characters inside strings written as \uXXXX (either case of hex,
// pairs outside the first plane) or "/" as "\/", as another writer may store them.
std::string ReEscape(std::string_view json, std::mt19937& rng) {
  // Expects well-formed JSON: string borders are found by counting quotes, and a backslash is
  // taken to have its escape after it.
  std::string out;
  bool in_string = false;
  for (std::size_t pos = 0; pos < json.size();) {
    const char c = json[pos];
    if (!in_string || c == '"' || c == '\\') {
      const std::size_t len = c == '\\' ? (json[pos + 1] == 'u' ? 6 : 2) : 1;
      if (c == '"') in_string = !in_string;
      out += json.substr(pos, len);
      pos += len;
      continue;
    }
    const auto [cp, len] = common::DecodeRune(json, pos);
    pos += len;
    if (rng() % 3 != 0) {
      common::AppendRune(out, cp);
    } else if (cp == '/') {
      out += "\\/";
    } else {
      const char* form = rng() % 2 ? "\\u{:04x}" : "\\u{:04X}";
      if (cp < 0x10000) {
        out += fmt::format(fmt::runtime(form), static_cast<unsigned>(cp));
      } else {
        // For U+1F600 the remainder is 0xF600: its upper bits give 0xD800 + 0x3D = 0xD83D and its
        // low ten bits 0xDC00 + 0x200 = 0xDE00.
        out += fmt::format(fmt::runtime(form), 0xD800 + ((cp - 0x10000) >> 10));
        out += fmt::format(fmt::runtime(form), 0xDC00 + ((cp - 0x10000) & 0x3FF));
      }
    }
  }
  return out;
}

class SearchEquivalence : public ::testing::Test {
 protected:
  // The seed is fixed, so repeated runs with the same standard library search the same history.
  void SetUp() override {
    std::mt19937 rng(20240611);
    for (const std::string& topic : kTopics) {
      for (int day = 0; day < 8; ++day) {
        DailyFile doc{fmt::format("2024-02-{:02d}", day + 1), {}, {}};
        // A day gets 0 to 6 turns, so files without any turn can occur as well.
        for (int n = 0, count = static_cast<int>(rng() % 7); n < count; ++n) {
          doc.Turns.push_back(RandomTurn(rng, day, n));
        }
        const std::string text = EncodeDailyFile(doc);
        Write(topic, doc.Date + ".json", rng() % 2 ? ReEscape(text, rng) : text);
      }
      // What the reader skips: damaged files and set-aside copies, here full of hits.
      const std::string hits = EncodeDailyFile({"x", {RandomTurn(rng, 1, 1)}, {}});
      // Cutting the text in half leaves unfinished JSON, so its hits must not show up in either
      // search.
      Write(topic, "2024-03-01.json", hits.substr(0, hits.size() / 2));
      Write(topic, "2024-03-02.json", "");
      Write(topic, "2024-03-03.json", "null");
      Write(topic, "2024-01-31.json.corrupt-20240201-000000.json", hits);
      // The invalid bytes stand in an ordinary literal because a raw one would store the
      // backslashes themselves. The reader turns them into U+FFFD, which gives the U+FFFD query
      // something to find.
      Write(topic, "2024-03-04.json",
            R"({"date":"2024-03-04","turns":[{"id":"bad","question":"Zebra )"
            "\xFF\xFE"
            R"( caf\u00e9","timestamp":"2024-03-04T10:00:00Z"}]})");
    }
  }
  void Write(const std::string& topic, const std::string& name, const std::string& bytes) {
    test::WriteText(chatDir(work_, topic) / name, bytes);
  }

  const std::vector<std::string> kTopics = {"topic-a", "topic-b", "topic-c"};
  test::PrivateHome home_;
  // Members are initialized in declaration order, so home_ must stay declared above work_.
  std::string work_ = (home_.Root() / "work").string();
};

TEST_F(SearchEquivalence, SameHitsOrderSnippetsAndPagesAsThePlainSearch) {
  // Some queries, such as "question", are also keys of the file format. The raw test then keeps
  // files on the key alone, and the search must still report only real texts.
  const char* queries[] = {
      "zebra",
      "ZEBRA",
      "zebrara",
      "straße",
      "café",
      "CAFÉ",
      "istanbul",
      "kelvin",
      "k",
      "i",
      "é",
      "缓存",
      "失效 超时",
      "\U00010428",
      "\U00010400",
      "src/module",
      "a\\b",
      "/",
      "\"say \"",
      "\"line one\nline two\"",
      "\"tab\there\"",
      "<tag>",
      "\"a && b\"",
      "&",
      "ǆ",
      "σίσυφος",
      "😀",
      "αβγ",
      "question",
      "content",
      "checkpoint",
      "read file",
      "completed",
      "not zebra",
      "zebra or 缓存",
      "(café or kelvin) and not istanbul",
      "zebra -missing",
      "\"\"",
      "nothingmatchesthis",
      "\uFFFD",
      "\u3000",
      "\"zebra zeb\"",
  };
  struct Paging {
    std::optional<SearchFields> fields;
    int offset, limit;
  };
  // Covers pages that start inside the hits, a negative offset with a zero limit (read as 0 and
  // 100), single fields, and no field at all, which can give no hit.
  const Paging pagings[] = {
      {std::nullopt, 0, 3},
      {std::nullopt, 7, 2},
      {std::nullopt, 25, 10},
      {std::nullopt, -1, 0},
      {SearchFields{true, false, false, false}, 0, 100},
      {SearchFields{false, true, false, false}, 1, 100},
      {SearchFields{false, false, true, true}, 0, 4},
      {SearchFields{false, false, false, false}, 0, 100},
  };
  // One instance serves all 42 * 4 * 8 = 1344 searches, so its cache parses each file once.
  PlainSearch plain;
  int hits = 0;
  for (const char* text : queries) {
    const ParsedQuery parsed = ParseQuery(text);
    // SetUp never writes the topic "none", which brings in the case of a topic without files.
    for (const std::string& topic : {kTopics[0], kTopics[1], kTopics[2], std::string("none")}) {
      for (const Paging& p : pagings) {
        SearchPage got;
        SearchDailyFilesQuery(work_, topic, "Topic", *parsed.query, p.fields, parsed.terms,
                              p.offset, p.limit, got);
        const SearchPage want =
            plain.Run(work_, topic, *parsed.query, p.fields, parsed.terms, p.offset, p.limit);
        // Comparing the serialized pages covers results, their order and the paging flag together;
        // the first difference ends the test.
        ASSERT_EQ(common::Json(got).dump(), common::Json(want).dump())
            << text << " in " << topic << " from " << p.offset << " limit " << p.limit;
        hits += static_cast<int>(got.results.size());
      }
    }
  }
  // Two empty pages compare equal, so without a minimum of hits the test could pass on a history
  // that matches nothing.
  EXPECT_GT(hits, 1000);  // the history is not too thin to tell
}

}  // namespace
}  // namespace pendrel::acp
