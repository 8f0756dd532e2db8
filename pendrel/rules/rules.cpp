/*
 * Turns stored rule texts into the rule files of one coding tool and writes them through an FS.
 * Generate loads the project record, merges the global texts, has Targets build the path and
 * content of each file for the chosen style, then checks and writes the targets one by one. For
 * the kilo style it finally registers the written paths in kilo.jsonc. The JSON records themselves
 * are read and written on the local disk, not through the FS. Generated texts start with the
 * marker that writeIfOurs looks for on the next run, so the two must stay in step.
 */
#include "pendrel/rules/rules.h"

#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "common/error.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/utf8.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/private_files.h"

namespace pendrel::rules {
namespace {

using common::Json;
namespace stdfs = std::filesystem;

constexpr std::string_view kRulesFileName = "rules.json";
constexpr std::string_view kUserRulesFileName = "user_rules.json";
constexpr std::string_view kKiloJsonc = "kilo.jsonc";
// The quotes are part of the search text, so a longer key that merely ends in this word does not
// match.
constexpr std::string_view kInstructionsKey = "\"instructions\"";
constexpr std::string_view kListIndent = "    ";
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;

constexpr common::StrictFields kFields("规范");

using common::TrimSpace;

bool IsBlank(std::string_view text) { return TrimSpace(text).empty(); }

std::string LastElement(std::string_view rel) {
  const std::size_t cut = rel.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
}

// Errors in an existing file pass to the caller instead of giving an empty record, which a later
// save would write over the content.
template <typename T>
T LoadJsonFile(const stdfs::path& path) {
  std::string text;
  if (!common::ReadFileIfExists(path, text)) return T{};
  return common::ParseJson(text).get<T>();
}

void SaveJsonFile(const stdfs::path& dir, std::string_view name, const Json& value) {
  common::MakeDirs(dir, kDirMode);
  common::WriteFileAtomic(dir / name, common::DumpPretty(value), kFileMode);
}

// HTML escaping is off so that a character such as "&" in a path stays as it is in the file.
std::string QuoteJson(std::string_view text) {
  return common::Dump(Json(std::string(text)), {.indent = -1, .escape_html = false});
}

// Gives text.size() when only blanks are left, so callers must check the bound before indexing.
std::size_t SkipBlank(std::string_view text, std::size_t i) {
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
    ++i;
  }
  return i;
}

// Index of the "]" closing the array that opens at text[open], skipping strings and
// comments (the file is JSON with comments); npos when it is not closed.
std::size_t MatchingBracket(std::string_view text, std::size_t open) {
  // text[open] must be the "[" itself, which raises the depth to 1. For [1, [2], 3] the depth runs
  // 1, 2, 1, 0, and the bracket that reaches 0 is the answer.
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    if (c == '"') {
      // Stops on the closing quote, which the outer loop then steps over. A backslash takes the
      // next character with it, so an escaped quote does not end the string.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
    } else if (c == '/' && next == '/') {
      i = text.find('\n', i);
      // The comment runs to the end of the text, so no closing bracket can follow.
      if (i == std::string_view::npos) return i;
    } else if (c == '/' && next == '*') {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) return i;
      // Moves from the "*" to the "/"; the outer loop then leaves the comment.
      ++i;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// The "]" of the list under the key "instructions"; npos when there is no such list.
std::size_t InstructionsListEnd(std::string_view text) {
  // The quoted word may also occur as a value. A hit not followed by ":" and "[" is passed over:
  // in {"x": "instructions", "instructions": []} the first is followed by a comma and the second
  // is taken.
  for (std::size_t key = text.find(kInstructionsKey); key != std::string_view::npos;
       key = text.find(kInstructionsKey, key + 1)) {
    std::size_t i = SkipBlank(text, key + kInstructionsKey.size());
    if (i >= text.size() || text[i] != ':') continue;
    i = SkipBlank(text, i + 1);
    if (i >= text.size() || text[i] != '[') continue;
    const std::size_t end = MatchingBracket(text, i);
    if (end != std::string_view::npos) return end;
  }
  return std::string_view::npos;
}

// Appends the quoted path as the list's last element on a line of its own. The element
// goes right after the last one (a comma added when missing), not before the "]", so no
// trailing comma is left and the file stays strict JSON.
bool AppendToInstructions(std::string& text, std::string_view path) {
  const std::size_t end = InstructionsListEnd(text);
  if (end == std::string_view::npos) return false;
  // end is at least 1 because the "[" stands before it, so end - 1 cannot wrap around.
  std::size_t last = text.find_last_not_of(" \t\r\n", end - 1);  // the "[" at worst
  // The increment moves last onto the new comma, so the next insert lands behind it: ["a"] becomes
  // ["a",] and then gets the new line before the "]". After "[" or an existing comma none is
  // added.
  if (text[last] != '[' && text[last] != ',') text.insert(++last, ",");
  text.insert(last + 1, fmt::format("\n{}{}", kListIndent, QuoteJson(path)));
  return true;
}

std::string NewKiloJsonc(const std::vector<std::string>& paths) {
  // The doubled brace is the fmt escape for one; the closing text below does not pass through
  // format and has a single brace.
  std::string out = fmt::format("{{\n  {}: [\n", kInstructionsKey);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    out +=
        fmt::format("{}{}{}\n", kListIndent, QuoteJson(paths[i]), i + 1 < paths.size() ? "," : "");
  }
  return out + "  ]\n}\n";
}

// One file to write. The path is relative to the project root, and the content already carries the
// marker.
struct Target {
  std::string name;  // what an escape error names: the rule path as typed, or the file
  std::string path;
  std::string content;
};

// The marker has to be the very first text: with anything before it, writeIfOurs would take the
// file for the user's on the next run and refuse to replace it.
std::string Owned(std::string_view body) { return fmt::format("{}\n\n{}\n", kMarker, body); }

// The rule-file styles, named by a tool's "rulesFormat" setting; any other name writes the
// plain style.
enum class Style { kPlain, kClaude, kCodeBuddy, kKilo };

// The match is exact and case-sensitive, so "Claude" or an empty name gives the plain style.
Style StyleOf(std::string_view format) {
  static constexpr std::pair<std::string_view, Style> kStyles[] = {
      {"claude", Style::kClaude}, {"codebuddy", Style::kCodeBuddy}, {"kilo", Style::kKilo}};
  for (const auto& [name, style] : kStyles) {
    if (name == format) return style;
  }
  return Style::kPlain;
}

// Claude Code and CodeBuddy read rules from their own folder.
bool InToolFolder(Style style) { return style == Style::kClaude || style == Style::kCodeBuddy; }

std::string DirContent(Style style, const DirectoryRule& r) {
  if (style == Style::kClaude) {
    return Owned(fmt::format("---\npaths:\n  - \"{}/**\"\n---\n\n{}", r.path, r.rules));
  }
  if (style == Style::kCodeBuddy) {
    return Owned(
        fmt::format("---\ndescription: {} 目录规范\nalwaysApply: false\npaths: {}/**\n"
                    "---\n\n{}",
                    r.path, r.path, r.rules));
  }
  if (style == Style::kKilo) {
    return Owned(fmt::format("# {} 目录规范\n\n> 以下规范适用于 `{}/` 目录下的文件。\n\n{}", r.path,
                             r.path, r.rules));
  }
  return Owned(r.rules);
}

// For the rule path "src/api", folder ".claude" and the Claude style this gives
// ".claude/rules/src-api.md". Kilo puts "pendrel-" before the name. With the file "AGENTS.md" the
// plain style gives "src/api/AGENTS.md" and ignores the folder.
std::string DirPath(Style style, std::string_view file, std::string_view folder,
                    const DirectoryRule& r) {
  if (InToolFolder(style)) return joinRel({folder, "rules", safeDirName(r.path) + ".md"});
  if (style == Style::kKilo)
    return joinRel({folder, "rules", "pendrel-" + safeDirName(r.path) + ".md"});
  return joinRel({r.path, file});
}

// The list order is the write order: the global file, when there is text for it, then the
// directory rules as stored.
std::vector<Target> Targets(Style style, std::string_view file, std::string_view folder,
                            const std::string& merged, const ProjectRules& project) {
  std::vector<Target> out;
  if (!IsBlank(merged)) {
    std::string path = style == Style::kKilo ? joinRel({folder, "rules", "pendrel-global.md"})
                       : InToolFolder(style) ? joinRel({folder, file})
                                             : joinRel({file});
    // No rule path was typed for the global file, so its own path serves as the name in errors.
    out.push_back({path, path, Owned(merged)});
  }
  // value_or returns a temporary that lives as long as the loop; an absent list gives no rounds.
  for (const DirectoryRule& r : project.directoryRules.value_or(std::vector<DirectoryRule>{})) {
    // A rule lacking its path or its text is skipped without an error.
    if (IsBlank(r.path) || IsBlank(r.rules)) continue;
    out.push_back({r.path, DirPath(style, file, folder, r), DirContent(style, r)});
  }
  return out;
}

}  // namespace

