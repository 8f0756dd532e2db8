// Day-file records to and from JSON. Writers emit the documented key order; readers accept
// absent and null keys as empty values and reject a key of the wrong type, so a file that
// does not fit the format is read as corrupt rather than half-read.

#include <charconv>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json_fields.h"
#include "pendrel/acp/chatstore.h"

namespace pendrel::acp {
namespace {

using common::Json;

// Its year lies below kFirstYear, so ParseTime reads it back as nullopt and a turn without a time
// survives a round trip.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";
// Years a nanosecond TimePoint can hold; stored times outside them read as the zero time.
constexpr int kFirstYear = 1678;
// Signed 64-bit nanoseconds counted from 1970 reach from September 1677 to April 2262; the two
// bounds are the first and last full years inside that span.
constexpr int kLastYear = 2261;

[[noreturn]] void TypeError(std::string_view key, std::string_view want) {
  throw common::Error(fmt::format("chat record key {} is not {}", key, want));
}

// The switch has no default, so a compiler can warn when a new kind lacks a name. The last return
// serves values outside the enumeration.
std::string_view WantName(common::JsonKind want) {
  switch (want) {
    case common::JsonKind::kText:
      return "a text";
    case common::JsonKind::kInteger:
      return "an integer";
    case common::JsonKind::kIntegerInRange:
      return "int64";
    case common::JsonKind::kBool:
      return "a boolean";
    case common::JsonKind::kNumber:
      return "a number";
    case common::JsonKind::kObject:
      return "an object";
    case common::JsonKind::kArray:
      return "a list";
  }
  return "a value";
}

// The callback for kFields. It ignores the offending value, so chat content does not end up in the
// error text.
[[noreturn]] void WrongType(std::string_view key, common::JsonKind want, const Json&) {
  TypeError(key, WantName(want));
}

// Shared by all readers below: a key of the wrong type ends in WrongType, whose exception abandons
// the whole document.
constexpr common::JsonFields kFields(WrongType);

// Also rejects null, so a null element inside a list of turns makes the file corrupt, although a
// null list is accepted.
void RequireObject(const Json& j, std::string_view what) {
  if (!j.is_object()) TypeError(what, "an object");
}

std::optional<common::ZonedTime> ParseTime(std::string_view key, const std::string& text) {
  int year = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + std::min<size_t>(4, text.size()), year);
  // The year is tested before the full parse because a TimePoint could not hold such a time.
  // "0001-01-01T00:00:00Z" yields 1, below 1678, and returns nullopt with the rest of the text
  // unchecked. Text that does not start with four digits falls through to the parser, whose
  // failure throws.
  if (ec == std::errc() && end == text.data() + 4 && (year < kFirstYear || year > kLastYear)) {
    return std::nullopt;
  }
  auto t = common::ParseRfc3339(text);
  if (!t) throw common::Error(fmt::format("chat record key {}: bad time {}", key, text));
  return t;
}

void ReadTime(const Json& j, std::string_view key, TurnTime& out) {
  std::string text;
  kFields.Read(j, key, text);
  // An absent or empty time leaves out untouched, which for a new record is the zero time.
  if (!text.empty()) out = ParseTime(key, text);
}

std::string TimeText(const TurnTime& t) {
  return t ? common::FormatRfc3339Nano(*t) : std::string(kZeroTime);
}

// Declared ahead of the templates because these overloads sit in the unnamed namespace, where
// argument-dependent lookup does not search. The templates see only what is declared before them;
// the overloads for ChatTurn and SystemNote are found through their types' namespace.
void to_json(Json& j, const ChatResponse& r);
void from_json(const Json& j, ChatResponse& r);
void to_json(Json& j, const ChatToolCall& t);
void from_json(const Json& j, ChatToolCall& t);
void to_json(Json& j, const ChatTurnItem& item);
void from_json(const Json& j, ChatTurnItem& item);

template <typename T>
void ReadList(const Json& j, std::string_view key, std::vector<T>& out) {
  // No list leaves out as it is; a present one replaces its contents. An exception from one
  // element leaves the list partly filled, which does no harm as the document is then discarded.
  const Json* v = kFields.Array(j, key);
  if (v == nullptr) return;
  out.clear();
  for (const Json& e : *v) {
    T item;
    from_json(e, item);
    out.push_back(std::move(item));
  }
}

// Lists that the format writes as null when empty.
template <typename T>
Json ListOrNull(const std::vector<T>& items) {
  // Keys that should vanish when empty are guarded by the caller, as "items" and "systemNotes"
  // are.
  if (items.empty()) return nullptr;
  Json out = Json::array();
  for (const T& item : items) {
    Json e;
    to_json(e, item);
    out.push_back(std::move(e));
  }
  return out;
}

void SetIfNonZero(Json& j, std::string_view key, std::int64_t v) {
  // Leaving out a zero loses nothing, since the fields start at 0 and an absent key does not
  // change them.
  if (v != 0) j[std::string(key)] = v;
}

void to_json(Json& j, const ChatUsage& u) {
  j = Json::object();
  // The counts are written even when 0; whether usage is known at all is told by the presence of
  // the "usage" object.
  j["inputTokens"] = u.inputTokens;
  j["outputTokens"] = u.outputTokens;
  j["totalTokens"] = u.totalTokens;
}

void from_json(const Json& j, ChatUsage& u) {
  RequireObject(j, "usage");
  kFields.Read(j, "inputTokens", u.inputTokens);
  kFields.Read(j, "outputTokens", u.outputTokens);
  kFields.Read(j, "totalTokens", u.totalTokens);
}

void to_json(Json& j, const ChatResponse& r) {
  j = Json::object();
  j["id"] = r.ID;
  j["type"] = r.Type;
  j["content"] = r.Content;
  // The time appears only when set, while id, type and content are written even when empty.
  SetIfNonZero(j, "at", r.At);
}

void from_json(const Json& j, ChatResponse& r) {
  RequireObject(j, "response");
  kFields.Read(j, "id", r.ID);
  kFields.Read(j, "type", r.Type);
  kFields.Read(j, "content", r.Content);
  kFields.Read(j, "at", r.At);
}

void to_json(Json& j, const ChatToolCall& t) {
  j = Json::object();
  j["id"] = t.ID;
  common::SetIfNotEmpty(j, "responseId", t.ResponseID);
  j["tool"] = t.Tool;
  common::SetIfNotEmpty(j, "title", t.Title);
  // Written as it stands, even when the tool is still open; settling happens on loading.
  j["status"] = t.Status;
  common::SetIfNotEmpty(j, "input", t.Input);
  common::SetIfNotEmpty(j, "output", t.Output);
  common::SetIfNotEmpty(j, "error", t.Error);
  SetIfNonZero(j, "at", t.At);
}

void from_json(const Json& j, ChatToolCall& t) {
  RequireObject(j, "tool call");
  kFields.Read(j, "id", t.ID);
  kFields.Read(j, "responseId", t.ResponseID);
  kFields.Read(j, "tool", t.Tool);
  kFields.Read(j, "title", t.Title);
  kFields.Read(j, "status", t.Status);
  kFields.Read(j, "input", t.Input);
  kFields.Read(j, "output", t.Output);
  kFields.Read(j, "error", t.Error);
  kFields.Read(j, "at", t.At);
}

void to_json(Json& j, const ChatTurnItem& item) {
  j = Json::object();
  j["type"] = item.Type;
  // Indexing creates the key, so it must stay behind the test, or an item without a response would
  // gain an empty member.
  if (item.Response) to_json(j["response"], *item.Response);
  if (item.Tool) to_json(j["tool"], *item.Tool);
}

void from_json(const Json& j, ChatTurnItem& item) {
  RequireObject(j, "item");
  kFields.Read(j, "type", item.Type);
  // emplace creates the record before it is filled, so the optional is set even if the object has
  // no keys. The type text is not compared with the member that is present.
  if (const Json* r = common::FindMember(j, "response")) from_json(*r, item.Response.emplace());
  if (const Json* t = common::FindMember(j, "tool")) from_json(*t, item.Tool.emplace());
}

}  // namespace

