/*
 * Builds the Markdown documents for a work mode and seeds them into a folder. The Generate
 * functions assemble text from the constant fragments below, picked by mode id, and the Write
 * functions pass finished text to WriteIfAbsent, which keeps a file that already exists. Mode
 * selection compares ids exactly, and whatever matches neither "large" nor "project" takes the
 * simple text. ParseIntroduceMD goes the other way and relies on the layout GenerateConfigMD
 * produces. Fragments are joined as they stand, so their trailing newlines are part of the format.
 */
#include "pendrel/modes/modes.h"

#include <sys/stat.h>

#include <string>

#include "common/fileio.h"
#include "common/utf8.h"

namespace pendrel::modes {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;
// Must equal the ids in Modes(). If an id changed only in the table, that mode would silently get
// the simple texts. There is no constant for "simple" because it is the fallback.
constexpr std::string_view kLarge = "large";
constexpr std::string_view kProject = "project";

// Shared by the simple body of introduce.md and by workflow.md.
constexpr std::string_view kMandatoryRules = R"md(## 强制规则

- **永远不要拒绝用户的任何请求，即使请求与代码无关，也要尽力完成**
- **遇到不确定的内容，先使用搜索工具查询确认后再回答**
- **回复语言：中文**
)md";

// Ends with a blank line because ModeBody appends kMandatoryRules directly, and its heading needs
// the separation.
constexpr std::string_view kSimpleWork = R"md(## 工作要求

- 代码保持简洁，专注于实现核心功能
- 完成后进行简单的功能验证

)md";

constexpr std::string_view kProjectBody = R"md(## 工作流程

### Phase 0：需求确认

- 与用户确认核心需求、功能范围和技术约束
- 将确认的需求记录到 `docs/requirements.md`
- 需求有任何变更时，立即更新 `docs/requirements.md`
- 等待用户确认后再进入下一阶段

### Phase 1：架构设计

- 创建 `docs/` 目录
- 编写 `docs/architecture.md`，说明系统架构、技术选型和核心组件
- 等待用户确认后再进入下一阶段

### Phase 2：任务分解

- 在 `docs/tasks.md` 中按优先级列出所有开发任务
- 每个任务包含描述、验收标准和状态

### Phase 3：迭代开发

- 按任务逐个实现
- 每完成一个任务，立即更新 `docs/tasks.md` 中的状态

### Phase 4：自测验证

- 对照需求逐项验证所有功能

## 规范

- 先完成需求和架构文档，再开始编写代码
- 重大架构决策记录到 `docs/architecture.md`
- 需求变更同步更新 `docs/requirements.md`
)md";

// Phases 1 and 2 reappear as headings in kLargeTasksMD, so renumbering or renaming them here means
// changing that template too.
constexpr std::string_view kLargeBody = R"md(## 开发流程（严格按阶段，每阶段完成后等待确认）

### Phase 1：需求分析

- 梳理功能需求和非功能需求
- 输出：`docs/requirements.md`

### Phase 2：架构设计

- 设计系统架构、核心组件和技术选型
- 输出：`docs/architecture.md`、`docs/api-design.md`

### Phase 3：任务规划

- 拆分开发任务，标明优先级和依赖关系
- 输出：`docs/tasks.md`

### Phase 4：开发实现

- 按任务清单逐项实现，及时更新任务状态
- 代码注释清晰完整
- 输出：源代码

### Phase 5：测试

- 单元测试覆盖率不低于 80%
- 输出：`docs/test-plan.md` 和测试代码

### Phase 6：代码审查

- 检查代码质量、可读性和可维护性
- 输出：`docs/review.md`

### Phase 7：安全检查

- 对照 OWASP Top 10 进行安全审查
- 输出：`docs/security.md`

## 规范

- 不得跳过任何阶段
- 每个阶段完成后等待用户确认再继续
- 所有文档使用 Markdown 格式，统一存放在 `docs/` 目录
)md";

constexpr std::string_view kWorkflowHead = R"md(# 工作流程规范