void to_json(Json& j, const DirectoryRule& r) { j = Json{{"path", r.path}, {"rules", r.rules}}; }

void from_json(const Json& j, DirectoryRule& r) {
  // Clears values r held before, so null or an early return leaves an empty record.
  r = DirectoryRule{};
  if (j.is_null()) return;
  kFields.RequireObject(j, "directoryRules");
  r.path = kFields.Text(j, "path");
  r.rules = kFields.Text(j, "rules");
}

void to_json(Json& j, const ProjectRules& r) {
  j = Json::object();
  j["globalRules"] = r.globalRules;
  j["directoryRules"] = r.directoryRules ? Json(*r.directoryRules) : Json(nullptr);
}

void from_json(const Json& j, ProjectRules& r) {
  r = ProjectRules{};
  if (j.is_null()) return;
  kFields.RequireObject(j, "rules.json");
  r.globalRules = kFields.Text(j, "globalRules");
  auto it = j.find("directoryRules");
  if (it == j.end() || it->is_null()) return;
  if (!it->is_array()) kFields.ThrowType("directoryRules", "列表");
  // Makes the list present before it is filled, so an empty list in the file is saved again as []
  // and not as null.
  r.directoryRules.emplace();
  for (const Json& entry : *it) r.directoryRules->push_back(entry.get<DirectoryRule>());
}

