#include "pendrel/agentbridge/protocol.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <type_traits>

#include <openssl/crypto.h>

#include "common/bridge_wire.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/json.h"
#include "common/json_fields.h"
#include "common/log.h"
#include "common/utf8.h"

namespace pendrel::agentbridge {
namespace {

constexpr std::string_view kTag = "agentbridge";
constexpr std::size_t kFullIdBytes = 36;
constexpr std::size_t kShortKeyBytes = 8;  // the shortest short id
constexpr std::size_t kResultLogBytes = 200;
// Raw frames are logged only this far, so a flood of bad frames cannot bloat the log.
constexpr std::size_t kRawLogBytes = 1024;
constexpr std::size_t kLogTextRunes = 1024;
// Stands for an exponent too long to read: far beyond any double either way.
constexpr long long kHugeExponent = 1LL << 40;

// The flat parameter record shared by all methods; absent or null keys keep these values.
struct Params {
  std::string topic_id;
  std::string input;
  std::string source;
  std::int64_t lines = 0;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::string tool_id;
  std::string model_id;
  std::string provider_id;
  std::string req_id;
  bool granted = false;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
  std::string anchor_turn_id;
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::int64_t max_len = 0;
  std::vector<std::string> topic_ids;
  std::string query;
  std::optional<SearchFields> fields;
  std::int64_t page_size = 0;
};

// Cuts at a UTF-8 boundary at or below max bytes.
std::string_view CutBytes(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

std::string ForLog(std::string_view raw) {
  std::string out(CutBytes(raw, kRawLogBytes));
  if (out.size() < raw.size()) out += "...";
  return out;
}

// Client values in the log are cut (a 4 MiB method name must not become 4 MiB of log per
// frame): names and ids by LogValue, texts that may hold them, such as an error naming
// the topic id sent, by LogText.
using common::LogValue;
std::string LogText(std::string_view value) { return common::LogValue(value, kLogTextRunes); }

std::string KindOf(const common::Json& v) {
  if (v.is_number_float()) return "fraction";
  return v.type_name();
}

[[noreturn]] void Refuse(std::string_view key, std::string_view want, const common::Json& v) {
  throw common::Error("cannot decode \"" + std::string(key) + "\": want " + std::string(want) +
                      ", got " + KindOf(v));
}

std::string_view WantName(common::JsonKind want) {
  switch (want) {
    case common::JsonKind::kText:
      return "string";
    case common::JsonKind::kInteger:
      return "integer";
    case common::JsonKind::kIntegerInRange:
      return "integer in range";
    case common::JsonKind::kBool:
      return "boolean";
    case common::JsonKind::kNumber:
      return "number";
    case common::JsonKind::kObject:
      return "object";
    case common::JsonKind::kArray:
      return "list";
  }
  return "value";
}

[[noreturn]] void WrongType(std::string_view key, common::JsonKind want, const common::Json& got) {
  Refuse(key, WantName(want), got);
}

constexpr common::JsonFields kFields(WrongType);

void ReadTextList(const common::Json& p, const char* key, std::vector<std::string>& out) {
  auto it = p.find(key);
  if (it == p.end() || it->is_null()) return;
  if (!it->is_array()) Refuse(key, "list of strings", *it);
  for (const auto& v : *it) {
    if (v.is_null()) {
      out.emplace_back();
    } else if (v.is_string()) {
      out.push_back(v.get<std::string>());
    } else {
      Refuse(key, "list of strings", v);
    }
  }
}

void ReadFields(const common::Json& p, std::optional<SearchFields>& out) {
  const common::Json* it = kFields.Object(p, "fields");
  if (it == nullptr) return;
  SearchFields f;
  kFields.Read(*it, "question", f.question);
  kFields.Read(*it, "response", f.response);
  kFields.Read(*it, "thinking", f.thinking);
  kFields.Read(*it, "tool", f.tool);
  out = f;
}

// Throws common::Error with the decoder's message.
Params DecodeParams(const common::Json& p) {
  Params r;
  if (!p.is_object()) Refuse("params", "object", p);
  kFields.Read(p, "topic_id", r.topic_id);
  kFields.Read(p, "input", r.input);
  kFields.Read(p, "source", r.source);
  kFields.Read(p, "lines", r.lines);
  kFields.Read(p, "cols", r.cols);
  kFields.Read(p, "rows", r.rows);
  kFields.Read(p, "tool_id", r.tool_id);
  kFields.Read(p, "model_id", r.model_id);
  kFields.Read(p, "provider_id", r.provider_id);
  kFields.Read(p, "req_id", r.req_id);
  kFields.Read(p, "granted", r.granted);
  kFields.Read(p, "offset", r.offset);
  kFields.Read(p, "limit", r.limit);
  kFields.Read(p, "anchor_turn_id", r.anchor_turn_id);
  kFields.Read(p, "before", r.before);
  kFields.Read(p, "after", r.after);
  kFields.Read(p, "max_len", r.max_len);
  ReadTextList(p, "topic_ids", r.topic_ids);
  kFields.Read(p, "query", r.query);
  ReadFields(p, r.fields);
  kFields.Read(p, "page_size", r.page_size);
  return r;
}

// The hub's counts are ints; larger values mean the same as the largest int.
int ClampInt(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

using common::wire::RPCRequest;
using common::wire::RPCResponse;

// A reply whose call id HandleCall fills in; the result is encoded once, here.
RPCResponse Reply(const common::Json& result, std::optional<std::string> error = std::nullopt) {
  return RPCResponse{"", common::DumpCompact(result), std::move(error)};
}

// A reply whose result is JSON text already.
RPCResponse ReplyText(std::string result) { return RPCResponse{"", std::move(result), std::nullopt}; }

// A reply without result.
RPCResponse Failure(std::string error) { return RPCResponse{"", "", std::move(error)}; }

common::Json Ok() { return common::Json{{"status", "ok"}}; }

// Runs an operation that answers ok together with its failure text. The hub may fail in
// any way, and the client still gets its one reply.
template <typename F>
RPCResponse Operation(F&& op) {
  try {
    op();
  } catch (const std::exception& e) {
    return Reply(Ok(), e.what());
  }
  return Reply(Ok());
}

// Runs a producer whose failure replaces the result; one that gives text gives JSON text.
template <typename F>
RPCResponse Produce(F&& produce) {
  try {
    if constexpr (std::is_same_v<decltype(produce()), std::string>) {
      return ReplyText(produce());
    } else {
      return Reply(produce());
    }
  } catch (const std::exception& e) {
    return Failure(e.what());
  }
}

struct CallContext {
  AppBridge& app;
  const FrameHooks& hooks;
  Params& p;
};

RPCResponse SendInput(CallContext& c) {
  std::string turn_id = MakeTurnId();
  std::string dispatch;
  std::optional<std::string> error;
  try {
    dispatch = c.app.BridgeSendInput(c.p.topic_id, c.p.input, c.p.source, turn_id);
  } catch (const std::exception& e) {
    dispatch.clear();
    error = e.what();
  }
  return Reply({{"dispatch", dispatch}, {"status", "ok"}, {"turn_id", turn_id}}, std::move(error));
}

// Written as text, the bytes DumpCompact gives the value: the queue and the id are texts.
RPCResponse GetQueue(CallContext& c) {
  std::string result = R"({"queue":[)";
  if (c.hooks.get_queue) {
    const char* sep = "";
    for (const auto& text : c.hooks.get_queue(c.p.topic_id)) {
      result += sep;
      common::wire::AppendJsonString(result, text);
      sep = ",";
    }
  }
  result += R"(],"topic_id":)";
  common::wire::AppendJsonString(result, c.p.topic_id);
  result += '}';
  return ReplyText(std::move(result));
}

RPCResponse SearchChatHistoryPaged(CallContext& c) {
  for (auto& id : c.p.topic_ids) {
    if (id.size() >= kFullIdBytes) continue;
    std::string full = c.app.BridgeResolveTopicID(id);
    if (!full.empty()) id = std::move(full);
  }
  return Produce([&] {
    return c.app.BridgeSearchChatHistoryPaged(c.p.topic_ids, c.p.query, c.p.fields,
                                              ClampInt(c.p.offset), ClampInt(c.p.page_size));
  });
}

using Handler = RPCResponse (*)(CallContext&);

// The one method table.
const std::map<std::string, Handler, std::less<>>& Methods() {
  static const std::map<std::string, Handler, std::less<>> kMethods = {
      {"ListTopics",
       [](CallContext& c) { return Produce([&] { return c.app.BridgeListTopics(); }); }},
      {"GetTopicDetail",
       [](CallContext& c) {
         return Produce([&] { return c.app.BridgeGetTopicDetail(c.p.topic_id); });
       }},
      {"GetQueue", GetQueue},
      {"SendInput", SendInput},
      {"CancelInput",
       [](CallContext& c) { return Operation([&] { c.app.BridgeCancelInput(c.p.topic_id); }); }},
      {"StartSession",
       [](CallContext& c) { return Operation([&] { c.app.BridgeStartSession(c.p.topic_id); }); }},
      {"StopSession",
       [](CallContext& c) { return Operation([&] { c.app.BridgeStopSession(c.p.topic_id); }); }},
      {"SwitchTool",
       [](CallContext& c) {
         return Operation([&] {
           c.app.BridgeSwitchTool(c.p.topic_id, c.p.tool_id, c.p.model_id, c.p.provider_id);
         });
       }},
      {"ResizeTerminal",
       [](CallContext& c) {
         // Sizes are 16-bit on the wire: larger values wrap, as the clients expect.
         return Operation([&] {
           c.app.BridgeResizeTerminal(c.p.topic_id, static_cast<std::uint16_t>(c.p.cols),
                                      static_cast<std::uint16_t>(c.p.rows));
         });
       }},
      {"ACPPermissionRespond",
       [](CallContext& c) {
         return Operation(
             [&] { c.app.BridgeACPPermissionRespond(c.p.topic_id, c.p.req_id, c.p.granted); });
       }},
      {"SetTool",
       [](CallContext& c) {
         return Produce([&] { return c.app.BridgeSetTool(c.p.topic_id, c.p.tool_id); });
       }},
      {"SetModel",
       [](CallContext& c) {
         return Produce(
             [&] { return c.app.BridgeSetModel(c.p.topic_id, c.p.model_id, c.p.provider_id); });
       }},
      {"ListTools",
       [](CallContext& c) { return Produce([&] { return c.app.BridgeListTools(); }); }},
      {"ListModels",
       [](CallContext& c) { return Produce([&] { return c.app.BridgeListModels(); }); }},
      {"GetACPHistory",
       [](CallContext& c) {
         int limit = std::max(1, ClampInt(c.p.limit));
         return Produce(
             [&] { return c.app.BridgeGetACPHistory(c.p.topic_id, ClampInt(c.p.offset), limit); });
       }},
      {"GetHistoryWindow",
       [](CallContext& c) {
         return Produce([&] {
           return c.app.BridgeGetHistoryWindow(c.p.topic_id, c.p.anchor_turn_id,
                                               ClampInt(c.p.before), ClampInt(c.p.after));
         });
       }},
      {"GetTerminalHistory",
       [](CallContext& c) {
         return Produce([&] {
           return common::Json{
               {"data", common::Base64Encode(c.app.BridgeGetTerminalHistory(c.p.topic_id))}};
         });
       }},
      {"ACPListTopicQuestions",
       [](CallContext& c) {
         return Produce([&] {
           return c.app.BridgeACPListTopicQuestions(c.p.topic_id, ClampInt(c.p.limit),
                                                    ClampInt(c.p.max_len));
         });
       }},
      {"SearchChatHistoryPaged", SearchChatHistoryPaged},
  };
  return kMethods;
}

std::string EncodeReply(const std::string& call_id, RPCResponse r) {
  r.call_id = call_id;
  return common::wire::EncodeResponse(r);
}

// A per-call line has begun to wait in the log's buffer.
void LogWaiting(const FrameHooks& hooks) {
  if (hooks.on_log_waiting) {
    hooks.on_log_waiting();
  } else {
    common::FlushLog();
  }
}

void LogOutcome(const std::string& method, const RPCResponse& r, const FrameHooks& hooks) {
  bool first = false;
  if (r.error) {
    first = common::LogLater(kTag, "RPC {} error: {}", LogValue(method), LogText(*r.error));
  } else {
    std::string_view cut = CutBytes(r.result, kResultLogBytes);
    first = common::LogLater(kTag, "RPC {} ok: {}{}", LogValue(method), cut,
                             cut.size() < r.result.size() ? "..." : "");
  }
  if (first) LogWaiting(hooks);
}

void ResolveTopic(AppBridge& app, Params& p) {
  if (p.topic_id.empty() || p.topic_id.size() >= kFullIdBytes) return;
  std::string full = app.BridgeResolveTopicID(p.topic_id);
  if (full.empty()) {
    common::Log(kTag, "short_id {} not found", LogValue(p.topic_id));
    return;
  }
  common::Log(kTag, "resolved short_id {} -> {}", LogValue(p.topic_id), full.substr(0, 8));
  p.topic_id = std::move(full);
}

// A string or an absent/null key reads as text; anything else is a type error.
bool TextKey(const common::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Client events carry a name and no call id; the hub decides what to do with them.
bool HandleClientEvent(const common::Json& j, std::string_view frame, const FrameHooks& hooks) {
  if (!j.is_object()) return false;
  std::string event, call_id;
  if (!TextKey(j, "event", event) || !TextKey(j, "call_id", call_id)) return false;
  if (event.empty() || !call_id.empty()) return false;
  common::Log(kTag, "agent event: {}", LogValue(event));
  if (hooks.on_agent_event) hooks.on_agent_event(event, std::string(frame));
  return true;
}

// Runs a decoded call: its reply text, or nothing once hooks.send_reply has taken it.
std::optional<std::string> RunCall(const std::string& call_id, const std::string& method,
                                   Params& p, AppBridge& app, const FrameHooks& hooks) {
  if (common::LogLater(kTag, "RPC call_id={} method={}", LogValue(call_id), LogValue(method))) {
    LogWaiting(hooks);
  }
  RPCResponse r;
  try {
    ResolveTopic(app, p);
    CallContext c{app, hooks, p};
    const auto& methods = Methods();
    auto it = methods.find(method);
    r = it != methods.end() ? it->second(c)
                            : Reply(common::Json::object(), "unknown method: " + method);
  } catch (const std::exception& e) {
    // Only the resolver or a queue hook can get here; the call still gets its one reply.
    r = Failure(e.what());
  }
  r.call_id = call_id;
  std::string reply = common::wire::EncodeResponse(r);
  if (!hooks.send_reply) {
    LogOutcome(method, r, hooks);
    return reply;
  }
  // The reply goes out first; its line follows in the log all the same.
  hooks.send_reply(std::move(reply));
  LogOutcome(method, r, hooks);
  return std::nullopt;
}

// ---- plain call frames ----

// A reading position in a frame of the plain form, below.
struct PlainCursor {
  std::string_view text;
  std::size_t pos = 0;

  void SkipBlanks() {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) {
      ++pos;
    }
  }
  // Steps over blanks, then over c when it comes next.
  bool Take(char c) {
    SkipBlanks();
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos == text.size();
  }

  // A string without escapes or control characters, whose bytes are its text.
  bool Text(std::string_view& out) {
    if (!Take('"')) return false;
    const std::size_t start = pos;
    for (; pos < text.size(); ++pos) {
      const auto c = static_cast<unsigned char>(text[pos]);
      if (c == '"') {
        out = text.substr(start, pos - start);
        ++pos;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
    }
    return false;
  }

  // An object whose members member(key) reads; false when it is not one or member refuses.
  template <typename F>
  bool Object(F&& member) {
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string_view key;
      if (!Text(key) || !Take(':') || !member(key)) return false;
    } while (Take(','));
    return Take('}');
  }
};

// The text members of Params by key; nullptr for any other key.
std::string* TextParam(Params& p, std::string_view key) {
  static constexpr std::pair<std::string_view, std::string Params::*> kTexts[] = {
      {"topic_id", &Params::topic_id},   {"input", &Params::input},
      {"source", &Params::source},       {"tool_id", &Params::tool_id},
      {"model_id", &Params::model_id},   {"provider_id", &Params::provider_id},
      {"req_id", &Params::req_id},       {"anchor_turn_id", &Params::anchor_turn_id},
      {"query", &Params::query},
  };
  for (const auto& [name, field] : kTexts) {
    if (name == key) return &(p.*field);
  }
  return nullptr;
}

// The members of Params of other types than text.
bool OtherParam(std::string_view key) {
  static constexpr std::string_view kOthers[] = {"lines",  "cols",   "rows",      "granted",
                                                 "offset", "limit",  "before",    "after",
                                                 "max_len", "topic_ids", "fields", "page_size"};
  return std::find(std::begin(kOthers), std::end(kOthers), key) != std::end(kOthers);
}

struct PlainCall {
  std::string call_id;
  std::string method;
  Params params;
};

// The call of a frame in the plain form most clients write: valid UTF-8, one object of
// "call_id" and "method" texts and a "params" object of texts, with no escape anywhere
// and no other member. Such a frame reads here just as the JSON parser and the decoders
// read it (a repeated key counts with its last value), without a value built; anything
// else gives nothing and takes their way, which also words every fault.
std::optional<PlainCall> ReadPlainCall(std::string_view frame) {
  if (!common::IsValidUtf8(frame)) return std::nullopt;
  PlainCall call;
  PlainCursor c{frame};
  const bool plain = c.Object([&](std::string_view key) {
    std::string_view value;
    if (key == "params") {
      call.params = Params{};
      return c.Object([&](std::string_view name) {
        if (!c.Text(value) || OtherParam(name)) return false;
        if (std::string* field = TextParam(call.params, name)) field->assign(value);
        return true;  // other keys are not read by the decoder either
      });
    }
    if (!c.Text(value)) return false;
    if (key == "call_id") {
      call.call_id.assign(value);
    } else if (key == "method") {
      call.method.assign(value);
    } else {
      return false;
    }
    return true;
  });
  if (!plain || !c.AtEnd() || call.call_id.empty()) return std::nullopt;
  return call;
}

std::optional<std::string> HandleCall(common::Json j, std::string_view frame, AppBridge& app,
                                      const FrameHooks& hooks) {
  RPCRequest call;
  std::string parse_error = "<nil>";
  try {
    call = common::wire::DecodeRequest(std::move(j));
  } catch (const common::Error& e) {
    parse_error = e.what();
  }
  if (parse_error != "<nil>" || call.call_id.empty()) {
    common::Log(kTag, "invalid RPC: parse={} raw={}", LogText(parse_error), ForLog(frame));
    return std::nullopt;
  }
  Params p;
  if (call.params) {
    try {
      p = DecodeParams(*call.params);
    } catch (const common::Error& e) {
      common::Log(kTag, "params parse error: {} raw={}", LogText(e.what()),
                  ForLog(common::DumpCompact(*call.params)));
      return EncodeReply(call.call_id, Failure(std::string("invalid params: ") + e.what()));
    }
  }
  return RunCall(call.call_id, call.method, p, app, hooks);
}

bool IsNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The power of ten just above a JSON number's first significant digit: above 0 exactly when
// its magnitude is 1 or more.
long long Magnitude(std::string_view number) {
  std::size_t i = number.starts_with('-') ? 1 : 0;
  long long pos = 0;
  bool significant = false, fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      fraction = true;
    } else if (!fraction) {
      if (significant || c != '0') {
        ++pos;
        significant = true;
      }
    } else if (!significant) {
      if (c == '0') {
        --pos;
      } else {
        significant = true;
      }
    }
  }
  if (!significant || i + 1 >= number.size()) return significant ? pos : 0;
  std::string_view exp = number.substr(i + 1);
  if (exp.starts_with('+')) exp.remove_prefix(1);
  long long e = 0;
  auto [end, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), e);
  if (ec == std::errc::result_out_of_range) {
    e = exp.starts_with('-') ? -kHugeExponent : kHugeExponent;
  }
  return pos + e;
}

// True for a number beyond the range of a double (one that only underflows reads as 0).
bool Overflows(std::string_view number) {
  double v = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
  return ec == std::errc::result_out_of_range && Magnitude(number) > 0;
}

// The frame with every number beyond the double range replaced by null; first is set to
// the first such number. The JSON parser refuses such a number as a parse error, though
// the frame is well-formed, so its call would otherwise go unanswered.
std::string NullOverflowingNumbers(std::string_view frame, std::string& first) {
  std::string out;
  out.reserve(frame.size());
  bool in_string = false;
  for (std::size_t i = 0; i < frame.size();) {
    const char c = frame[i];
    if (in_string || c == '"') {
      out += c;
      ++i;
      if (in_string && c == '\\' && i < frame.size()) {
        out += frame[i++];
      } else if (c == '"') {
        in_string = !in_string;
      }
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out += c;
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < frame.size() && IsNumberChar(frame[j])) ++j;
    std::string_view number = frame.substr(i, j - i);
    if (Overflows(number)) {
      if (first.empty()) first = number;
      out += "null";
    } else {
      out += number;
    }
    i = j;
  }
  return out;
}

// The call of a frame that is one, also when a number in it is beyond the double range
// (then out_of_range holds that number); nothing for anything else.
std::optional<RPCRequest> ReadCallHead(std::string_view frame, std::string& out_of_range) {
  common::Json j;
  try {
    j = common::ParseJson(frame);
  } catch (const common::Error&) {
    std::string fixed = NullOverflowingNumbers(frame, out_of_range);
    if (out_of_range.empty()) return std::nullopt;
    try {
      j = common::ParseJson(fixed);
    } catch (const common::Error&) {
      return std::nullopt;
    }
  }
  std::string event;
  if (!j.is_object() || !TextKey(j, "event", event)) return std::nullopt;
  RPCRequest head;
  try {
    head = common::wire::DecodeRequest(std::move(j));
  } catch (const common::Error&) {
    return std::nullopt;
  }
  if (head.call_id.empty()) return std::nullopt;
  return head;
}

// The error reply to a call frame holding a number beyond the double range.
std::optional<std::string> AnswerOutOfRange(std::string_view frame) {
  std::string number;
  auto head = ReadCallHead(frame, number);
  if (!head || number.empty()) return std::nullopt;
  std::string error = "invalid RPC: number out of range: " + LogValue(number);
  common::Log(kTag, "RPC call_id={} method={} refused: {}", LogValue(head->call_id),
              LogValue(head->method), error);
  return EncodeReply(head->call_id, Failure(std::move(error)));
}

}  // namespace

