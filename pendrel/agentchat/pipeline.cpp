/*
 * Turns one user message into the model's answer. runPipeline asks the model whether a longer chat
 * needs older messages, searches the history for the phrases it names, builds the message list,
 * and then either streams the reply or lets the model call tools first. The two small helper
 * requests, intent and key information, fall back quietly when they fail, while a failure of the
 * answer itself comes back in the result's error. The functions keep no state between calls: what
 * they share travels in the PipelineContext, and progress goes out through its event sink.
 */
#include "pendrel/agentchat/pipeline.h"

#include <utility>

#include <fmt/format.h>

#include "common/unicase.h"
#include "pendrel/agentchat/clients.h"

namespace pendrel::agentchat {

namespace http = common::http;

namespace {

// The new message counts too, as it is already in the history.
constexpr std::size_t kIntentMinHistory = 4;  // with fewer messages nothing is recalled
constexpr std::size_t kIntentMessages = 3;
constexpr std::size_t kIntentLineBytes = 200;
constexpr std::size_t kMaxMemories = 5;
constexpr std::size_t kMemoryBytes = 300;
constexpr std::size_t kDateChars = 10;
constexpr std::size_t kWindowMessages = 21;  // 20 earlier ones and possibly the new one
// Each round is one model request and the tools it asks for; with the closing request without
// tools, a message costs at most six.
constexpr int kMaxToolRounds = 5;
constexpr std::size_t kKeyInfoAnswerBytes = 1000;
constexpr std::chrono::milliseconds kKeyInfoTimeout = std::chrono::seconds(30);
constexpr std::string_view kDefaultSystemPrompt = "You are a helpful assistant.";

// Cuts count bytes: a cut character's first bytes stay, and become U+FFFD once encoded.
std::string CutBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...";
}

std::string IntentPrompt(const std::vector<Message>& history, std::string_view user_content) {
  std::string recent;
  // With 4 messages this is 1, so entries 1 to 3 are quoted. The comparison is needed because the
  // unsigned subtraction would wrap for a shorter history.
  std::size_t first = history.size() > kIntentMessages ? history.size() - kIntentMessages : 0;
  for (std::size_t i = first; i < history.size(); ++i) {
    std::string_view label = history[i].role == "assistant" ? "AI" : "用户";
    recent += fmt::format("[{}]: {}\n", label, CutBytes(history[i].content, kIntentLineBytes));
  }
  // Doubled braces are fmt's way to print a single one. Braces inside the messages do no harm,
  // because they are arguments and not part of the format.
  return fmt::format(
      "分析下面对话中用户的最新消息，只返回如下 JSON 对象，不要输出任何其他内容：\n"
      "{{\"can_answer_directly\":true,\"coreferences\":[]}}\n"
      "\n"
      "can_answer_directly：常识或上下文足以回答时为 true；需要查找特定历史记录时为 false。\n"
      "coreferences：最新消息中指代之前内容的词组（例如\"那个项目\"、\"之前说的函数\"），没有则为空"
      "列表。\n"
      "\n"
      "最近对话：\n"
      "{}\n"
      "用户最新消息：{}",
      recent, user_content);
}

// Only the start of a long answer is sent, which bounds the size of the request.
std::string KeyInfoPrompt(std::string_view answer) {
  return fmt::format(
      "请提取下面 AI 回复中最重要的关键信息，不超过80个字，使用中文，只返回如下 JSON "
      "对象，不要输出任何其他内容：\n"
      "{{\"key_info\":\"...\"}}\n"
      "\n"
      "AI 回复：\n"
      "{}",
      CutBytes(answer, kKeyInfoAnswerBytes));
}

// The parsed reply object, or nothing when the reply holds no JSON object.
std::optional<common::Json> ReplyObject(std::string_view reply) {
  std::string json = extractJSON(reply);
  if (json.empty()) return std::nullopt;
  // The cut text can still be invalid: "{a} or {b}" is taken from the first to the last brace and
  // does not parse.
  try {
    common::Json j = common::ParseJson(json);
    if (j.is_object()) return j;
  } catch (const common::Error&) {
  }
  return std::nullopt;
}

TokenFn TokensTo(const PipelineContext& ctx) {
  // Holds ctx by reference, so the function must not be kept beyond the pipeline call.
  return [&ctx](std::string_view piece) {
    ctx.events->Emit(kEventToken, ctx.topic_id, std::string(piece));
  };
}

// The arguments as an object; text that is not a JSON object gives {}.
common::Json ParseArguments(const std::string& text) {
  // The model writes the arguments as text and may get them wrong. The tool is then still called,
  // with an empty object, and the loop goes on.
  try {
    common::Json j = common::ParseJson(text);
    if (j.is_object()) return j;
  } catch (const common::Error&) {
  }
  return common::Json::object();
}

// Repeats the model's own turn. The ids must stay as given, because each tool entry names the call
// it answers; the arguments go back as the original text, even if it did not parse.
common::Json AssistantWithCalls(const LLMToolResponse& reply) {
  common::Json calls = common::Json::array();
  for (const auto& c : reply.ToolCalls) {
    calls.push_back(
        {{"id", c.id},
         {"type", "function"},
         {"function", {{"name", c.function.name}, {"arguments", c.function.arguments}}}});
  }
  return {{"role", "assistant"}, {"content", reply.Content}, {"tool_calls", std::move(calls)}};
}

// Runs one tool call and gives the tool entry that carries its result back to the model.
common::Json RunToolCall(std::stop_token stop, const PipelineContext& ctx,
                         const LLMToolCall& call) {
  common::Json args = ParseArguments(call.function.arguments);
  // Sent before the tool runs; the call id pairs it with the done event below.
  ctx.events->Emit(kEventToolStart, ctx.topic_id,
                   ToolStartEvent{call.id, call.function.name, args});
  ToolOutcome outcome =
      ctx.tools->executeTool(stop, ctx.work_dir, call.function.name, args, ctx.config);
  // The two empty texts are the error and the snippet; one of them is filled below, depending on
  // the outcome.
  ToolDoneEvent done{call.id, call.function.name, outcome.error.empty(), outcome.ms, "", ""};
  std::string content;
  if (!outcome.error.empty()) {
    done.error = outcome.error;
    // A failed tool does not end the answer: the model reads the error as the tool's result and
    // can react to it.
    content = "[Error] " + outcome.error;
  } else {
    done.snippet = ctx.tools->toolResultSnippet(call.function.name, outcome.result);
    // A tool that succeeds without a result is reported as JSON null.
    content = common::DumpCompact(outcome.result.value_or(common::Json()));
  }
  ctx.events->Emit(kEventToolDone, ctx.topic_id, done);
  return {{"role", "tool"}, {"tool_call_id", call.id}, {"content", std::move(content)}};
}

PipelineResult Stopped() { return {"", std::string(kStoppedError)}; }

}  // namespace

