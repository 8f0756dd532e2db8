#include "common/bridge_wire.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "common/error.h"
#include "common/rawjson.h"
#include "common/utf8.h"

namespace common::wire {

namespace {

const char* KindOf(const Json& v) {
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Reads one record's keys the way the desktop's peers decode them: absent or null keeps
// the zero value, any other type than the field's fails the whole record.
class Fields {
 public:
  Fields(const char* record, const Json& j) : record_(record), j_(j) {
    if (!j.is_object() && !j.is_null()) Fail("", j, "object");
  }

  std::string Text(std::string_view key) const {
    const Json* v = Find(key);
    if (!v) return "";
    if (!v->is_string()) Fail(key, *v, "string");
    return v->get<std::string>();
  }

  std::int64_t Int(std::string_view key) const {
    const Json* v = Find(key);
    if (!v) return 0;
    return AsInt(key, *v);
  }

  bool Bool(std::string_view key) const {
    const Json* v = Find(key);
    if (!v) return false;
    if (!v->is_boolean()) Fail(key, *v, "bool");
    return v->get<bool>();
  }

  std::vector<std::string> Texts(std::string_view key) const {
    std::vector<std::string> out;
    const Json* v = Find(key);
    if (!v) return out;
    if (!v->is_array()) Fail(key, *v, "[]string");
    for (const Json& e : *v) {
      if (!e.is_string() && !e.is_null()) Fail(key, e, "string");
      out.push_back(e.is_string() ? e.get<std::string>() : "");
    }
    return out;
  }

  // The value when present and not null.
  const Json* Find(std::string_view key) const {
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }

  std::int64_t AsInt(std::string_view key, const Json& v) const {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        Fail(key, v, "int64");
      }
      return static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    // A fraction or an exponent is no integer, whatever its value.
    if (!v.is_number_integer()) Fail(key, v, "int64");
    return v.get<std::int64_t>();
  }

  [[noreturn]] void Fail(std::string_view key, const Json& v, std::string_view want) const {
    std::string field = key.empty() ? record_ : fmt::format("{}.{}", record_, key);
    throw common::Error(
        fmt::format("json: cannot unmarshal {} into field {} of type {}", KindOf(v), field, want));
  }

 private:
  std::string record_;
  const Json& j_;
};

Json ParseRaw(std::string_view raw) { return common::ParseJson(raw); }

TopicDetailCurrentTurn DecodeCurrentTurn(const Json& j) {
  Fields f("TopicDetailCurrentTurn", j);
  return {f.Text("turn_id"),       f.Text("question"),      f.Text("started_at"),
          f.Text("last_response"), f.Text("last_thinking"), f.Int("tools_pending")};
}

TopicDetailLastCompletedTurn DecodeLastTurn(const Json& j) {
  Fields f("TopicDetailLastCompletedTurn", j);
  return {f.Text("turn_id"), f.Text("question"), f.Text("last_response"), f.Text("outcome"),
          f.Text("timestamp")};
}

// The escape of the character at text[i] as DumpCompact writes it, or empty when the
// byte goes out as it is. unicode holds the \u00XX form of other control characters.
std::string_view EscapeAt(std::string_view text, std::size_t i, char (&unicode)[6]) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\f':
      return "\\f";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    default:
      break;
  }
  if (c < 0x20) {
    unicode[4] = kHex[c >> 4];
    unicode[5] = kHex[c & 0xF];
    return {unicode, 6};
  }
  if (c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
      (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
    return text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
  }
  return {};
}

// The bytes EscapeAt may escape: control characters, the quote, the backslash, the three
// HTML characters and the lead byte of U+2028 and U+2029.
constexpr std::array<bool, 256> kMayEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) table[c] = true;
  table[0xE2] = true;
  return table;
}();

// Appends text as the JSON string DumpCompact(Json(text)) writes, byte for byte, without
// building a value: an event's data may be a large text, encoded once per event. Written
// through a pointer into room made beforehand: an event's data is itself JSON, and its
// every quote would otherwise cost two appends.
#if defined(__SSE2__)
// One bit per byte of the sixteen at p that kMayEscape names.
unsigned MayEscapeMask(const char* p) {
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Control characters are the bytes whose unsigned minimum with 0x1F is themselves.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1F)), b);
  const __m128i hit = _mm_or_si128(
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(b, _mm_set1_epi8('\\'))),
                   _mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('<')),
                                _mm_cmpeq_epi8(b, _mm_set1_epi8('>')))),
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8('&')),
                                _mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(0xE2)))),
                   control));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

