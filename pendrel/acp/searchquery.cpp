// The history query language and the search of a topic's day files.

#include "pendrel/acp/searchquery.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/utf8.h"
#include "pendrel/acp/search_prefilter.h"

namespace pendrel::acp {
namespace {

// Counted in characters, while the plain snippet's limit below is in bytes: the cut around a match
// walks the text character by character, the fallback only backs up from a fixed byte.
constexpr std::size_t kSnippetContextChars = 100;
constexpr std::size_t kPlainSnippetBytes = 200;
// Used when the caller's limit is zero or negative.
constexpr int kDefaultLimit = 100;
constexpr std::string_view kEllipsis = "\u2026";

// The C.UTF-8 character classes, created once and never freed (a process-wide constant).
locale_t Utf8Locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return loc;
}

// The cast matters where char is signed: the byte 0xC3 would be -61 there and compare as less than
// 0x80.
bool IsNonAscii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// Byte offset of the n-th character of text (text.size() when it has fewer).
std::size_t ByteOfChar(std::string_view text, std::size_t n) {
  // Each step advances by the byte length DecodeRune reports, so in "éa" the character 1 is at
  // byte 2. snippetAt relies on n being allowed to run past the end.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) pos += common::DecodeRune(text, pos).second;
  return pos;
}

// These characters end a bare word even with no space before them, so a(b) gives four tokens.
// Operator signs are not among them: "a&&b" and "-x" each stay one term.
bool IsPhraseOrWordEnd(char32_t cp) {
  return cp == '"' || cp == '(' || cp == ')' || common::IsUnicodeSpace(cp);
}

// Expects lower-cased input, which is what makes AND and And operators too. Only a whole word
// counts, so "- cache" negates while "-cache" is searched literally.
token ClassifyWord(std::string lowered) {
  if (lowered == "and" || lowered == "&&") return {TokenKind::And, ""};
  if (lowered == "or" || lowered == "||") return {TokenKind::Or, ""};
  if (lowered == "not" || lowered == "!" || lowered == "-") return {TokenKind::Not, ""};
  return {TokenKind::Term, std::move(lowered)};
}

// Recursive descent over the token list, one method per binding level: parseOr calls parseAnd,
// which calls parseNot, then parseAtom, which goes back to parseOr inside parentheses. So "not"
// binds tightest and "or" loosest: "a or b c" means a or (b and c). All methods advance the shared
// pos_ and throw common::Error on bad syntax.
class parser {
 public:
  explicit parser(const std::vector<token>& tokens) : tokens_(tokens) {}

  QueryPtr parseOr() {
    QueryPtr left = parseAnd();
    // Folds to the left: "a or b or c" becomes or(or(a, b), c). Unlike "and", a dangling "or" is
    // an error, since parseAnd finds no operand after it.
    while (Next(TokenKind::Or)) {
      ++pos_;
      left = std::make_shared<queryOr>(left, parseAnd());
    }
    return left;
  }

  QueryPtr parseAnd() {
    QueryPtr left = parseNot();
    // Two operands side by side are joined as if "and" stood between them, so "a not b" is a and
    // (not b). An "or" or a closing paren is left in place for the caller that owns it.
    while (!AtEnd() && !Next(TokenKind::Or) && !Next(TokenKind::RParen)) {
      if (Next(TokenKind::And)) {
        ++pos_;
        // A dangling "and" is dropped.
        if (AtEnd() || Next(TokenKind::Or) || Next(TokenKind::RParen)) break;
      }
      // A second "and" in a row lands in parseAtom, which rejects it: "a and and b" gives
      // "unexpected token kind 1".
      left = std::make_shared<queryAnd>(left, parseNot());
    }
    return left;
  }

  QueryPtr parseNot() {
    if (!Next(TokenKind::Not)) return parseAtom();
    ++pos_;
    // Takes a single atom, so "not a b" is (not a) and b. Because it calls parseAtom and not
    // itself, "not not a" is a syntax error, while "not (not a)" parses.
    return std::make_shared<queryNot>(parseAtom());
  }

  QueryPtr parseAtom() {
    // Has to come before the indexing below, as "not" or "(" at the end of a query leads here with
    // no token left.
    if (AtEnd()) throw common::Error("unexpected end of query");
    const token& t = tokens_[pos_++];
    if (t.kind == TokenKind::Term) return std::make_shared<queryTerm>(t.val);
    // Operators and a closing paren in operand position end up here; "()" fails on its second
    // token with kind 5.
    if (t.kind != TokenKind::LParen) {
      throw common::Error(fmt::format("unexpected token kind {}", static_cast<int>(t.kind)));
    }
    QueryPtr inner = parseOr();
    // parseOr returns only at the end of the tokens or at a closing paren, so this fails just when
    // the tokens ran out.
    if (!Next(TokenKind::RParen)) throw common::Error("missing closing paren");
    ++pos_;
    return inner;
  }