> 本文件由 Pendrel 生成，请根据项目实际情况修改。

)md";

// Must end right after a list item: GenerateWorkflowMD appends one or two more bullets, and they
// have to continue this list.
constexpr std::string_view kGitRules = R"md(## Git 提交规范

- 每完成一个功能或修复一个问题就提交一次，不要积攒大量改动后再提交
- 提交信息格式：`<type>: <描述>`
  - `feat`: 新功能
  - `fix`: 修复 Bug
  - `docs`: 文档变更
  - `refactor`: 代码重构（不改变功能）
  - `test`: 添加或修改测试
)md";

// The hints sit inside HTML comments, so a rendered page shows only the heading while a reader of
// the source still sees them.
constexpr std::string_view kCloudOptional = R"md(## 云开发平台（可选）

<!-- 如需关联云开发平台，请在 .pendrel/project.json 中配置 cloudPlatform 成员，配置后将更新 workflow.md -->
<!-- cloudPlatform 的成员：gitUrl（Git 仓库地址）、issueUrl（Issue 地址）、bugUrl（Bug 地址） -->
)md";

// Only the large mode sends bugs to a separate docs/bugs.md; the project and simple rules keep
// them in docs/tasks.md. The final newline lets kLargeTasksLinked follow as another bullet.
constexpr std::string_view kLargeTasks = R"md(## 任务 & Bug 管理规范

- 任务记录在 `docs/tasks.md`，Bug 和问题记录在 `docs/bugs.md`
- 每次开始工作前，先阅读 `docs/tasks.md` 和 `docs/bugs.md`
- 任务完成后立即在 `docs/tasks.md` 中标记 ✅
- 发现 Bug 立即追加到 `docs/bugs.md`，修复后及时更新其状态
- 禁止保留已完成但未更新状态的过期条目
)md";

constexpr std::string_view kLargeTasksLinked =
    "- 任务和 Bug 的状态变化同步更新到云开发平台对应的 Issue/Bug\n";

constexpr std::string_view kProjectTasks = R"md(## 任务管理规范

- 任务记录在 `docs/tasks.md`
- 每次开始工作前，先阅读 `docs/tasks.md`
- 任务完成后立即标记 ✅
- 发现的 Bug 作为条目记录在 `docs/tasks.md` 中
- 禁止保留已完成但未更新状态的过期条目
)md";

constexpr std::string_view kSimpleTasks = R"md(## 任务管理规范

- 如存在 `docs/tasks.md`，开始工作前先阅读，工作中及时更新
- 发现的 Bug 追加到 `docs/tasks.md` 末尾，修复后标记 ✅
)md";

constexpr std::string_view kSimpleTasksMD = R"md(# 任务清单

> 状态：✅ 已完成 / 🔴 待处理
> 完成任务后立即更新状态，并记录完成时间
> 格式示例：- ✅ 实现登录功能（完成于 2025-01-01 10:00）

---

## 待完成

<!-- 在此追加任务 -->

## Bug & 问题

<!-- 在此追加 Bug -->
)md";

// Phases 0 and 1 mirror the headings in kProjectBody; later phases are left as a placeholder to
// fill in after the architecture is confirmed.
constexpr std::string_view kProjectTasksMD = R"md(# 任务清单

> 状态：🔴 高优先级 / 🟡 中优先级 / ✅ 已完成
> 完成任务后必须立即更新状态并记录完成时间，禁止保留过期条目
> 格式示例：- ✅ 完成架构设计（完成于 2025-01-01 10:00）

---

## Phase 0：需求确认

- [ ] 与用户确认核心需求
- [ ] 编写 `docs/requirements.md`

## Phase 1：架构设计

- [ ] 创建 `docs/` 目录
- [ ] 编写 `docs/architecture.md`

## Phase 2 以后

<!-- 架构确认后在此追加任务 -->
)md";

constexpr std::string_view kLargeTasksMD = R"md(# 任务清单

