/*
 * These tables pin the filters that narrow topic lists and chat histories. The name, path and
 * state matchers are checked one at a time, then combined through FilterTopics, which gets the
 * whole list and has to return the survivors in their old order. The types filter is checked in
 * two steps: first the flags that ParseMCPTypesFilter reads from a string, then the exact JSON
 * that FilterChatHistory writes for such flags. A failing row prints its input, so it can be found
 * without an index.
 */
#include "pendrel-cli/mcp/filters.h"

#include <gtest/gtest.h>

namespace pcli::mcp {
namespace {

// A filter without wildcards matches anywhere in the name, so "api" finds "My API", while one with
// wildcards has to cover the whole name: "*api" fails on "api server" because text follows the
// match. Case is ignored beyond ASCII too, as the Greek row shows. An unclosed "[" matches
// nothing, not even a name that starts with "[", and "*" does not run across a backslash.
TEST(McpFilterTest, NameFilter) {
  const struct {
    const char* filter;
    const char* name;
    bool want;
  } cases[] = {
      {"*云助手*", "我的云助手项目", true},
      {"云助手", "我的云助手项目", true},
      {"*API*", "my api server", true},
      {"api", "My API", true},
      {"*api", "api server", false},
      {"a?i", "API", true},
      {"[", "[x", false},
      {"[", "anything", false},
      {"[ab]*", "Beta", true},
      {"*", "a\\b", false},
      {"ΣΟΦΊΑ", "σοφία", true},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WildcardMatchMCP(c.filter, c.name), c.want) << c.filter << " / " << c.name;
  }
}

TEST(McpFilterTest, PathFilter) {
  const struct {
    const char* filter;
    const char* dir;
    bool want;
  } cases[] = {
      {"C:\\Work\\Proj", "c:/work/proj/sub", true},
      {"c:/work/proj", "C:\\\\Work\\\\Proj", true},
      {"/home/u/", "/HOME/U/code", true},
      {"work/*", "/work/x", false},
      {"other", "/work/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathMatchMCP(c.filter, c.dir), c.want) << c.filter << " / " << c.dir;
  }
}

// The words are aliases and not general prefixes: "run" finds "running", yet "stop" does not find
// "stopped". "active" covers both running and idle, and blanks around a word and its case are
// ignored.
TEST(McpFilterTest, StateFilter) {
  const struct {
    const char* filter;
    const char* state;
    bool want;
  } cases[] = {
      {"运行中", "running", true}, {"运行中", "idle", false},   {" Run ", "running", true},
      {"active", "running", true}, {"活跃", "idle", true},      {"active", "stopped", false},
      {"ready", "idle", true},     {"已停止", "stopped", true}, {"启动中", "starting", true},
      {"error", "error", true},    {"ERROR", "Error", true},    {"error", "idle", false},
      {"stop", "Stopped", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchStateMCP(c.filter, c.state), c.want) << c.filter << " / " << c.state;
  }
}

TEST(McpFilterTest, FilterTopicsKeepsOrderAndNeedsEveryFilter) {
  auto topic = [](std::string name, std::string dir, std::string state) {
    bridge::Topic t;
    // The id copies the name before the next line moves it away; in the other order the id would
    // come from a moved-from string.
    t.id = name;
    t.name = std::move(name);
    t.work_dir = std::move(dir);
    t.session_state = std::move(state);
    return t;
  };
  const std::vector<bridge::Topic> all = {topic("api-b", "/w/b", "idle"),
                                          topic("web", "/w/web", "running"),
                                          topic("api-a", "/w/a", "running")};
  // Joining the ids into one string lets a single comparison check both which topics are kept and
  // their order.
  auto ids = [](const std::vector<bridge::Topic>& ts) {
    std::string out;
    for (const auto& t : ts) out += t.id + ";";
    return out;
  };
  EXPECT_EQ(ids(FilterTopics(all, "", "", "")), "api-b;web;api-a;");
  EXPECT_EQ(ids(FilterTopics(all, "api", "", "")), "api-b;api-a;");
  // "api" keeps api-b and api-a, then "run" drops the idle api-b, which leaves "api-a;".
  EXPECT_EQ(ids(FilterTopics(all, "api", "", "run")), "api-a;");
  EXPECT_EQ(ids(FilterTopics(all, "", "/W/", "active")), "api-b;web;api-a;");
  EXPECT_EQ(ids(FilterTopics(all, "api", "web", "")), "");
}

// An empty string selects everything except tool calls, but a string with only unknown words
// selects nothing. Blanks and empty entries are skipped, so " user , tool," sets two flags. Unlike
// the topic filters these words are case-sensitive: "User,ASSISTANT" sets none.
TEST(McpFilterTest, TypesFilterWords) {
  const struct {
    const char* types;
    TypesFilter want;
  } cases[] = {
      {"", {true, true, true, false}},
      {"tool", {false, false, false, true}},
      {" user , tool,", {true, false, false, true}},
      {"User,ASSISTANT", {false, false, false, false}},
      {"x", {false, false, false, false}},
      {"thinking,assistant", {false, true, true, false}},
  };
  for (const auto& c : cases) {
    const TypesFilter f = ParseMCPTypesFilter(c.types);
    EXPECT_EQ(f.user, c.want.user) << c.types;
    EXPECT_EQ(f.assistant, c.want.assistant) << c.types;
    EXPECT_EQ(f.thinking, c.want.thinking) << c.types;
    EXPECT_EQ(f.tool, c.want.tool) << c.types;
  }
}

// One turn with every member, in an order unlike the output's, and blanks to compact.
constexpr const char* kHistory = R"({"turns": [
  {"usage": {"inputTokens": 1}, "extra": 1, "toolCalls": [{"id": "c1", "tool": "read"}],
   "responses": [{"id": "r1", "type": "thinking", "content": "hmm"},
                 {"id": "r2", "type": "text", "content": "a <b> & c"},
                 {"id": "r3", "content": "no type"}],
   "question": "q?", "modelId": "m", "outcome": "done", "source": "cli",
   "timestamp": "2026-01-02T03:04:05.5Z", "id": "t1"},
  {"id": "t2", "responses": [{"type": "text", "content": "only text"}]}
 ], "total": 2, "offset": 0, "limit": 20, "hasLive": false, "systemNotes": [], "usage": null})";