void AppendString(std::string& out, std::string_view text) {
  // Invalid text takes the encoder's own path, which replaces what does not decode.
  if (!common::IsValidUtf8(text)) {
    out += common::DumpCompact(Json(std::string(text)));
    return;
  }
  constexpr std::size_t kLongestEscape = 6;  // \u00XX
  char unicode[6] = {'\\', 'u', '0', '0', 0, 0};
  std::size_t at = out.size();
  // Room for the rest of the text as it is and the closing quote, kept at every step;
  // an escape makes more when it needs it.
  out.resize(at + text.size() + text.size() / 4 + kLongestEscape + 2);
  out[at++] = '"';
  std::size_t pos = 0;  // the text before pos is written
  // Writes the byte at i, escaped or as it is, and moves pos past what it took.
  const auto put = [&](std::size_t i) {
    const std::string_view escape = EscapeAt(text, i, unicode);
    if (escape.empty()) {  // a lead byte 0xE2 of another character
      out[at++] = text[i];
      pos = i + 1;
      return;
    }
    const std::size_t need = at + escape.size() + (text.size() - i) + 1;
    if (need > out.size()) out.resize(std::max(need + kLongestEscape, out.size() * 3 / 2));
    std::memcpy(out.data() + at, escape.data(), escape.size());
    at += escape.size();
    pos = i + (text[i] == '\xE2' ? 3 : 1);  // all of U+2028 or U+2029
  };
  // Plain bytes are copied in one run at the next escape, or at the end.
  const auto copy_to = [&](std::size_t end) {
    if (end <= pos) return;
    std::memcpy(out.data() + at, text.data() + pos, end - pos);
    at += end - pos;
    pos = end;
  };
  std::size_t scanned = 0;  // the bytes before it were looked at
#if defined(__SSE2__)
  // Sixteen bytes a step, each byte to escape found from the step's mask: most of a text
  // goes out as it is, in runs between its quotes.
  for (; scanned + 16 <= text.size(); scanned += 16) {
    const std::size_t base = scanned;
    for (unsigned mask = MayEscapeMask(text.data() + base); mask != 0; mask &= mask - 1) {
      const std::size_t i = base + static_cast<std::size_t>(__builtin_ctz(mask));
      copy_to(i);
      put(i);  // the continuation bytes of an escaped U+2028 are never in a mask
    }
  }
#endif
  for (std::size_t i = std::max(scanned, pos); i < text.size(); i = std::max(i + 1, pos)) {
    if (!kMayEscape[static_cast<unsigned char>(text[i])]) continue;
    copy_to(i);
    put(i);
  }
  copy_to(text.size());
  out[at++] = '"';
  out.resize(at);
}

// Appends ,"key":value to an object's text; value is already JSON.
void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out += ',';
  AppendString(out, key);
  out += ':';
  out += value;
}

void AppendText(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  out += ',';
  AppendString(out, key);
  out += ':';
  AppendString(out, value);
}

void AppendInt(std::string& out, std::string_view key, std::int64_t value) {
  if (value != 0) AppendMember(out, key, std::to_string(value));
}

}  // namespace

std::string EncodeRequest(const RPCRequest& r) {
  Json j = {{"call_id", r.call_id}, {"method", r.method}};
  if (r.params) j["params"] = *r.params;
  return common::DumpCompact(j);
}

RPCRequest DecodeRequest(Json frame) {
  RPCRequest r;
  {
    Fields f("RPCRequest", frame);
    r.call_id = f.Text("call_id");
    r.method = f.Text("method");
  }
  // Moved, not copied: the parameters may hold a prompt of megabytes.
  if (auto it = frame.find("params"); it != frame.end() && !it->is_null()) {
    r.params = std::move(*it);
  }
  return r;
}

void AppendJsonString(std::string& out, std::string_view text) { AppendString(out, text); }