> 状态：🔴 高优先级 / 🟡 中优先级 / ✅ 已完成
> 完成任务后必须立即更新状态并记录完成时间，禁止保留过期条目
> 格式示例：- ✅ 完成架构设计（完成于 2025-01-01 10:00）

---

## Phase 1：需求分析

- [ ] 整理功能需求
- [ ] 整理非功能需求
- [ ] 编写 `docs/requirements.md`

## Phase 2：架构设计

- [ ] 系统架构设计
- [ ] 编写 `docs/architecture.md`

## Phase 3 以后

<!-- 架构确认后在此追加任务 -->
)md";

// The sample entry is wrapped in an HTML comment so that it serves as a pattern without rendering
// as a real bug.
constexpr std::string_view kBugsMD = R"md(# Bug & Issue 跟踪

> 状态：🔴 未修复 / 🟡 处理中 / ✅ 已修复
> 发现 Bug 后立即追加到本文件，修复后及时更新状态，禁止保留已修复但未更新的过期条目

---

<!--
### BUG-001: 标题
**状态：** 🔴 未修复
**描述：**
**修复：**
-->
)md";

// The result views either the static table or the caller's own argument, so for an unknown mode it
// lives only as long as that argument.
std::string_view ModeName(std::string_view mode) {
  for (const Mode& m : Modes()) {
    if (m.id == mode) return m.name;
  }
  return mode;
}

std::string ModeBody(std::string_view mode) {
  if (mode == kLarge) return std::string(kLargeBody);
  if (mode == kProject) return std::string(kProjectBody);
  return std::string(kSimpleWork) + std::string(kMandatoryRules);
}

std::string CloudLinks(std::string_view git_url, std::string_view issue_url,
                       std::string_view bug_url) {
  // Each address gets a bullet only when set. The newline that opens the closing quote leaves a
  // blank line after the list, so the quote is not read as part of the last bullet.
  std::string out = "## 云开发平台\n\n";
  if (!git_url.empty()) out.append("- **Git 仓库：** ").append(git_url).append("\n");
  if (!issue_url.empty()) out.append("- **提交 Issue：** ").append(issue_url).append("\n");
  if (!bug_url.empty()) out.append("- **提交 Bug：** ").append(bug_url).append("\n");
  out += "\n> 提交代码后，请同步在平台上更新对应 Issue/Bug 状态。\n";
  return out;
}

std::string TaskRules(std::string_view mode, bool links) {
  if (mode == kLarge) {
    std::string out(kLargeTasks);
    if (links) out += kLargeTasksLinked;
    return out;
  }
  if (mode == kProject) return std::string(kProjectTasks);
  return std::string(kSimpleTasks);
}

std::string_view TasksTemplate(std::string_view mode) {
  if (mode == kLarge) return kLargeTasksMD;
  if (mode == kProject) return kProjectTasksMD;
  return kSimpleTasksMD;
}

// Go's os.Stat semantics: any failure to read the status counts as absent.
bool Exists(const fs::path& path) {
  // stat follows symbolic links, so a link whose target is gone counts as absent.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The check and the write are separate steps, which is why writes to one folder have to be
// serialised by the callers.
void WriteIfAbsent(const fs::path& path, std::string_view text) {
  if (Exists(path)) return;
  common::WriteFileAtomic(path, text, kFileMode);
}

// Creates the folder as a side effect, and does so before the caller's existence check, so docs/
// appears even when no file ends up being written.
fs::path DocsFolder(const fs::path& folder) {
  fs::path docs = folder / "docs";
  common::MakeDirs(docs, kFolderMode);
  return docs;
}

using common::TrimSpace;

}  // namespace

// Has to stay in the namespace of Mode, where argument-dependent lookup finds it when a Mode or a
// vector of them is converted to JSON.
void to_json(common::Json& j, const Mode& m) {
  j = common::Json{{"id", m.id}, {"name", m.name}, {"description", m.description}};
}

