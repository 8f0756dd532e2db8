// Prompt skills for the front end's picker and editor: the global skills of the store, a
// topic's project skills (the Markdown files directly in its ".pendrel/skills", read over
// SFTP for ssh:// topics), the sentence that points the agent at a chosen skill, and a
// model's proposal for a new skill.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fd.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel/aiassist/aiassist.h"
#include "pendrel/app/app.h"
#include "pendrel/fsexplorer/ssh_explorer.h"
#include "pendrel/project/paths.h"
#include "pendrel/skillstore/skillstore.h"
#include "pendrel/toolkind/projfs.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

namespace fs = std::filesystem;
using skillstore::Skill;

constexpr std::string_view kProjectSkillsDir = ".pendrel/skills";

bool EndsWithMdIgnoringCase(std::string_view name) {
  if (name.size() < 3) return false;
  std::string ext(name.substr(name.size() - 3));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".md";
}

Skill ProjectSkill(const std::string& file_name, std::string content, std::int64_t order,
                   std::int64_t now) {
  std::string id_name = file_name;
  std::replace(id_name.begin(), id_name.end(), '\\', '/');
  return Skill{.id = "project:" + id_name,
               .name = file_name.substr(0, file_name.size() - 3),
               .content = common::SanitizeUtf8(content),
               .scope = "project",
               .filePath = std::string(kProjectSkillsDir) + "/" + file_name,
               .icon = "📄",
               .order = order,
               .createdAt = 0,
               .updatedAt = now};
}

// Lexical clean of a "/" path: "." elements dropped, ".." resolved against what precedes.
std::string CleanSlashPath(const std::string& path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string ProjectSkillPath(const Skill& s) {
  std::string p(common::TrimSpace(s.filePath));
  std::replace(p.begin(), p.end(), '\\', '/');
  const std::string cleaned = CleanSlashPath(p);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with('/') || cleaned.starts_with("../") ||
      !cleaned.starts_with(".pendrel/skills/")) {
    throw common::Error(fmt::format("项目技能文件路径无效（必须位于 .pendrel/skills 下）: {}", s.filePath));
  }
  return cleaned;
}

std::string SkillSentence(const std::string& name, const std::string& path) {
  return fmt::format("{}技能，详细请查阅 `{}`。如果本轮对话已经读过该文件，直接按既有规则执行，不要重复读取。",
                     name, path);
}

