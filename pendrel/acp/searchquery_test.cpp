/*
 * Checks the query language, the snippets and the reading of day files. The first groups are
 * tables run directly through LowerText, ParseQuery, tokenize and extractSnippetMulti and need no
 * files. The fixture tests write encoded day files below a private home folder, then search them
 * or load turns around an anchor. Results are reduced to short strings of turn ids, so the
 * expected tables depend directly on the histories the fixtures write, and a changed turn there
 * shifts several tables at once.
 */
#include "pendrel/acp/searchquery.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pendrel::acp {
namespace {

namespace fs = std::filesystem;

// n counts copies, not bytes: 150 copies of a three-byte character make 450 bytes.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SearchQueryLower, MapsEachCharacterToOne) {
  const std::pair<std::string, std::string> cases[] = {
      {"ABC xyz 09", "abc xyz 09"},
      {"ÀÉÎÕÜ Ñ", "àéîõü ñ"},
      {"ΑΒΓ ΣΩ", "αβγ σω"},
      {"ЖЁЯ", "жёя"},
      {"中文 日本語 ＡＢ", "中文 日本語 ａｂ"},
      {"\u212A\u0130", "ki"},  // Kelvin sign and dotted I shrink in bytes, not in characters
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LowerText(in), want) << in;
}

// Each row gives a query, its exact error text or an empty string, the positive terms in order,
// and texts with the expected outcome. Rows that fail to parse leave the last two lists empty, as
// they are not looked at.
TEST(SearchQueryParse, LanguageTable) {
  struct Case {
    const char* query;
    const char* error;  // empty: parses
    std::vector<std::string> terms;
    // Passed to Eval directly, without LowerText, so the texts must be written in lower case.
    std::vector<std::pair<const char*, bool>> evals;  // lower-cased text, expected match
  };
  // Some rows pin down precedence: "a or b c" rejects "b" because b and c belong together. Others
  // pin down leniency: "a and or b" drops the dangling "and" and reads as a or b, whereas "a or"
  // fails.
  const Case cases[] = {
      {"login error", "", {"login", "error"}, {{"login failed: error", true}, {"login", false}}},
      {"a or b c", "", {"a", "b", "c"}, {{"a", true}, {"b", false}, {"c b", true}}},
      {"not a b", "", {"b"}, {{"b", true}, {"a b", false}, {"x", false}}},
      {"a and", "", {"a"}, {{"a", true}, {"b", false}}},
      {"a and or b", "", {"a", "b"}, {{"b", true}, {"a", true}, {"c", false}}},
      {"x && y || z", "", {"x", "y", "z"}, {{"z", true}, {"x", false}, {"y x", true}}},
      {"\"Not A or\" b", "", {"not a or", "b"}, {{"b not a or", true}, {"a b", false}}},
      {"\"Rest (of it", "", {"rest (of it"}, {{"the rest (of it", true}, {"rest", false}}},
      {"\"\"", "", {}, {{"anything", true}, {"", true}}},
      {"x\"y z\"w", "", {"x", "y z", "w"}, {{"w x y z", true}, {"x y w", false}}},
      {"a(b)", "", {"a", "b"}, {{"ab", true}, {"a", false}}},
      {"NOT cache", "", {}, {{"cache", false}, {"x", true}}},
      {"x And y", "", {"x", "y"}, {{"x y", true}, {"x", false}}},
      {"x OR y", "", {"x", "y"}, {{"y", true}}},
      {"-cache", "", {"-cache"}, {{"no -cache", true}, {"cache", false}}},
      {"!cache", "", {"!cache"}, {{"!cache", true}, {"cache", false}}},
      {"- cache", "", {}, {{"cache", false}, {"x", true}}},
      {"! cache", "", {}, {{"cache", false}, {"x", true}}},
      {"a not (b or not c)", "", {"a", "c"}, {{"a c", true}, {"a", false}, {"a b c", false}}},
      {"a b a", "", {"a", "b"}, {{"ab", true}}},
      {"ÉCOLE\u3000Straße", "", {"école", "straße"}, {{"école straße", true}}},
      {"", "", {}, {{"x", true}}},
      {" \t\u3000 ", "", {}, {{"", true}}},
      {"a )", "unexpected token at 1: \"\"", {}, {}},
      {"a b ) c", "unexpected token at 2: \"\"", {}, {}},
      {"()", "unexpected token kind 5", {}, {}},
      {"( a", "missing closing paren", {}, {}},
      {"( a b", "missing closing paren", {}, {}},
      {"a or", "unexpected end of query", {}, {}},
      {"not", "unexpected end of query", {}, {}},
      {"(", "unexpected end of query", {}, {}},
      {"and a", "unexpected token kind 1", {}, {}},
      {"or a", "unexpected token kind 2", {}, {}},
      {"not not a", "unexpected token kind 3", {}, {}},
      {"a and and b", "unexpected token kind 1", {}, {}},
  };
  for (const Case& c : cases) {
    // Declared outside the lambda so that the parsed query is still there for the checks below.
    ParsedQuery parsed;
    const std::string err = test::ErrorOf([&] { parsed = ParseQuery(c.query); });
    EXPECT_EQ(err, c.error) << c.query;
    // After an error parsed.query is still null, so the evaluations must be skipped.
    if (!err.empty()) continue;
    EXPECT_EQ(parsed.terms, c.terms) << c.query;
    for (const auto& [text, want] : c.evals) {
      EXPECT_EQ(parsed.query->Eval(text), want) << c.query << " on " << text;
    }
  }
}

