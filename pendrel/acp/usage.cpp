/*
 * Reads usage reports from JSON text and keeps one merged record per topic. usageStore::apply
 * hands the text to normalizeUsage, which parses it into a usagePayload holding the alternative
 * spellings of each figure and picks the first non-zero one; merge then folds the result into the
 * stored record. Zero means "not given" throughout, so a reported zero never replaces an earlier
 * figure. The store's map is the only shared state, and its lock is taken after parsing.
 */
#include "pendrel/acp/usage.h"

#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json_fields.h"

namespace pendrel::acp {
namespace {

[[noreturn]] void ThrowType(std::string_view key, std::string_view want) {
  throw common::Error(fmt::format("usage report: {} is not {}", key, want));
}

// Absent and null keys read as 0; a member of another type (an integer beyond int64
// too) fails the whole report.
[[noreturn]] void WrongType(std::string_view key, common::JsonKind want, const common::Json&) {
  if (want == common::JsonKind::kNumber) ThrowType(key, "a number");
  if (want == common::JsonKind::kObject) ThrowType(key, "an object");
  ThrowType(key, "an integer");
}

constexpr common::JsonFields kFields(WrongType);

usagePayload ReadPayload(const common::Json& j) {
  usagePayload p;
  // A JSON null reads as a report without values, while an array, string or number throws.
  if (j.is_null()) return p;
  if (!j.is_object()) ThrowType("the report", "an object");
  // The rows point into p, so one loop fills all the integer fields; a new integer key needs both
  // a field and a row here.
  const std::pair<const char*, std::int64_t*> ints[] = {
      {"used", &p.used},
      {"size", &p.size},
      {"contextUsed", &p.contextUsed},
      {"contextSize", &p.contextSize},
      {"contextWindow", &p.contextWindow},
      {"maxTokens", &p.maxTokens},
      {"inputTokens", &p.inputTokens},
      {"input_tokens", &p.input_tokens},
      {"promptTokens", &p.promptTokens},
      {"outputTokens", &p.outputTokens},
      {"output_tokens", &p.output_tokens},
      {"completionTokens", &p.completionTokens},
      {"totalTokens", &p.totalTokens},
      {"total_tokens", &p.total_tokens},
      {"cacheCreation", &p.cacheCreation},
  };
  for (const auto& [key, field] : ints) kFields.Read(j, key, *field);
  kFields.Read(j, "totalCost", p.totalCost);
  if (const common::Json* cost = kFields.Object(j, "cost")) {
    kFields.Read(*cost, "amount", p.costAmount);
  }
  if (const common::Json* usage = kFields.Object(j, "usage")) {
    // The nested report is read by the same rules, so a wrong type inside it fails the outer
    // report too.
    p.usage = std::make_shared<usagePayload>(ReadPayload(*usage));
  }
  return p;
}

template <typename T>
T FirstNonZero(std::initializer_list<T> values) {
  // The order of the list is the priority: {0, 7, 9} gives 7, and a list of zeros gives 0.
  for (T v : values) {
    if (v != 0) return v;
  }
  return 0;
}

}  // namespace

void to_json(common::Json& j, const TopicUsage& u) {
  j = common::Json{{"contextUsed", u.contextUsed},
                   {"contextSize", u.contextSize},
                   {"inputTokens", u.inputTokens},
                   {"outputTokens", u.outputTokens},
                   {"totalTokens", u.totalTokens},
                   {"cost", u.cost},
                   {"updatedAt", common::FormatRfc3339Nano(u.updatedAt)},
                   {"source", std::string(ToName(u.source))}};
}

std::optional<TopicUsage> Clone(const TopicUsage* u) {
  if (u == nullptr) return std::nullopt;
  return *u;
}

usagePayload parseUsagePayload(std::string_view data) {
  common::Json j;
  try {
    j = common::ParseJson(data);
  } catch (const common::Error& e) {
    // Only parse failures need this prefix; the type errors ReadPayload throws already begin with
    // "usage report".
    throw common::Error::Wrap("usage report", e);
  }
  return ReadPayload(j);
}

std::optional<TopicUsage> normalizeUsage(std::string_view data, EventKind kind,
                                         const common::ZonedTime& now) {
  if (data.empty()) return std::nullopt;
  usagePayload top;
  try {
    top = parseUsagePayload(data);
  } catch (const common::Error&) {
    return std::nullopt;
  }
  // Figures are not mixed across levels: {"size":100,"usage":{"inputTokens":5}} yields a
  // contextSize of 0, because size sits outside the nested object.
  const usagePayload& p = top.usage ? *top.usage : top;
  TopicUsage r;
  r.inputTokens = FirstNonZero({p.inputTokens, p.input_tokens, p.promptTokens});
  r.outputTokens = FirstNonZero({p.outputTokens, p.output_tokens, p.completionTokens});
  // Input and output must be settled first, as their sum stands in for a missing total: 120 and 30
  // give 150. contextUsed in turn falls back to this total, so it has to come after.
  r.totalTokens = FirstNonZero({p.totalTokens, p.total_tokens, r.inputTokens + r.outputTokens});
  r.contextUsed = FirstNonZero({p.used, p.contextUsed, p.cacheCreation, r.totalTokens});
  r.contextSize = FirstNonZero({p.size, p.contextSize, p.contextWindow, p.maxTokens});
  r.cost = FirstNonZero({p.costAmount, p.totalCost});
  // Input and output need no test of their own, since a positive count in either already makes
  // totalTokens non-zero.
  if (r.contextUsed == 0 && r.contextSize == 0 && r.totalTokens == 0 && r.cost == 0) {
    return std::nullopt;
  }
  r.updatedAt = now;
  r.source = kind;
  return r;
}

TopicUsage merge(const TopicUsage& old, const TopicUsage& report) {
  TopicUsage m = old;
  // Takes a figure only when it is non-zero: an old total of 150 with cost 0.2, merged with a
  // report of total 0 and cost 0.3, gives 150 and 0.3.
  auto take = [](auto& into, auto value) {
    if (value != 0) into = value;
  };
  take(m.contextUsed, report.contextUsed);
  take(m.contextSize, report.contextSize);
  take(m.inputTokens, report.inputTokens);
  take(m.outputTokens, report.outputTokens);
  take(m.totalTokens, report.totalTokens);
  take(m.cost, report.cost);
  m.updatedAt = report.updatedAt;
  m.source = report.source;
  return m;
}

std::optional<TopicUsage> usageStore::get(const std::string& topic_id) const {
  // A shared lock lets readers run side by side; the copy is made before it is released.
  std::shared_lock lock(mu_);
  auto it = m_.find(topic_id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, TopicUsage> usageStore::all() const {
  std::shared_lock lock(mu_);
  return m_;
}

void usageStore::clear(const std::string& topic_id) {
  std::unique_lock lock(mu_);
  // Erasing an unknown topic does nothing; after a clear, the topic's next report is stored as it
  // is instead of being merged.
  m_.erase(topic_id);
}

std::optional<TopicUsage> usageStore::apply(const std::string& topic_id, std::string_view data,
                                            EventKind kind) {
  auto report = normalizeUsage(data, kind, common::ToLocal(common::Now()));
  if (!report) return std::nullopt;
  // The exclusive lock covers both the look-up and the update, so two reports arriving together
  // for one topic are merged one after the other and neither is lost.
  std::unique_lock lock(mu_);
  auto it = m_.find(topic_id);
  if (it == m_.end()) {
    m_.emplace(topic_id, *report);
    return report;
  }
  it->second = merge(it->second, *report);
  return it->second;
}

}  // namespace pendrel::acp