TEST(McpFilterTest, ChatHistoryKeepsSelectedContent) {
  const std::string meta = R"("id":"t1","timestamp":"2026-01-02T03:04:05.5Z","source":"cli",)"
                           R"("outcome":"done","modelId":"m",)";
  // The second turn has no timestamp in the input but gets a null one in the output, while its
  // absent source, outcome and modelId stay absent.
  const std::string t2 = R"({"id":"t2","timestamp":null)";
  const std::string tail = R"(,"usage":null})";
  const std::string head =
      R"({"hasLive":false,"limit":20,"offset":0,"systemNotes":[],"total":2,"turns":[)";
  const std::string r1 = R"({"id":"r1","type":"thinking","content":"hmm"})";
  const std::string r2 = R"({"id":"r2","type":"text","content":"a \u003cb\u003e \u0026 c"})";
  const std::string r3 = R"({"id":"r3","content":"no type"})";
  const std::string only = R"({"type":"text","content":"only text"})";
  const struct {
    const char* types;
    std::string want;
  } cases[] = {
      {"", head + "{" + meta + R"("question":"q?","responses":[)" + r1 + "," + r2 + "," + r3 +
               R"(],"usage":{"inputTokens":1}},)" + t2 + R"(,"responses":[)" + only + "]}]" + tail},
      {"tool", head + "{" + meta +
                   R"("toolCalls":[{"id":"c1","tool":"read"}],"usage":{"inputTokens":1}},)" + t2 +
                   "}]" + tail},
      {"thinking", head + "{" + meta + R"("responses":[)" + r1 +
                       R"(],"usage":{"inputTokens":1}},)" + t2 + "}]" + tail},
      {"assistant", head + "{" + meta + R"("responses":[)" + r2 + "," + r3 +
                        R"(],"usage":{"inputTokens":1}},)" + t2 + R"(,"responses":[)" + only +
                        "]}]" + tail},
      {"x", head + "{" + meta + R"("usage":{"inputTokens":1}},)" + t2 + "}]" + tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterChatHistory(kHistory, ParseMCPTypesFilter(c.types)), c.want) << c.types;
  }
}

TEST(McpFilterTest, ChatHistoryThatDoesNotDecodeFails) {
  const TypesFilter all = ParseMCPTypesFilter("");
  for (const char* raw : {"", "[]", R"({"turns":{}})", R"({"turns":[1]})",
                          R"({"turns":[{"id":"t","responses":{}}]})", R"({"turns":[)"}) {
    EXPECT_THROW(FilterChatHistory(raw, all), std::exception) << raw;
  }
  // Only wrong types and broken JSON fail. A page that lacks its other members passes, and none
  // are added to it.
  EXPECT_EQ(FilterChatHistory(R"({"turns": []})", all), R"({"turns":[]})");
}

}  // namespace
}  // namespace pcli::mcp