// Covers what the parser would hide: both spellings of an operator give the same kind, operators
// carry no text, and "-x" stays a term. The closing "! not" could not be parsed, but tokenize does
// not judge order.
TEST(SearchQueryParse, TokenKindsAndValues) {
  const std::vector<token> tokens = tokenize("Foo AND ( \"Bar Baz\" || -x ) ! not");
  const std::vector<std::pair<TokenKind, std::string>> want = {
      {TokenKind::Term, "foo"},     {TokenKind::And, ""}, {TokenKind::LParen, ""},
      {TokenKind::Term, "bar baz"}, {TokenKind::Or, ""},  {TokenKind::Term, "-x"},
      {TokenKind::RParen, ""},      {TokenKind::Not, ""}, {TokenKind::Not, ""}};
  // Fatal on purpose, since the loop indexes both vectors by the same i.
  ASSERT_EQ(tokens.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(tokens[i].kind, want[i].first) << i;
    EXPECT_EQ(tokens[i].val, want[i].second) << i;
  }
}

TEST(SearchQuerySnippet, Table) {
  // Longer than the 100 characters of context, so a match next to it gets a cut and a mark on that
  // side.
  const std::string pad = Repeat("x", 150);
  // At three bytes a character, a context counted in bytes would keep only 33 of them.
  const std::string han = Repeat("中", 150);
  // With this before the Q, the match is at byte 150 of the lowered text but byte 300 of the
  // original; only the character position, 150, is the same in both.
  const std::string dotted = Repeat("\u0130", 150);  // 2 bytes, lower-cases to 1 byte
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
    std::string want;
  };
  // In the "beta" row the empty term is skipped and gamma does not occur. The match starts at
  // character 6 + 150 + 1 = 157, so the snippet starts at 57 and holds 99 of the x characters and
  // the space before beta. It reaches the end of the text, hence no closing mark.
  const Case cases[] = {
      {"short text is its own snippet", "Hello WORLD again", {"world"}, "Hello WORLD again"},
      {"match near the start: no leading mark",
       "ab NEEDLE" + pad,
       {"needle"},
       "ab NEEDLE" + Repeat("x", 100) + "…"},
      {"match in the middle",
       pad + "Needle" + pad,
       {"needle"},
       "…" + Repeat("x", 100) + "Needle" + Repeat("x", 100) + "…"},
      {"positions are characters",
       han + "Q" + han,
       {"q"},
       "…" + Repeat("中", 100) + "Q" + Repeat("中", 100) + "…"},
      {"lower-casing that shrinks bytes keeps positions",
       dotted + "Q" + dotted,
       {"q"},
       "…" + Repeat("\u0130", 100) + "Q" + Repeat("\u0130", 100) + "…"},
      {"first term that occurs wins",
       "alpha " + pad + " beta",
       {"", "gamma", "beta"},
       "…" + Repeat("x", 99) + " beta"},
      {"no term: whole characters within 200 bytes",
       Repeat("中", 100),
       {"zzz"},
       Repeat("中", 66) + "..."},
      {"no terms, short text", "tiny", {}, "tiny"},
      {"no terms, exactly 200 bytes", Repeat("y", 200), {}, Repeat("y", 200)},
  };
  for (const Case& c : cases) EXPECT_EQ(extractSnippetMulti(c.text, c.terms), c.want) << c.name;
}

