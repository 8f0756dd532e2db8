/*
 * Pins the exact text of the console formats. Number formats are checked at their rounding and
 * unit limits, the table under both width rules, and the topic block once with its optional fields
 * filled and once nearly empty.
 */
#include "pendrel-cli/cmd/output.h"

#include <sstream>

#include <gtest/gtest.h>

namespace pcli::cmd {
namespace {

TEST(CliOutputTest, TokenAndContextFormats) {
  // 999999 is the last value shown in k and 1000000 the first in M. 1250000 is exactly 1.25 in
  // binary, so the tie goes to the even digit: 1.2.
  const std::pair<std::int64_t, const char*> tokens[] = {
      {999, "999"},      {1000, "1k"},      {45000, "45k"},    {999999, "999k"},
      {1000000, "1.0M"}, {1234567, "1.2M"}, {1250000, "1.2M"}, {-5, "-5"}};
  for (const auto& [n, want] : tokens) EXPECT_EQ(FormatTokens(n), want) << n;
  struct Case {
    std::int64_t used, size;
    const char* want;
  } cases[] = {
      {0, 0, "—"},
      {5, -1, "—"},
      {1500, 1000, "1k/1k 150%"},
      {1250000, 2000000, "1.2M/2.0M 62%"},  // the exact half rounds to even
      {1350000, 2000000, "1.4M/2.0M 67%"},
      {45000, 200000, "45k/200k 22%"},
      {999, 999999, "999/999k 0%"},
      {1234567, 1000000, "1.2M/1.0M 123%"},
      {INT64_MAX / 2, INT64_MAX, "4611686018427.4M/9223372036854.8M 49%"},  // no overflow
  };
  for (const auto& c : cases) EXPECT_EQ(FormatContext(c.used, c.size), c.want) << c.used;
}

TEST(CliOutputTest, TableAlignsByDisplayWidth) {
  // With ambiguous characters counted as two, "● 空闲" grows from 6 to 7 columns and "└─ b #2" from
  // 7 to 9, which widens the first two columns.
  struct Case {
    bool ambiguous_wide;
    const char* want;
  } cases[] = {
      {false,
       "STATE   NAME     X\n"
       "------  -------  -\n"
       "● 空闲  中文名   1  extra\n"
       "○ a     └─ b #2   \n"},
      {true,
       "STATE    NAME       X\n"
       "-------  ---------  -\n"
       "● 空闲  中文名     1  extra\n"
       "○ a     └─ b #2   \n"},
  };
  for (const auto& c : cases) {
    // Passing the flag explicitly keeps the result independent of the console the test runs in.
    Table t({"STATE", "NAME", "X"}, c.ambiguous_wide);
    // The fourth cell has no header: it is printed after the usual two blanks and adds nothing to
    // the header or rule line. The empty cell in the next row is still padded to one blank.
    t.AddRow({"● 空闲", "中文名", "1", "extra"});
    t.AddRow({"○ a", "└─ b #2", ""});
    std::ostringstream out;
    t.Print(out);
    EXPECT_EQ(out.str(), c.want) << c.ambiguous_wide;
  }
}

TEST(CliOutputTest, TopicDetailBlock) {
  bridge::Topic t;
  t.id = "11111111-2222-3333-4444-555555555555";
  t.short_id = "11111111";
  t.name = "shell";
  t.session_state = "running";
  t.session_status = "$ ls";
  t.mode = "simple";
  t.mode_type = "cli";
  t.tool_id = "bash";
  t.work_dir = "/w";
  t.cols = 120;
  t.rows = 40;
  t.context_used = 45000;
  t.context_size = 200000;
  t.last_outcome = "end_turn";
  t.parent_id = "p";
  // The second tag contains a blank, which shows that the output does not mark tag borders.
  t.tags = {"a", "b c"};
  std::ostringstream out;
  PrintTopicDetail(out, t);
  EXPECT_EQ(out.str(),
            "ID:       11111111 (11111111-2222-3333-4444-555555555555)\n"
            "名称:     shell\n"
            "描述:     \n"
            "状态:     ● 运行中\n"
            "附加状态: $ ls\n"
            "模式:     simple (cli)\n"
            "工具:     bash\n"
            "工作目录: /w\n"
            "终端尺寸: 120x40\n"
            "上下文:   45k/200k 22%\n"
            "近况:     end_turn\n"
            "父话题:   p\n"
            "标签:     [a b c]\n");

  // With mode type "acp" the terminal size line must be missing, and so must the other conditional
  // lines; an empty session state is expected to read as stopped.
  bridge::Topic bare;
  bare.mode_type = "acp";
  std::ostringstream out2;
  PrintTopicDetail(out2, bare);
  EXPECT_EQ(out2.str(),
            "ID:        ()\n名称:     \n描述:     \n状态:     ○ 已停止\n模式:      (acp)\n"
            "工具:     \n工作目录: \n");
}

}  // namespace
}  // namespace pcli::cmd