  std::size_t Position() const { return pos_; }

 private:
  bool AtEnd() const { return pos_ >= tokens_.size(); }
  // False at the end of the tokens, so a positive test needs no bounds check of its own;
  // parseAnd's loop tests AtEnd as well because it negates this.
  bool Next(TokenKind kind) const { return !AtEnd() && tokens_[pos_].kind == kind; }

  // Only a reference: the token vector must outlive the parser and stay unchanged while it runs.
  const std::vector<token>& tokens_;
  std::size_t pos_ = 0;
};

// Walks the tree depth first, left before right, and flips negated at each queryNot: "a not (b or
// not c)" yields a and c. The linear find keeps the first of equal terms and their order.
// queryAlwaysTrue matches none of the casts and adds nothing.
void CollectTerms(const Query& q, bool negated, std::vector<std::string>& out) {
  if (const auto* t = dynamic_cast<const queryTerm*>(&q)) {
    if (!negated && !t->term.empty() && std::find(out.begin(), out.end(), t->term) == out.end()) {
      out.push_back(t->term);
    }
  } else if (const auto* a = dynamic_cast<const queryAnd*>(&q)) {
    CollectTerms(*a->a, negated, out);
    CollectTerms(*a->b, negated, out);
  } else if (const auto* o = dynamic_cast<const queryOr*>(&q)) {
    CollectTerms(*o->a, negated, out);
    CollectTerms(*o->b, negated, out);
  } else if (const auto* n = dynamic_cast<const queryNot*>(&q)) {
    CollectTerms(*n->a, !negated, out);
  }
}

// A turn without a timestamp is written as the first instant of year 1, so the JSON field is a
// string in either case.
std::string TimeText(const TurnTime& t) {
  return t ? common::FormatRfc3339Nano(*t) : std::string("0001-01-01T00:00:00Z");
}

// text points into the ChatTurn that was searched, so a Hit may be used only while that turn is
// alive and unchanged.
struct Hit {
  const char* type;
  const char* field;
  const std::string* text;
};

// Evaluates the whole query against one part at a time and returns the first part that matches:
// question, then responses in order, then tool calls. For "a b" both words must occur in the same
// part, and "not x" hits as soon as one enabled part lacks x.
std::optional<Hit> FindHit(const ChatTurn& turn, const Query& q, const SearchFields& f) {
  const auto matches = [&q](const std::string& text) { return q.Eval(LowerText(text)); };
  if (f.question && matches(turn.Question)) return Hit{"question", "question", &turn.Question};
  for (const ChatResponse& r : turn.Responses) {
    // Every response type other than "thinking" falls under the response flag.
    const bool thinking = r.Type == "thinking";
    if ((thinking ? f.thinking : f.response) && matches(r.Content)) {
      return Hit{"answer", thinking ? "thinking" : "response", &r.Content};
    }
  }
  if (!f.tool) return std::nullopt;
  for (const ChatToolCall& tc : turn.ToolCalls) {
    if (matches(tc.Input)) return Hit{"tool", "tool_input", &tc.Input};
    if (matches(tc.Output)) return Hit{"tool", "tool_output", &tc.Output};
  }
  return std::nullopt;
}

// Candidate day files, newest name first.
std::vector<std::filesystem::path> SearchFiles(const std::string& work_dir,
                                               const std::string& topic_id, bool& listed) {
  // Stays empty when the listing throws, which keeps a failed listing apart from a folder with no
  // files: the caller fills page.terms only in the second case.
  std::optional<std::vector<std::filesystem::path>> files;
  try {
    files = listDailyFiles(chatDir(work_dir, topic_id));
  } catch (const std::exception&) {
  }
  listed = files.has_value();
  if (!files) return {};
  // Drops names such as "2024-01-04.json.corrupt-x.json", which would otherwise bring their turns
  // into the results a second time.
  std::erase_if(*files, [](const std::filesystem::path& p) {
    const std::string name = p.filename().string();
    return name.find(".corrupt-") != std::string::npos || name.ends_with(".tmp");
  });
  std::reverse(files->begin(), files->end());
  return std::move(*files);
}

// A day file's bytes, a view of buffer; nullopt when it cannot be read, as for
// tryReadDailyFile.
std::optional<std::string_view> ReadDayFile(const std::filesystem::path& file,
                                            std::string& buffer) {
  // One unreadable file costs only its own hits, not the search. The next call with the same
  // buffer overwrites the bytes, so the caller finishes with one file before it reads another.
  try {
    return common::ReadFileIfExistsInto(file, buffer);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

char32_t LowerRune(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(AsciiLower(static_cast<char>(cp)));
  const locale_t loc = Utf8Locale();
  // newlocale returns a null handle when it cannot create the locale; then only ASCII letters are
  // lower-cased.
  if (loc == locale_t{}) return cp;
  // The variant with an explicit locale keeps the result independent of any setlocale call in the
  // process.
  const wint_t lower = towlower_l(static_cast<wint_t>(cp), loc);
  // Only a mapping to a valid scalar value keeps the text valid.
  if (lower > 0x10FFFF || (lower >= 0xD800 && lower <= 0xDFFF)) return cp;
  return static_cast<char32_t>(lower);
}

// Character counts stay equal to the input's but byte lengths may not: the Kelvin sign, three
// bytes, becomes a one-byte k. Byte offsets in the result must therefore not be applied to the
// original text.
std::string LowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII, most of a coding session's text, are copied and mapped in bulk.
    const auto ascii_end = static_cast<std::size_t>(
        std::find_if(text.begin() + static_cast<std::ptrdiff_t>(pos), text.end(), IsNonAscii) -
        text.begin());
    if (ascii_end > pos) {
      // Kept as an offset, because append may reallocate and would invalidate an iterator.
      const auto from = static_cast<std::ptrdiff_t>(out.size());
      out.append(text.substr(pos, ascii_end - pos));
      std::transform(out.begin() + from, out.end(), out.begin() + from, AsciiLower);
      pos = ascii_end;
      continue;
    }
    const auto [cp, len] = common::DecodeRune(text, pos);
    // The decoder's mark for an invalid byte, which is copied as it is because there is no
    // character to map.
    if (cp == char32_t(-1)) {
      out += text[pos];
    } else {
      common::AppendRune(out, LowerRune(cp));
    }
    pos += len;
  }
  return out;
}

// pos stands at the start of a token or space on each round, and every branch moves it forward. A
// quote also ends a bare word, so x"y z"w gives the three terms x, y z and w.
std::vector<token> tokenize(std::string_view query) {
  const std::string text = common::SanitizeUtf8(query);
  std::vector<token> tokens;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto [cp, len] = common::DecodeRune(text, pos);
    if (common::IsUnicodeSpace(cp)) {
      pos += len;
    } else if (cp == '(' || cp == ')') {
      tokens.push_back({cp == '(' ? TokenKind::LParen : TokenKind::RParen, ""});
      pos += len;
    } else if (cp == '"') {
      // An unclosed quote takes the rest of the query as its phrase. Searching for the byte cannot
      // hit the inside of a multi-byte character, since UTF-8 uses no ASCII bytes there.
      const std::size_t close = text.find('"', pos + 1);
      const std::size_t end = close == std::string::npos ? text.size() : close;
      // Does not pass through ClassifyWord, so a quoted "and" is a term to search for. Two quotes
      // with nothing between them give an empty term.
      tokens.push_back({TokenKind::Term, LowerText(text.substr(pos + 1, end - pos - 1))});
      pos = close == std::string::npos ? end : close + 1;
    } else {
      // The branches above have taken every character that ends a word, so at least one is
      // consumed here and the outer loop makes progress.
      std::size_t end = pos;
      while (end < text.size()) {
        const auto [c, l] = common::DecodeRune(text, end);
        if (IsPhraseOrWordEnd(c)) break;
        end += l;
      }
      tokens.push_back(ClassifyWord(LowerText(text.substr(pos, end - pos))));
      pos = end;
    }
  }
  return tokens;
}

