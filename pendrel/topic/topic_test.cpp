#include "pendrel/topic/topic.h"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "tests/support/source_path.h"

namespace pendrel::topic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

const fs::path kFixture = pendrel::test::SourcePath("pendrel/topic") / "testdata" / "topics.json";

// A zoned time from its local calendar reading, independent of the parser under test.
common::ZonedTime At(int y, unsigned mo, unsigned d, int h, int mi, int s, long ns,
                     int offset_minutes) {
  const auto local = sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) +
                     nanoseconds(ns);
  return {local - minutes(offset_minutes), offset_minutes * 60};
}

// The three records of testdata/topics.json: two topics and a sub-topic of the first.
std::vector<Topic> FixtureTopics() {
  Topic a;
  a.id = "3f2a8c1e-0b7d-4e5a-9c6f-1d2e3f4a5b6c";
  a.name = "后端 <api> & docs";
  a.workDir = "/home/dev/shop";
  a.toolId = "claude";
  a.mode = "simple";
  a.sessionType = "cli";
  a.hookCreated = true;
  a.tag = "work";
  a.createdAt = At(2026, 1, 2, 15, 4, 5, 123456789, 8 * 60);
  a.updatedAt = At(2026, 1, 2, 15, 4, 5, 500000000, 8 * 60);

  Topic b;
  b.id = "8b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d";
  b.name = "remote";
  b.description = "runs on the build box";
  b.workDir = "ssh://dev@build.example:2222/srv/app";
  b.toolId = "codex";
  b.modelId = "gpt-5";
  b.providerId = "openai-main";
  b.mode = "project";
  b.sessionType = "acp";
  b.apiProtocol = "responses";
  b.envVars = {{"Z_LAST", ""}, {"HTTP_PROXY", "http://127.0.0.1:8080/?a=1&b=2"}, {"A_FIRST", "1"}};
  b.acpConfigOptions = {{"model", "gpt-5"}, {"mode", "plan"}};
  b.lastOutcome = "end_turn";
  b.lastReplyAt = At(2026, 3, 4, 5, 6, 7, 250000000, -5 * 60);
  b.lastActivityAt = At(2026, 3, 4, 10, 6, 8, 0, 0);
  b.createdAt = At(2025, 12, 31, 23, 59, 59, 0, 0);
  b.updatedAt = b.lastReplyAt;

  Topic a1 = a;
  a1.id = "c0ffee00-1234-4abc-9def-00112233aabb";
  a1.name = "review";
  a1.alias = "审阅";
  a1.parentId = a.id;
  a1.createdAt = a1.updatedAt = At(2026, 1, 3, 9, 0, 0, 1000, 8 * 60);
  return {a, b, a1};
}

TEST(TopicDocumentTest, FixtureBytesBothWays) {
  const std::string want = common::ReadFile(kFixture);
  EXPECT_EQ(EncodeDocument(FixtureTopics()), want);
  EXPECT_EQ(ParseDocument(want), FixtureTopics());
  EXPECT_EQ(EncodeDocument({}), "[]");
}

// The store joins cached entries instead of printing the whole array; both must agree
// on everything the printer escapes or replaces.
TEST(TopicDocumentTest, EntriesMatchWholeArrayPrinter) {
  std::vector<Topic> topics = FixtureTopics();
  topics[0].name = "ctl \x01\t\n\"q\" \\ \x7f";
  topics[0].description = "bad utf8 \xff\xfe end \xe4\xb8";
  topics[1].tag = "line\xE2\x80\xA8sep\xE2\x80\xA9 <script>";
  topics[2].extra = common::Json::parse(
      R"({"future":{"nested":[1,2.5,{"k":null}],"empty":{},"list":[]},"flag":true,"s":"<&>"})");
  common::Json array = common::Json::array();
  for (const Topic& t : topics) array.push_back(t);
  EXPECT_EQ(EncodeDocument(topics), common::DumpPretty(array));
}

TEST(TopicDocumentTest, UnknownKeysKeptAfterKnownOnes) {
  const std::string input = R"([{"future":{"a":[1,{"b":2}]},"id":"x","jsonMode":true,
    "name":"n","zeta":"<z>","sessionType":"cli","envVars":{"b":"2","a":"1"}}])";
  const std::vector<Topic> topics = ParseDocument(input);
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0].extra.dump(), R"({"future":{"a":[1,{"b":2}]},"zeta":"<z>"})");
  const std::string out = EncodeDocument(topics);
  EXPECT_EQ(out.find("jsonMode"), std::string::npos);
  EXPECT_LT(out.find("\"updatedAt\""), out.find("\"future\""));
  EXPECT_LT(out.find("\"future\""), out.find("\"zeta\": \"\\u003cz\\u003e\""));
  EXPECT_LT(out.find("\"a\": \"1\""), out.find("\"b\": \"2\""));
  EXPECT_EQ(ParseDocument(out), topics);
  EXPECT_EQ(EncodeDocument(ParseDocument(out)), out);
}

TEST(TopicDocumentTest, MissingTimesAndNullsReadAsEmpty) {
  const std::vector<Topic> topics =
      ParseDocument(R"([{"id":"x","name":null,"createdAt":null,"envVars":null}])");
  ASSERT_EQ(topics.size(), 1u);
  EXPECT_EQ(topics[0].name, "");
  EXPECT_FALSE(topics[0].createdAt.has_value());
  EXPECT_FALSE(topics[0].lastReplyAt.has_value());
  EXPECT_NE(EncodeDocument(topics).find(R"("lastReplyAt": "0001-01-01T00:00:00Z")"),
            std::string::npos);
  EXPECT_TRUE(ParseDocument("null").empty());
}

TEST(TopicDocumentTest, MalformedDocumentsFail) {
  for (const char* text : {
           "",
           "[",
           "{}",
           "[1]",
           "[null]",
           R"([{"name":5}])",
           R"([{"hookCreated":"yes"}])",
           R"([{"jsonMode":"yes"}])",
           R"([{"envVars":{"a":1}}])",
           R"([{"createdAt":"yesterday"}])",
           R"([{"createdAt":5}])",
           R"([{"createdAt":"1500-01-01T00:00:00Z"}])",
           R"([{"createdAt":"9999-12-31T23:59:59Z"}])",
       }) {
    EXPECT_THROW(ParseDocument(text), common::Error) << text;
  }
}

}  // namespace
}  // namespace pendrel::topic
