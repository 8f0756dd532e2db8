#pragma once
// The built-in assistant's shared records and the seams between its parts: the Manager
// (manager.h: configuration, history, the life of a message), the answer pipeline and its
// model clients (pipeline.cpp, clients.cpp), and the tools (tools.h).
//
// The Manager runs each answer on a task of its own and calls runPipeline there; the
// pipeline reports token and tool events through the EventSink and calls the tools through
// Tools. Records are plain values, copied freely; the sink and the tools are shared by the
// tasks that use them and must be safe to call from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pendrel::agentchat {

// Front-end events; each goes out as the prefix followed by the full topic id.
inline constexpr std::string_view kEventUser = "agent:user:";            // the user Message
inline constexpr std::string_view kEventToken = "agent:token:";          // a text piece
inline constexpr std::string_view kEventToolStart = "agent:tool_start:";  // ToolStartEvent
inline constexpr std::string_view kEventToolDone = "agent:tool_done:";    // ToolDoneEvent
inline constexpr std::string_view kEventDone = "agent:done:";            // the answer Message
inline constexpr std::string_view kEventError = "agent:error:";          // error text

// execMode values; only kExecAuto offers shell_execute, since nothing asks before a run.
inline constexpr std::string_view kExecAuto = "auto";
inline constexpr std::string_view kExecConfirm = "confirm";
inline constexpr std::string_view kExecDisabled = "disabled";

struct ModelRef {
  std::string providerId;
  std::string modelId;
  bool operator==(const ModelRef&) const = default;
};

// The assistant configuration of one work directory (agent_config.json). searchApiKey is
// clear here; only the file holds it protected.
struct Config {
  std::vector<ModelRef> models;  // only the first answers
  double temperature = 0.7;      // a negative value is never sent
  std::int64_t maxTokens = 4096;
  std::string systemPrompt;  // empty: "You are a helpful assistant."
  bool enableSearch = true;
  std::string execMode = std::string(kExecAuto);
  std::string searchApiKey;  // empty: the keyless search service
  bool operator==(const Config&) const = default;
};

// One history entry (agent_history.json), also the payload of "agent:user:" and
// "agent:done:". All six keys are always written.
struct Message {
  std::string id;         // version-4 UUID
  std::string role;       // "user" or "assistant"
  std::string content;
  std::string modelId;    // the answering model; empty for a user message
  std::string keyInfo;    // filled in after the answer was stored
  std::string createdAt;  // local time, RFC 3339 to the second with the zone offset
  bool operator==(const Message&) const = default;
};

// The resolved endpoint of one answer. apiType "anthropic" selects the Anthropic messages
// API, anything else the OpenAI-style chat completions.
struct providerInfo {
  std::string host;
  std::string apiKey;
  std::string apiType;
  std::string modelID;
};

struct ToolStartEvent {
  std::string callId;
  std::string name;
  common::Json args = common::Json::object();  // as parsed; {} when they do not parse
};

struct ToolDoneEvent {
  std::string callId;
  std::string name;
  bool success = false;
  std::int64_t timeMs = 0;
  std::string snippet;  // left out when empty
  std::string error;    // left out when empty
};

// One tool as offered to the model: {"type": "function", "function": {name, description,
// parameters}} with parameters a JSON Schema object.
struct ToolFuncDef {
  std::string name;
  std::string description;
  common::Json parameters = common::Json::object();
};
struct ToolSchema {
  std::string type = "function";
  ToolFuncDef function;
};

void to_json(common::Json& j, const ModelRef& v);
void to_json(common::Json& j, const Config& v);  // searchApiKey as held (clear)
void to_json(common::Json& j, const Message& v);
void to_json(common::Json& j, const ToolStartEvent& v);
void to_json(common::Json& j, const ToolDoneEvent& v);
void to_json(common::Json& j, const ToolFuncDef& v);
void to_json(common::Json& j, const ToolSchema& v);
// Lenient: a key of the wrong type keeps its default, the others are still read.
void from_json(const common::Json& j, ModelRef& v);
void from_json(const common::Json& j, Config& v);
// Strict: throws common::Error unless every present key is text.
void from_json(const common::Json& j, Message& v);

// Where the pipeline reports; implemented by the Manager over the front-end events.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // event is one of the kEvent* prefixes; it goes out as event + topic_id.
  virtual void Emit(std::string_view event, const std::string& topic_id,
                    const common::Json& payload) = 0;
};

// What one tool call gave.
struct ToolOutcome {
  std::optional<common::Json> result;  // none on failure
  std::int64_t ms = 0;                 // how long it ran
  std::string error;                   // empty: success
};

// The assistant's tools (tools.h has the real ones). Thread-safe; a call blocks its task.
class Tools {
 public:
  virtual ~Tools() = default;
  // web_search first, then shell_execute, each only when config offers it.
  virtual std::vector<ToolSchema> getToolSchemas(const Config& config) const = 0;
  // Runs one call; stop ends a search or kills a command. An unknown name gives
  // "未知工具: <name>".
  virtual ToolOutcome executeTool(std::stop_token stop, const std::string& work_dir,
                                  const std::string& name, const common::Json& args,
                                  const Config& config) const = 0;
  // The short summary for "agent:tool_done:"; empty for none.
  virtual std::string toolResultSnippet(const std::string& name,
                                        const std::optional<common::Json>& result) const = 0;
};

// One answer, as the Manager's answer task hands it to the pipeline.
struct PipelineContext {
  std::string topic_id;
  std::string work_dir;
  std::string content;           // the new user message
  Config config;
  std::vector<Message> history;  // as stored, ending with the new user message
  providerInfo provider;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<const Tools> tools;
};

struct PipelineResult {
  std::string text;                  // the answer, or what arrived before a stop or failure
  std::optional<std::string> error;  // the text "agent:error:" shows
};

// The answer pipeline (pipeline.cpp). Blocks its task until the answer is complete, failed
// or stopped; a stop returns the text so far (none in the tool loop) with an error.
PipelineResult runPipeline(const PipelineContext& ctx, std::stop_token stop);

// The key information of a stored answer (pipeline.cpp): one model call bounded by its own
// 30 seconds and by stop (the hub's shut-down). Empty on any failure. The Manager runs it
// on a task of its own and writes the result into the history.
std::string extractKeyInfo(const providerInfo& provider, const std::string& answer,
                           std::stop_token stop);

}  // namespace pendrel::agentchat