void to_json(Json& j, const UserRules& r) {
  j = Json{{"userRules", r.userRules}, {"machineRules", r.machineRules}};
}

void from_json(const Json& j, UserRules& r) {
  r = UserRules{};
  if (j.is_null()) return;
  kFields.RequireObject(j, "user_rules.json");
  r.userRules = kFields.Text(j, "userRules");
  r.machineRules = kFields.Text(j, "machineRules");
}

ProjectRules Load(std::string_view work_dir) {
  return LoadJsonFile<ProjectRules>(stdfs::path(project::LocalPendrelDir(work_dir)) /
                                    kRulesFileName);
}

void Save(std::string_view work_dir, const ProjectRules& rules) {
  const stdfs::path path = stdfs::path(project::LocalPendrelDir(work_dir)) / kRulesFileName;
  project::WritePrivateFileAtomic(path, common::DumpPretty(Json(rules)), kFileMode);
}

UserRules LoadUserRules(std::string_view data_dir) {
  return LoadJsonFile<UserRules>(stdfs::path(data_dir) / kUserRulesFileName);
}

void SaveUserRules(std::string_view data_dir, const UserRules& rules) {
  SaveJsonFile(stdfs::path(data_dir), kUserRulesFileName, Json(rules));
}

std::string mergeGlobal(const UserRules* user, std::string_view project_global) {
  struct section {
    std::string_view header;
    std::string_view content;
  };
  std::vector<section> sections;
  const std::initializer_list<section> candidates = {
      {"# 本机规范", user ? TrimSpace(user->machineRules) : ""},
      {"# 用户规范", user ? TrimSpace(user->userRules) : ""},
      {"# 项目规范", TrimSpace(project_global)}};
  for (const section& s : candidates) {
    if (!s.content.empty()) sections.push_back(s);
  }
  // A heading only serves to tell several parts apart: project text alone comes back bare, but
  // with machine text beside it both get their headings. With no part at all the result is empty,
  // which Generate tests for.
  if (sections.size() == 1) return std::string(sections.front().content);
  std::string out;
  for (const section& s : sections) {
    if (!out.empty()) out += "\n\n";
    out += fmt::format("{}\n\n{}", s.header, s.content);
  }
  return out;
}

