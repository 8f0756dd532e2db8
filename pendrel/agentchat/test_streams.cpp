/*
 * Builds the response bodies that the tests' replay server sends in place of a model provider: two
 * streamed forms and one whole reply. Each function returns plain text and keeps no state.
 */
#include "pendrel/agentchat/test_streams.h"

namespace pendrel::agentchat::test {

// With done false the closing marker is left out, which gives a stream that ends without saying
// so.
std::string OpenAIStream(const std::vector<std::string>& pieces, bool done) {
  std::string out;
  for (const auto& p : pieces) {
    common::Json chunk = {
        {"id", "c1"},
        {"object", "chat.completion.chunk"},
        {"choices", common::Json::array({{{"index", 0}, {"delta", {{"content", p}}}}})}};
    // The blank line ends an event; without it a reader would join this chunk with the next.
    out += "data: " + common::DumpCompact(chunk) + "\n\n";
  }
  if (done) out += "data: [DONE]\n\n";
  return out;
}

std::string AnthropicStream(const std::vector<std::string>& pieces) {
  std::string out =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\"}}\n\n";
  for (const auto& p : pieces) {
    common::Json ev = {{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "text_delta"}, {"text", p}}}};
    out += "event: content_block_delta\ndata: " + common::DumpCompact(ev) + "\n\n";
  }
  return out + "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

// Null tool_calls leaves the key out of the message altogether. Null content is sent as null.
std::string ChatReply(const common::Json& content, const common::Json& tool_calls) {
  common::Json message = {{"role", "assistant"}, {"content", content}};
  if (!tool_calls.is_null()) {
    common::Json calls = common::Json::array();
    // Arguments are passed on as given, so a test can send a string that is not valid JSON.
    for (const auto& c : tool_calls) {
      calls.push_back({{"id", c["id"]},
                       {"type", "function"},
                       {"function", {{"name", c["name"]}, {"arguments", c["arguments"]}}}});
    }
    message["tool_calls"] = std::move(calls);
  }
  common::Json reply = {{"id", "r1"},
                        {"object", "chat.completion"},
                        {"choices", common::Json::array({{{"index", 0}, {"message", message}}})}};
  return common::DumpCompact(reply);
}

}  // namespace pendrel::agentchat::test