std::optional<std::string> RefusalReply(std::string_view frame, std::string_view error) {
  try {
    std::string number;
    auto head = ReadCallHead(frame, number);
    if (!head) {
      common::Log(kTag, "dropped a frame that cannot run now: {}", LogText(error));
      return std::nullopt;
    }
    common::Log(kTag, "RPC call_id={} method={} refused: {}", LogValue(head->call_id),
                LogValue(head->method), LogText(error));
    return EncodeReply(head->call_id, Failure(std::string(error)));
  } catch (const std::exception& e) {
    common::Log(kTag, "refusal failed: {}", LogText(e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> HandleFrame(std::string_view frame, AppBridge& app,
                                       const FrameHooks& hooks) {
  if (auto plain = ReadPlainCall(frame)) {
    return RunCall(plain->call_id, plain->method, plain->params, app, hooks);
  }
  common::Json j;
  try {
    j = common::ParseJson(frame);
  } catch (const common::Error& e) {
    if (auto reply = AnswerOutOfRange(frame)) return reply;
    common::Log(kTag, "invalid RPC: parse={} raw={}", LogText(e.what()), ForLog(frame));
    return std::nullopt;
  }
  try {
    if (HandleClientEvent(j, frame, hooks)) return std::nullopt;
  } catch (const std::exception& e) {
    common::Log(kTag, "agent event handler failed: {}", LogText(e.what()));
    return std::nullopt;
  }
  return HandleCall(std::move(j), frame, app, hooks);
}

namespace {

bool IsOrderedMethod(std::string_view method) {
  return method == "SendInput" || method == "ResizeTerminal";
}

// Reads "method" and "params"."topic_id" of a frame and stops as soon as it knows the
// order key, so a large prompt behind them is never lexed here (the call's own parse
// does that once, off the network thread).
class OrderKeyReader : public nlohmann::json_sax<common::Json> {
 public:
  // The topic id when the frame is an ordered call, else empty.
  std::string TopicOf(std::string_view frame) {
    common::Json::sax_parse(frame.begin(), frame.end(), this);
    return method_ && IsOrderedMethod(*method_) && topic_ ? *topic_ : std::string();
  }

  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && key_ == "method") method_ = v;
    if (depth_ == 2 && in_params_ && key_ == "topic_id") topic_ = v;
    return Scalar();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 1) in_params_ = key_ == "params";
    return ++depth_ <= common::kMaxJsonDepth;  // deeper: HandleFrame refuses the frame
  }
  bool end_object() override {
    if (--depth_ == 1) in_params_ = false;
    return !Known();
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // a frame is an object
    return ++depth_ <= common::kMaxJsonDepth;
  }
  bool end_array() override {
    --depth_;
    return Scalar();
  }
  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;  // what was read before the fault still counts
  }

 private:
  // True once the key is settled: the method is not an ordered one, or both are read.
  bool Known() const { return (method_ && !IsOrderedMethod(*method_)) || (method_ && topic_); }
  bool Scalar() { return depth_ > 0 && !Known(); }

  std::string key_;
  int depth_ = 0;          // of the value being read; the frame object is depth 1
  bool in_params_ = false;  // inside the frame's "params" object
  std::optional<std::string> method_, topic_;
};

}  // namespace

