/*
 * Converts the assistant's records to and from JSON, with two manners of reading. Configuration is
 * read leniently, field by field over the values the record already holds, so one bad entry does
 * not cost the rest; history messages are read strictly and throw. Events and tool schemas are
 * only written. Nested records are converted by the overloads for their own types, which the JSON
 * library finds by argument type.
 */
#include "pendrel/agentchat/types.h"

#include <limits>

#include "common/error.h"

namespace pendrel::agentchat {
namespace {

// The lenient readers of a hand-editable configuration: a member of the wrong type
// (or null) leaves the field as it was.
void ReadText(const common::Json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it != j.end() && it->is_string()) out = it->get<std::string>();
}

void ReadBool(const common::Json& j, const char* key, bool& out) {
  const auto it = j.find(key);
  if (it != j.end() && it->is_boolean()) out = it->get<bool>();
}

// Whole numbers are accepted as well, so a temperature written as 1 is read as 1.0.
void ReadNumber(const common::Json& j, const char* key, double& out) {
  const auto it = j.find(key);
  if (it != j.end() && it->is_number()) out = it->get<double>();
}

// An integer field takes only whole numbers that fit.
void ReadInt(const common::Json& j, const char* key, std::int64_t& out) {
  // A number written as 4096.0 is held as floating point and leaves the field alone, even though
  // its value is whole.
  const auto it = j.find(key);
  if (it == j.end()) return;
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
  } else if (it->is_number_unsigned() &&
             it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
}

}  // namespace

void to_json(common::Json& j, const ModelRef& v) {
  j = common::Json{{"providerId", v.providerId}, {"modelId", v.modelId}};
}

void from_json(const common::Json& j, ModelRef& v) {
  if (!j.is_object()) return;
  ReadText(j, "providerId", v.providerId);
  ReadText(j, "modelId", v.modelId);
}

void to_json(common::Json& j, const Config& v) {
  // Starts as an explicit array so that a configuration without models is written as [] and not as
  // null.
  common::Json models = common::Json::array();
  for (const ModelRef& m : v.models) models.push_back(m);
  j = common::Json{{"models", std::move(models)},    {"temperature", v.temperature},
                   {"maxTokens", v.maxTokens},       {"systemPrompt", v.systemPrompt},
                   {"enableSearch", v.enableSearch}, {"execMode", v.execMode},
                   {"searchApiKey", v.searchApiKey}};
}

void from_json(const common::Json& j, Config& v) {
  if (!j.is_object()) return;
  if (const auto it = j.find("models"); it != j.end() && it->is_array()) {
    // Cleared only once an array is found: a missing or mistyped "models" keeps the old list,
    // while an empty array empties it.
    v.models.clear();
    for (const common::Json& m : *it) {
      // Entries that are not objects are dropped, but an object with missing ids is kept with
      // those ids empty: ["x", {"providerId": "p"}] gives one entry without a modelId.
      if (m.is_object()) v.models.push_back(m.get<ModelRef>());
    }
  }
  ReadNumber(j, "temperature", v.temperature);
  ReadInt(j, "maxTokens", v.maxTokens);
  ReadText(j, "systemPrompt", v.systemPrompt);
  ReadBool(j, "enableSearch", v.enableSearch);
  ReadText(j, "execMode", v.execMode);
  ReadText(j, "searchApiKey", v.searchApiKey);
}

void to_json(common::Json& j, const Message& v) {
  j = common::Json{{"id", v.id},           {"role", v.role},       {"content", v.content},
                   {"modelId", v.modelId}, {"keyInfo", v.keyInfo}, {"createdAt", v.createdAt}};
}

// The fields are assigned one after another, so a throw at "modelId" leaves id, role and content
// already changed; use v only after a normal return.
void from_json(const common::Json& j, Message& v) {
  static constexpr common::StrictFields kFields("消息");
  kFields.RequireObject(j, "消息");
  v.id = kFields.Text(j, "id");
  v.role = kFields.Text(j, "role");
  v.content = kFields.Text(j, "content");
  v.modelId = kFields.Text(j, "modelId");
  v.keyInfo = kFields.Text(j, "keyInfo");
  v.createdAt = kFields.Text(j, "createdAt");
}

void to_json(common::Json& j, const ToolStartEvent& v) {
  j = common::Json{{"callId", v.callId}, {"name", v.name}, {"args", v.args}};
}

void to_json(common::Json& j, const ToolDoneEvent& v) {
  j = common::Json{
      {"callId", v.callId}, {"name", v.name}, {"success", v.success}, {"timeMs", v.timeMs}};
  // These two keys are absent when their text is empty, so a reader must not expect them; the four
  // above are written even when empty or zero.
  common::SetIfNotEmpty(j, "snippet", v.snippet);
  common::SetIfNotEmpty(j, "error", v.error);
}

void to_json(common::Json& j, const ToolFuncDef& v) {
  j = common::Json{{"name", v.name}, {"description", v.description}, {"parameters", v.parameters}};
}

void to_json(common::Json& j, const ToolSchema& v) {
  j = common::Json{{"type", v.type}, {"function", v.function}};
}

}  // namespace pendrel::agentchat
