#pragma once
// The agent bridge's frames and records, one definition for the hub that serves the bridge
// and the programs that call it. Decoding is strict about types (a text where a number
// belongs fails the record, as a JSON decoder would) and lenient about presence (absent or
// null keys read as empty). Encoding leaves out the keys marked "omitted when empty" in the
// comments. Plain values and functions: safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace common::wire {

using common::Json;

// Call frame as written. params is left out when absent.
struct RPCRequest {
  std::string call_id;
  std::string method;
  std::optional<Json> params;  // any JSON value but null; nullopt when absent or null
};
std::string EncodeRequest(const RPCRequest& r);  // compact JSON
// The call of a parsed frame; other keys (an "event", say) are not looked at. Throws
// common::Error when the frame is neither an object nor null, or call_id or method is
// there and not a text.
RPCRequest DecodeRequest(Json frame);

// Appends text as the JSON string DumpCompact(Json(text)) writes, byte for byte, without
// building a value.
void AppendJsonString(std::string& out, std::string_view text);

// Reply frame. error: nullopt means success (written as null); any text (even empty) is a
// failure. result is the raw JSON text of the reply's "result" member, byte for byte as
// received or to be sent; empty when the key is absent.
struct RPCResponse {
  std::string call_id;
  std::string result;
  std::optional<std::string> error;
};
std::string EncodeResponse(const RPCResponse& r);  // compact JSON
// Throws common::Error when the frame is not an object or a key has the wrong type.
RPCResponse DecodeResponse(std::string_view frame);

// Event frame, pushed by the hub. topic is the raw JSON of the "topic" member (empty when
// absent; the hub sets it only to a non-empty object). Encoding writes the keys in this
// order, texts only when non-empty and numbers only when non-zero. raw_json is the whole
// frame as received; it is never written.
struct Event {
  std::string event;
  std::string topic_id;
  std::string data;
  std::string state;
  std::string status;
  std::string action;
  std::string topic;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::string event_type;
  std::string req_id;
  std::string turn_id;
  std::string item_id;
  std::string raw_json;
};
std::string EncodeEvent(const Event& e);  // compact JSON
// The fields of an "acp:event" frame, the busiest one, viewed rather than copied.
struct AcpEventFields {
  std::string_view topic_id;
  std::string_view data;
  std::string_view event_type;
  std::string_view turn_id;
  std::string_view item_id;
};
// Appends the frame EncodeEvent writes for the "acp:event" Event of these fields.
void AppendAcpEvent(std::string& out, const AcpEventFields& e);
// Throws common::Error on a wrong type (for example a text in cols).
Event DecodeEvent(std::string_view frame);

// The same two decoders over a frame already split by common::RawMembers, for a reader
// that looked at the keys first and should not scan a large frame twice.
using FrameMembers = std::vector<std::pair<std::string, std::string>>;
RPCResponse DecodeResponse(const FrameMembers& members);
Event DecodeEvent(const FrameMembers& members, std::string_view frame);

// One topic row of ListTopics. Encoding writes the keys in this order and leaves out
// alias, model_id, provider_id, tags, parent_id, created_at, sort_index, context_used,
// context_size and last_outcome when empty or zero; the hub's own rows always carry
// created_at and sort_index (see TopicKeys).
struct Topic {
  std::string id;
  std::string short_id;
  std::string name;
  std::string alias;
  std::string description;
  std::string work_dir;
  std::string tool_id;
  std::string model_id;
  std::string provider_id;
  std::string mode;
  std::string mode_type;
  std::vector<std::string> tags;
  std::string parent_id;
  std::string session_state;
  std::string session_status;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::string created_at;
  std::int64_t sort_index = 0;
  std::int64_t context_used = 0;
  std::int64_t context_size = 0;
  std::string last_outcome;
};
// Who writes a row. The hub answers ListTopics, GetTopicDetail and "topics:changed" with
// created_at and sort_index always present (clients read sort_index 0 of the first row);
// the bridge client's own record, as pendrel-cli passes it on, leaves them out when empty.
enum class TopicKeys { kClient, kHub };
Json EncodeTopic(const Topic& t, TopicKeys keys = TopicKeys::kClient);
// Appends the row's compact JSON text, the same bytes as common::DumpCompact(EncodeTopic(t,
// keys)), written without building the JSON value.
void AppendTopicText(std::string& out, const Topic& t, TopicKeys keys = TopicKeys::kClient);
Topic DecodeTopic(const Json& j);                          // throws common::Error
std::vector<Topic> DecodeTopicList(std::string_view raw);  // throws common::Error

struct SendInputResp {
  std::string status;
  std::string turn_id;
  std::string dispatch;
};
SendInputResp DecodeSendInputResp(std::string_view raw);  // throws common::Error

struct GetQueueResp {
  std::string topic_id;
  std::vector<std::string> queue;  // null and [] both read as no items
};
GetQueueResp DecodeGetQueueResp(std::string_view raw);  // throws common::Error

struct TerminalHistoryResult {
  std::string data;  // standard base64 of the terminal's bytes
};
TerminalHistoryResult DecodeTerminalHistoryResult(std::string_view raw);  // throws common::Error

struct TopicDetailCurrentTurn {
  std::string turn_id;
  std::string question;
  std::string started_at;
  std::string last_response;
  std::string last_thinking;
  std::int64_t tools_pending = 0;
};
struct TopicDetailLastCompletedTurn {
  std::string turn_id;
  std::string question;
  std::string last_response;
  std::string outcome;
  std::string timestamp;
};
struct TopicDetailResp {
  Topic topic;
  bool is_busy = false;
  std::optional<TopicDetailCurrentTurn> current_turn;
  std::optional<TopicDetailLastCompletedTurn> last_completed_turn;
};
TopicDetailResp DecodeTopicDetailResp(std::string_view raw);  // throws common::Error

// Parameter objects of the calls pendrel-cli makes, keys in wire order.
Json TopicParams(const std::string& topic_id);  // {"topic_id"}
Json SendInputParams(const std::string& topic_id, const std::string& input,
                     const std::string& source);  // source omitted when empty
Json ResizeTerminalParams(const std::string& topic_id, std::int64_t cols, std::int64_t rows);
Json ACPPermissionRespondParams(const std::string& topic_id, const std::string& req_id,
                                bool granted);
Json GetACPHistoryParams(const std::string& topic_id, std::int64_t offset, std::int64_t limit);
Json SwitchToolParams(const std::string& topic_id, const std::string& tool_id,
                      const std::string& model_id,
                      const std::string& provider_id);  // model and provider omitted when empty

}  // namespace common::wire
