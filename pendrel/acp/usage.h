#pragma once
// Token and context usage of each topic's agent, fed by the "usage" and "msg_usage"
// events the clients report. In memory only; every record handed out is a copy.
// usageStore is thread-safe; the other functions are pure.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/timefmt.h"
#include "pendrel/acp/event_kind.h"

namespace pendrel::acp {

struct TopicUsage {
  std::int64_t contextUsed = 0;
  std::int64_t contextSize = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t totalTokens = 0;
  double cost = 0;  // as reported; a currency given with it is not kept
  common::ZonedTime updatedAt{};
  EventKind source = EventKind::kUnknown;  // the report that last changed it (by its name)
};

// Keys in the order above; updatedAt as RFC 3339 with fraction and offset.
void to_json(common::Json& j, const TopicUsage& u);

// A copy, or nothing for nothing.
std::optional<TopicUsage> Clone(const TopicUsage* u);

// A usage report as read: every key optional (0 when absent or null).
struct usagePayload {
  std::int64_t used = 0, size = 0, contextUsed = 0, contextSize = 0, contextWindow = 0,
               maxTokens = 0;
  std::int64_t inputTokens = 0, input_tokens = 0, promptTokens = 0;
  std::int64_t outputTokens = 0, output_tokens = 0, completionTokens = 0;
  std::int64_t totalTokens = 0, total_tokens = 0, cacheCreation = 0;
  double totalCost = 0;
  double costAmount = 0;                // cost.amount
  std::shared_ptr<usagePayload> usage;  // the nested report (same shape), when present
};

// Throws common::Error when the data is not an object of that shape or any key has a
// value of another type.
usagePayload parseUsagePayload(std::string_view data);

// The report's record, or nothing when it carries no values. Values come from the
// nested usage object alone when there is one.
std::optional<TopicUsage> normalizeUsage(std::string_view data, EventKind kind,
                                         const common::ZonedTime& now);

// old with every non-zero figure of report taken over; updatedAt and source always.
TopicUsage merge(const TopicUsage& old, const TopicUsage& report);

class usageStore {
 public:
  std::optional<TopicUsage> get(const std::string& topic_id) const;
  std::map<std::string, TopicUsage> all() const;
  void clear(const std::string& topic_id);
  // The merged record when the report gave values, else nothing (unreadable data too).
  std::optional<TopicUsage> apply(const std::string& topic_id, std::string_view data,
                                  EventKind kind);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TopicUsage> m_;  // guarded by mu_
};

}  // namespace pendrel::acp