// Plain substring test, so log also matches login. An empty term matches any text.
bool queryTerm::Eval(std::string_view lowered) const {
  return term.empty() || lowered.find(term) != std::string_view::npos;
}
bool queryAnd::Eval(std::string_view lowered) const { return a->Eval(lowered) && b->Eval(lowered); }
bool queryOr::Eval(std::string_view lowered) const { return a->Eval(lowered) || b->Eval(lowered); }
bool queryNot::Eval(std::string_view lowered) const { return !a->Eval(lowered); }

ParsedQuery ParseQuery(std::string_view text) {
  const std::vector<token> tokens = tokenize(text);
  // A blank query matches everything, so each turn then hits on its first enabled part.
  if (tokens.empty()) return {std::make_shared<queryAlwaysTrue>(), {}};
  parser p(tokens);
  QueryPtr query = p.parseOr();
  // parseOr stops early only at a closing paren that nobody opened. The position is a token index
  // from 0, and the value printed is empty: "a b ) c" reports "unexpected token at 2" with an
  // empty string.
  if (p.Position() < tokens.size()) {
    throw common::Error(fmt::format("unexpected token at {}: {}", p.Position(),
                                    common::Quote(tokens[p.Position()].val)));
  }
  // Must run before the return statement moves query away.
  std::vector<std::string> terms = collectPositiveTerms(*query);
  return {std::move(query), std::move(terms)};
}

