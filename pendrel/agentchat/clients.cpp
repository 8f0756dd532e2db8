/*
 * Builds JSON requests for two model API formats, sends them over the shared HTTP client and turns
 * the replies into text, tool calls or error text. Streamed calls run through RunStream, which
 * feeds the answer line by line to a StreamReader and returns a failure as a value beside the text
 * gathered so far. Non-streaming calls run through Send, check the status, parse the whole body
 * and throw on failure. The provider key travels with the request so that a server's error body
 * can be masked before it becomes error text. Calls share no mutable state.
 */
#include "pendrel/agentchat/clients.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"

namespace pendrel::agentchat {

namespace http = common::http;

namespace {

constexpr int kStatusOK = 200;
// Cap on the answer of a one-shot prompt call; streamed calls take theirs from Config.
constexpr int kSimpleMaxTokens = 512;
constexpr int kAnthropicDefaultMaxTokens = 4096;
// Counted in decoded characters, not bytes, so a piece of CJK text is longer in bytes than one of
// ASCII.
constexpr std::size_t kReplayRunes = 12;
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kKeyMask = "***";

// Thrown from a line handler to end a stream early; never leaves this file.
struct StreamDone {};
// Kept apart from StreamDone because the outcome differs: a stop is reported as kStoppedError,
// while a finished stream leaves the error empty.
struct StreamStopped {};

// Drops the host's trailing slashes before adding the path, which brings its own leading one: a
// host ending in "/v1//" joined with "/messages" ends in "/v1/messages".
std::string JoinURL(std::string_view host, std::string_view path) {
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  return std::string(host) + std::string(path);
}

// A server may echo the key (in an error body, say); it must not reach the user or a log.
std::string MaskKey(std::string text, std::string_view key) {
  // An empty key would match at each position, and the loop would insert masks without end.
  if (key.empty()) return text;
  for (std::size_t pos = 0; (pos = text.find(key, pos)) != std::string::npos;) {
    text.replace(pos, key.size(), kKeyMask);
    // Continues behind the mask just written. Searching it again would loop forever for a key such
    // as "*", which occurs in the mask itself.
    pos += kKeyMask.size();
  }
  return text;
}

// The calls end with their stop token, not a clock of their own.
http::Request JsonPost(std::string url, const common::Json& body,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds::zero()) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = common::DumpCompact(body);
  request.timeout = timeout;
  return request;
}

// Without a key the header is left out, rather than sent as a bare "Bearer ".
void AddOpenAIKey(http::Request& request, std::string_view key) {
  if (!key.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(key));
}

// The version header goes out with or without a key; just the key header depends on one.
void AddAnthropicHeaders(http::Request& request, std::string_view key) {
  request.headers.emplace_back("anthropic-version", std::string(kAnthropicVersion));
  if (!key.empty()) request.headers.emplace_back("x-api-key", std::string(key));
}

// Turns a parse failure into nullopt, so that StreamReader::Line can skip one unreadable event
// instead of ending the whole stream.
std::optional<common::Json> TryParse(std::string_view payload) {
  try {
    return common::ParseJson(payload);
  } catch (const common::Error&) {
    return std::nullopt;
  }
}

// The provider's own words for an error object of a stream or an error reply.
std::string ErrorMessage(const common::Json& error) {
  if (error.is_string()) return error.get<std::string>();
  if (error.is_object()) {
    auto it = error.find("message");
    if (it != error.end() && it->is_string()) return it->get<std::string>();
  }
  // No message to quote, so the object itself is shown: {"code":5} reads as exactly that text.
  return common::DumpCompact(error);
}

// The exception passes out of the line handler and is caught in RunStream, where its text becomes
// the result's error.
[[noreturn]] void ThrowStreamError(const common::Json& error) {
  throw common::Error("API 错误: " + ErrorMessage(error));
}

std::string StreamFailure(const http::TransportError& e, bool answered, std::stop_token stop) {
  // Checked before the other cases because a stop can surface as some other transport failure, and
  // the caller must still see kStoppedError.
  if (stop.stop_requested() || e.kind() == http::TransportError::Kind::kStopped) {
    return std::string(kStoppedError);
  }
  // A malformed request, or a read that broke off after the answer began, keeps its own wording.
  // The "request failed" prefix is for calls that got no line at all.
  if (e.kind() == http::TransportError::Kind::kBadRequest || answered) return e.what();
  return fmt::format("请求失败: {}", e.what());
}

// Runs one streamed call to its end and turns the transport and common errors into text. The
// reader lives outside the try block, so the text it gathered before a failure is still there to
// return.
StreamResult RunStream(const http::Client& http, std::stop_token stop, const http::Request& request,
                       StreamReader reader, std::string_view key) {
  std::string error;
  bool answered = false;  // a line of the answer arrived: a failure now is a read error
  try {
    http::Response response = http.Stream(
        request,
        [&](std::string_view line) {
          answered = true;
          // Tested on each line, so a stop takes effect even while the server keeps sending.
          if (stop.stop_requested()) throw StreamStopped{};
          // The handler returns nothing, so an exception is its way to end the read at "[DONE]"
          // without waiting for the server to close the connection.
          if (!reader.Line(line)) throw StreamDone{};
        },
        stop);
    // Reached when Stream returns normally; the exceptions below skip this check.
    if (response.status != kStatusOK) {
      error = fmt::format("API 错误 (HTTP {}): {}", response.status, response.body);
    }
  } catch (const StreamDone&) {
  } catch (const StreamStopped&) {
    error = kStoppedError;
  } catch (const http::TransportError& e) {
    error = StreamFailure(e, answered, stop);
  } catch (const common::Error& e) {  // a line past the limit, or an error event
    error = e.what();
  }
  return {reader.TakeText(), MaskKey(std::move(error), key)};
}

// Do for the non-streaming calls. The one-shot calls pass a failure on as it is; the call
// with tools (wrap_failure) words it as the streams do: stopped, or "请求失败: ...".
http::Response Send(const http::Client& http, std::stop_token stop, const http::Request& request,
                    bool wrap_failure) {
  try {
    return http.Do(request, stop);
  } catch (const http::TransportError& e) {
    // Rethrows the original exception, so the one-shot callers see its type and text unchanged.
    if (!wrap_failure) throw;
    if (stop.stop_requested() || e.kind() == http::TransportError::Kind::kStopped) {
      throw common::Error(std::string(kStoppedError));
    }
    // A malformed request is passed on in its own words, as StreamFailure does for the streams.
    if (e.kind() == http::TransportError::Kind::kBadRequest) throw;
    throw common::Error(fmt::format("请求失败: {}", e.what()));
  } catch (const common::Error& e) {
    if (!wrap_failure) throw;
    throw common::Error(fmt::format("请求失败: {}", e.what()));
  }
}

// Splits a chat-completions style list for the messages API, which takes the system prompt as a
// separate field. Roles other than system, user and assistant are dropped. If there are several
// system messages the last one wins: system "A", user "hi", system "B" gives one message and
// system "B". Anything but an array gives an empty list.
common::Json AnthropicMessages(const common::Json& messages, std::string& system) {
  common::Json out = common::Json::array();
  if (!messages.is_array()) return out;
  for (const auto& m : messages) {
    std::string role = common::GetString(m, "role");
    if (role == "system") {
      system = common::GetString(m, "content");
    } else if (role == "user" || role == "assistant") {
      out.push_back({{"role", role}, {"content", common::GetString(m, "content")}});
    }
  }
  return out;
}

// Copies one entry of "tool_calls"; the caller has checked that it is an object. Missing parts do
// not reject the call.
LLMToolCall ToolCallFrom(const common::Json& j) {
  LLMToolCall call;
  call.id = common::GetString(j, "id");
  call.type = common::GetString(j, "type");
  auto fn = j.find("function");
  if (fn != j.end() && fn->is_object()) {
    call.function.name = common::GetString(*fn, "name");
    auto args = fn->find("arguments");
    // A string is kept exactly as the model wrote it, even when it is not valid JSON; judging it
    // is left to the caller. An object {"a":1} becomes its compact text, and null or a missing
    // member leaves the arguments empty.
    if (args != fn->end() && args->is_string()) {
      call.function.arguments = args->get<std::string>();
    } else if (args != fn->end() && !args->is_null()) {
      call.function.arguments = common::DumpCompact(*args);  // a server that sent an object
    }
  }
  return call;
}

// The message of a chat-completions reply's first choice: null when there is no choice,
// an empty object when the choice holds no message.
const common::Json* FirstMessage(const common::Json& reply) {
  // Static, so the pointer handed out stays valid after the return. The other non-null results
  // point into the reply, which must therefore outlive them.
  static const common::Json kNoMessage = common::Json::object();
  if (!reply.is_object()) return nullptr;
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  const common::Json& choice = choices->front();
  if (!choice.is_object()) return &kNoMessage;
  auto message = choice.find("message");
  return message != choice.end() && message->is_object() ? &*message : &kNoMessage;
}

// Keeps "no choice" (nullopt) apart from a choice without content, which still counts as an
// answer.
std::optional<std::string> OpenAIAnswer(const common::Json& reply) {
  const common::Json* message = FirstMessage(reply);
  if (message == nullptr) return std::nullopt;
  return common::GetString(*message, "content");
}

// The first text block of a messages reply.
std::optional<std::string> AnthropicAnswer(const common::Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) return std::nullopt;
  // Blocks of other types may come before the text, so the search goes on past them; nullopt means
  // there was no text block.
  for (const auto& block : *content) {
    if (block.is_object() && common::GetString(block, "type") == "text") {
      return common::GetString(block, "text");
    }
  }
  return std::nullopt;
}