std::string extractJSON(std::string_view text) {
  // First opening to last closing brace, so nested objects stay whole and surrounding prose or
  // code fences fall away: 'Sure: {"a":1} ok' gives '{"a":1}'. Text like "} {" gives nothing.
  std::size_t open = text.find('{');
  std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return "";
  return std::string(text.substr(open, close - open + 1));
}

std::string callLLMSimple(const http::Client& http, std::stop_token stop,
                          std::chrono::milliseconds timeout, const providerInfo& provider,
                          std::string_view prompt) {
  // Only this exact type uses the Anthropic format; any other value, an empty one included, is
  // treated as OpenAI-compatible.
  if (provider.apiType == "anthropic") {
    return callAnthropicSimple(http, stop, timeout, provider.host, provider.apiKey,
                               provider.modelID, prompt);
  }
  return callOpenAISimple(http, stop, timeout, provider.host, provider.apiKey, provider.modelID,
                          prompt);
}

IntentResult classifyIntent(const http::Client& http, std::stop_token stop,
                            const providerInfo& provider, const std::vector<Message>& history,
                            std::string_view user_content) {
  std::string reply;
  try {
    reply = callLLMSimple(http, stop, std::chrono::milliseconds::zero(), provider,
                          IntentPrompt(history, user_content));
  } catch (const common::Error&) {
    // The check is only a help: on failure the default result names no phrases, so runPipeline
    // goes on without recalled messages.
    return {};
  }
  std::optional<common::Json> j = ReplyObject(reply);
  if (!j) return {};
  // A key the reply leaves out counts as false or empty, not as the fallback's value.
  IntentResult intent{false, {}};
  auto direct = j->find("can_answer_directly");
  if (direct != j->end()) {
    // A key of the wrong type, null included, makes the whole reply untrustworthy, so the default
    // result is used.
    if (!direct->is_boolean()) return {};
    intent.can_answer_directly = direct->get<bool>();
  }
  auto refs = j->find("coreferences");
  // Null is accepted here as an empty list, unlike for the key above.
  if (refs != j->end() && !refs->is_null()) {
    if (!refs->is_array()) return {};
    for (const auto& r : *refs) {
      // One element that is not a string discards the phrases already collected too.
      if (!r.is_string()) return {};
      intent.coreferences.push_back(r.get<std::string>());
    }
  }
  return intent;
}

