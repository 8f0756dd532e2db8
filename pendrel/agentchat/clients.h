#pragma once
// The assistant's model clients: a streamed answer from an OpenAI-style chat-completions
// API or from the Anthropic messages API, the non-streaming chat-completions call with
// tools of the tool loop, the one-shot prompt calls (intent check, key information) and the
// replay of a finished text as token pieces.
//
// Every call runs on the task that makes it and shares nothing with other calls; it ends
// with its stop token (and with its own time-out where one is given). No error text and no
// token carries the provider's key: a key echoed by a server is masked.
//
//   StreamResult r = streamCompletion(http, stop, on_token, provider, messages, config);
//   if (!r.error.empty()) ...  // r.text still holds what arrived before the failure

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "pendrel/agentchat/types.h"

namespace pendrel::agentchat {

// Receives each piece of answer text, in the order of the text, on the calling task.
using TokenFn = std::function<void(std::string_view piece)>;

// A streamed answer: the text gathered so far and, when the call failed or was stopped,
// the error text (empty on success, also when no text arrived).
struct StreamResult {
  std::string text;
  std::string error;
};

// The reply to one call with tools: its text (empty when null or missing) and the tool calls
// as the reply gives them, arguments as the JSON text the model wrote.
struct LLMToolCallFunc {
  std::string name;
  std::string arguments;
};
struct LLMToolCall {
  std::string id;
  std::string type;
  LLMToolCallFunc function;
};
struct LLMToolResponse {
  std::string Content;
  std::vector<LLMToolCall> ToolCalls;
};

// The error text of a call that ended because its stop token fired.
inline constexpr std::string_view kStoppedError = "context canceled";

// The lines of one streamed answer turned into text pieces. Fed line by line (without the
// line end), so the caller owns the line buffer and its limit. One thread at a time.
class StreamReader {
 public:
  enum class Format { kOpenAI, kAnthropic };
  StreamReader(Format format, TokenFn on_token) : format_(format), on_token_(std::move(on_token)) {}

  // Handles one line; false once the stream has said it is done ("[DONE]"). An error
  // event of the stream throws common::Error with the provider's message; the text
  // gathered before it stays in Text().
  bool Line(std::string_view line);
  const std::string& Text() const { return text_; }
  std::string TakeText() { return std::move(text_); }

 private:
  void Append(std::string piece);

  Format format_;
  TokenFn on_token_;
  std::string text_;
};

std::string ChatCompletionsURL(std::string_view host);
std::string MessagesURL(std::string_view host);

StreamResult streamCompletion(const common::http::Client& http, std::stop_token stop,
                              const TokenFn& on_token, const providerInfo& provider,
                              const common::Json& messages, const Config& config);
StreamResult streamOpenAI(const common::http::Client& http, std::stop_token stop,
                          const TokenFn& on_token, std::string_view host, std::string_view key,
                          std::string_view model_id, const Config& config,
                          const common::Json& messages);
StreamResult streamAnthropic(const common::http::Client& http, std::stop_token stop,
                             const TokenFn& on_token, std::string_view host, std::string_view key,
                             std::string_view model_id, const Config& config,
                             const common::Json& messages);

// The tool loop's call. Throws common::Error with the text the front end shows.
[[nodiscard]] LLMToolResponse callOpenAIWithTools(
    const common::http::Client& http, std::stop_token stop, const providerInfo& provider,
    const common::Json& messages, const Config& config, const std::vector<ToolSchema>& tools);

// One prompt, one answer text, ended by the stop token or after `timeout` (zero: no
// limit). Throws common::Error; the callers fall back or give up quietly.
[[nodiscard]] std::string callOpenAISimple(const common::http::Client& http, std::stop_token stop,
                                           std::chrono::milliseconds timeout, std::string_view host,
                                           std::string_view key, std::string_view model_id,
                                           std::string_view prompt);
[[nodiscard]] std::string callAnthropicSimple(const common::http::Client& http,
                                              std::stop_token stop,
                                              std::chrono::milliseconds timeout,
                                              std::string_view host, std::string_view key,
                                              std::string_view model_id, std::string_view prompt);

// The text as pieces of 12 characters (the last may be shorter), in order, at once.
void fakeStream(const TokenFn& on_token, std::string_view text);

}  // namespace pendrel::agentchat
