#include "pendrel/acp/usage.h"

#include <gtest/gtest.h>

namespace pendrel::acp {
namespace {

// contextUsed, contextSize, inputTokens, outputTokens, totalTokens, cost
struct Figures {
  std::int64_t used, size, in, out, total;
  double cost;
  bool operator==(const Figures&) const = default;
};

Figures Of(const TopicUsage& u) {
  return {u.contextUsed, u.contextSize, u.inputTokens, u.outputTokens, u.totalTokens, u.cost};
}

TEST(AcpUsageTest, ReportsAreReadAndMerged) {
  const std::string context =
      R"({"used":5000,"size":200000,"cost":{"amount":0.12,"currency":"USD"}})";
  struct Case {
    std::string name;
    std::string prior;  // an earlier "usage" report, or empty
    EventKind type;
    std::string data;
    std::optional<Figures> want;
  } cases[] = {
      {"context report", "", EventKind::kUsage, context, Figures{5000, 200000, 0, 0, 0, 0.12}},
      {"prompt result after context", context, EventKind::kMsgUsage,
       R"({"stopReason":"end_turn","usage":{"inputTokens":100,"outputTokens":20}})",
       Figures{120, 200000, 100, 20, 120, 0.12}},
      {"only input tokens", "", EventKind::kUsage, R"({"inputTokens":7})",
       Figures{7, 0, 7, 0, 7, 0}},
      {"nested usage alone counts", "", EventKind::kMsgUsage,
       R"({"used":9,"usage":{"input_tokens":3,"completionTokens":4}})", Figures{7, 0, 3, 4, 7, 0}},
      {"fallback names", "", EventKind::kUsage,
       R"({"contextWindow":1000,"cacheCreation":50,"totalCost":1.5})",
       Figures{50, 1000, 0, 0, 0, 1.5}},
      {"total given", "", EventKind::kUsage,
       R"({"total_tokens":10,"inputTokens":1,"outputTokens":2})", Figures{10, 0, 1, 2, 10, 0}},
      {"null values are absent", "", EventKind::kUsage, R"({"used":null,"size":8,"cost":null})",
       Figures{0, 8, 0, 0, 0, 0}},
      {"result without counts", "", EventKind::kMsgUsage, R"({"stopReason":"end_turn"})",
       std::nullopt},
      {"all zero", context, EventKind::kUsage, R"({"used":0,"size":0})", std::nullopt},
      {"cost as a bare number", "", EventKind::kUsage, R"({"used":5000,"cost":0.5})", std::nullopt},
      {"text for an integer", "", EventKind::kUsage, R"({"used":"5000"})", std::nullopt},
      {"fraction for an integer", "", EventKind::kUsage, R"({"used":1.5})", std::nullopt},
      {"usage not an object", "", EventKind::kMsgUsage, R"({"used":5,"usage":[1]})", std::nullopt},
      {"not an object", "", EventKind::kUsage, "[1]", std::nullopt},
      {"not JSON", "", EventKind::kUsage, "{used", std::nullopt},
      {"empty", "", EventKind::kUsage, "", std::nullopt},
  };
  for (const Case& c : cases) {
    usageStore store;
    if (!c.prior.empty()) {
      ASSERT_TRUE(store.apply("t", c.prior, EventKind::kUsage)) << c.name;
    }
    const auto got = store.apply("t", c.data, c.type);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(Of(*got), *c.want) << c.name;
    EXPECT_EQ(got->source, c.type) << c.name;
    EXPECT_EQ(Of(*store.get("t")), *c.want) << c.name;
  }
}

TEST(AcpUsageTest, IgnoredReportLeavesTheRecord) {
  usageStore store;
  ASSERT_TRUE(store.apply("t", R"({"used":5})", EventKind::kUsage));
  EXPECT_FALSE(store.apply("t", R"({"used":"x"})", EventKind::kMsgUsage));
  EXPECT_EQ(store.get("t")->source, EventKind::kUsage);
  EXPECT_EQ(store.all().size(), 1u);
  store.clear("t");
  EXPECT_FALSE(store.get("t"));
  EXPECT_TRUE(store.all().empty());
}

TEST(AcpUsageTest, JsonKeysInOrder) {
  TopicUsage u{1, 2, 3, 4, 5, 0.25, {}, EventKind::kUsage};
  u.updatedAt = *common::ParseRfc3339("2026-01-02T15:04:05.5+08:00");
  EXPECT_EQ(common::Json(u).dump(),
            R"({"contextUsed":1,"contextSize":2,"inputTokens":3,"outputTokens":4,"totalTokens":5,)"
            R"("cost":0.25,"updatedAt":"2026-01-02T15:04:05.5+08:00","source":"usage"})");
  EXPECT_FALSE(Clone(nullptr));
  EXPECT_EQ(Clone(&u)->source, EventKind::kUsage);
}

}  // namespace
}  // namespace pendrel::acp
