/*
 * Checks the outcome rules mostly by table: a row in the main test gives a prompt result, an
 * answer and two flags, and names the word that must come back. Several rows set two rules against
 * each other and so pin their order: the watchdog marker beats a payload error, a payload error
 * beats the answer text, and an error word beats a closing question. The other tests call the
 * helpers and word lists directly, so a failure there points at one text check and not at the
 * order.
 */
#include "pendrel/acp/outcome.h"

#include <gtest/gtest.h>

namespace pendrel::acp {
namespace {

struct OutcomeCase {
  const char* name;
  const char* payload;
  const char* answer;
  bool has_reply;
  bool all_tools_failed;
  const char* want;
};

TEST(OutcomeTest, DecideOutcome) {
  // One blank separates the two watchdog outcomes: the marker counts without a space after the
  // colon and is ignored with one, so it is matched as exact text. An "error" of the wrong type
  // drops the whole payload, so the "cancelled" beside it has no effect.
  const OutcomeCase cases[] = {
      {"end_turn_chinese_done", R"({"stopReason":"end_turn"})", "已完成所有修改。", true, false,
       "complete_silent"},
      {"done_and_question", R"({"stopReason":"end_turn"})", "Done. Anything else?", true, false,
       "complete_ack"},
      {"plain_question", "", "Which file should I edit?", true, false, "awaiting_input"},
      {"phrase_case_sensitive", "", "Could you confirm the path", true, false, "complete_silent"},
      {"phrase_lower_case", "", "could you confirm the path", true, false, "awaiting_input"},
      {"chinese_phrase", "", "请确认目标分支", true, false, "awaiting_input"},
      {"fullwidth_question", "", "要继续吗？  \n", true, false, "awaiting_input"},
      {"soft_error_before_question", "", "Error: rate limit reached, is that ok?", true, false,
       "soft_error"},
      {"soft_error_upper_case", "", "QUOTA reached", true, false, "soft_error"},
      {"soft_error_chinese", "", "余额不足，请充值", true, false, "soft_error"},
      {"cancelled", R"({"stopReason":"cancelled"})", "Which file?", true, false, "protocol_error"},
      {"canceled", R"({"stopReason":"canceled"})", "", true, false, "protocol_error"},
      {"stop_error", R"( {"stopReason":"error"} )", "", true, false, "protocol_error"},
      {"error_text", R"({"error":"agent crashed"})", "ok", true, false, "protocol_error"},
      {"error_code", R"({"code":-32603,"message":"x"})", "ok", true, false, "protocol_error"},
      {"code_zero", R"({"code":0})", "ok", true, false, "complete_silent"},
      {"wrong_field_type_skips_payload", R"({"error":5,"stopReason":"cancelled"})", "", true, false,
       "complete_silent"},
      {"not_an_object", "[1,2]", "Which?", true, false, "awaiting_input"},
      {"idle_watchdog_wins", R"({"error":"x","idle_watchdog":true})", "", true, false,
       "no_response"},
      {"idle_watchdog_with_blank", R"({"idle_watchdog": true})", "", true, false,
       "complete_silent"},
      {"all_tools_failed_no_reply", R"({"stopReason":"end_turn"})", "", false, true,
       "protocol_error"},
      {"all_tools_failed_with_reply", R"({"stopReason":"end_turn"})", "", true, true,
       "complete_silent"},
      {"empty_answer", "", "   \n", false, false, "complete_silent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecideOutcome(c.payload, c.answer, c.has_reply, c.all_tools_failed), c.want)
        << c.name;
  }
}

TEST(OutcomeTest, LooksTruncated) {
  // The fence rows follow from counting triple backticks: four are even and pass, while six
  // backticks plus three make three fences, an odd number, and count as cut off although the text
  // ends in an accepted backtick.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {" \n\t", false},
      {"All done.", false},
      {"Steps:", false},
      {"好的）", false},
      {"完成。\r\n", false},
      {"see `x`", false},
      {"wait…", false},
      {"Here:\n```cpp\nint x;", true},
      {"```a``` then ```b```", false},
      {"``````\n```", true},
      {"**bold**", true},
      {"and then,", true},
      {"第一步，", true},
      {"count 42", true},
      {"quote\u201D", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(looksTruncated(text), want) << text;
}

TEST(OutcomeTest, EndsWithQuestion) {
  EXPECT_TRUE(endsWithQuestion("ok?\r\n "));
  EXPECT_TRUE(endsWithQuestion("好吗？"));
  EXPECT_FALSE(endsWithQuestion("? no"));
  EXPECT_FALSE(endsWithQuestion(" \n"));
}

// Adding or dropping a list entry must be matched here.
TEST(OutcomeTest, WordListSizes) {
  EXPECT_EQ(kSoftErrorWords.size(), 18u);
  EXPECT_EQ(kQuestionPhrases.size(), 11u);
  EXPECT_EQ(kCompletionWords.size(), 11u);
}

// The empty string stands for a value outside the known set and must give false.
TEST(OutcomeTest, OnlyFinishedOutcomesMayTruncate) {
  for (const char* o : {"complete_ack", "awaiting_input", "complete_silent"}) {
    EXPECT_TRUE(OutcomeMayTruncate(o)) << o;
  }
  for (const char* o : {"soft_error", "protocol_error", "no_response", "truncated", ""}) {
    EXPECT_FALSE(OutcomeMayTruncate(o)) << o;
  }
}

}  // namespace
}  // namespace pendrel::acp
