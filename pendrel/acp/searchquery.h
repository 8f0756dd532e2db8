#pragma once
// History search over a topic's day files: the query language (words, "quoted phrases",
// and/or/not, parentheses; case-insensitive substring matches), the search with its
// snippets, and two readers of a topic's whole history (context around a hit, a window
// around an anchor turn).
//
//   auto [query, terms] = ParseQuery("login and not \"timed out\"");   // throws on bad syntax
//   SearchPage page;
//   SearchDailyFilesQuery(work_dir, topic_id, name, *query, std::nullopt, terms, 0, 20, page);
//
// Everything here is free of shared state and reads the day files without the chat store's
// lock; a parsed Query is immutable and may be evaluated by many threads at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "pendrel/acp/chatstore.h"

namespace pendrel::acp {

// The numbers appear in the error "unexpected token kind %d".
enum class TokenKind { Term = 0, And = 1, Or = 2, Not = 3, LParen = 4, RParen = 5 };

struct token {
  TokenKind kind = TokenKind::Term;
  std::string val;  // lower-cased text of a term; empty for every other kind
};

// Simple Unicode lower-case mapping, one character to one character (invalid bytes kept).
std::string LowerText(std::string_view text);
// The lower case of one valid character, as LowerText maps it.
char32_t LowerRune(char32_t cp);

std::vector<token> tokenize(std::string_view query);

class Query {
 public:
  virtual ~Query() = default;
  // lowered: the text already lower-cased by LowerText.
  virtual bool Eval(std::string_view lowered) const = 0;
};
using QueryPtr = std::shared_ptr<const Query>;

struct queryTerm final : Query {
  explicit queryTerm(std::string t) : term(std::move(t)) {}
  bool Eval(std::string_view lowered) const override;
  std::string term;
};
struct queryAnd final : Query {
  queryAnd(QueryPtr x, QueryPtr y) : a(std::move(x)), b(std::move(y)) {}
  bool Eval(std::string_view lowered) const override;
  QueryPtr a, b;
};
struct queryOr final : Query {
  queryOr(QueryPtr x, QueryPtr y) : a(std::move(x)), b(std::move(y)) {}
  bool Eval(std::string_view lowered) const override;
  QueryPtr a, b;
};
struct queryNot final : Query {
  explicit queryNot(QueryPtr x) : a(std::move(x)) {}
  bool Eval(std::string_view lowered) const override;
  QueryPtr a;
};
struct queryAlwaysTrue final : Query {
  bool Eval(std::string_view) const override { return true; }
};

struct ParsedQuery {
  QueryPtr query;
  std::vector<std::string> terms;  // positive terms, for highlighting
};

// Throws common::Error with the syntax error's text.
ParsedQuery ParseQuery(std::string_view text);
// Non-empty terms under an even number of negations, each once, in order of appearance.
std::vector<std::string> collectPositiveTerms(const Query& query);

// The snippet of text around the first term that occurs in it (100 characters each side,
// "…" where cut), else the text's first 200 bytes followed by "...".
std::string extractSnippetMulti(std::string_view text, const std::vector<std::string>& terms);
// Characters [first - 100, last + 100) of text, with "…" on each cut side.
std::string snippetAt(std::string_view text, std::size_t first_char, std::size_t end_char);

// Which parts of a turn are searched; an absent SearchFields means all four.
struct SearchFields {
  bool question = false, response = false, thinking = false, tool = false;
};
void from_json(const common::Json& j, SearchFields& f);

struct SearchResult {
  std::string topicId, topicName, turnId, question, answer;
  TurnTime timestamp;
  std::string matchType, matchField;
};
void to_json(common::Json& j, const SearchResult& r);

struct SearchPage {
  std::vector<SearchResult> results;
  bool hasMore = false;
  std::int64_t total = 0;
  std::string query;
  std::vector<std::string> terms;
};
void to_json(common::Json& j, const SearchPage& p);

// Fills results, hasMore and terms of page with the hits offset.. of one topic, newest
// first. Never fails: a topic whose chat folder cannot be listed gives an empty page.
void SearchDailyFilesQuery(const std::string& work_dir, const std::string& topic_id,
                           const std::string& topic_name, const Query& query,
                           const std::optional<SearchFields>& fields,
                           const std::vector<std::string>& terms, int offset, int limit,
                           SearchPage& page);

// The turns from count before to count after the first turn with turn_id; nullopt when
// no turn has that id.
std::optional<std::vector<ChatTurn>> GetTurnContext(const std::string& work_dir,
                                                    const std::string& topic_id,
                                                    const std::string& turn_id, int count);

struct HistoryWindow {
  std::vector<ChatTurn> turns;
  bool hasBefore = false, hasAfter = false, found = false;
};
// An empty anchor is the newest turn; negative counts are 0.
HistoryWindow LoadHistoryWindow(const std::string& work_dir, const std::string& topic_id,
                                const std::string& anchor, int before, int after);

}  // namespace pendrel::acp