std::vector<std::string> collectPositiveTerms(const Query& query) {
  std::vector<std::string> out;
  CollectTerms(query, false, out);
  return out;
}

std::string snippetAt(std::string_view text, std::size_t first_char, std::size_t end_char) {
  // The test avoids unsigned wrap-around when the match is within the first 100 characters.
  const std::size_t start_char =
      first_char > kSnippetContextChars ? first_char - kSnippetContextChars : 0;
  const std::size_t start = ByteOfChar(text, start_char);
  // Counts from start and not from the beginning of text. For a match at characters 150 to 156,
  // start_char is 50 and 156 + 100 - 50 = 206 characters are taken.
  const std::size_t end =
      start + ByteOfChar(text.substr(start), end_char + kSnippetContextChars - start_char);
  std::string out;
  if (start > 0) out += kEllipsis;
  out += text.substr(start, end - start);
  if (end < text.size()) out += kEllipsis;
  return out;
}

// The order of terms decides, not their position in the text: the first term that occurs anywhere
// is shown. The terms must already be lower-cased, while the snippet keeps the original case. A
// query with only negated terms has none to show and gets the start of the text.
std::string extractSnippetMulti(std::string_view text, const std::vector<std::string>& terms) {
  const std::string lowered = LowerText(text);
  for (const std::string& term : terms) {
    if (term.empty()) continue;
    const std::size_t pos = lowered.find(term);
    if (pos == std::string::npos) continue;
    // Lower-casing keeps every character in place, so character positions carry over.
    const std::size_t first = common::RuneCount(std::string_view(lowered).substr(0, pos));
    return snippetAt(text, first, first + common::RuneCount(term));
  }
  if (text.size() <= kPlainSnippetBytes) return std::string(text);
  // The loop below steps back over UTF-8 continuation bytes so that no character is split: with
  // three-byte characters, 200 becomes 198, which is 66 whole ones.
  std::size_t cut = kPlainSnippetBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// A missing or non-boolean key counts as false and does not throw, so {"question": true} searches
// questions alone. Anything but an object leaves f as it was.
void from_json(const common::Json& j, SearchFields& f) {
  const auto flag = [&j](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
  };
  if (!j.is_object()) return;
  f = {flag("question"), flag("response"), flag("thinking"), flag("tool")};
}

void to_json(common::Json& j, const SearchResult& r) {
  j = common::Json::object();
  j["topicId"] = r.topicId;
  j["topicName"] = r.topicName;
  j["turnId"] = r.turnId;
  j["question"] = r.question;
  j["answer"] = r.answer;
  j["timestamp"] = TimeText(r.timestamp);
  j["matchType"] = r.matchType;
  j["matchField"] = r.matchField;
}

void to_json(common::Json& j, const SearchPage& p) {
  j = common::Json::object();
  common::Json results = common::Json::array();
  for (const SearchResult& r : p.results) to_json(results.emplace_back(), r);
  j["results"] = std::move(results);
  j["hasMore"] = p.hasMore;
  j["total"] = p.total;
  j["query"] = p.query;
  j["terms"] = p.terms;
}

// Goes through the files newest first, drops those the prefilter or parser rejects, and collects
// hits until the page and one extra are filled. page.total and page.query are not touched here.
void SearchDailyFilesQuery(const std::string& work_dir, const std::string& topic_id,
                           const std::string& topic_name, const Query& query,
                           const std::optional<SearchFields>& fields,
                           const std::vector<std::string>& terms, int offset, int limit,
                           SearchPage& page) {
  page.results.clear();
  page.hasMore = false;
  page.terms.clear();
  bool listed = false;
  const std::vector<std::filesystem::path> files = SearchFiles(work_dir, topic_id, listed);
  if (!listed) return;
  const SearchFields f = fields.value_or(SearchFields{true, true, true, true});
  // One more than the page holds; the extra hit only tells whether another page exists.
  const auto want = static_cast<std::size_t>(limit > 0 ? limit : kDefaultLimit) + 1;
  std::size_t skip = static_cast<std::size_t>(std::max(offset, 0));
  std::vector<SearchResult> collected;
  // Most day files are ruled out from their bytes; only the others are parsed.
  const RawPrefilter prefilter(query);
  std::string buffer;  // one for every file, as large as the largest
  for (const std::filesystem::path& file : files) {
    if (collected.size() >= want) break;
    const std::optional<std::string_view> bytes = ReadDayFile(file, buffer);
    // A file rejected here is never parsed, so MayMatch may say no only when no turn in it can
    // match; otherwise hits would vanish silently.
    if (!bytes || !prefilter.MayMatch(*bytes)) continue;
    const std::optional<DailyFile> doc = tryParseDailyFile(*bytes);
    if (!doc) continue;
    // Takes the turns in reverse stored order; timestamps are not compared here.
    for (auto it = doc->Turns.rbegin(); it != doc->Turns.rend() && collected.size() < want; ++it) {
      const std::optional<Hit> hit = FindHit(*it, query, f);
      if (!hit) continue;
      // The offset counts hits, not turns, and skipped hits cost no snippet.
      if (skip > 0) {
        --skip;
        continue;
      }
      collected.push_back({topic_id, topic_name, it->ID, it->Question,
                           extractSnippetMulti(*hit->text, terms), it->Timestamp, hit->type,
                           hit->field});
    }
  }
  // The loops stop at want, so equality means the extra hit was found. With four hits and limit 2,
  // offset 0 collects three and drops one, while offset 2 collects two and reports no more.
  page.hasMore = collected.size() == want;
  if (page.hasMore) collected.pop_back();
  page.results = std::move(collected);
  page.terms = terms;
}

std::optional<std::vector<ChatTurn>> GetTurnContext(const std::string& work_dir,
                                                    const std::string& topic_id,
                                                    const std::string& turn_id, int count) {
  std::vector<ChatTurn> turns = loadAllTurnsAscending(work_dir, topic_id);
  const auto it =
      std::find_if(turns.begin(), turns.end(), [&](const ChatTurn& t) { return t.ID == turn_id; });
  if (it == turns.end()) return std::nullopt;
  // A negative count acts as 0 and gives the turn alone.
  const auto n = static_cast<std::ptrdiff_t>(std::max(count, 0));
  const std::ptrdiff_t at = it - turns.begin();
  const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, at - n);
  // An inclusive index clamped to the newest turn, hence the + 1 when the range is copied.
  const std::ptrdiff_t last = std::min<std::ptrdiff_t>(std::ssize(turns) - 1, at + n);
  return std::vector<ChatTurn>(turns.begin() + first, turns.begin() + last + 1);
}

