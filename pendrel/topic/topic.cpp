#include "pendrel/topic/topic.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"

namespace pendrel::topic {
namespace {

using common::Error;
using common::Json;

// TimePoint counts nanoseconds in 64 bits: about 1677-09 to 2262-04. A day of margin on
// each side keeps the zone offset from overflowing it.
constexpr int kFirstYear = 1678;
constexpr int kLastYear = 2261;

using TextField = std::string Topic::*;
using TimeField = Time Topic::*;
using MapField = std::map<std::string, std::string> Topic::*;

// Texts that are always written, in file order up to `tag`.
constexpr std::array<std::pair<std::string_view, TextField>, 9> kLeadingTexts{{
    {"id", &Topic::id},
    {"name", &Topic::name},
    {"description", &Topic::description},
    {"workDir", &Topic::workDir},
    {"toolId", &Topic::toolId},
    {"modelId", &Topic::modelId},
    {"providerId", &Topic::providerId},
    {"mode", &Topic::mode},
    {"sessionType", &Topic::sessionType},
}};
constexpr std::array<std::pair<std::string_view, TextField>, 3> kOptionalTexts{{
    {"alias", &Topic::alias},
    {"parentId", &Topic::parentId},
    {"apiProtocol", &Topic::apiProtocol},
}};
constexpr std::array<std::pair<std::string_view, MapField>, 2> kMaps{{
    {"envVars", &Topic::envVars},
    {"acpConfigOptions", &Topic::acpConfigOptions},
}};
constexpr std::array<std::pair<std::string_view, TimeField>, 4> kTimes{{
    {"lastReplyAt", &Topic::lastReplyAt},
    {"lastActivityAt", &Topic::lastActivityAt},
    {"createdAt", &Topic::createdAt},
    {"updatedAt", &Topic::updatedAt},
}};
constexpr std::string_view kHookCreatedKey = "hookCreated";
constexpr std::string_view kTagKey = "tag";
constexpr std::string_view kLastOutcomeKey = "lastOutcome";
constexpr std::string_view kLegacyJsonModeKey = "jsonMode";

[[noreturn]] void ThrowType(std::string_view key, const Json& value) {
  throw Error(fmt::format("话题字段 {} 的类型错误: {}", key, value.type_name()));
}

// null reads as the empty value, as it did in files of older versions.
std::string ReadText(std::string_view key, const Json& value) {
  if (value.is_null()) return "";
  if (!value.is_string()) ThrowType(key, value);
  return value.get<std::string>();
}

bool ReadBool(std::string_view key, const Json& value) {
  if (value.is_null()) return false;
  if (!value.is_boolean()) ThrowType(key, value);
  return value.get<bool>();
}

std::map<std::string, std::string> ReadMap(std::string_view key, const Json& value) {
  std::map<std::string, std::string> out;
  if (value.is_null()) return out;
  if (!value.is_object()) ThrowType(key, value);
  for (const auto& [k, v] : value.items()) out[k] = ReadText(key, v);
  return out;
}

// Reads one known key into topic; false when the key is not one of the record's.
bool ReadKnown(const std::string& key, const Json& value, Topic& topic) {
  for (const auto& [name, field] : kLeadingTexts) {
    if (key != name) continue;
    topic.*field = ReadText(name, value);
    return true;
  }
  for (const auto& [name, field] : kOptionalTexts) {
    if (key != name) continue;
    topic.*field = ReadText(name, value);
    return true;
  }
  for (const auto& [name, field] : kMaps) {
    if (key != name) continue;
    topic.*field = ReadMap(name, value);
    return true;
  }
  for (const auto& [name, field] : kTimes) {
    if (key != name) continue;
    topic.*field = value.is_null() ? Time{} : ParseTime(ReadText(name, value));
    return true;
  }
  if (key == kHookCreatedKey) {
    topic.hookCreated = ReadBool(key, value);
  } else if (key == kTagKey) {
    topic.tag = ReadText(key, value);
  } else if (key == kLastOutcomeKey) {
    topic.lastOutcome = ReadText(key, value);
  } else {
    return false;
  }
  return true;
}

Json MapToJson(const std::map<std::string, std::string>& map) {
  Json out = Json::object();
  for (const auto& [k, v] : map) out[k] = v;  // std::map iterates in ascending byte order
  return out;
}

}  // namespace

std::string FormatTime(const Time& time) {
  return time ? common::FormatRfc3339Nano(*time) : std::string(kZeroTime);
}

Time ParseTime(std::string_view text) {
  if (text == kZeroTime) return std::nullopt;
  const auto fail = [text] { return Error(fmt::format("无效的时间: {}", text)); };
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') throw fail();
    year = year * 10 + (text[i] - '0');
  }
  if (year < kFirstYear || year > kLastYear) throw fail();
  std::optional<common::ZonedTime> parsed = common::ParseRfc3339(text);
  if (!parsed) throw fail();
  return parsed;
}

