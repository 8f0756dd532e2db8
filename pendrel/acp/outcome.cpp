/*
 * Sorts the end of an agent's turn into an outcome string. DecideOutcome takes the first step that
 * gives an answer: the watchdog marker in the payload, then classifyByRules on the payload's
 * fields and the tool results, then classifyTextStub on the wording of the last answer. An empty
 * string from classifyByRules means that no rule applied and passes control on. looksTruncated and
 * OutcomeMayTruncate are separate checks that DecideOutcome does not call. The only shared state
 * is constant word lists.
 */
#include "pendrel/acp/outcome.h"

#include <algorithm>
#include <cctype>

#include "common/json.h"
#include "common/utf8.h"

namespace pendrel::acp {

// Searched as substrings of the lowercased answer, so entries must be in lower case; one with an
// ASCII capital would never match.
const std::vector<std::string> kSoftErrorWords = {
    "usage limit",
    "rate limit",
    "quota",
    "exceeded",
    "insufficient credit",
    "insufficient_quota",
    "billing",
    "context length",
    "context_length_exceeded",
    "too long",
    "api error",
    "internal error",
    "service unavailable",
    "额度",
    "限流",
    "配额",
    "上下文过长",
    "余额不足",
};

// One of these anywhere makes an answer count as a question, even when it does not end in a
// question mark.
const std::vector<std::string> kQuestionPhrases = {
    "请告诉我",        "请提供",    "请确认",         "请选择",         "你想用",         "你希望",
    "which would you", "could you", "please provide", "please specify", "please confirm",
};

// Looked for only once an answer reads as a question, to tell finished work with a closing offer
// from a real request for input. Matched against lowercased text.
const std::vector<std::string> kCompletionWords = {
    "已完成", "已修复",     "已修改",    "已实现", "完成。",       "搞定",
    "done.",  "completed.", "finished.", "fixed.", "implemented.",
};

namespace {

// An answer ending in one of these reads as finished, not cut off.
const std::vector<std::string> kClosingCharacters = {
    "!",      "\"",     "'",      ")",      ".",      ":",      ";",      "?",
    "]",      "`",      "}",      "\u201C", "\u201D", "\u2026", "\u3002", "\u300D",
    "\u3011", "\uFF01", "\uFF09", "\uFF1A", "\uFF1B", "\uFF1F",
};

// Searched as raw text without parsing, so spacing counts: a blank after the colon would prevent
// the match.
constexpr std::string_view kIdleWatchdogMarker = "\"idle_watchdog\":true";
constexpr std::string_view kLineBlanks = " \t\r\n";

std::string_view TrimRightBlanks(std::string_view text) {
  auto end = text.find_last_not_of(kLineBlanks);
  return end == std::string_view::npos ? std::string_view{} : text.substr(0, end + 1);
}

// The last UTF-8 character of a non-empty text (a lone invalid byte counts as one).
std::string_view LastCharacter(std::string_view text) {
  std::size_t start = text.size() - 1;
  // Continuation bytes have the form 10xxxxxx, and a character has at most three of them. For
  // U+FF1F, bytes EF BC 9F, the loop steps back twice and stops at EF.
  for (int back = 0;
       back < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++back) {
    --start;
  }
  return text.substr(start);
}

// Going through unsigned char is needed because tolower is undefined for negative values, which
// bytes of multi-byte characters can be.
std::string AsciiLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::size_t CountNonOverlapping(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // The search resumes behind each hit, so six backticks in a row count as two fences, not four.
  for (auto pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::string DecideOutcome(std::string_view payload, std::string_view last_answer, bool has_reply,
                          bool all_tools_failed) {
  // Comes first, so the marker wins even when the payload also carries an error or the answer has
  // text.
  if (payload.find(kIdleWatchdogMarker) != std::string_view::npos) {
    return std::string(kOutcomeNoResponse);
  }
  if (auto by_rules = classifyByRules(payload, has_reply, all_tools_failed); !by_rules.empty()) {
    return by_rules;
  }
  return classifyTextStub(last_answer);
}

std::string classifyByRules(std::string_view payload, bool has_reply, bool all_tools_failed) {
  auto trimmed = common::TrimSpace(payload);
  if (!trimmed.empty()) {
    common::Json j;
    try {
      j = common::ParseJson(trimmed);
    } catch (const std::exception&) {
      // Null is not an object, so an unreadable payload skips the field rules and only the tool
      // rule below can still apply.
      j = nullptr;
    }
    // Fields of the wrong type make the payload undecodable: it then skips these rules.
    auto text_ok = [&](const char* key) {
      return !j.contains(key) || j[key].is_string() || j[key].is_null();
    };
    bool code_ok = !j.is_object() || !j.contains("code") || j["code"].is_null() ||
                   j["code"].is_number_integer();
    if (j.is_object() && text_ok("stopReason") && text_ok("error") && code_ok) {
      auto error = common::GetString(j, "error");
      auto stop = common::GetString(j, "stopReason");
      // A code of 0 counts as no error, the same as an absent or null one.
      bool has_code = j.contains("code") && j["code"].is_number_integer() && j["code"] != 0;
      if (!error.empty() || has_code || stop == "error" || stop == "canceled" ||
          stop == "cancelled") {
        return std::string(kOutcomeProtocolError);
      }
    }
  }
  // Reached for an empty or undecodable payload too. Any reply outweighs failed tools and leaves
  // the decision to the text.
  if (!has_reply && all_tools_failed) return std::string(kOutcomeProtocolError);
  return {};
}

// Soft errors are tested first, so they win even in an answer that ends with a question. After
// that "Fixed. Anything else?" gives complete-ack and "Which file?" gives awaiting-input, while a
// plain "Fixed." asks nothing and gives complete-silent.
std::string classifyTextStub(std::string_view answer) {
  auto t = common::TrimSpace(answer);
  if (t.empty()) return std::string(kOutcomeCompleteSilent);
  auto l = AsciiLower(t);
  if (containsAny(l, kSoftErrorWords)) return std::string(kOutcomeSoftError);
  if (!endsWithQuestion(t) && !containsAny(t, kQuestionPhrases)) {
    return std::string(kOutcomeCompleteSilent);
  }
  if (containsAny(l, kCompletionWords)) return std::string(kOutcomeCompleteAck);
  return std::string(kOutcomeAwaitingInput);
}

bool looksTruncated(std::string_view text) {
  auto rest = TrimRightBlanks(text);
  if (rest.empty()) return false;
  // An odd number of fences means a code block was left open, whatever character the text ends
  // with.
  if (CountNonOverlapping(rest, "```") % 2 == 1) return true;
  auto last = LastCharacter(rest);
  // Text ending in a letter, digit or comma, for example, counts as cut off; blank text was
  // already ruled out above.
  return std::find(kClosingCharacters.begin(), kClosingCharacters.end(), last) ==
         kClosingCharacters.end();
}

bool endsWithQuestion(std::string_view text) {
  auto rest = TrimRightBlanks(text);
  if (rest.empty()) return false;
  auto last = LastCharacter(rest);
  return last == "?" || last == "\uFF1F";
}

bool containsAny(std::string_view text, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return text.find(w) != std::string_view::npos; });
}

// The error and no-response outcomes give false, so for them a cut-off look of the answer is not
// meant to count.
bool OutcomeMayTruncate(std::string_view outcome) {
  return outcome == kOutcomeCompleteAck || outcome == kOutcomeAwaitingInput ||
         outcome == kOutcomeCompleteSilent;
}

}  // namespace pendrel::acp
