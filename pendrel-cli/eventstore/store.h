#pragma once
// The latest round of every topic as the MCP tools see it: the prompt, thinking and
// answer text as blocks, tool calls, whether the round ended and its outcome. Fed by the
// bridge's "acp:event" frames, by the MCP server's sends and by a one-time bootstrap
// from the chat history. Memory only; emptied on every bridge reconnect.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pcli::eventstore {

inline constexpr std::size_t kMaxToolCalls = 100;

struct ContentBlock {
  std::string text;
  std::string status;  // "in_progress" while open, "completed" once closed
  std::string created_at;
  std::string updated_at;
};
common::Json ToJson(const ContentBlock& b);  // text, status, created_at, updated_at

struct ToolCall {
  std::string tool_call_id;
  std::string title;
  std::string kind;
  std::string status;
  std::string raw_input;   // omitted when empty
  std::string raw_output;  // omitted when empty
  std::string created_at;
  std::string updated_at;
};
common::Json ToJson(const ToolCall& c);

// What the getters hand out: copies, never references into the store.
struct Blocks {
  std::vector<ContentBlock> blocks;
  std::string turn_id;
  bool done = false;
  bool partial = false;
};
struct ToolCalls {
  std::vector<ToolCall> tool_calls;
  std::string turn_id;
  bool done = false;
  bool partial = false;
};
struct UserMessage {
  std::string text;
  std::string item_id;
  std::string turn_id;
  bool done = false;
  bool partial = false;
};

// The MCP tools' result records, keys in this order.
common::Json BlocksResult(const Blocks& b);        // blocks ([] when none), turn_id, done, partial
common::Json ToolCallsResult(const ToolCalls& c);  // tool_calls, turn_id, done, partial
common::Json UserMessageResult(const UserMessage& m);  // text, item_id, turn_id, done, partial

// One entry of the chat history for Bootstrap.
struct HistoryItem {
  std::string Kind;  // "text", "thinking" or "tool"
  std::string Text;
  std::int64_t At = 0;  // Unix milliseconds
  std::string ToolID;
  std::string Title;
  std::string ToolKind;
  std::string Status;
  std::string RawInput;
  std::string RawOutput;
};

// RFC 3339 in UTC with up to nine fractional digits (trailing zeros dropped) and "Z".
std::string NowRFC();
std::string UnixMilliToRFC(std::int64_t ms);  // 0 or less: now
// The text of a tool update's content: a string, or the joined texts of an array.
std::string ExtractToolText(std::string_view raw);

class Store {
 public:
  void OnACPEvent(const std::string& topic_id, const std::string& event_type,
                  const std::string& data, const std::string& turn_id, const std::string& item_id);
  // A prompt was just sent and its reply named this turn: a fresh round. When the turn's
  // own events already came in first (a fast turn), they are kept.
  void MarkNewRound(const std::string& topic_id, const std::string& turn_id);
  bool IsBootstrapped(const std::string& topic_id);
  void MarkBootstrapped(const std::string& topic_id);
  bool Bootstrap(const std::string& topic_id, const std::string& turn_id,
                 const std::string& question, bool done, const std::vector<HistoryItem>& items);
  void InvalidateAll();

  Blocks GetThinking(const std::string& topic_id);
  Blocks GetOutput(const std::string& topic_id);
  ToolCalls GetToolCalls(const std::string& topic_id);
  UserMessage GetUserMessage(const std::string& topic_id);
  std::string GetOutcome(const std::string& topic_id);

 private:
  struct TopicEvents;
  std::shared_ptr<TopicEvents> getOrCreate(const std::string& topic_id);

  std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<TopicEvents>> topics_;
};

}  // namespace pcli::eventstore