// The outer braces are the array and the inner ones a single message object, so the result is a
// conversation of one user turn.
common::Json PromptMessages(std::string_view prompt) {
  return common::Json::array({{{"role", "user"}, {"content", prompt}}});
}

// Shared path of the one-shot calls. The two APIs differ in where the text sits in the reply, so
// the caller passes the function that reads it.
std::string SimpleCall(const http::Client& http, std::stop_token stop, http::Request request,
                       std::string_view key,
                       std::optional<std::string> (*read)(const common::Json&)) {
  http::Response response = Send(http, stop, request, false);
  if (response.status != kStatusOK) {
    throw common::Error(MaskKey(fmt::format("HTTP {}: {}", response.status, response.body), key));
  }
  // A body that does not parse throws out of here to the caller, just as a transport failure does.
  std::optional<std::string> text = read(common::ParseJson(response.body));
  // Raised when the reader found no place for a text; an empty string that is present is returned
  // as the answer.
  if (!text) throw common::Error("empty response");
  return *text;
}

// Picks choices[0].delta.content out of a chat-completion chunk without building the
// document: a long answer is thousands of small chunks, and building each one's tree was
// most of the reader's time. Anything unusual (an error member, text that does not parse,
// such as invalid UTF-8) is left to the full parse.
class ChunkScanner : public nlohmann::json_sax<common::Json> {
 public:
  // kSkip is a well-formed chunk without text, such as one that carries just a role. kFullParse
  // means the scan cannot decide, and its content must not be used.
  enum class Outcome { kText, kSkip, kFullParse };

