/*
 * Translates between kinds and their wire texts in both directions from one table per enum, so the
 * two directions cannot drift apart. The public overloads only choose the table, and two templates
 * do the lookup by scanning it from the start. kUnknown has no row in either table: it is the
 * answer for a text not found, and asking for its name gives an empty text. The tables are
 * constant, so calls share no changing state.
 */
#include "common/event_kind.h"

#include <algorithm>
#include <utility>

namespace common::wire {
namespace {

template <typename Kind>
using NameEntry = std::pair<Kind, std::string_view>;

// The texts are the agent protocol's and the hub's own wire values: never renamed.
constexpr NameEntry<UpdateKind> kUpdateNames[] = {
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

// A kind added to the enum needs a row here as well, and the compiler does not ask for it. Without
// one, ToName returns an empty text and the name reads back as kUnknown.
constexpr NameEntry<EventKind> kEventNames[] = {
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

template <typename Kind, std::size_t N>
std::string_view NameIn(const NameEntry<Kind> (&table)[N], Kind kind) {
  const auto* it = std::find_if(table, table + N, [&](const auto& e) { return e.first == kind; });
  // The view points at a string literal in the table, so it stays valid for the whole run and
  // callers need not copy it.
  return it == table + N ? std::string_view() : it->second;
}

template <typename Kind, std::size_t N>
Kind KindIn(const NameEntry<Kind> (&table)[N], std::string_view name) {
  const auto* it = std::find_if(table, table + N, [&](const auto& e) { return e.second == name; });
  // Any enum used with this template must have a kUnknown member. An empty name matches no row and
  // ends here too, so kUnknown survives a trip through ToName and back.
  return it == table + N ? Kind::kUnknown : it->first;
}

}  // namespace

std::string_view ToName(UpdateKind kind) { return NameIn(kUpdateNames, kind); }
std::string_view ToName(EventKind kind) { return NameIn(kEventNames, kind); }
UpdateKind UpdateKindFromName(std::string_view name) { return KindIn(kUpdateNames, name); }
EventKind EventKindFromName(std::string_view name) { return KindIn(kEventNames, name); }

// Expects a kind already looked up: "Tool_call" differs in case from its row, becomes kUnknown and
// so is no tool update. A new tool kind must be added to this list by hand.
bool IsToolUpdate(UpdateKind kind) {
  return kind == UpdateKind::kToolCall || kind == UpdateKind::kToolCallStart ||
         kind == UpdateKind::kToolCallUpdate || kind == UpdateKind::kToolCallEnd;
}

}  // namespace common::wire