HistoryWindow LoadHistoryWindow(const std::string& work_dir, const std::string& topic_id,
                                const std::string& anchor, int before, int after) {
  std::vector<ChatTurn> turns = loadAllTurnsAscending(work_dir, topic_id);
  HistoryWindow window;
  if (turns.empty()) {
    // With no turns, asking for the newest one still counts as found, but a named anchor does not.
    window.found = anchor.empty();
    return window;
  }
  std::ptrdiff_t at = std::ssize(turns) - 1;
  if (!anchor.empty()) {
    const auto it =
        std::find_if(turns.begin(), turns.end(), [&](const ChatTurn& t) { return t.ID == anchor; });
    // window still has its defaults here: no turns and found false.
    if (it == turns.end()) return window;
    at = it - turns.begin();
  }
  const std::ptrdiff_t first = std::max<std::ptrdiff_t>(0, at - std::max(before, 0));
  const std::ptrdiff_t last =
      std::min<std::ptrdiff_t>(std::ssize(turns) - 1, at + std::max(after, 0));
  // Moves the turns out instead of copying them. The flags below use only indexes and the vector's
  // size, which the move leaves as they were.
  window.turns.assign(std::make_move_iterator(turns.begin() + first),
                      std::make_move_iterator(turns.begin() + last + 1));
  window.hasBefore = first > 0;
  window.hasAfter = last < std::ssize(turns) - 1;
  window.found = true;
  return window;
}

}  // namespace pendrel::acp
