#pragma once
// The steps of the answer pipeline (runPipeline and extractKeyInfo in types.h): the intent
// check that decides whether earlier history is recalled, the recall itself, the request
// messages, and the tool loop. All run on the answer task that calls them; each model call
// ends with the answer's stop token.

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "pendrel/agentchat/types.h"

namespace pendrel::agentchat {

// The model's judgement of the latest user message.
struct IntentResult {
  bool can_answer_directly = true;
  std::vector<std::string> coreferences;  // phrases pointing back at earlier talk
};

// The model's intent for the last 3 messages of history and the new content; any failure
// counts as directly answerable.
IntentResult classifyIntent(const common::http::Client& http, std::stop_token stop,
                            const providerInfo& provider, const std::vector<Message>& history,
                            std::string_view user_content);

// Up to 5 memory texts, newest first, of messages whose key information or content holds
// one of the keywords (case-insensitive).
std::vector<std::string> searchMockMemory(const std::vector<Message>& history,
                                          const std::vector<std::string>& keywords);

// The request messages: the system entry (with the memories), at most 20 earlier messages
// and the new user content.
common::Json buildMessages(const std::vector<Message>& history,
                           const std::vector<std::string>& memories, std::string_view user_content,
                           const Config& config);

// Up to 5 rounds of tool calls, then an answer without tools; the final text is replayed
// as tokens. A stop anywhere in it returns no text.
PipelineResult runToolLoop(const common::http::Client& http, std::stop_token stop,
                           const PipelineContext& ctx, common::Json messages,
                           const std::vector<ToolSchema>& tools);

// The trimmed text from its first "{" to its last "}", empty when there is no such pair.
std::string extractJSON(std::string_view text);

// One prompt to the provider's API, ended by stop or after timeout (zero: no limit).
// Throws common::Error.
[[nodiscard]] std::string callLLMSimple(const common::http::Client& http, std::stop_token stop,
                                        std::chrono::milliseconds timeout,
                                        const providerInfo& provider, std::string_view prompt);

}  // namespace pendrel::agentchat