std::string EncodeResponse(const RPCResponse& r) {
  // Written by hand so that result goes out as the bytes it was given.
  std::string out;
  out.reserve(r.call_id.size() + r.result.size() + (r.error ? r.error->size() : 0) + 40);
  out += R"({"call_id":)";
  AppendString(out, r.call_id);
  if (!r.result.empty()) AppendMember(out, "result", r.result);
  out += R"(,"error":)";
  if (r.error) {
    AppendString(out, *r.error);
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

RPCResponse DecodeResponse(std::string_view frame) {
  return DecodeResponse(common::RawMembers(frame));
}

RPCResponse DecodeResponse(const FrameMembers& members) {
  RPCResponse r;
  Json j = Json::object();
  // Members one by one, so that result keeps the exact bytes it came in; a repeated key
  // counts with its last value.
  for (const auto& [key, raw] : members) {
    if (key == "result") {
      r.result = raw;
    } else if (key == "call_id" || key == "error") {
      j[key] = ParseRaw(raw);
    }
  }
  Fields f("RPCResponse", j);
  r.call_id = f.Text("call_id");
  if (f.Find("error")) r.error = f.Text("error");
  return r;
}

std::string EncodeEvent(const Event& e) {
  // Written by hand so that topic goes out as the bytes it was given.
  std::string out = "{";
  out.reserve(64 + e.topic_id.size() + e.data.size() + e.event_type.size() + e.turn_id.size() +
              e.item_id.size());
  AppendString(out, "event");
  out += ':';
  AppendString(out, e.event);
  AppendText(out, "topic_id", e.topic_id);
  AppendText(out, "data", e.data);
  AppendText(out, "state", e.state);
  AppendText(out, "status", e.status);
  AppendText(out, "action", e.action);
  if (!e.topic.empty()) AppendMember(out, "topic", e.topic);
  AppendInt(out, "cols", e.cols);
  AppendInt(out, "rows", e.rows);
  AppendText(out, "event_type", e.event_type);
  AppendText(out, "req_id", e.req_id);
  AppendText(out, "turn_id", e.turn_id);
  AppendText(out, "item_id", e.item_id);
  out += '}';
  return out;
}

void AppendAcpEvent(std::string& out, const AcpEventFields& e) {
  constexpr std::size_t kKeysText = 96;  // the keys and punctuation
  out.reserve(out.size() + kKeysText + e.topic_id.size() + e.data.size() + e.event_type.size() +
              e.turn_id.size() + e.item_id.size());
  out += '{';
  AppendString(out, "event");
  out += ':';
  AppendString(out, "acp:event");
  AppendText(out, "topic_id", e.topic_id);
  AppendText(out, "data", e.data);
  AppendText(out, "event_type", e.event_type);
  AppendText(out, "turn_id", e.turn_id);
  AppendText(out, "item_id", e.item_id);
  out += '}';
}

Event DecodeEvent(std::string_view frame) { return DecodeEvent(common::RawMembers(frame), frame); }

Event DecodeEvent(const FrameMembers& members, std::string_view frame) {
  Event e;
  Json j = Json::object();
  for (const auto& [key, raw] : members) {
    if (key == "topic") {
      e.topic = raw;
    } else {
      j[key] = ParseRaw(raw);
    }
  }
  Fields f("Event", j);
  e.event = f.Text("event");
  e.topic_id = f.Text("topic_id");
  e.data = f.Text("data");
  e.state = f.Text("state");
  e.status = f.Text("status");
  e.action = f.Text("action");
  e.req_id = f.Text("req_id");
  e.cols = f.Int("cols");
  e.rows = f.Int("rows");
  e.event_type = f.Text("event_type");
  e.turn_id = f.Text("turn_id");
  e.item_id = f.Text("item_id");
  e.raw_json = std::string(frame);
  return e;
}

namespace {

// Calls put(key, value) for each member of a topic row in the row's order, leaving out what
// the writer leaves out: the one place that orders a row's keys.
template <typename Put>
void VisitTopic(const Topic& t, TopicKeys keys, Put&& put) {
  const bool hub = keys == TopicKeys::kHub;
  put("id", t.id);
  put("short_id", t.short_id);
  put("name", t.name);
  if (!t.alias.empty()) put("alias", t.alias);
  put("description", t.description);
  put("work_dir", t.work_dir);
  put("tool_id", t.tool_id);
  if (!t.model_id.empty()) put("model_id", t.model_id);
  if (!t.provider_id.empty()) put("provider_id", t.provider_id);
  put("mode", t.mode);
  put("mode_type", t.mode_type);
  if (!t.tags.empty()) put("tags", t.tags);
  if (!t.parent_id.empty()) put("parent_id", t.parent_id);
  put("session_state", t.session_state);
  put("session_status", t.session_status);
  put("cols", t.cols);
  put("rows", t.rows);
  if (hub || !t.created_at.empty()) put("created_at", t.created_at);
  if (hub || t.sort_index != 0) put("sort_index", t.sort_index);
  if (t.context_used != 0) put("context_used", t.context_used);
  if (t.context_size != 0) put("context_size", t.context_size);
  if (!t.last_outcome.empty()) put("last_outcome", t.last_outcome);
}

void AppendValue(std::string& out, const std::string& text) { AppendString(out, text); }

void AppendValue(std::string& out, std::int64_t value) { out += std::to_string(value); }

void AppendValue(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    AppendValue(out, texts[i]);
  }
  out += ']';
}

}  // namespace

Json EncodeTopic(const Topic& t, TopicKeys keys) {
  Json j = Json::object();
  VisitTopic(t, keys, [&](const char* key, const auto& value) { j[key] = value; });
  return j;
}

void AppendTopicText(std::string& out, const Topic& t, TopicKeys keys) {
  const std::size_t start = out.size();
  out += '{';
  // The keys are plain literals: written as they are.
  VisitTopic(t, keys, [&](std::string_view key, const auto& value) {
    if (out.size() > start + 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    AppendValue(out, value);
  });
  out += '}';
}

Topic DecodeTopic(const Json& j) {
  Fields f("Topic", j);
  Topic t;
  t.id = f.Text("id");
  t.short_id = f.Text("short_id");
  t.name = f.Text("name");
  t.alias = f.Text("alias");
  t.description = f.Text("description");
  t.work_dir = f.Text("work_dir");
  t.tool_id = f.Text("tool_id");
  t.model_id = f.Text("model_id");
  t.provider_id = f.Text("provider_id");
  t.mode = f.Text("mode");
  t.mode_type = f.Text("mode_type");
  t.tags = f.Texts("tags");
  t.parent_id = f.Text("parent_id");
  t.session_state = f.Text("session_state");
  t.session_status = f.Text("session_status");
  t.cols = f.Int("cols");
  t.rows = f.Int("rows");
  t.created_at = f.Text("created_at");
  t.sort_index = f.Int("sort_index");
  t.context_used = f.Int("context_used");
  t.context_size = f.Int("context_size");
  t.last_outcome = f.Text("last_outcome");
  return t;
}

std::vector<Topic> DecodeTopicList(std::string_view raw) {
  Json j = ParseRaw(raw);
  std::vector<Topic> out;
  if (j.is_null()) return out;
  if (!j.is_array()) {
    throw common::Error(fmt::format("json: cannot unmarshal {} into type []Topic", KindOf(j)));
  }
  out.reserve(j.size());
  for (const Json& e : j) out.push_back(DecodeTopic(e));
  return out;
}

SendInputResp DecodeSendInputResp(std::string_view raw) {
  Json j = ParseRaw(raw);
  Fields f("SendInputResp", j);
  return {f.Text("status"), f.Text("turn_id"), f.Text("dispatch")};
}

GetQueueResp DecodeGetQueueResp(std::string_view raw) {
  Json j = ParseRaw(raw);
  Fields f("GetQueueResp", j);
  return {f.Text("topic_id"), f.Texts("queue")};
}

TerminalHistoryResult DecodeTerminalHistoryResult(std::string_view raw) {
  Json j = ParseRaw(raw);
  Fields f("TerminalHistoryResult", j);
  return {f.Text("data")};
}

TopicDetailResp DecodeTopicDetailResp(std::string_view raw) {
  Json j = ParseRaw(raw);
  Fields f("TopicDetailResp", j);
  TopicDetailResp r;
  if (const Json* t = f.Find("topic")) r.topic = DecodeTopic(*t);
  r.is_busy = f.Bool("is_busy");
  if (const Json* c = f.Find("current_turn")) r.current_turn = DecodeCurrentTurn(*c);
  if (const Json* l = f.Find("last_completed_turn")) r.last_completed_turn = DecodeLastTurn(*l);
  return r;
}

Json TopicParams(const std::string& topic_id) { return {{"topic_id", topic_id}}; }

Json SendInputParams(const std::string& topic_id, const std::string& input,
                     const std::string& source) {
  Json j = {{"topic_id", topic_id}, {"input", input}};
  common::SetIfNotEmpty(j, "source", source);
  return j;
}

Json ResizeTerminalParams(const std::string& topic_id, std::int64_t cols, std::int64_t rows) {
  return {{"topic_id", topic_id}, {"cols", cols}, {"rows", rows}};
}

Json ACPPermissionRespondParams(const std::string& topic_id, const std::string& req_id,
                                bool granted) {
  return {{"topic_id", topic_id}, {"req_id", req_id}, {"granted", granted}};
}

Json GetACPHistoryParams(const std::string& topic_id, std::int64_t offset, std::int64_t limit) {
  return {{"topic_id", topic_id}, {"offset", offset}, {"limit", limit}};
}

Json SwitchToolParams(const std::string& topic_id, const std::string& tool_id,
                      const std::string& model_id, const std::string& provider_id) {
  Json j = {{"topic_id", topic_id}, {"tool_id", tool_id}};
  common::SetIfNotEmpty(j, "model_id", model_id);
  common::SetIfNotEmpty(j, "provider_id", provider_id);
  return j;
}

}  // namespace common::wire
