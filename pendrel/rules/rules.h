#pragma once
// Project rules (rules.json in a work directory's private folder), user and machine rules
// (user_rules.json in the data directory), and the generation of each coding tool's rule
// files from them. Every generated file begins with an ownership marker; a file at a
// target path without it was written by the user and stops the generation.
//
//   rules::UserRules user = rules::LoadUserRules(data_dir);
//   rules::Generate(fs, work_dir, "claude", "CLAUDE.md", &user, ".claude");
//
// Plain functions without shared state; callers serialise writes to one work directory.
// Errors are common::Error exceptions.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pendrel/rules/fs.h"

namespace pendrel::rules {

// The first line of every generated file, followed by one empty line.
inline constexpr std::string_view kMarker =
    "<!-- 由 Pendrel 项目规范自动生成，修改请在 Pendrel「项目规范」中操作 -->";
// A file whose text begins with this is the program's own and may be replaced.
inline constexpr std::string_view kMarkerPrefix = "<!-- 由 Pendrel";

struct DirectoryRule {
  std::string path;   // relative to the project root, as the user typed it
  std::string rules;  // Markdown
};

struct ProjectRules {
  std::string globalRules;
  // Absent is written as null, an empty list as []: both occur in stored files.
  std::optional<std::vector<DirectoryRule>> directoryRules;
};

struct UserRules {
  std::string userRules;
  std::string machineRules;
};

// from_json throws common::Error when a member has the wrong type; null counts as absent.
void to_json(common::Json& j, const DirectoryRule& r);
void from_json(const common::Json& j, DirectoryRule& r);
void to_json(common::Json& j, const ProjectRules& r);
void from_json(const common::Json& j, ProjectRules& r);
void to_json(common::Json& j, const UserRules& r);
void from_json(const common::Json& j, UserRules& r);

// rules.json of the work directory's private folder. A missing file gives an empty record;
// a read or parse failure throws.
[[nodiscard]] ProjectRules Load(std::string_view work_dir);
// Creates the private folder (0755) and replaces rules.json atomically (0644).
void Save(std::string_view work_dir, const ProjectRules& rules);

// The same for user_rules.json in the data directory.
[[nodiscard]] UserRules LoadUserRules(std::string_view data_dir);
void SaveUserRules(std::string_view data_dir, const UserRules& rules);

// Machine, user and project global rules, each trimmed and used only when not blank.
// One part is returned alone; two or three each get their heading ("# 本机规范",
// "# 用户规范", "# 项目规范"), joined by empty lines. user may be null.
[[nodiscard]] std::string mergeGlobal(const UserRules* user, std::string_view project_global);

// Joins path parts with "/": empty parts are skipped, "\" becomes "/", leading and
// trailing "/" of each part are dropped (so an absolute path becomes relative).
[[nodiscard]] std::string joinRel(std::initializer_list<std::string_view> parts);
// Every "/" and "\" of a directory path turned into "-": one flat file name.
[[nodiscard]] std::string safeDirName(std::string_view path);

// Writes content to rel unless a readable file there lacks the ownership marker; then
// throws "文件 <name> 已存在且非 Pendrel 生成，跳过（如需覆盖请先手动删除）" and
// writes nothing.
void writeIfOurs(FS& fs, std::string_view rel, std::string_view content);

// Registers the paths in the "instructions" list of kilo.jsonc at the project root: a
// missing or blank file is created with just that list; otherwise each path not yet in
// the text is appended to the list, keeping it valid JSON, and the text is written back.
// A file without an "instructions" list gets no entry.
void updateKiloJsonc(FS& fs, const std::vector<std::string>& paths);

// Writes the rule files of one tool style ("claude", "codebuddy", "kilo", anything else
// AGENTS.md style) into the project behind fs, from the work directory's rules.json and
// the user rules (may be null). Nothing is written when all texts are blank. The first
// failure stops and throws; files written before it stay. A directory rule whose target
// would leave the project root is refused before anything is written for it.
void Generate(FS& fs, std::string_view work_dir, std::string_view format,
              std::string_view rules_file, const UserRules* user, std::string_view rules_dir);

}  // namespace pendrel::rules
