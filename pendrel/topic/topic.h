#pragma once
// Topic: one entry of topics.json, and the document's text form.
//
// Field names are the file's keys. Times are optional zoned times: an empty one is the
// zero time, written "0001-01-01T00:00:00Z" (it lies outside what TimePoint can hold).
// Keys this version does not know are kept in `extra` and written after the known keys,
// so a file written by a newer version survives a rewrite by this one. The legacy key
// "jsonMode" is read and dropped.
//
//   std::vector<Topic> topics = ParseDocument(text);   // throws common::Error
//   std::string bytes = EncodeDocument(topics);          // the exact file form
//
// Plain values: thread-safe as any value type.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"

namespace pendrel::topic {

// The zero time is std::nullopt.
using Time = std::optional<common::ZonedTime>;

struct Topic {
  std::string id;
  std::string name;
  std::string description;
  std::string workDir;
  std::string toolId;
  std::string modelId;
  std::string providerId;
  std::string mode;
  std::string sessionType;
  bool hookCreated = false;
  std::string tag;
  std::string alias;                                    // left out when empty
  std::string parentId;                                 // left out when empty
  std::string apiProtocol;                              // left out when empty
  std::map<std::string, std::string> envVars;           // left out when empty
  std::map<std::string, std::string> acpConfigOptions;  // left out when empty
  std::string lastOutcome;                              // left out when empty
  Time lastReplyAt;                                     // always written
  Time lastActivityAt;                                  // always written
  Time createdAt;
  Time updatedAt;
  // Unknown keys in the order they were read (an object; empty for new topics).
  common::Json extra = common::Json::object();

  bool operator==(const Topic&) const = default;
};

// A record as the store hands it out: an immutable snapshot.
using TopicPtr = std::shared_ptr<const Topic>;

inline constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string FormatTime(const Time& time);
// Throws common::Error for a text that is not RFC 3339 or lies outside the years
// 1678..2261 (other than the zero time).
Time ParseTime(std::string_view text);

// Throw common::Error on a value of the wrong type (as a whole document then fails).
void to_json(common::Json& j, const Topic& topic);
void from_json(const common::Json& j, Topic& topic);

// The document: a JSON array of topics (null reads as empty). Throws common::Error.
std::vector<Topic> ParseDocument(std::string_view text);

// One topic as it stands inside the document's array: indented one level, no separator.
// Equal to the matching slice of common::DumpPretty of the whole array.
std::string EncodeEntry(const Topic& topic);
// Writes the document made of encoded entries into out, replacing its content but keeping
// its capacity (a store reuses one buffer for every save): "[]" when empty, no final
// line feed.
void JoinEntries(const std::vector<std::string_view>& entries, std::string& out);
std::string EncodeDocument(const std::vector<Topic>& topics);

}  // namespace pendrel::topic
