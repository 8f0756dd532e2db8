#include "pendrel/hooks/hooks.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/error.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/utf8.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/private_files.h"

namespace pendrel::hooks {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

struct Defaults {
  std::string_view on_create;
  std::string_view on_open;
};

// The texts end without a line feed: they are sent to the tool as typed prompts.
constexpr Defaults kSimple = {
    "你好！请先阅读以下文件了解项目信息：\n"
    "1. `introduce.md` — 项目介绍（如存在）\n"
    "2. `workflow.md` — 工作规范（如存在）\n"
    "\n"
    "了解后直接开始实现任务。\n"
    "工作目录：{WORK_DIR}",

    "继续在以下目录工作：{WORK_DIR}\n"
    "\n"
    "请将此目录作为项目根目录。\n"
    "\n"
    "**请检查以下文件（如存在）：**\n"
    "1. `introduce.md` — 项目介绍\n"
    "2. `workflow.md` — 工作规范\n"
    "3. `docs/tasks.md` — 当前任务进度，完成后及时更新（含完成时间）",
};

constexpr Defaults kProject = {
    "你好！请先阅读以下文件了解项目信息：\n"
    "1. `introduce.md` — 项目介绍\n"
    "2. `workflow.md` — **必读**，工作规范和流程\n"
    "\n"
    "然后按工作流程从 **Phase 0（需求确认）** 开始，与我确认核心需求后输出 "
    "`docs/requirements.md`，等待我确认后再继续。\n"
    "工作目录：{WORK_DIR}",

    "继续在以下目录工作：{WORK_DIR}\n"
    "\n"
    "**请优先阅读以下文件恢复上下文：**\n"
    "1. `introduce.md` — 项目介绍\n"
    "2. `workflow.md` — **必读**，工作规范（含 git 提交规则）\n"
    "3. `docs/requirements.md` — 已确认需求（如存在）\n"
    "4. `docs/architecture.md` — 系统架构（如存在）\n"
    "5. `docs/tasks.md` — 当前任务进度\n"
    "\n"
    "**严格按 workflow.md 规范工作。完成任务后立即更新 `docs/tasks.md`（含完成时间）。**\n"
    "如需求有变更，同步更新 `docs/requirements.md`；如涉及架构变更，同步更新 "
    "`docs/architecture.md`。",
};

constexpr Defaults kLarge = {
    "你好！请先阅读以下文件了解项目信息：\n"
    "1. `introduce.md` — 项目介绍\n"
    "2. `workflow.md` — **必读**，工作规范和流程\n"
    "\n"
    "然后严格按照 7 个 Phase 执行，从 **Phase 1（需求分析）** 开始，创建 "
    "`docs/requirements.md`，整理所有需求后等待我确认再继续。\n"
    "工作目录：{WORK_DIR}",

    "继续在以下目录工作：{WORK_DIR}\n"
    "\n"
    "**请优先阅读以下文件恢复上下文：**\n"
    "1. `introduce.md` — 项目介绍\n"
    "2. `workflow.md` — **必读**，工作规范（含 git 提交规则）\n"
    "3. `docs/architecture.md` — 系统架构\n"
    "4. `docs/tasks.md` — 当前 Phase 进度\n"
    "5. `docs/bugs.md` — Bug/Issue 跟踪\n"
    "\n"
    "**严格按 workflow.md 规范工作。完成任务后立即更新 `docs/tasks.md`（含完成时间）。**\n"
    "如本次工作涉及架构变更，完成后同步更新 `docs/architecture.md`。",
};

const Defaults& DefaultsFor(std::string_view mode) {
  if (mode == "project") return kProject;
  if (mode == "large") return kLarge;
  return kSimple;
}

// Any failure to read the status counts as absent.
bool Exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

fs::path HookFile(std::string_view work_dir, std::string_view name) {
  return fs::path(hooksPath(work_dir)) / name;
}

using common::TrimSpace;

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string hooksPath(std::string_view work_dir) {
  return project::LocalPendrelDir(work_dir) + "/hooks";
}

std::string Read(std::string_view work_dir, std::string_view name,
                 const std::map<std::string, std::string>& variables) {
  std::string text;
  if (!common::ReadFileIfExists(HookFile(work_dir, name), text)) return "";
  for (const auto& [key, value] : variables) ReplaceAll(text, "{" + key + "}", value);
  return std::string(TrimSpace(text));
}

void Write(std::string_view work_dir, std::string_view name, std::string_view content) {
  project::MakePrivateDirs(hooksPath(work_dir), kFolderMode);
  project::WritePrivateFileAtomic(HookFile(work_dir, name), content, kFileMode);
}

bool HasExistingHooks(std::string_view work_dir) {
  for (std::string_view name : {kOnCreate, kOnOpen}) {
    if (Exists(HookFile(work_dir, name))) return true;
  }
  return false;
}

void InitWithMode(std::string_view work_dir, std::string_view mode) {
  const Defaults& d = DefaultsFor(mode);
  initWithMode(work_dir, d.on_create, d.on_open, false);
}

void InitWithModeForce(std::string_view work_dir, std::string_view mode) {
  const Defaults& d = DefaultsFor(mode);
  initWithMode(work_dir, d.on_create, d.on_open, true);
}

void initWithMode(std::string_view work_dir, std::string_view on_create, std::string_view on_open,
                  bool overwrite) {
  const fs::path folder = hooksPath(work_dir);
  try {
    project::MakePrivateDirs(folder, kFolderMode);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("创建 hooks 目录失败", e);
  }
  const std::pair<std::string_view, std::string_view> files[] = {{kOnCreate, on_create},
                                                                 {kOnOpen, on_open}};
  for (const auto& [name, text] : files) {
    if (text.empty()) continue;
    const fs::path path = folder / name;
    if (overwrite || !Exists(path)) project::WritePrivateFileAtomic(path, text, kFileMode);
  }
}

std::vector<std::string> GetHookNames() { return {std::string(kOnCreate), std::string(kOnOpen)}; }

void ValidateHookName(std::string_view name) {
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of("/\\") == std::string_view::npos;
  if (!plain) throw common::Error("无效的 hook 文件名: " + common::Quote(name));
}

}  // namespace pendrel::hooks