std::vector<std::string> searchMockMemory(const std::vector<Message>& history,
                                          const std::vector<std::string>& keywords) {
  std::vector<std::string> lowered;
  for (const auto& k : keywords) {
    // An empty keyword would be found in every message, so it is left out. Lower-casing both sides
    // makes the match ignore case.
    if (!k.empty()) lowered.push_back(common::ToLowerUnicode(k));
  }
  std::vector<std::string> memories;
  if (lowered.empty()) return memories;
  // Goes backwards, so the newest matches win when there are more than five.
  for (auto it = history.rbegin(); it != history.rend() && memories.size() < kMaxMemories; ++it) {
    std::string searched = common::ToLowerUnicode(it->keyInfo + " " + it->content);
    bool match = false;
    // One matching keyword is enough, in either the key information or the content.
    for (const auto& k : lowered) match = match || searched.find(k) != std::string::npos;
    if (!match) continue;
    std::string date =
        it->createdAt.size() >= kDateChars ? it->createdAt.substr(0, kDateChars) : "";
    memories.push_back(
        fmt::format("[{}][{}] {}", date, it->role, CutBytes(it->content, kMemoryBytes)));
  }
  return memories;
}

common::Json buildMessages(const std::vector<Message>& history,
                           const std::vector<std::string>& memories, std::string_view user_content,
                           const Config& config) {
  std::string system =
      config.systemPrompt.empty() ? std::string(kDefaultSystemPrompt) : config.systemPrompt;
  // Recalled messages go into the system text and not among the turns, so they do not look like
  // part of the current exchange.
  if (!memories.empty()) {
    system += "\n\n[相关历史记忆（供参考）]\n";
    for (const auto& m : memories) system += "- " + m + "\n";
  }
  common::Json messages = common::Json::array({{{"role", "system"}, {"content", system}}});
  // With 30 messages the window starts at 9. If the last one is the new message, entries 9 to 28
  // remain, which are 20 earlier ones.
  std::size_t first = history.size() > kWindowMessages ? history.size() - kWindowMessages : 0;
  std::size_t end = history.size();
  // The history ends with the new message itself, which goes last on its own.
  if (end > first && history.back().role == "user" && history.back().content == user_content) --end;
  for (std::size_t i = first; i < end; ++i) {
    const Message& m = history[i];
    // Entries with other roles are skipped, although they still take up a place in the window.
    if (m.role == "user" || m.role == "assistant") {
      messages.push_back({{"role", m.role}, {"content", m.content}});
    }
  }
  messages.push_back({{"role", "user"}, {"content", user_content}});
  return messages;
}

