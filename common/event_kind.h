#pragma once
// The kinds of what an agent reports, each with the one text it travels under: the hub's
// agent client makes them, the bridge carries them as "event_type", and its clients read
// them back, so the names are defined once here for every program.
//
// UpdateKind: the "sessionUpdate" of a session/update notification, as the agent sends it.
// EventKind: the event a client makes of it (and of the rest of its traffic) for the hub:
// its name is the event type of the manager's callback, of the front-end event
// "acp:<type>:<topic>", of the bridge frame's "event_type" and of the debug log. Pure
// functions; any thread.
//
// kUnknown stands for a text the table does not hold. Such a kind still flows through
// where it is forwarded: whoever holds one keeps the text it came with, since ToName has
// none for it.
//
//   const EventKind kind = EventKindFromName(type);
//   if (kind == EventKind::kPromptDone) ...
//   emit("acp:" + type + ":" + topic_id, ...);  // the text as it came, known or not

#include <string_view>

namespace common::wire {

enum class UpdateKind {
  kUnknown,
  kAgentMessageChunk,
  kAgentThoughtChunk,
  kUserMessageChunk,
  kToolCall,
  kToolCallStart,
  kToolCallUpdate,
  kToolCallEnd,
  kAgentMessageEnd,
  kPlanUpdate,
  kUsageUpdate,
  kStatusUpdate,
  kCurrentModeUpdate,
  kConfigOptionUpdate,
  kAvailableCommandsUpdate,
  kSessionInfoUpdate,
};

enum class EventKind {
  kUnknown,
  kDelta,          // answer text
  kThinking,       // thinking text
  kMessageBreak,   // an empty answer chunk
  kThinkingBreak,  // an empty thinking chunk
  kUserMsg,        // a prompt: the agent echoing or replaying it, or the hub sending it
  kTool,           // a tool call's update (the raw session update)
  kToolRefused,    // the user refused a tool's permission
  kMessageEnd,
  kPromptDone,  // the prompt's end (its result, or a spontaneous end)
  kMsgUsage,    // the prompt result's usage figures
  kUsage,       // a usage report
  kPlan,
  kStatus,
  kSession,    // the session and its modes, models and options
  kCommands,   // the agent's slash commands
  kExtUpdate,  // a session update of a kind the client does not know
  kAuthUrl,
  kAuthMethods,
  kUnknownRequest,  // a request of the agent's that the client does not serve
  kFileOp,          // a file read or write the agent asked for
  kStderr,
  kSystemNotice,
  kOrvaneWidget,
  kDisconnected,  // the agent went away (made by the manager)
  kTurnOutcome,   // a turn's outcome (made by the hub, for the bridge)
};

// The kind's text; empty for kUnknown.
std::string_view ToName(UpdateKind kind);
std::string_view ToName(EventKind kind);
// The kind whose text this is (exactly, letter case too); kUnknown for any other.
UpdateKind UpdateKindFromName(std::string_view name);
EventKind EventKindFromName(std::string_view name);

// The update kinds of a tool call's life.
bool IsToolUpdate(UpdateKind kind);

}  // namespace common::wire