// Fills only the id, question and time; tests add responses and tool calls themselves.
ChatTurn Turn(std::string id, const char* time, std::string question) {
  ChatTurn t;
  t.ID = std::move(id);
  t.Question = std::move(question);
  t.Timestamp = common::ParseRfc3339(time);
  return t;
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own home and
// no day files.
class SearchTest : public ::testing::Test {
 protected:
  // Goes through EncodeDailyFile, so the search reads what the store's encoder produces and not
  // hand-written JSON.
  void WriteDay(const std::string& day, std::vector<ChatTurn> turns) {
    test::WriteText(dailyFilePath(work_, kTopic, day),
                    EncodeDailyFile({day, std::move(turns), {}}));
  }
  // The default limit of 10 is above the four hits WriteHistory offers, so paging plays no part
  // unless a test asks for it.
  SearchPage Search(const std::string& q, std::optional<SearchFields> fields = std::nullopt,
                    int offset = 0, int limit = 10) {
    ParsedQuery parsed = ParseQuery(q);
    SearchPage page;
    // Put there to be removed: the search must replace or clear old terms even when it returns
    // early.
    page.terms = {"stale"};
    SearchDailyFilesQuery(work_, kTopic, "My topic", *parsed.query, fields, parsed.terms, offset,
                          limit, page);
    return page;
  }
  // Turns each result into a string such as "later:question", which checks order, turn and field
  // in one comparison.
  static std::vector<std::string> Hits(const SearchPage& page) {
    std::vector<std::string> out;
    for (const SearchResult& r : page.results) out.push_back(r.turnId + ":" + r.matchField);
    return out;
  }
  // Five turns over two days; newest day and newest turn first in search order.
  void WriteHistory() {
    // Matches "deploy" in its question, its thinking and its answer, so the reported field shows
    // which part is tried first.
    ChatTurn both = Turn("both", "2024-01-01T10:00:00Z", "deploy question");
    both.Responses = {{"r0", "thinking", "deploy thoughts", 0}, {"r1", "text", "deploy answer", 0}};
    // Its question does not match. With thinking off, only the tool output can hit; the title and
    // error text also contain the word, but they are not searched.
    ChatTurn thinking = Turn("think", "2024-01-01T11:00:00Z", "q");
    thinking.Responses = {{"r0", "thinking", "deploy inside", 0}};
    thinking.ToolCalls = {
        {"c", "", "exec", "deploy title", "completed", "in", "Deploy out", "deploy err"}};
    // Both input and output match; the input is tested first and is the one reported.
    ChatTurn input = Turn("input", "2024-01-02T10:00:00Z", "q");
    input.ToolCalls = {{"c", "", "exec", "", "completed", "deploy.sh", "deploy ok", ""}};
    WriteDay("2024-01-01", {both, thinking});
    // The upper-case question proves that the text is lower-cased before matching. The turn "miss"
    // matches nothing, which leaves four hits out of five turns.
    WriteDay("2024-01-02", {input, Turn("later", "2024-01-02T11:00:00Z", "DEPLOY now"),
                            Turn("miss", "2024-01-02T12:00:00Z", "nothing")});
  }

  static constexpr char kTopic[] = "topic-search";
  test::PrivateHome home_;
  std::string work_ = (home_.Root() / "work").string();
};

TEST_F(SearchTest, HitRulesAndOrder) {
  WriteHistory();
  // The flags are in declaration order: question, response, thinking, tool.
  const SearchFields no_question{false, true, true, true};
  const SearchFields no_thinking{true, true, false, true};
  const SearchFields only_thinking{false, false, true, false};
  struct Case {
    const char* name;
    std::optional<SearchFields> fields;
    std::vector<std::string> hits;
  };
  // With questions off, "both" reports thinking and not response, because its thinking entry comes
  // first in Responses.
  const Case cases[] = {
      {"all parts",
       std::nullopt,
       {"later:question", "input:tool_input", "think:thinking", "both:question"}},
      {"question off", no_question, {"input:tool_input", "think:thinking", "both:thinking"}},
      {"thinking off: tool output still hits, titles and errors never",
       no_thinking,
       {"later:question", "input:tool_input", "think:tool_output", "both:question"}},
      {"only thinking", only_thinking, {"think:thinking", "both:thinking"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Hits(Search("deploy", c.fields)), c.hits) << c.name;

  // The negation is judged per part: "both" would still hit through its question although its
  // response contains "answer". Only the first result, from the newest matching turn, is checked
  // here.
  const SearchPage page = Search("deploy and not answer");
  ASSERT_FALSE(page.results.empty());
  const SearchResult& r = page.results[0];
  EXPECT_EQ(r.topicId, kTopic);
  EXPECT_EQ(r.topicName, "My topic");
  EXPECT_EQ(r.question, "DEPLOY now");
  // answer holds the snippet of the part that matched; this short question is its own snippet and
  // keeps its capitals.
  EXPECT_EQ(r.answer, "DEPLOY now");
  EXPECT_EQ(r.matchType, "question");
  // The negated word is not among the terms to highlight.
  EXPECT_EQ(page.terms, std::vector<std::string>{"deploy"});
  EXPECT_EQ(Search("deploy", no_question).results[0].matchType, "tool");
  EXPECT_EQ(Search("deploy", only_thinking).results[0].matchType, "answer");
}

TEST_F(SearchTest, Paging) {
  WriteHistory();
  struct Case {
    int offset, limit;
    std::size_t count;
    bool has_more;
  };
  // All rows page through the same four hits. Offset -5 acts as 0, and its limit of 4 is met
  // exactly, so there is no more to report. Limit 0 falls back to the default and returns all
  // four.
  const Case cases[] = {{0, 2, 2, true},  {2, 2, 2, false},  {3, 2, 1, false}, {4, 2, 0, false},
                        {9, 2, 0, false}, {-5, 4, 4, false}, {0, 3, 3, true},  {0, 0, 4, false}};
  for (const Case& c : cases) {
    const SearchPage page = Search("deploy", std::nullopt, c.offset, c.limit);
    EXPECT_EQ(page.results.size(), c.count) << c.offset << "/" << c.limit;
    EXPECT_EQ(page.hasMore, c.has_more) << c.offset << "/" << c.limit;
  }
  EXPECT_EQ(Hits(Search("deploy", std::nullopt, 1, 2)),
            (std::vector<std::string>{"input:tool_input", "think:thinking"}));
}

TEST_F(SearchTest, SkipsBrokenAndNonDayFilesAndMissingFolder) {
  // Nothing has been written yet, so the topic's folder cannot be listed.
  const SearchPage none = Search("deploy");
  EXPECT_TRUE(none.results.empty());
  // Would still hold "stale" if the search returned before clearing the page.
  EXPECT_TRUE(none.terms.empty());
  EXPECT_FALSE(none.hasMore);

  WriteHistory();
  const fs::path dir = chatDir(work_, kTopic);
  // Has a proper day file name but does not parse, so it must be skipped without ending the
  // search.
  test::WriteText(dir / "2024-01-03.json", "{broken");
  // Valid content with a matching turn: if either copy below were read, the count at the end would
  // rise.
  const std::string copy =
      EncodeDailyFile({"x", {Turn("copy", "2024-01-03T10:00:00Z", "deploy")}, {}});
  test::WriteText(dir / "2024-01-04.json.corrupt-x.json", copy);
  test::WriteText(dir / "2024-01-05.JSON", copy);
  // A folder with a day file's name must not stop the search either.
  fs::create_directories(dir / "2024-01-06.json");
  // Exactly the hits of WriteHistory, with nothing lost and nothing added.
  EXPECT_EQ(Search("deploy").results.size(), 4u);
}

// Compares the dumped text and not parsed values, so a changed key order fails too.
TEST_F(SearchTest, PageJsonKeyOrder) {
  SearchPage page;
  // The absent timestamp must come out as the year 1 text and not as null.
  page.results = {{"t", "n", "turn-1", "q", "a", std::nullopt, "question", "question"}};
  page.total = 7;
  page.query = "q";
  page.terms = {"q"};
  common::Json j;
  to_json(j, page);
  EXPECT_EQ(j.dump(),
            R"({"results":[{"topicId":"t","topicName":"n","turnId":"turn-1","question":"q",)"
            R"("answer":"a","timestamp":"0001-01-01T00:00:00Z","matchType":"question",)"
            R"("matchField":"question"}],"hasMore":false,"total":7,"query":"q","terms":["q"]})");
  // Without results or terms, both must still be written as empty arrays.
  common::Json empty;
  to_json(empty, SearchPage{});
  EXPECT_EQ(empty.dump(), R"({"results":[],"hasMore":false,"total":0,"query":"","terms":[]})");
}

class HistoryReadTest : public SearchTest {
 protected:
  // The day files are written before each test of this fixture. The shuffled first day shows that
  // both readers work on turns ordered by time, not by their place in the file.
  void SetUp() override {
    // t0..t6, spread over two days, stored out of order in the first file.
    WriteDay("2024-01-01",
             {Turn("t2", "2024-01-01T12:00:00Z", "q"), Turn("t0", "2024-01-01T10:00:00Z", "q"),
              Turn("t1", "2024-01-01T11:00:00Z", "q")});
    WriteDay("2024-01-02",
             {Turn("t3", "2024-01-02T10:00:00Z", "q"), Turn("t4", "2024-01-02T11:00:00Z", "q"),
              Turn("t5", "2024-01-02T12:00:00Z", "q"), Turn("t6", "2024-01-02T13:00:00Z", "q")});
  }
  // Leaves a space after each id, so expected strings end in one, and no turns give an empty
  // string.
  static std::string Ids(const std::vector<ChatTurn>& turns) {
    std::string out;
    for (const ChatTurn& t : turns) out += t.ID + " ";
    return out;
  }
};

TEST_F(HistoryReadTest, TurnContext) {
  // Clipped at the oldest turn; the side after the hit is not widened to make up for it.
  EXPECT_EQ(Ids(*GetTurnContext(work_, kTopic, "t0", 2)), "t0 t1 t2 ");
  EXPECT_EQ(Ids(*GetTurnContext(work_, kTopic, "t3", 2)), "t1 t2 t3 t4 t5 ");
  // t6 is at index 6, so a count of 5 starts at index 1.
  EXPECT_EQ(Ids(*GetTurnContext(work_, kTopic, "t6", 5)), "t1 t2 t3 t4 t5 t6 ");
  EXPECT_FALSE(GetTurnContext(work_, kTopic, "nope", 2));
}

TEST_F(HistoryReadTest, WindowTable) {
  struct Case {
    const char* anchor;
    int before, after;
    const char* ids;
    bool has_before, has_after, found;
  };
  // The empty anchor stands at t6, so two before it start at t4 and nothing follows. Negative
  // counts leave t3 alone, yet both flags are true because it has neighbours that were left out.
  // For an unknown anchor all three flags stay false.
  const Case cases[] = {
      {"", 2, 2, "t4 t5 t6 ", true, false, true},
      {"t3", 1, 1, "t2 t3 t4 ", true, true, true},
      {"t0", 5, 1, "t0 t1 ", false, true, true},
      {"t3", -1, -4, "t3 ", true, true, true},
      {"t1", 100, 100, "t0 t1 t2 t3 t4 t5 t6 ", false, false, true},
      {"nope", 2, 2, "", false, false, false},
  };
  for (const Case& c : cases) {
    const HistoryWindow w = LoadHistoryWindow(work_, kTopic, c.anchor, c.before, c.after);
    EXPECT_EQ(Ids(w.turns), c.ids) << c.anchor;
    EXPECT_EQ(w.hasBefore, c.has_before) << c.anchor;
    EXPECT_EQ(w.hasAfter, c.has_after) << c.anchor;
    EXPECT_EQ(w.found, c.found) << c.anchor;
  }
  // No day was written for this topic, so it has no turns; whether the window counts as found then
  // depends on the anchor alone.
  EXPECT_TRUE(LoadHistoryWindow(work_, "other", "", 2, 2).found);
  EXPECT_FALSE(LoadHistoryWindow(work_, "other", "t1", 2, 2).found);
}

}  // namespace
}  // namespace pendrel::acp
