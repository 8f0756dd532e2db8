/*
 * Checks the printers and the grouping against exact text, using topics built in memory and string
 * streams. Column widths, blank lines and separators are part of the expected strings, so a layout
 * change has to be made here as well.
 */
#include "pendrel-cli/cmd/topic_cmds.h"

#include <sstream>

#include <gtest/gtest.h>

#include "pendrel-cli/cmd/resolve.h"

namespace pcli::cmd {
namespace {

using bridge::Topic;

// The short id equals the id here, which is why a detail block shows "i2 (i2)".
Topic T(const std::string& id, const std::string& name, const std::string& state,
        const std::string& parent = "") {
  Topic t;
  t.id = id;
  t.short_id = id;
  t.name = name;
  t.session_state = state;
  t.parent_id = parent;
  t.mode = "simple";
  t.tool_id = "bash";
  return t;
}

TEST(CliHistoryTest, RemovesOnlyCsiWithDigitsAndSemicolons) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[1;32mgreen\x1b[0m", "green"},
      {"\x1b[?25lhidden", "\x1b[?25lhidden"},  // private mode stays
      {"a\x1b[Kb\x1b[2Jc", "abc"},
      {"\x1b]0;title\x07x", "\x1b]0;title\x07x"},
      {"tail\x1b[12", "tail\x1b[12"},
      {"\x1b[\x1b[3mz", "\x1b[z"},
      {std::string("nul\0\x1b[m", 7), std::string("nul\0", 4)},
  };
  // The row with a NUL byte gives its length explicitly, since a plain literal would end at the
  // NUL; the byte itself must survive.
  for (const auto& c : cases) EXPECT_EQ(StripControlSequences(c.in), c.want);
}

TEST(CliOutputTest, QueueListing) {
  const Topic t = T("ab12cd34", "agent", "idle");
  struct Case {
    std::vector<std::string> items;
    const char* want;
  } cases[] = {
      {{}, "话题: agent (ab12cd34)\n队列为空\n"},
      {{"one", "two"}, "话题: agent (ab12cd34)\n队列消息数: 2\n\n[1] one\n[2] two\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    PrintQueue(out, t, {"id", c.items});
    EXPECT_EQ(out.str(), c.want);
  }
}

// Repeats the steps of the list command after fetching, namely filter by state, sort and group,
// and keeps only the name cells.
std::vector<std::string> NameCells(std::vector<Topic> topics, const std::string& state) {
  topics = FilterTopicsByState(topics, state);
  SortByState(topics);
  std::vector<std::string> cells;
  for (const auto& row : GroupTopics(topics)) cells.push_back(row.name_cell);
  return cells;
}

TEST(CliOutputTest, ListGroupsChildrenUnderParents) {
  const std::vector<Topic> family = {T("A", "A", "idle"), T("B", "B", "running", "A"),
                                     T("C", "C", "stopped", "A")};
  EXPECT_EQ(NameCells(family, ""), (std::vector<std::string>{"A #1", "  └─ B #2", "  └─ C #3"}));
  // The filter removes the parent A, so B is numbered from 1 instead of 2.
  EXPECT_EQ(NameCells(family, "run"), (std::vector<std::string>{"  └─ B #1"}));

  // Groups in the order of their first child; orphans count from 1; loose topics last.
  const std::vector<Topic> mixed = {T("L", "loose", "idle"), T("P", "P", "stopped"),
                                    T("X", "x", "running", "gone"), T("Q", "q", "idle", "P"),
                                    T("Y", "y", "running", "gone")};
  // Sorting gives loose, q, x, y, P. The first child met is q, so the group of P leads although P
  // itself sorts last; x and y follow under the absent parent "gone".
  EXPECT_EQ(NameCells(mixed, ""),
            (std::vector<std::string>{"P #1", "  └─ q #2", "  └─ x #1", "  └─ y #2", "loose"}));

  std::ostringstream out;
  PrintTopicList(out, {}, false);
  EXPECT_EQ(out.str(), "暂无匹配的话题\n");
}

// The state column is 6 wide: with the flag false the circle takes one column, the space one and
// the two Chinese characters two each.
TEST(CliOutputTest, ListTableLayout) {
  Topic t = T("ab12cd34", "shell", "idle");
  t.mode_type = "cli";
  t.work_dir = "/w";
  std::ostringstream out;
  PrintTopicList(out, {t}, false);
  EXPECT_EQ(out.str(),
            "STATE   ID        NAME   MODE    TYPE  TOOL  CONTEXT  WORK_DIR\n"
            "------  --------  -----  ------  ----  ----  -------  --------\n"
            "● 空闲  ab12cd34  shell  simple  cli   bash  —        /w      \n");
}

// Without filters the count line appears even for an empty list. With a filter the output switches
// to detail blocks, or to the notice when nothing matches.
TEST(CliOutputTest, StatusOverview) {
  const std::vector<Topic> topics = {T("s1", "stopped-one", "stopped"), T("i1", "idle-one", "idle"),
                                     T("i2", "idle-two", "idle")};
  std::ostringstream none;
  PrintStatusOverview(none, {}, "", "", "");
  EXPECT_EQ(none.str(), "共 0 个话题，0 个活跃\n\n");

  std::ostringstream all;
  PrintStatusOverview(all, topics, "", "", "");
  EXPECT_EQ(all.str(),
            "共 3 个话题，2 个活跃\n\n"
            "  ● 空闲  idle-one  [simple] bash\n"
            "  ● 空闲  idle-two  [simple] bash\n"
            "  ○ 已停止  stopped-one  [simple] bash\n");

  std::ostringstream idle;
  PrintStatusOverview(idle, topics, "", "", "idle");
  const std::string s = idle.str();
  EXPECT_NE(s.find("名称:     idle-one\n"), std::string::npos);
  // The separator stands between blocks, directly before the second topic.
  EXPECT_NE(s.find("\n---\nID:       i2 (i2)\n"), std::string::npos);
  EXPECT_EQ(s.find("stopped-one"), std::string::npos);

  std::ostringstream nothing;
  PrintStatusOverview(nothing, topics, "nope", "", "");
  EXPECT_EQ(nothing.str(), "暂无匹配的话题\n");
}

}  // namespace
}  // namespace pcli::cmd
