#pragma once
// Test-only: the bodies a model provider answers with, for the replay server of the
// agentchat tests.

#include <string>
#include <vector>

#include "common/json.h"

namespace pendrel::agentchat::test {

// A server-sent event stream of OpenAI chat-completion chunks, one per piece, then
// "data: [DONE]".
std::string OpenAIStream(const std::vector<std::string>& pieces, bool done = true);
// An Anthropic messages stream: message_start, one text_delta per piece, message_stop.
std::string AnthropicStream(const std::vector<std::string>& pieces);
// A chat-completions reply with the given content and tool calls (each {id, name, arguments}).
std::string ChatReply(const common::Json& content, const common::Json& tool_calls = nullptr);

}  // namespace pendrel::agentchat::test