std::string FrameOrderKey(std::string_view frame) {
  // No ordered method can be named without its letters or an escape standing in the frame.
  if (frame.find('\\') == std::string_view::npos &&
      frame.find("SendInput") == std::string_view::npos &&
      frame.find("ResizeTerminal") == std::string_view::npos) {
    return {};
  }
  std::string topic_id;
  try {
    topic_id = OrderKeyReader().TopicOf(frame);
  } catch (const std::exception&) {
    return {};  // HandleFrame reports the frame
  }
  // A short id is a prefix of the dash-less id at least kShortKeyBytes long, so that
  // prefix names the topic whichever form the client used; two topics sharing it only
  // share an order.
  std::string key;
  for (char c : topic_id) {
    if (c == '-') continue;
    key += c;
    if (key.size() == kShortKeyBytes) break;
  }
  return key;
}

std::string MakeTurnId() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "turn-" + std::to_string(ns);
}

std::string_view TargetPath(std::string_view target) { return target.substr(0, target.find('?')); }

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a blank, "%XY" a byte. False on a bad escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> QueryValue(std::string_view target, std::string_view key) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  std::string name, value;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (!Unescape(raw_name, name) || !Unescape(raw_value, value)) continue;
    if (name == key) return value;
  }
  return std::nullopt;
}

std::string_view TrimTrailingSpace(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t' || text[n - 1] == '\n' ||
                   text[n - 1] == '\r' || text[n - 1] == '\v' || text[n - 1] == '\f')) {
    --n;
  }
  return text.substr(0, n);
}

bool TokenMatches(std::string_view given, std::string_view token) {
  given = TrimTrailingSpace(given);
  token = TrimTrailingSpace(token);
  if (token.empty() || given.size() != token.size()) return false;
  return CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

}  // namespace pendrel::agentbridge