// Takes the messages by value, because each round adds the model's calls and their results for the
// next request.
PipelineResult runToolLoop(const http::Client& http, std::stop_token stop,
                           const PipelineContext& ctx, common::Json messages,
                           const std::vector<ToolSchema>& tools) {
  for (int round = 0; round < kMaxToolRounds; ++round) {
    if (stop.stop_requested()) return Stopped();
    LLMToolResponse reply;
    try {
      reply = callOpenAIWithTools(http, stop, ctx.provider, messages, ctx.config, tools);
    } catch (const common::Error& e) {
      // Text that accompanied tool calls in earlier rounds is not returned; it exists only in the
      // message list.
      return {"", e.what()};
    }
    if (reply.ToolCalls.empty()) {
      // The reply arrives whole here, so it is passed on as token events afterwards, giving the
      // front end the same events as a streamed answer. It is moved out only after that.
      fakeStream(TokensTo(ctx), reply.Content);
      return {std::move(reply.Content), std::nullopt};
    }
    // Must come before the results: the chat format expects tool entries right after the assistant
    // turn that asked for them.
    messages.push_back(AssistantWithCalls(reply));
    for (const auto& call : reply.ToolCalls) {
      // Calls run one after another, so a stop takes effect before the next one starts. The
      // half-filled message list is simply dropped.
      if (stop.stop_requested()) return Stopped();
      messages.push_back(RunToolCall(stop, ctx, call));
    }
  }
  // The model still wants tools: one last answer without them.
  LLMToolResponse reply;
  try {
    // The empty tool list leaves the model nothing to call, so the loop cannot go on without end.
    reply = callOpenAIWithTools(http, stop, ctx.provider, messages, ctx.config, {});
  } catch (const common::Error& e) {
    return {"", e.what()};
  }
  fakeStream(TokensTo(ctx), reply.Content);
  return {std::move(reply.Content), std::nullopt};
}

PipelineResult runPipeline(const PipelineContext& ctx, std::stop_token stop) {
  http::Client http;
  IntentResult intent;
  if (ctx.history.size() >= kIntentMinHistory) {
    intent = classifyIntent(http, stop, ctx.provider, ctx.history, ctx.content);
    if (stop.stop_requested()) return Stopped();  // the intent check counted it as a failure
  }
  std::vector<std::string> memories;
  // Searching needs both: the model wants earlier content and has named phrases to look for.
  if (!intent.can_answer_directly && !intent.coreferences.empty()) {
    memories = searchMockMemory(ctx.history, intent.coreferences);
  }
  common::Json messages = buildMessages(ctx.history, memories, ctx.content, ctx.config);
  std::vector<ToolSchema> tools;
  // Without a tool box the list stays empty, which leads to the plain streamed answer below.
  if (ctx.tools) tools = ctx.tools->getToolSchemas(ctx.config);
  // The tool loop speaks only the OpenAI format, so an Anthropic provider streams without tools
  // even when some are enabled.
  if (tools.empty() || ctx.provider.apiType == "anthropic") {
    StreamResult r =
        streamCompletion(http, stop, TokensTo(ctx), ctx.provider, messages, ctx.config);
    // Text received before a failure is kept beside the error, so the caller can store the part
    // that arrived.
    PipelineResult out{std::move(r.text), std::nullopt};
    if (!r.error.empty()) out.error = std::move(r.error);
    return out;
  }
  return runToolLoop(http, stop, ctx, std::move(messages), tools);
}

std::string extractKeyInfo(const providerInfo& provider, const std::string& answer,
                           std::stop_token stop) {
  http::Client http;
  std::string reply;
  try {
    reply = callLLMSimple(http, stop, kKeyInfoTimeout, provider, KeyInfoPrompt(answer));
  } catch (const common::Error&) {
    // A failed, timed-out or stopped request gives the same empty text as a reply without a JSON
    // object; the caller is not told which it was.
    return "";
  }
  std::optional<common::Json> j = ReplyObject(reply);
  if (!j) return "";
  return common::GetString(*j, "key_info");
}

}  // namespace pendrel::agentchat