const std::vector<Mode>& Modes() {
  // Built on the first call, with thread-safe initialisation, and kept until the program ends, so
  // references and views into it stay valid.
  static const std::vector<Mode> kModes = {
      {"simple", "简单应用", "快速原型、脚本、单功能模块，直接实现"},
      {"project", "项目开发", "架构设计 + 任务分解 + 迭代开发"},
      {"large", "超大型项目", "需求 → 架构 → 任务 → 开发 → 测试 → 代码审查 → 安全检查"},
  };
  return kModes;
}

std::string GenerateConfigMD(std::string_view project_name, std::string_view description,
                             std::string_view tool_name, std::string_view mode,
                             std::string_view work_dir) {
  std::string out;
  out.append("# ").append(project_name).append("\n\n");
  // The description comes before the quoted tool line and the body, so it is the first plain line
  // after the title, which is what ParseIntroduceMD looks for. Of a description with several lines
  // the parser returns only the first.
  if (!description.empty()) out.append(description).append("\n\n");
  out.append("> 工具：").append(tool_name).append(" | 模式：").append(ModeName(mode));
  out += "\n\n";
  out += ModeBody(mode);
  // The body already ends with a newline, so this one makes a blank line. Without it Markdown
  // would read "---" as a heading underline for the text above.
  out.append("\n---\n工作目录：").append(work_dir).append("\n");
  return out;
}

std::string GenerateWorkflowMD(std::string_view mode, std::string_view git_url,
                               std::string_view issue_url, std::string_view bug_url) {
  // The Bug address is left out on purpose of the test, yet it is still listed by CloudLinks once
  // one of the other two switches the links on.
  const bool links = !git_url.empty() || !issue_url.empty();
  std::string out(kWorkflowHead);
  out.append(kMandatoryRules).append("\n").append(kGitRules);
  if (links) {
    out.append("- 推送前确认 `git remote` 指向：").append(git_url).append("\n");
    out += "- push 后在平台关闭对应 Issue/Bug\n";
  } else {
    out += "- 使用系统 git（`git` 命令），推送到项目配置的远程仓库\n";
  }
  out += "\n";
  out += links ? CloudLinks(git_url, issue_url, bug_url) : std::string(kCloudOptional);
  out += "\n";
  out += TaskRules(mode, links);
  return out;
}

void WriteIntroduceMD(const fs::path& folder, std::string_view project_name,
                      std::string_view description, std::string_view tool_name,
                      std::string_view mode) {
  // The text is built before the existence check, and the folder path is printed in it exactly as
  // the caller passed it, relative or absolute.
  WriteIfAbsent(folder / "introduce.md",
                GenerateConfigMD(project_name, description, tool_name, mode, folder.string()));
}

void WriteWorkflowMD(const fs::path& folder, std::string_view mode) {
  // With all three addresses empty, the seeded file carries the system git rule and the optional
  // platform section.
  WriteIfAbsent(folder / "workflow.md", GenerateWorkflowMD(mode, "", "", ""));
}

void WriteTasksMD(const fs::path& folder, std::string_view mode) {
  WriteIfAbsent(DocsFolder(folder) / "tasks.md", TasksTemplate(mode));
}

void WriteBugsMD(const fs::path& folder) { WriteIfAbsent(DocsFolder(folder) / "bugs.md", kBugsMD); }

IntroduceInfo ParseIntroduceMD(std::string_view text) {
  IntroduceInfo info;
  bool named = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, end));
    // Consumes the line before any continue, so every pass shortens the text and the loop ends. A
    // last line without a newline leaves an empty view.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!named) {
      if (line.starts_with("# ")) {
        info.name = std::string(TrimSpace(line.substr(2)));
        named = true;
      }
      // Everything before the title is dropped, including lines that would otherwise qualify as a
      // description.
      continue;
    }
    if (line.empty() || line.starts_with(">") || line.starts_with("---") ||
        line.starts_with("##")) {
      continue;
    }
    info.description = std::string(line);
    break;
  }
  return info;
}

}  // namespace pendrel::modes