  // Use a scanner for one payload: the flags, frames and content are not reset between scans.
  Outcome Scan(std::string_view payload) {
    if (!common::Json::sax_parse(payload.begin(), payload.end(), this) || has_error_) {
      return Outcome::kFullParse;
    }
    return top_object_ && found_ ? Outcome::kText : Outcome::kSkip;
  }
  std::string& Content() { return content_; }

  bool null() override { return Scalar(true); }
  bool boolean(bool) override { return Scalar(false); }
  bool number_integer(number_integer_t) override { return Scalar(false); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(false); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(false); }
  bool binary(binary_t&) override { return Scalar(false); }
  // The parser hands the string over as a mutable reference, so it can be moved out instead of
  // copied.
  bool string(string_t& value) override {
    if (AtContent()) {
      content_ = std::move(value);
      found_ = true;
    }
    return Scalar(false);
  }
  bool start_object(std::size_t) override { return Open(true); }
  bool start_array(std::size_t) override { return Open(false); }
  bool key(string_t& k) override {
    // The parser reports a key inside an open object, so there is a frame to write to.
    frames_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Returning false makes sax_parse fail, which Scan reports as kFullParse.
    return false;
  }

 private:
  // One open object or array on the way from the root to the current value.
  struct Frame {
    bool object;
    std::string key;        // the member being read, in an object
    std::size_t index = 0;  // the element being read, in an array
  };

  // The depth must be below frames_.size(); the callers test the size first.
  bool Member(std::size_t depth, std::string_view key) const {
    return frames_[depth].object && frames_[depth].key == key;
  }
  // For {"choices":[{"delta":{"content":"hi"}}]} the frames at "hi" are an object at "choices", an
  // array at index 0, an object at "delta" and an object at "content". The exact depth of 4 keeps
  // out deeper members of the same name, and the index keeps out further choices.
  bool AtContent() const {
    return frames_.size() == 4 && Member(0, "choices") && !frames_[1].object &&
           frames_[1].index == 0 && Member(2, "delta") && Member(3, "content");
  }
  // Counts a finished value in the enclosing array. In [1,{...}] the index is 1 by the time the
  // object opens.
  void Next() {
    if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
  }
  bool Scalar(bool is_null) {
    // A null "error" is no error, the same rule as in the full parse.
    if (frames_.size() == 1 && Member(0, "error") && !is_null) has_error_ = true;
    Next();
    return true;
  }
  bool Open(bool object) {
    if (frames_.empty()) top_object_ = object;
    // Must run before the push, while the single frame is still the one that holds the "error"
    // member.
    if (frames_.size() == 1 && Member(0, "error")) has_error_ = true;
    frames_.push_back({object, {}, 0});
    return true;
  }
  bool Close() {
    // Pops first, so that Next advances the parent and not the container that just ended.
    frames_.pop_back();
    Next();
    return true;
  }