// Opens a folder level below dir without following a link.
common::UniqueFd OpenDirNoFollow(int dir, const char* name) {
  return common::UniqueFd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The project skills of a local work directory: regular files directly in the folder,
// sorted by name. A link, whether the folder levels or a file, is never followed, so a
// cloned repository cannot point the listing at ~/.ssh.
std::vector<Skill> LocalProjectSkills(const std::string& work_dir, std::int64_t now) {
  if (common::TrimSpace(work_dir).empty()) throw common::Error("话题工作目录为空");
  common::UniqueFd base(::open(work_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.Valid()) {
    if (errno == ENOENT) return {};
    throw common::Error::FromErrno("读取项目技能失败", errno);
  }
  common::UniqueFd pendrel_dir = OpenDirNoFollow(base.Get(), ".pendrel");
  if (!pendrel_dir.Valid()) {
    if (errno == ENOENT) return {};
    throw common::Error::FromErrno("读取项目技能失败", errno);
  }
  common::UniqueFd skills = OpenDirNoFollow(pendrel_dir.Get(), "skills");
  if (!skills.Valid()) {
    if (errno == ENOENT) return {};
    throw common::Error::FromErrno("读取项目技能失败", errno);
  }
  std::vector<std::string> names;
  {
    DIR* d = ::fdopendir(::dup(skills.Get()));
    if (d == nullptr) throw common::Error::FromErrno("读取项目技能失败", errno);
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (EndsWithMdIgnoringCase(name)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<Skill> out;
  for (const auto& name : names) {
    common::UniqueFd fd(::openat(skills.Get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.Valid()) continue;
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string content;
    if (common::ReadAll(fd.Get(), content) != 0) continue;
    out.push_back(ProjectSkill(name, std::move(content), static_cast<std::int64_t>(out.size()), now));
  }
  return out;
}

}  // namespace

// The safe name of an id without fallback or extension, for the remote copy's file name.
std::string safeSkillFileName(std::string_view id) { return skillstore::SafeName(id); }

std::string projectSkillPath(const skillstore::Skill& s) { return ProjectSkillPath(s); }

std::string buildSkillPrompt(const std::string& request, const std::string& existing_name,
                             const std::string& existing_content) {
  std::string p =
      "你是 Pendrel 的技能生成器。技能是预先编辑好的快捷输入模板：用户点一下，技能内容就会放进聊天输入框并发送给编程 Agent，"
      "所以内容必须是一条清晰、可以直接发送、面向 Agent 的指令。\n"
      "只输出一个 JSON 对象，不要任何解释，也不要 Markdown 代码块，包含这些字段：\n"
      "- name：简洁的中文名称，最多 8 个字，显示在按钮上；\n"
      "- content：指令正文，具体、可执行；这类任务通常针对上面的代码或刚才的改动时，就这样指代它们，让指令能依据对话上下文工作；\n"
      "- icon：最能代表这个技能的一个 emoji，单个字符。\n\n";
  if (!common::TrimSpace(existing_content).empty()) {
    p += "下面是一个已有的技能，请按用户的需求改写它，保持原有风格，只改需求涉及的部分。\n";
    p += "已有名称：" + existing_name + "\n";
    p += "已有内容：" + existing_content + "\n\n";
  }
  p += "用户的需求：" + request + "\n\n现在只返回 JSON：";
  return p;
}

App::SkillRemote App::sshExplorerConn(const std::string& work_dir) const {
  if (!ssh_explorer_) throw common::Error("SSH 文件服务未初始化");
  try {
    auto c = ssh_explorer_->ConnFor(work_dir);
    return {c.conn, c.path};
  } catch (const std::exception& e) {
    throw common::Error::Wrap("连接 SSH 项目失败", e);
  }
}

std::vector<skillstore::Skill> App::loadProjectSkills(const topic::Topic& t) const {
  const std::int64_t now = common::UnixMillis(common::Now());
  if (!project::IsRemoteWorkDir(t.workDir)) return LocalProjectSkills(t.workDir, now);
  const SkillRemote remote = sshExplorerConn(t.workDir);
  const std::string folder = remote.path + "/" + std::string(kProjectSkillsDir);
  std::vector<sshfs::SFTPFileInfo> entries;
  try {
    entries = remote.conn->SFTPReadDir(folder);
  } catch (const std::exception& e) {
    if (std::string_view(e.what()).find("file does not exist") != std::string_view::npos) return {};
    throw;
  }
  std::vector<Skill> out;
  for (const auto& e : entries) {
    // Regular files only: folders and links (which the listing does not follow) are skipped.
    if (!S_ISREG(e.Mode()) || !EndsWithMdIgnoringCase(e.Name())) continue;
    std::string content;
    try {
      content = remote.conn->SFTPReadFile(folder + "/" + e.Name());
    } catch (const std::exception&) {
      continue;
    }
    out.push_back(ProjectSkill(e.Name(), std::move(content), static_cast<std::int64_t>(out.size()), now));
  }
  return out;
}

App::SkillListing App::listSkillsForTopic(const std::string& topic_id) const {
  SkillListing r;
  if (skill_store_) r.skills = skill_store_->List();
  if (common::TrimSpace(topic_id).empty()) return r;
  if (!topic_store_) {
    r.error = "话题存储未初始化";
    return r;
  }
  topic::TopicPtr t;
  try {
    t = topic_store_->Get(topic_id);
  } catch (const std::exception& e) {
    r.error = common::Error::Wrap("话题不存在", e).what();
    return r;
  }
  try {
    auto project = loadProjectSkills(*t);
    r.skills.insert(r.skills.end(), std::make_move_iterator(project.begin()),
                    std::make_move_iterator(project.end()));
  } catch (const std::exception&) {
    // The global skills still serve when the project's folder cannot be read.
  }
  return r;
}

std::vector<skillstore::Skill> App::ListSkillsForTopic(const std::string& topic_id) const {
  SkillListing r = listSkillsForTopic(topic_id);
  if (!r.error.empty()) throw common::Error(r.error);
  return std::move(r.skills);
}

std::string App::MaterializeSkill(const std::string& topic_id, const std::string& skill_id) {
  if (!skill_store_) throw common::Error("技能存储未初始化");
  if (!topic_store_) throw common::Error("话题存储未初始化");
  topic::TopicPtr t;
  try {
    t = topic_store_->Get(topic_id);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("话题不存在", e);
  }
  const SkillListing listing = listSkillsForTopic(topic_id);
  const auto it = std::find_if(listing.skills.begin(), listing.skills.end(),
                               [&](const Skill& s) { return s.id == skill_id; });
  if (it == listing.skills.end()) throw common::Error(fmt::format("技能不存在: {}", skill_id));
  const Skill& skill = *it;
  if (common::TrimSpace(skill.content).empty()) {
    throw common::Error(fmt::format("技能内容为空: {}", skill.name));
  }
  if (skill.scope == "project") return SkillSentence(skill.name, ProjectSkillPath(skill));
  const fs::path global = skill_store_->GlobalFilePath(skill);
  std::error_code ec;
  if (!fs::exists(global, ec)) {
    const std::string cause = ec ? ec.message() : "no such file or directory";
    throw common::Error(fmt::format("全局技能文件不存在: {}: {}", global.string(), cause));
  }
  if (project::IsRemoteWorkDir(t->workDir)) {
    const SkillRemote remote = sshExplorerConn(t->workDir);
    const std::string rel = std::string(kProjectSkillsDir) + "/.global-" + safeSkillFileName(skill.id) + ".md";
    try {
      toolkind::sshProjFS pfs(remote.conn, remote.path);
      pfs.Write(rel, skill.content);
    } catch (const std::exception& e) {
      throw common::Error::Wrap(fmt::format("写入 SSH 全局技能文件 {} 失败", rel), e);
    }
    return SkillSentence(skill.name, rel);
  }
  const fs::path absolute = fs::absolute(global, ec);
  if (ec) throw common::Error::Wrap("解析全局技能路径失败", ec.message());
  return SkillSentence(skill.name, absolute.string());
}

std::vector<skillstore::Skill> App::ListSkills() const {
  return skill_store_ ? skill_store_->List() : std::vector<Skill>{};
}

skillstore::Skill App::SaveSkill(skillstore::Skill skill) {
  if (!skill_store_) throw common::Error("技能存储未初始化");
  skill.name = std::string(common::TrimSpace(skill.name));
  skill.content = std::string(common::TrimSpace(skill.content));
  if (skill.name.empty() || skill.content.empty()) throw common::Error("技能名称和内容都不能为空");
  return skill_store_->Save(std::move(skill));
}

void App::DeleteSkill(const std::string& id) {
  if (!skill_store_) throw common::Error("技能存储未初始化");
  skill_store_->Delete(id);
}

void App::ReorderSkills(const std::vector<std::string>& ids) {
  if (!skill_store_) throw common::Error("技能存储未初始化");
  skill_store_->Reorder(ids);
}

skillstore::Skill App::SmartCreateSkill(const std::string& provider_id, const std::string& model_id,
                                        const std::string& request, const std::string& existing_name,
                                        const std::string& existing_content) {
  if (common::TrimSpace(request).empty()) throw common::Error("请先描述这个技能要做什么");
  if (!ai_) throw common::Error("模型配置未初始化");
  Skill proposed;
  ai_->GenerateJSON({.ProviderID = provider_id,
                     .Model = model_id,
                     .Prompt = buildSkillPrompt(request, existing_name, existing_content),
                     .MaxTokens = 1000},
                    proposed);
  proposed.name = std::string(common::TrimSpace(proposed.name));
  proposed.content = std::string(common::TrimSpace(proposed.content));
  if (proposed.name.empty() || proposed.content.empty()) {
    throw common::Error("模型没有生成有效的技能内容");
  }
  proposed.id.clear();
  proposed.order = 0;
  proposed.createdAt = 0;
  proposed.updatedAt = 0;
  // A proposal is always a new global skill: a scope or file path the model made up must
  // not decide where the user's save lands.
  proposed.scope.clear();
  proposed.filePath.clear();
  return proposed;
}

}  // namespace pendrel::app