std::string joinRel(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    std::string p(part);
    for (char& c : p) {
      if (c == '\\') c = '/';
    }
    // For "/src/" first is 1 and the last kept index is 3, so three characters, "src", remain. A
    // part made up of slashes has no first and becomes empty. Any ".." stays in place for
    // CleanRelPath to judge.
    const std::size_t first = p.find_first_not_of('/');
    p = first == std::string::npos ? "" : p.substr(first, p.find_last_not_of('/') - first + 1);
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// The result is a single path element: "../x" becomes "..-x". A rule path can therefore lead to
// the refusal in Generate only in the plain style, which uses the path itself.
std::string safeDirName(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '-';
  }
  return out;
}

void writeIfOurs(FS& fs, std::string_view rel, std::string_view content) {
  bool foreign = false;
  try {
    // An existing empty file lacks the marker too and counts as foreign.
    foreign = !fs.Read(rel).starts_with(kMarkerPrefix);
  } catch (const std::exception&) {
    // Missing or unreadable: nothing of the user's to protect that we could see.
  }
  // Thrown outside the try block, whose catch would otherwise swallow it. The write stays outside
  // as well, so its failure reaches the caller.
  if (foreign) {
    throw common::Error(fmt::format("文件 {} 已存在且非 Pendrel 生成，跳过（如需覆盖请先手动删除）",
                                    LastElement(rel)));
  }
  fs.Write(rel, content);
}

void updateKiloJsonc(FS& fs, const std::vector<std::string>& paths) {
  std::string text;
  try {
    text = fs.Read(kKiloJsonc);
  } catch (const std::exception&) {
    text.clear();  // absent or unreadable counts as empty
  }
  if (IsBlank(text)) {
    fs.Write(kKiloJsonc, NewKiloJsonc(paths));
    return;
  }
  // The file is edited as text, not parsed and dumped, so the user's comments and layout survive.
  for (const std::string& path : paths) {
    // The quoted form too: a path with a quote or backslash appears escaped in the file.
    if (text.find(path) != std::string::npos || text.find(QuoteJson(path)) != std::string::npos) {
      continue;
    }
    // Fails only when there is no list to append to, which holds for the remaining paths as well.
    if (!AppendToInstructions(text, path)) break;
  }
  fs.Write(kKiloJsonc, text);
}

void Generate(FS& fs, std::string_view work_dir, std::string_view format,
              std::string_view rules_file, const UserRules* user, std::string_view rules_dir) {
  ProjectRules project;
  try {
    project = Load(work_dir);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("加载项目规范失败", e);
  }
  const std::string merged = mergeGlobal(user, project.globalRules);
  // A list holding only blank rules passes this test, but Targets then returns nothing and no file
  // is written.
  if (IsBlank(merged) && project.directoryRules.value_or(std::vector<DirectoryRule>{}).empty()) {
    return;
  }
  std::vector<std::string> written;
  const Style style = StyleOf(format);
  for (const Target& t : Targets(style, rules_file, rules_dir, merged, project)) {
    try {
      // Called for its exception alone; the FS gets the path as built. In the plain style the rule
      // path "../x" gives a target such as "../x/AGENTS.md", which throws here, and the message
      // names "../x".
      CleanRelPath(t.path);
    } catch (const common::Error&) {
      // Name the rule path as the user typed it, not the built file path.
      throw common::Error(fmt::format("路径 {} 超出项目目录", common::Quote(t.name)));
    }
    writeIfOurs(fs, t.path, t.content);
    written.push_back(t.path);
  }
  // Reached only when every target was written, so a failed run registers nothing in kilo.jsonc.
  if (style == Style::kKilo && !written.empty()) updateKiloJsonc(fs, written);
}

}  // namespace pendrel::rules
