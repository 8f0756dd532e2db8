#pragma once
// Turn outcomes: the word a finished prompt turn is reported with, decided from the
// prompt call's result and the turn's last answer text by fixed rules and word lists.
// Pure functions; any thread.
//
//   std::string o = DecideOutcome(payload, last_text, has_reply, all_tools_failed);

#include <string>
#include <string_view>
#include <vector>

namespace pendrel::acp {

// Outcome values as stored in turn records and sent to peers.
inline constexpr std::string_view kOutcomeCompleteSilent = "complete_silent";
inline constexpr std::string_view kOutcomeCompleteAck = "complete_ack";
inline constexpr std::string_view kOutcomeAwaitingInput = "awaiting_input";
inline constexpr std::string_view kOutcomeSoftError = "soft_error";
inline constexpr std::string_view kOutcomeProtocolError = "protocol_error";
inline constexpr std::string_view kOutcomeNoResponse = "no_response";
inline constexpr std::string_view kOutcomeTruncated = "truncated";

// Matched as substrings of the lower-cased answer.
extern const std::vector<std::string> kSoftErrorWords;
// Matched case-sensitively against the trimmed answer.
extern const std::vector<std::string> kQuestionPhrases;
// Matched as substrings of the lower-cased answer.
extern const std::vector<std::string> kCompletionWords;

// The whole decision: the idle-watchdog marker, then classifyByRules, then
// classifyTextStub. Never empty.
std::string DecideOutcome(std::string_view payload, std::string_view last_answer, bool has_reply,
                          bool all_tools_failed);
// "protocol_error" from the prompt result or the tool results; empty when no rule applies.
std::string classifyByRules(std::string_view payload, bool has_reply, bool all_tools_failed);
// Outcome from the last answer text alone.
std::string classifyTextStub(std::string_view answer);

bool looksTruncated(std::string_view text);
bool endsWithQuestion(std::string_view text);
bool containsAny(std::string_view text, const std::vector<std::string>& words);

// Outcomes whose answer may later be re-reported as "truncated".
bool OutcomeMayTruncate(std::string_view outcome);

}  // namespace pendrel::acp