  std::vector<Frame> frames_;
  bool top_object_ = false;
  bool has_error_ = false;
  // Set by an empty string too; Append later drops the empty piece.
  bool found_ = false;
  std::string content_;
};

}  // namespace

bool StreamReader::Line(std::string_view line) {
  // Blank separators and other fields such as "event:" carry nothing needed here, since the
  // event's type is read from the JSON.
  if (!line.starts_with(kDataPrefix)) return true;
  std::string_view payload = line.substr(kDataPrefix.size());
  if (format_ == Format::kOpenAI) {
    // Belongs to the chat-completions format. In the Anthropic format Line does not return false,
    // so that stream ends with the response itself.
    if (payload == "[DONE]") return false;
    ChunkScanner scanner;
    switch (scanner.Scan(payload)) {
      case ChunkScanner::Outcome::kText:
        Append(std::move(scanner.Content()));
        return true;
      case ChunkScanner::Outcome::kSkip:
        return true;
      case ChunkScanner::Outcome::kFullParse:
        break;
    }
  }
  std::optional<common::Json> event = TryParse(payload);
  // An event that cannot be read costs its own text but does not end the stream.
  if (!event || !event->is_object()) return true;
  if (format_ == Format::kOpenAI) {
    // From here the rules match ChunkScanner's: a non-null error throws, just the first choice
    // counts, and missing parts mean no text.
    if (auto err = event->find("error"); err != event->end() && !err->is_null())
      ThrowStreamError(*err);
    auto choices = event->find("choices");
    if (choices == event->end() || !choices->is_array() || choices->empty()) return true;
    const common::Json& choice = choices->front();
    if (!choice.is_object()) return true;
    auto delta = choice.find("delta");
    if (delta != choice.end() && delta->is_object()) Append(common::GetString(*delta, "content"));
    return true;
  }
  std::string type = common::GetString(*event, "type");
  // Without an inner "error" the whole event is handed on, and ErrorMessage looks for "message"
  // there.
  if (type == "error") ThrowStreamError(event->contains("error") ? (*event)["error"] : *event);
  if (type != "content_block_delta") return true;
  auto delta = event->find("delta");
  if (delta != event->end() && delta->is_object() &&
      common::GetString(*delta, "type") == "text_delta") {
    Append(common::GetString(*delta, "text"));
  }
  return true;
}

// Stores the piece before reporting it, so the gathered text already includes what the callback
// sees. An empty on_token_ is allowed and just gathers.
void StreamReader::Append(std::string piece) {
  if (piece.empty()) return;
  text_ += piece;
  if (on_token_) on_token_(piece);
}

std::string ChatCompletionsURL(std::string_view host) { return JoinURL(host, "/chat/completions"); }
std::string MessagesURL(std::string_view host) { return JoinURL(host, "/messages"); }

StreamResult streamCompletion(const http::Client& http, std::stop_token stop,
                              const TokenFn& on_token, const providerInfo& provider,
                              const common::Json& messages, const Config& config) {
  // Any other apiType is treated as OpenAI-style.
  if (provider.apiType == "anthropic") {
    return streamAnthropic(http, stop, on_token, provider.host, provider.apiKey, provider.modelID,
                           config, messages);
  }
  return streamOpenAI(http, stop, on_token, provider.host, provider.apiKey, provider.modelID,
                      config, messages);
}

StreamResult streamOpenAI(const http::Client& http, std::stop_token stop, const TokenFn& on_token,
                          std::string_view host, std::string_view key, std::string_view model_id,
                          const Config& config, const common::Json& messages) {
  common::Json body = {{"model", model_id}, {"messages", messages}, {"stream", true}};
  // A negative temperature means unset and leaves the choice to the server, while 0 is a real
  // value and is sent. For maxTokens, 0 also counts as unset.
  if (config.temperature >= 0) body["temperature"] = config.temperature;
  if (config.maxTokens > 0) body["max_tokens"] = config.maxTokens;
  http::Request request = JsonPost(ChatCompletionsURL(host), body);
  AddOpenAIKey(request, key);
  return RunStream(http, stop, request, StreamReader(StreamReader::Format::kOpenAI, on_token), key);
}