void to_json(Json& j, const Topic& topic) {
  j = Json::object();
  for (const auto& [name, field] : kLeadingTexts) j[std::string(name)] = topic.*field;
  j[std::string(kHookCreatedKey)] = topic.hookCreated;
  j[std::string(kTagKey)] = topic.tag;
  for (const auto& [name, field] : kOptionalTexts) common::SetIfNotEmpty(j, name, topic.*field);
  for (const auto& [name, field] : kMaps) {
    if (!(topic.*field).empty()) j[std::string(name)] = MapToJson(topic.*field);
  }
  common::SetIfNotEmpty(j, kLastOutcomeKey, topic.lastOutcome);
  for (const auto& [name, field] : kTimes) j[std::string(name)] = FormatTime(topic.*field);
  if (topic.extra.is_object()) {
    for (const auto& [k, v] : topic.extra.items()) {
      if (!j.contains(k)) j[k] = v;
    }
  }
}

void from_json(const Json& j, Topic& topic) {
  if (!j.is_object()) throw Error(fmt::format("话题记录的类型错误: {}", j.type_name()));
  topic = Topic{};
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (ReadKnown(it.key(), it.value(), topic)) continue;
    if (it.key() == kLegacyJsonModeKey) {
      ReadBool(kLegacyJsonModeKey, it.value());  // checked as before, then dropped
      continue;
    }
    topic.extra[it.key()] = it.value();
  }
}

std::vector<Topic> ParseDocument(std::string_view text) {
  const Json doc = common::ParseJson(text);
  std::vector<Topic> topics;
  if (doc.is_null()) return topics;
  if (!doc.is_array()) throw Error(fmt::format("话题列表的类型错误: {}", doc.type_name()));
  topics.reserve(doc.size());
  for (const Json& item : doc) topics.push_back(item.get<Topic>());
  return topics;
}

std::string EncodeEntry(const Topic& topic) {
  // Pretty-printing the object alone and indenting every line once more gives exactly
  // what printing the whole array would: line breaks occur only between tokens.
  const std::string body = common::DumpPretty(Json(topic));
  constexpr std::string_view kIndent = "  ";
  std::string out;
  out.reserve(body.size() + body.size() / 8 + kIndent.size());
  out.append(kIndent);
  std::size_t start = 0;
  for (std::size_t nl = body.find('\n'); nl != std::string::npos; nl = body.find('\n', start)) {
    out.append(body, start, nl + 1 - start).append(kIndent);
    start = nl + 1;
  }
  out.append(body, start);
  return out;
}

void JoinEntries(const std::vector<std::string_view>& entries, std::string& out) {
  out.clear();
  if (entries.empty()) {
    out.append("[]");
    return;
  }
  constexpr std::string_view kOpen = "[\n";
  constexpr std::string_view kSeparator = ",\n";
  constexpr std::string_view kClose = "\n]";
  std::size_t size = kOpen.size() + kClose.size();
  for (std::string_view e : entries) size += e.size() + kSeparator.size();
  out.reserve(size);
  out.append(kOpen);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.append(kSeparator);
    out.append(entries[i]);
  }
  out.append(kClose);
}

std::string EncodeDocument(const std::vector<Topic>& topics) {
  std::vector<std::string> encoded;
  encoded.reserve(topics.size());
  for (const Topic& t : topics) encoded.push_back(EncodeEntry(t));
  std::string out;
  JoinEntries({encoded.begin(), encoded.end()}, out);
  return out;
}

}  // namespace pendrel::topic
