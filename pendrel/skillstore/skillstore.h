#pragma once
// The user's global prompt skills: the list in skills.json of the data directory and each
// skill's text as a Markdown file in its "skills" folder, so an agent can read it there.
// The file is the authority: every listing takes a readable file's text as the content.
//
// First start (no skills.json) creates nine presets; the built-in skill that teaches an
// agent to work with other topics through pendrel-cli is offered once per data directory
// (marker ".builtin-ai-colleague-v1"). An unparsable skills.json is set aside and the store
// starts empty; it never writes over such a file.
//
//   auto store = skillstore::NewStore(data_dir);
//   skillstore::Skill s = store->Save({.name = "审查", .content = "请审查上面的改动"});
//   for (const auto& k : store->List()) show(k.name, k.icon);
//
// Thread-safe: one mutex over the list and the files; no callback runs under it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pendrel::skillstore {

inline constexpr std::string_view kBuiltinID = "builtin-ai-colleague";
inline constexpr std::string_view kBuiltinName = "AI同事沟通";
inline constexpr std::string_view kBuiltinFile = "ai-colleague.md";
inline constexpr std::string_view kBuiltinMarker = ".builtin-ai-colleague-v1";

struct Skill {
  std::string id;
  std::string name;
  std::string content;
  std::string scope;     // "global" or "project"; left out when empty
  std::string filePath;  // left out when empty
  std::string icon;      // left out when empty
  std::int64_t order = 0;
  std::int64_t createdAt = 0;  // Unix milliseconds
  std::int64_t updatedAt = 0;
  bool operator==(const Skill&) const = default;
};
void to_json(common::Json& j, const Skill& s);
// Absent or null members keep their defaults; a member of the wrong type throws.
void from_json(const common::Json& j, Skill& s);

// The built-in skill's Markdown text.
std::string_view BuiltinContent();

// Letters and decimal digits of any script, "-" and "_" kept, every other character "_",
// stopping once 80 bytes are reached; ".", "_" and "-" trimmed at both ends. Empty when
// nothing is left.
std::string SafeName(std::string_view id);
// SafeName, "skill" when empty, plus ".md".
std::string SafeGlobalFileName(std::string_view id);

class Store {
 public:
  explicit Store(std::filesystem::path data_dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // All skills sorted by order (stable), after taking the files' texts.
  [[nodiscard]] std::vector<Skill> List();
  // Creates (empty id) or replaces a global skill. Throws common::Error.
  Skill Save(Skill skill);
  void Delete(const std::string& id);
  void Reorder(const std::vector<std::string>& ids);
  // The whole list (cloud sync down); the built-in skill comes back when it is missing.
  void ReplaceAll(std::vector<Skill> skills);
  // Where the skill's global file lives; nothing is written.
  [[nodiscard]] std::filesystem::path GlobalFilePath(const Skill& skill) const;

  const std::filesystem::path& FilePath() const { return file_; }
  const std::filesystem::path& SkillsDir() const { return skills_dir_; }

 private:
  friend std::shared_ptr<Store> NewStore(const std::filesystem::path& data_dir);
  void start();
  void ensureBuiltinOffered();
  void ensureFilesLocked();
  void normalizeAllLocked();
  void saveLocked();
  std::filesystem::path globalPath(const Skill& skill) const;

  std::mutex mu_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path file_;
  const std::filesystem::path skills_dir_;
  const std::filesystem::path marker_;
  std::vector<Skill> skills_;
  // Set when an unparsable skills.json could not be moved aside: nothing may replace it.
  bool keep_file_ = false;
};

// Loads (or creates) the store of a data directory. Never fails.
std::shared_ptr<Store> NewStore(const std::filesystem::path& data_dir);

}  // namespace pendrel::skillstore