StreamResult streamAnthropic(const http::Client& http, std::stop_token stop,
                             const TokenFn& on_token, std::string_view host, std::string_view key,
                             std::string_view model_id, const Config& config,
                             const common::Json& messages) {
  std::string system;
  // Must come before the body is built, because it also fills in system.
  common::Json converted = AnthropicMessages(messages, system);
  common::Json body = {
      {"model", model_id},
      {"messages", std::move(converted)},
      {"max_tokens", config.maxTokens >= 1 ? config.maxTokens : kAnthropicDefaultMaxTokens},
      {"stream", true}};
  if (!system.empty()) body["system"] = system;
  http::Request request = JsonPost(MessagesURL(host), body);
  AddAnthropicHeaders(request, key);
  return RunStream(http, stop, request, StreamReader(StreamReader::Format::kAnthropic, on_token),
                   key);
}

LLMToolResponse callOpenAIWithTools(const http::Client& http, std::stop_token stop,
                                    const providerInfo& provider, const common::Json& messages,
                                    const Config& config, const std::vector<ToolSchema>& tools) {
  common::Json body = {{"model", provider.modelID},
                       {"messages", messages},
                       {"stream", false},
                       {"max_tokens", config.maxTokens}};
  if (config.temperature >= 0) body["temperature"] = config.temperature;
  // Without tools both fields stay out, and the request is an ordinary completion.
  if (!tools.empty()) {
    common::Json list = common::Json::array();
    for (const auto& t : tools) list.push_back(common::Json(t));
    body["tools"] = std::move(list);
    body["tool_choice"] = "auto";
  }
  http::Request request = JsonPost(ChatCompletionsURL(provider.host), body);
  AddOpenAIKey(request, provider.apiKey);
  http::Response response = Send(http, stop, request, true);
  if (response.status != kStatusOK) {
    throw common::Error(MaskKey(
        fmt::format("API 错误 (HTTP {}): {}", response.status, response.body), provider.apiKey));
  }
  // Declared outside the try block because message points into it until the end of the function.
  common::Json reply;
  try {
    reply = common::ParseJson(response.body);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("解析响应失败", e);
  }
  const common::Json* message = FirstMessage(reply);
  // Just a reply without choices is an error; a choice without a message gives an empty response
  // with no tool calls.
  if (message == nullptr) throw common::Error("API 返回空响应");
  LLMToolResponse out;
  out.Content = common::GetString(*message, "content");
  auto calls = message->find("tool_calls");
  if (calls != message->end() && calls->is_array()) {
    for (const auto& c : *calls) {
      if (c.is_object()) out.ToolCalls.push_back(ToolCallFrom(c));
    }
  }
  return out;
}

std::string callOpenAISimple(const http::Client& http, std::stop_token stop,
                             std::chrono::milliseconds timeout, std::string_view host,
                             std::string_view key, std::string_view model_id,
                             std::string_view prompt) {
  common::Json body = {{"model", model_id},
                       {"messages", PromptMessages(prompt)},
                       {"stream", false},
                       {"max_tokens", kSimpleMaxTokens}};
  // Unlike the streamed calls, this one passes a time limit of its own.
  http::Request request = JsonPost(ChatCompletionsURL(host), body, timeout);
  AddOpenAIKey(request, key);
  return SimpleCall(http, stop, std::move(request), key, OpenAIAnswer);
}

std::string callAnthropicSimple(const http::Client& http, std::stop_token stop,
                                std::chrono::milliseconds timeout, std::string_view host,
                                std::string_view key, std::string_view model_id,
                                std::string_view prompt) {
  common::Json body = {
      {"model", model_id}, {"messages", PromptMessages(prompt)}, {"max_tokens", kSimpleMaxTokens}};
  http::Request request = JsonPost(MessagesURL(host), body, timeout);
  AddAnthropicHeaders(request, key);
  return SimpleCall(http, stop, std::move(request), key, AnthropicAnswer);
}

// Cuts only between characters. 25 characters give pieces of 12, 12 and 1, while 24 give two
// pieces and no empty third. Empty text makes no call. Unlike in StreamReader, on_token must be
// set, because calling an empty std::function throws.
void fakeStream(const TokenFn& on_token, std::string_view text) {
  std::size_t start = 0;
  std::size_t pos = 0;
  std::size_t runes = 0;
  while (pos < text.size()) {
    // Both offsets are in bytes; the second part of the result is how many bytes the character
    // took.
    pos += common::DecodeRune(text, pos).second;
    if (++runes == kReplayRunes || pos == text.size()) {
      on_token(text.substr(start, pos - start));
      start = pos;
      runes = 0;
    }
  }
}

}  // namespace pendrel::agentchat
