/*
 * Checks the mapping between kinds and wire texts from two tables, one per enum, that act as the
 * expected values. A shared template walks a table in both directions and then walks the enum
 * itself, so a kind missing from the table fails as surely as a wrong text. The remaining tests
 * reuse the same tables: texts from outside, and each table's texts given to the other enum's
 * parser, must come back as kUnknown, and the tool-call predicate is compared with the spelling of
 * each name.
 */
#include "common/event_kind.h"

#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace common::wire {
namespace {

// The texts as the agents, the front end, the bridge's clients and the logs know them.
template <typename Kind>
struct Named {
  Kind kind;
  std::string_view name;
};

constexpr Named<EventKind> kEvents[] = {
    {EventKind::kDelta, "delta"},
    {EventKind::kThinking, "thinking"},
    {EventKind::kMessageBreak, "message_break"},
    {EventKind::kThinkingBreak, "thinking_break"},
    {EventKind::kUserMsg, "user_msg"},
    {EventKind::kTool, "tool"},
    {EventKind::kToolRefused, "tool_refused"},
    {EventKind::kMessageEnd, "message_end"},
    {EventKind::kPromptDone, "prompt_done"},
    {EventKind::kMsgUsage, "msg_usage"},
    {EventKind::kUsage, "usage"},
    {EventKind::kPlan, "plan"},
    {EventKind::kStatus, "status"},
    {EventKind::kSession, "session"},
    {EventKind::kCommands, "commands"},
    {EventKind::kExtUpdate, "ext_update"},
    {EventKind::kAuthUrl, "auth_url"},
    {EventKind::kAuthMethods, "auth_methods"},
    {EventKind::kUnknownRequest, "unknown_request"},
    {EventKind::kFileOp, "file_op"},
    {EventKind::kStderr, "stderr"},
    {EventKind::kSystemNotice, "system_notice"},
    {EventKind::kOrvaneWidget, "orvane_widget"},
    {EventKind::kDisconnected, "disconnected"},
    {EventKind::kTurnOutcome, "turn_outcome"},
};

constexpr Named<UpdateKind> kUpdates[] = {
    {UpdateKind::kAgentMessageChunk, "agent_message_chunk"},
    {UpdateKind::kAgentThoughtChunk, "agent_thought_chunk"},
    {UpdateKind::kUserMessageChunk, "user_message_chunk"},
    {UpdateKind::kToolCall, "tool_call"},
    {UpdateKind::kToolCallStart, "tool_call_start"},
    {UpdateKind::kToolCallUpdate, "tool_call_update"},
    {UpdateKind::kToolCallEnd, "tool_call_end"},
    {UpdateKind::kAgentMessageEnd, "agent_message_end"},
    {UpdateKind::kPlanUpdate, "plan_update"},
    {UpdateKind::kUsageUpdate, "usage_update"},
    {UpdateKind::kStatusUpdate, "status_update"},
    {UpdateKind::kCurrentModeUpdate, "current_mode_update"},
    {UpdateKind::kConfigOptionUpdate, "config_option_update"},
    {UpdateKind::kAvailableCommandsUpdate, "available_commands_update"},
    {UpdateKind::kSessionInfoUpdate, "session_info_update"},
};

// Texts neither table holds: letter case, blanks, near misses, a method name.
constexpr std::string_view kStrangers[] = {
    "",        "Delta",        "delta ",       " tool",          "tool_call_",
    "unknown", "user_message", "turn-outcome", "usage_update\n", "session/update",
};

// The array size is deduced, so a new row is covered without further edits. ToName is picked by
// the type of its argument, whereas the two parsers have different names and so come in as a
// function pointer. The caller must pass as last the enumerator with the highest value, since the
// walk over the enum stops there.
template <typename Kind, std::size_t N>
void ExpectRoundTrip(const Named<Kind> (&table)[N], Kind last,
                     Kind (*from_name)(std::string_view)) {
  std::set<Kind> listed;
  for (const auto& [kind, name] : table) {
    EXPECT_EQ(ToName(kind), name);
    EXPECT_EQ(from_name(name), kind) << name;
    listed.insert(kind);
  }
  // Every kind but kUnknown has its text here, and only kUnknown has none.
  for (int i = 0; i <= static_cast<int>(last); ++i) {
    const auto kind = static_cast<Kind>(i);
    // Fails in two cases: a kind without a row, and a row for kUnknown. Were the "plan" row
    // removed, kPlan would be absent from listed while the right side is true, and the message
    // would print its number.
    EXPECT_EQ(listed.contains(kind), kind != Kind::kUnknown) << i;
  }
  EXPECT_EQ(ToName(Kind::kUnknown), "");
}

TEST(EventKindTest, EveryEventKindHasItsTextBothWays) {
  ExpectRoundTrip(kEvents, EventKind::kTurnOutcome, &EventKindFromName);
}

TEST(EventKindTest, EveryUpdateKindHasItsTextBothWays) {
  ExpectRoundTrip(kUpdates, UpdateKind::kSessionInfoUpdate, &UpdateKindFromName);
}

TEST(EventKindTest, OtherTextsAreUnknown) {
  for (std::string_view text : kStrangers) {
    EXPECT_EQ(EventKindFromName(text), EventKind::kUnknown) << text;
    EXPECT_EQ(UpdateKindFromName(text), UpdateKind::kUnknown) << text;
  }
  // Each table knows only its own texts: an agent's "sessionUpdate":"plan" is no plan event.
  for (const auto& [kind, name] : kEvents)
    EXPECT_EQ(UpdateKindFromName(name), UpdateKind::kUnknown);
  // The reverse direction, which keeps the two vocabularies disjoint: "usage_update" is an update
  // text only, although "usage" is an event text.
  for (const auto& [kind, name] : kUpdates) EXPECT_EQ(EventKindFromName(name), EventKind::kUnknown);
}

TEST(EventKindTest, ToolUpdatesAreTheFourToolCallKinds) {
  for (const auto& [kind, name] : kUpdates) {
    // The expected answer comes from the text, so a new update kind named with this prefix must
    // also be added to IsToolUpdate.
    EXPECT_EQ(IsToolUpdate(kind), name.starts_with("tool_call")) << name;
  }
  EXPECT_FALSE(IsToolUpdate(UpdateKind::kUnknown));
}

}  // namespace
}  // namespace common::wire
