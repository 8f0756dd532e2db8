#include "pendrel/hooks/hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pendrel::hooks {
namespace {

namespace fs = std::filesystem;
using test::ReadText;
using test::WriteText;

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

const std::string kSimpleCreate = Lines({
    "你好！请先阅读以下文件了解项目信息：",
    "1. `introduce.md` — 项目介绍（如存在）",
    "2. `workflow.md` — 工作规范（如存在）",
    "",
    "了解后直接开始实现任务。",
    "工作目录：{WORK_DIR}",
});
const std::string kProjectCreate = Lines({
    "你好！请先阅读以下文件了解项目信息：",
    "1. `introduce.md` — 项目介绍",
    "2. `workflow.md` — **必读**，工作规范和流程",
    "",
    "然后按工作流程从 **Phase 0（需求确认）** 开始，与我确认核心需求后输出 "
    "`docs/requirements.md`，等待我确认后再继续。",
    "工作目录：{WORK_DIR}",
});
const std::string kLargeCreate = Lines({
    "你好！请先阅读以下文件了解项目信息：",
    "1. `introduce.md` — 项目介绍",
    "2. `workflow.md` — **必读**，工作规范和流程",
    "",
    "然后严格按照 7 个 Phase 执行，从 **Phase 1（需求分析）** 开始，创建 "
    "`docs/requirements.md`，整理所有需求后等待我确认再继续。",
    "工作目录：{WORK_DIR}",
});
const std::string kSimpleOpen = Lines({
    "继续在以下目录工作：{WORK_DIR}",
    "",
    "请将此目录作为项目根目录。",
    "",
    "**请检查以下文件（如存在）：**",
    "1. `introduce.md` — 项目介绍",
    "2. `workflow.md` — 工作规范",
    "3. `docs/tasks.md` — 当前任务进度，完成后及时更新（含完成时间）",
});
const std::string kProjectOpen = Lines({
    "继续在以下目录工作：{WORK_DIR}",
    "",
    "**请优先阅读以下文件恢复上下文：**",
    "1. `introduce.md` — 项目介绍",
    "2. `workflow.md` — **必读**，工作规范（含 git 提交规则）",
    "3. `docs/requirements.md` — 已确认需求（如存在）",
    "4. `docs/architecture.md` — 系统架构（如存在）",
    "5. `docs/tasks.md` — 当前任务进度",
    "",
    "**严格按 workflow.md 规范工作。完成任务后立即更新 `docs/tasks.md`（含完成时间）。**",
    "如需求有变更，同步更新 `docs/requirements.md`；如涉及架构变更，同步更新 "
    "`docs/architecture.md`。",
});
const std::string kLargeOpen = Lines({
    "继续在以下目录工作：{WORK_DIR}",
    "",
    "**请优先阅读以下文件恢复上下文：**",
    "1. `introduce.md` — 项目介绍",
    "2. `workflow.md` — **必读**，工作规范（含 git 提交规则）",
    "3. `docs/architecture.md` — 系统架构",
    "4. `docs/tasks.md` — 当前 Phase 进度",
    "5. `docs/bugs.md` — Bug/Issue 跟踪",
    "",
    "**严格按 workflow.md 规范工作。完成任务后立即更新 `docs/tasks.md`（含完成时间）。**",
    "如本次工作涉及架构变更，完成后同步更新 `docs/architecture.md`。",
});

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("hooks_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Work() const { return dir_.string(); }
  fs::path Hook(const std::string& name) const { return dir_ / ".pendrel" / "hooks" / name; }

  fs::path dir_;
};

TEST_F(HooksTest, PathAndNames) {
  EXPECT_EQ(hooksPath(Work()), Work() + "/.pendrel/hooks");
  EXPECT_EQ(GetHookNames(), (std::vector<std::string>{"on_create.md", "on_open.md"}));
}

TEST_F(HooksTest, DefaultTextsByMode) {
  struct Case {
    std::string mode;
    const std::string& on_create;
    const std::string& on_open;
  };
  const Case cases[] = {
      {"simple", kSimpleCreate, kSimpleOpen}, {"project", kProjectCreate, kProjectOpen},
      {"large", kLargeCreate, kLargeOpen},    {"", kSimpleCreate, kSimpleOpen},
      {"LARGE", kSimpleCreate, kSimpleOpen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + c.mode);
    InitWithModeForce(Work(), c.mode);
    EXPECT_EQ(ReadText(Hook("on_create.md")), c.on_create);
    EXPECT_EQ(ReadText(Hook("on_open.md")), c.on_open);
    struct stat st {};
    ASSERT_EQ(::stat(Hook("on_open.md").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST_F(HooksTest, ReadReplacesPlaceholdersAndTrims) {
  const std::map<std::string, std::string> vars = {{"WORK_DIR", "/w/项目"}, {"TOPIC_NAME", "演示"}};
  struct Case {
    std::string stored;
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {"\n  目录：{WORK_DIR}\n名称：{TOPIC_NAME}{TOPIC_NAME}\r\n\t", vars,
       "目录：/w/项目\n名称：演示演示"},
      {"{UNKNOWN} {WORK_DIR", vars, "{UNKNOWN} {WORK_DIR"},
      {"  {WORK_DIR}\n", {}, "{WORK_DIR}"},
      {"{WORK_DIR}{WORK_DIR}", {{"WORK_DIR", "a{WORK_DIR}"}}, "a{WORK_DIR}a{WORK_DIR}"},
      {"\u3000全角空白\u00A0", {}, "全角空白"},
      {" \n\t", vars, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Write(Work(), "on_open.md", c.stored);
    EXPECT_EQ(Read(Work(), "on_open.md", c.vars), c.want);
  }
}

TEST_F(HooksTest, ReadMissingIsEmptyOtherFailuresThrow) {
  EXPECT_EQ(Read(Work(), "on_create.md"), "");
  fs::create_directories(Hook("on_open.md"));
  EXPECT_THROW(Read(Work(), "on_open.md"), common::Error);
}

TEST_F(HooksTest, WriteReplacesWholeFile) {
  Write(Work(), "custom.md", "a long first text");
  Write(Work(), "custom.md", "short");
  EXPECT_EQ(ReadText(Hook("custom.md")), "short");
}

TEST_F(HooksTest, InitKeepsExistingUnlessForced) {
  WriteText(Hook("on_open.md"), "mine");
  InitWithMode(Work(), "project");
  EXPECT_EQ(ReadText(Hook("on_open.md")), "mine");
  EXPECT_EQ(ReadText(Hook("on_create.md")), kProjectCreate);

  WriteText(Hook("on_create.md"), "mine too");
  InitWithModeForce(Work(), "project");
  EXPECT_EQ(ReadText(Hook("on_create.md")), kProjectCreate);
  EXPECT_EQ(ReadText(Hook("on_open.md")), kProjectOpen);
}

TEST_F(HooksTest, InitSkipsEmptyText) {
  initWithMode(Work(), "", "open", true);
  EXPECT_FALSE(fs::exists(Hook("on_create.md")));
  EXPECT_EQ(ReadText(Hook("on_open.md")), "open");
}

TEST_F(HooksTest, InitFolderFailureIsWrapped) {
  WriteText(dir_ / ".pendrel", "a file where the folder belongs");
  try {
    InitWithMode(Work(), "simple");
    FAIL() << "no error";
  } catch (const common::Error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("创建 hooks 目录失败: ")) << e.what();
  }
}

TEST_F(HooksTest, HasExistingHooks) {
  struct Case {
    std::vector<std::string> files;
    bool want;
  };
  const Case cases[] = {
      {{}, false},
      {{"other.md"}, false},
      {{"on_create.md"}, true},
      {{"on_open.md"}, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir_ / ".pendrel");
    for (const std::string& f : c.files) WriteText(Hook(f), "x");
    EXPECT_EQ(HasExistingHooks(Work()), c.want) << ::testing::PrintToString(c.files);
  }
}

TEST(HooksName, Validate) {
  for (const char* good : {"on_open.md", "my notes.md", "..md", "a..b"}) {
    EXPECT_NO_THROW(ValidateHookName(good)) << good;
  }
  const struct {
    std::string name;
    std::string message;
  } bad[] = {
      {"", "无效的 hook 文件名: \"\""},
      {".", "无效的 hook 文件名: \".\""},
      {"..", "无效的 hook 文件名: \"..\""},
      {"../on_open.md", "无效的 hook 文件名: \"../on_open.md\""},
      {"sub/x.md", "无效的 hook 文件名: \"sub/x.md\""},
      {"a\\b", "无效的 hook 文件名: \"a\\\\b\""},
  };
  for (const auto& c : bad) {
    try {
      ValidateHookName(c.name);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const common::Error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace pendrel::hooks