void to_json(Json& j, const ChatTurn& t) {
  j = Json::object();
  j["id"] = t.ID;
  j["question"] = t.Question;
  j["timestamp"] = TimeText(t.Timestamp);
  SetIfNonZero(j, "durationMs", t.DurationMS);
  // These two keys are always present, as null when empty, whereas "items" is left out.
  j["responses"] = ListOrNull(t.Responses);
  j["toolCalls"] = ListOrNull(t.ToolCalls);
  if (!t.Items.empty()) j["items"] = ListOrNull(t.Items);
  if (t.Usage) to_json(j["usage"], *t.Usage);
  common::SetIfNotEmpty(j, "modelId", t.ModelID);
  common::SetIfNotEmpty(j, "source", t.Source);
  common::SetIfNotEmpty(j, "outcome", t.Outcome);
}

void from_json(const Json& j, ChatTurn& t) {
  RequireObject(j, "turn");
  kFields.Read(j, "id", t.ID);
  kFields.Read(j, "question", t.Question);
  // Absent keys leave their fields unchanged, so t should be freshly constructed; ReadList does so
  // for each element.
  ReadTime(j, "timestamp", t.Timestamp);
  kFields.Read(j, "durationMs", t.DurationMS);
  ReadList(j, "responses", t.Responses);
  ReadList(j, "toolCalls", t.ToolCalls);
  ReadList(j, "items", t.Items);
  if (const Json* u = common::FindMember(j, "usage")) from_json(*u, t.Usage.emplace());
  kFields.Read(j, "modelId", t.ModelID);
  kFields.Read(j, "source", t.Source);
  kFields.Read(j, "outcome", t.Outcome);
}

void to_json(Json& j, const SystemNote& n) {
  j = Json::object();
  j["id"] = n.ID;
  j["kind"] = n.Kind;
  j["content"] = n.Content;
  j["timestamp"] = common::FormatRfc3339Nano(n.Timestamp);
}

void from_json(const Json& j, SystemNote& n) {
  RequireObject(j, "system note");
  kFields.Read(j, "id", n.ID);
  kFields.Read(j, "kind", n.Kind);
  kFields.Read(j, "content", n.Content);
  TurnTime t;
  ReadTime(j, "timestamp", t);
  // A note's time is not optional, so a missing or zero time becomes a default ZonedTime.
  n.Timestamp = t.value_or(common::ZonedTime{});
}

void to_json(Json& j, const DailyFile& d) {
  j = Json::object();
  j["date"] = d.Date;
  j["turns"] = ListOrNull(d.Turns);
  // A day without notes has no such key, while "turns" is written as null when empty.
  if (!d.SystemNotes.empty()) j["systemNotes"] = ListOrNull(d.SystemNotes);
}

void from_json(const Json& j, DailyFile& d) {
  // A document of just null is an empty day, as an empty file is.
  if (j.is_null()) return;
  // Anything else that is valid JSON but no object, such as a list or a number, throws here and
  // counts as corrupt.
  RequireObject(j, "daily file");
  kFields.Read(j, "date", d.Date);
  ReadList(j, "turns", d.Turns);
  ReadList(j, "systemNotes", d.SystemNotes);
}

std::string EncodeDailyFile(const DailyFile& d) {
  Json j;
  to_json(j, d);
  return common::DumpPretty(j);
}

}  // namespace pendrel::acp
