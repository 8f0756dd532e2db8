#include "pendrel/skillstore/skillstore.h"

#include <fcntl.h>
#include <unictype.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/atomic_write.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/log.h"
#include "common/random.h"
#include "common/timefmt.h"
#include "common/utf8.h"
#include "pendrel/skillstore/presets.h"

namespace pendrel::skillstore {
namespace fs = std::filesystem;

void to_json(common::Json& j, const Skill& s) {
  j = common::Json{{"id", s.id}, {"name", s.name}, {"content", s.content}};
  common::SetIfNotEmpty(j, "scope", s.scope);
  common::SetIfNotEmpty(j, "filePath", s.filePath);
  common::SetIfNotEmpty(j, "icon", s.icon);
  j["order"] = s.order;
  j["createdAt"] = s.createdAt;
  j["updatedAt"] = s.updatedAt;
}

namespace {

void ReadText(const common::Json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}

void ReadInt(const common::Json& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (it->is_number_float()) {
    out = static_cast<std::int64_t>(it->get<double>());
    return;
  }
  out = it->get<std::int64_t>();
}

std::int64_t NowMillis() { return common::UnixMillis(common::Now()); }

std::string Trimmed(std::string_view s) { return std::string(common::TrimSpace(s)); }

// The last element of a file path, "/" and "\" both separators.
std::string LastElement(std::string_view path) {
  const std::string trimmed = Trimmed(path);
  const std::size_t cut = trimmed.find_last_of("/\\");
  return cut == std::string::npos ? trimmed : trimmed.substr(cut + 1);
}

bool StartsWithProjectFolder(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  return p.starts_with(".pendrel/skills/");
}

void Normalize(Skill& s) {
  const std::string scope = Trimmed(s.scope);
  if (scope == "project" && s.scope == "project") return;
  s.scope = "global";
  if (s.id == kBuiltinID) {
    s.filePath = std::string(kBuiltinFile);
  } else if (Trimmed(s.filePath).empty() || StartsWithProjectFolder(s.filePath)) {
    s.filePath = SafeGlobalFileName(s.id);
  }
}

// The name of the skill's file inside the skills folder.
std::string GlobalName(const Skill& s) {
  const std::string last = LastElement(s.filePath);
  if (last.empty() || last == "." || last == "..") return SafeGlobalFileName(s.id);
  return last;
}

Skill BuiltinSkill(std::int64_t order, std::int64_t now) {
  return Skill{.id = std::string(kBuiltinID),
               .name = std::string(kBuiltinName),
               .content = std::string(BuiltinContent()),
               .scope = "global",
               .filePath = std::string(kBuiltinFile),
               .icon = "🤝",
               .order = order,
               .createdAt = now,
               .updatedAt = now};
}

std::int64_t NextOrder(const std::vector<Skill>& skills) {
  if (skills.empty()) return 0;
  std::int64_t top = skills.front().order;
  for (const auto& s : skills) top = std::max(top, s.order);
  return top + 1;
}

std::vector<Skill> Presets() {
  const std::int64_t now = NowMillis();
  std::vector<Skill> out{BuiltinSkill(0, now)};
  std::int64_t order = 1;
  for (const PresetSkill& p : OtherPresets()) {
    Skill s{.id = common::NewUuidV4(),
            .name = std::string(p.name),
            .content = std::string(p.content),
            .scope = "global",
            .icon = std::string(p.icon),
            .order = order++,
            .createdAt = now,
            .updatedAt = now};
    s.filePath = SafeGlobalFileName(s.id);
    out.push_back(std::move(s));
  }
  return out;
}

// Two skills never share a file: the built-in skill keeps its own name, then each global
// skill in stored order claims its name, and one whose name is taken falls back to its id's
// safe name (numbered when even that is taken, as by two copies of one id).
void SeparateFileNames(std::vector<Skill>& skills) {
  std::set<std::string> taken;
  for (const auto& s : skills) {
    if (s.scope != "project" && s.id == kBuiltinID) taken.insert(GlobalName(s));
  }
  bool builtin_seen = false;
  for (auto& s : skills) {
    if (s.scope == "project") continue;
    if (s.id == kBuiltinID && !builtin_seen) {
      builtin_seen = true;
      continue;
    }
    std::string name = GlobalName(s);
    if (taken.insert(name).second) continue;
    name = SafeGlobalFileName(s.id);
    for (int n = 2; !taken.insert(name).second; ++n) {
      const std::string base = SafeName(s.id);
      name = fmt::format("{}-{}.md", base.empty() ? "skill" : base, n);
    }
    s.filePath = name;
  }
}

// A readable file's text, valid UTF-8; nullopt when it cannot be read.
std::optional<std::string> ReadSkillFile(const fs::path& path) {
  try {
    std::string text;
    if (!common::ReadFileIfExists(path, text)) return std::nullopt;
    return common::SanitizeUtf8(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void from_json(const common::Json& j, Skill& s) {
  if (!j.is_object()) throw common::Error("技能记录必须是对象");
  Skill out;
  ReadText(j, "id", out.id);
  ReadText(j, "name", out.name);
  ReadText(j, "content", out.content);
  ReadText(j, "scope", out.scope);
  ReadText(j, "filePath", out.filePath);
  ReadText(j, "icon", out.icon);
  ReadInt(j, "order", out.order);
  ReadInt(j, "createdAt", out.createdAt);
  ReadInt(j, "updatedAt", out.updatedAt);
  s = std::move(out);
}

std::string SafeName(std::string_view id) {
  std::string out;
  std::size_t pos = 0;
  while (pos < id.size() && out.size() < 80) {
    const auto [cp, len] = common::DecodeRune(id, pos);
    pos += len == 0 ? 1 : len;
    const bool keep = cp == '-' || cp == '_' || uc_is_general_category(cp, UC_LETTER) ||
                      uc_is_general_category(cp, UC_DECIMAL_DIGIT_NUMBER);
    if (keep) {
      common::AppendRune(out, cp);
    } else {
      out.push_back('_');
    }
  }
  const std::size_t first = out.find_first_not_of("._-");
  if (first == std::string::npos) return {};
  const std::size_t last = out.find_last_not_of("._-");
  return out.substr(first, last - first + 1);
}

std::string SafeGlobalFileName(std::string_view id) {
  const std::string name = SafeName(id);
  return (name.empty() ? std::string("skill") : name) + ".md";
}

Store::Store(fs::path data_dir)
    : data_dir_(std::move(data_dir)),
      file_(data_dir_ / "skills.json"),
      skills_dir_(data_dir_ / "skills"),
      marker_(data_dir_ / std::string(kBuiltinMarker)) {}

std::shared_ptr<Store> NewStore(const fs::path& data_dir) {
  auto store = std::make_shared<Store>(data_dir);
  store->start();
  return store;
}

void Store::start() {
  std::string text;
  bool exists = false;
  bool decoded = false;
  try {
    exists = common::ReadFileIfExists(file_, text);
    if (exists) {
      const common::Json j = common::ParseJson(text);
      if (!j.is_null() && !j.is_array()) throw common::Error("skills.json 不是列表");
      std::vector<Skill> list;
      if (j.is_array()) {
        for (const auto& item : j) list.push_back(item.get<Skill>());
      }
      skills_ = std::move(list);
      decoded = true;
    }
  } catch (const std::exception& e) {
    exists = true;
    skills_.clear();
    common::Log("skills", "skills.json 无法读取: {}", e.what());
    try {
      const fs::path aside = common::SetAsideCorrupt(file_);
      common::Log("skills", "skills.json 已另存为 {}", aside.string());
    } catch (const std::exception& e2) {
      keep_file_ = true;
      common::Log("skills", "skills.json 无法移开，不再写入: {}", e2.what());
    }
  }
  if (!exists) {
    skills_ = Presets();
    std::lock_guard lock(mu_);
    try {
      saveLocked();
    } catch (const std::exception& e) {
      common::Log("skills", "保存 skills.json 失败: {}", e.what());
    }
  }
  if (decoded || !exists) ensureBuiltinOffered();
  std::lock_guard lock(mu_);
  ensureFilesLocked();
  try {
    saveLocked();
  } catch (const std::exception& e) {
    common::Log("skills", "保存 skills.json 失败: {}", e.what());
  }
}

void Store::ensureBuiltinOffered() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(marker_, ec))) return;
  const bool named = std::any_of(skills_.begin(), skills_.end(),
                                 [](const Skill& s) { return s.name == kBuiltinName; });
  if (!named) {
    skills_.push_back(BuiltinSkill(NextOrder(skills_), NowMillis()));
    try {
      saveLocked();
    } catch (const std::exception& e) {
      common::Log("skills", "保存 skills.json 失败: {}", e.what());
      return;
    }
  }
  try {
    common::WriteFileAtomic(marker_, "1\n", 0600);
  } catch (const std::exception& e) {
    common::Log("skills", "写入内置技能标记失败: {}", e.what());
  }
}

void Store::normalizeAllLocked() {
  for (auto& s : skills_) Normalize(s);
  SeparateFileNames(skills_);
}

void Store::ensureFilesLocked() {
  std::error_code ec;
  fs::create_directories(skills_dir_, ec);
  normalizeAllLocked();
  for (auto& s : skills_) {
    if (s.scope == "project") continue;
    const fs::path path = globalPath(s);
    if (auto text = ReadSkillFile(path)) {
      s.content = std::move(*text);
    } else if (!Trimmed(s.content).empty()) {
      try {
        common::WriteFileAtomic(path, s.content, 0644);
      } catch (const std::exception&) {
        // The content in skills.json stays; the next listing tries again.
      }
    }
  }
}

void Store::saveLocked() {
  if (keep_file_) {
    throw common::Error("skills.json 无法解析且未能另存，为保留原文件不写入");
  }
  const std::string text = common::DumpPretty(common::Json(skills_));
  std::error_code ec;
  fs::create_directories(data_dir_, ec);
  common::UniqueFd dir(::open(data_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) throw common::Error::FromErrno("写入 skills.json 失败", errno);
  const common::ReplaceResult r = common::ReplaceInFolder(
      dir.Get(), "skills.json", text,
      {.mode = 0600,
       .temp_name = [] { return ".skill-" + common::RandomHex(8) + ".tmp"; },
       .rename_attempts = 5,
       .rename_retry_delay = std::chrono::milliseconds(20)});
  if (r.err != 0 && r.step != common::ReplaceStep::kFlush) {
    throw common::Error::FromErrno("写入 skills.json 失败", r.err);
  }
}

fs::path Store::globalPath(const Skill& skill) const { return skills_dir_ / GlobalName(skill); }

fs::path Store::GlobalFilePath(const Skill& skill) const {
  Skill copy = skill;
  Normalize(copy);
  return globalPath(copy);
}

std::vector<Skill> Store::List() {
  std::vector<Skill> out;
  {
    std::lock_guard lock(mu_);
    ensureFilesLocked();
    out = skills_;
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Skill& a, const Skill& b) { return a.order < b.order; });
  return out;
}

Skill Store::Save(Skill skill) {
  std::lock_guard lock(mu_);
  const bool is_new = skill.id.empty();
  if (is_new) skill.id = common::NewUuidV4();
  Normalize(skill);
  if (skill.scope == "project") throw common::Error("项目技能不能通过全局技能存储保存");
  const std::int64_t now = NowMillis();
  auto it = std::find_if(skills_.begin(), skills_.end(),
                         [&](const Skill& s) { return s.id == skill.id; });
  if (!is_new) {
    if (it == skills_.end()) throw common::Error(fmt::format("技能不存在: {}", skill.id));
    skill.createdAt = it->createdAt;
    skill.order = it->order;
    skill.updatedAt = now;
    *it = skill;
  } else {
    skill.createdAt = skill.updatedAt = now;
    skill.order = NextOrder(skills_);
    skills_.push_back(skill);
    it = skills_.end() - 1;
  }
  SeparateFileNames(skills_);
  skill = *it;
  saveLocked();
  try {
    common::MakeDirs(skills_dir_);
    common::WriteFileAtomic(globalPath(skill), skill.content, 0644);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("写入技能文件失败", e);
  }
  return skill;
}

void Store::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(skills_.begin(), skills_.end(), [&](const Skill& s) { return s.id == id; });
  if (it == skills_.end()) throw common::Error(fmt::format("技能不存在: {}", id));
  const bool has_file = it->scope != "project";
  const fs::path path = globalPath(*it);
  skills_.erase(it);
  saveLocked();
  if (has_file) {
    std::error_code ec;
    fs::remove(path, ec);
  }
}

void Store::Reorder(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  const auto n = static_cast<std::int64_t>(ids.size());
  for (std::size_t i = 0; i < skills_.size(); ++i) {
    std::int64_t order = n + static_cast<std::int64_t>(i);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] == skills_[i].id) order = static_cast<std::int64_t>(k);
    }
    skills_[i].order = order;
  }
  saveLocked();
}

void Store::ReplaceAll(std::vector<Skill> skills) {
  std::lock_guard lock(mu_);
  for (auto& s : skills) {
    s.content = common::SanitizeUtf8(s.content);
    Normalize(s);
  }
  const bool has_builtin = std::any_of(skills.begin(), skills.end(),
                                       [](const Skill& s) { return s.id == kBuiltinID; });
  if (!has_builtin) skills.push_back(BuiltinSkill(NextOrder(skills), NowMillis()));
  SeparateFileNames(skills);
  skills_ = std::move(skills);
  saveLocked();
  common::MakeDirs(skills_dir_);
  for (const auto& s : skills_) {
    if (s.scope == "project") continue;
    try {
      common::WriteFileAtomic(globalPath(s), s.content, 0644);
    } catch (const std::exception& e) {
      throw common::Error::Wrap("写入云端同步技能文件失败", e);
    }
  }
}

}  // namespace pendrel::skillstore
