/*
 * Checks the mode table, the generated documents, the introduce.md parser and the file writers.
 * Generated texts are compared whole with golden files in testdata, so a change to a wording or a
 * newline in the templates needs the matching golden file changed too. Tests that touch the disk
 * use the ModesFiles fixture, which gives each one an empty directory of its own.
 */
#include "pendrel/modes/modes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/error.h"
#include "common/json.h"
#include "tests/support/source_path.h"
#include "tests/support/test_support.h"

namespace pendrel::modes {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::WriteText;

const fs::path kGolden = pendrel::test::SourcePath("pendrel/modes") / "testdata";
// Only printed into the generated text and not opened, so the golden files do not depend on the
// machine running the test.
constexpr char kWorkDir[] = "/home/dev/demo";
constexpr char kGit[] = "https://git.example.com/demo.git";
constexpr char kIssue[] = "https://issues.example.com/demo";
constexpr char kBug[] = "https://bugs.example.com/demo";

std::string Golden(const std::string& name) {
  // EXPECT rather than ASSERT, because ASSERT macros return without a value and cannot be used in
  // a function that returns a string.
  std::string text = ReadText(kGolden / name);
  EXPECT_FALSE(text.empty()) << "missing golden file " << name;
  return text;
}

class ModesFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running in parallel out of each other's
    // directories.
    dir_ = fs::temp_directory_path() /
           ("modes_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left; a path that does not
    // exist is not an error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST(ModesTable, JsonInOrder) {
  EXPECT_EQ(
      common::DumpCompact(common::Json(Modes())),
      R"([{"id":"simple","name":"简单应用","description":"快速原型、脚本、单功能模块，直接实现"},)"
      R"({"id":"project","name":"项目开发","description":"架构设计 + 任务分解 + 迭代开发"},)"
      R"({"id":"large","name":"超大型项目","description":"需求 → 架构 → 任务 → 开发 → 测试 → 代码审查 → 安全检查"}])");
}

// "LARGE" pins the exact-case comparison: its text shows "LARGE" as the mode name above the simple
// body.
TEST(ModesIntroduce, GoldenTexts) {
  const struct {
    std::string mode, description, golden;
  } cases[] = {
      {"simple", "命令行小工具", "introduce_simple.md"},
      {"project", "团队任务看板", "introduce_project.md"},
      {"large", "在线交易平台", "introduce_large.md"},
      {"LARGE", "大小写不同的模式", "introduce_unknown.md"},
      {"project", "", "introduce_no_description.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(GenerateConfigMD("演示项目", c.description, "Claude Code", c.mode, kWorkDir),
              Golden(c.golden));
  }
}

// Runs over every mode because the body after the description differs, and none of it may leak
// into the parsed values.
TEST(ModesIntroduce, ParseRoundTrips) {
  for (const Mode& m : Modes()) {
    const IntroduceInfo info =
        ParseIntroduceMD(GenerateConfigMD("演示项目", "一句话介绍", "Codex", m.id, kWorkDir));
    EXPECT_EQ(info.name, "演示项目") << m.id;
    EXPECT_EQ(info.description, "一句话介绍") << m.id;
  }
}

// In the first case the opening quote is skipped for want of a title, "\r" and the extra spaces
// are trimmed, and the blank, quote, rule and "##" lines are passed over before the description is
// taken. In the second, "#" without a space is no title, so the text after it is ignored as well.
TEST(ModesIntroduce, ParseEdgeCases) {
  const struct {
    std::string text, name, description;
  } cases[] = {
      {"> 引言\n#  标题 \r\n\r\n> 引用\n---\n## 小节\n  说明文字  \n下一行", "标题", "说明文字"},
      {"#没有空格\n正文", "", ""},
      {"# 只有标题\n\n---\n", "只有标题", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const IntroduceInfo info = ParseIntroduceMD(c.text);
    EXPECT_EQ(info.name, c.name) << c.text;
    EXPECT_EQ(info.description, c.description) << c.text;
  }
}

TEST(ModesWorkflow, GoldenTexts) {
  // The loop variable is a std::string so that the golden file names can be joined with +, which
  // two character pointers do not allow.
  for (const std::string mode : {"simple", "project", "large"}) {
    SCOPED_TRACE(mode);
    const std::string plain = Golden("workflow_" + mode + ".md");
    EXPECT_EQ(GenerateWorkflowMD(mode, "", "", ""), plain);
    EXPECT_EQ(GenerateWorkflowMD(mode, "", "", kBug), plain);
    EXPECT_EQ(GenerateWorkflowMD(mode, kGit, kIssue, kBug),
              Golden("workflow_" + mode + "_links.md"));
  }
  // Unlike introduce.md, this text does not print the mode name, so an unknown mode matches the
  // simple golden file exactly.
  EXPECT_EQ(GenerateWorkflowMD("LARGE", "", "", ""), Golden("workflow_simple.md"));
}

TEST(ModesWorkflow, LinksListOnlyGivenAddresses) {
  const std::string text = GenerateWorkflowMD("simple", "", kIssue, "");
  // Searching through to the quote mark proves that the Issue bullet is the only entry and that
  // one blank line follows the list.
  EXPECT_NE(text.find("## 云开发平台\n\n- **提交 Issue：** " + std::string(kIssue) + "\n\n> "),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("- **Git 仓库：**"), std::string::npos);
  EXPECT_EQ(text.find("- **提交 Bug：**"), std::string::npos);
}

TEST_F(ModesFiles, TasksAndBugsTemplates) {
  const struct {
    std::string mode, golden;
  } cases[] = {
      {"simple", "tasks_simple.md"},
      {"project", "tasks_project.md"},
      {"large", "tasks_large.md"},
      {"LARGE", "tasks_simple.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Without this the file from the previous case would be kept and the next comparison would see
    // the wrong template.
    fs::remove_all(dir_ / "docs");
    WriteTasksMD(dir_, c.mode);
    EXPECT_EQ(ReadText(dir_ / "docs" / "tasks.md"), Golden(c.golden));
  }
  WriteBugsMD(dir_);
  EXPECT_EQ(ReadText(dir_ / "docs" / "bugs.md"), Golden("bugs.md"));
}

TEST_F(ModesFiles, WritesOnlyMissingFiles) {
  WriteText(dir_ / "introduce.md", "mine");
  WriteIntroduceMD(dir_, "演示项目", "介绍", "Claude Code", "project");
  WriteWorkflowMD(dir_, "project");
  WriteTasksMD(dir_, "project");
  EXPECT_EQ(ReadText(dir_ / "introduce.md"), "mine");
  EXPECT_EQ(ReadText(dir_ / "workflow.md"), GenerateWorkflowMD("project", "", "", ""));
  EXPECT_EQ(ReadText(dir_ / "docs" / "tasks.md"), Golden("tasks_project.md"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "workflow.md").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions together with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  WriteText(dir_ / "docs" / "tasks.md", "edited");
  // Uses another mode than the first write, so an overwrite could not go unnoticed.
  WriteTasksMD(dir_, "large");
  EXPECT_EQ(ReadText(dir_ / "docs" / "tasks.md"), "edited");

  fs::remove(dir_ / "introduce.md");
  WriteIntroduceMD(dir_, "演示项目", "介绍", "Claude Code", "project");
  EXPECT_EQ(ReadText(dir_ / "introduce.md"),
            GenerateConfigMD("演示项目", "介绍", "Claude Code", "project", dir_.string()));
}

TEST_F(ModesFiles, FailuresThrow) {
  // The parent folder does not exist, and WriteIntroduceMD does not create it; only docs/ is made
  // on demand.
  EXPECT_THROW(WriteIntroduceMD(dir_ / "missing", "n", "", "t", "simple"), common::Error);
  // A regular file named docs makes creating the folder fail, which both writers below depend on.
  WriteText(dir_ / "docs", "a file where the folder belongs");
  EXPECT_THROW(WriteTasksMD(dir_, "simple"), common::Error);
  EXPECT_THROW(WriteBugsMD(dir_), common::Error);
}

}  // namespace
}  // namespace pendrel::modes
