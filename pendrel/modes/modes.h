#pragma once
// Work modes of a topic and the Markdown documents seeded into a local work directory for
// the coding agent: introduce.md, workflow.md, docs/tasks.md and docs/bugs.md. All texts
// are Chinese Markdown, LF line ends, UTF-8 without byte-order mark.
//
//   modes::WriteIntroduceMD(dir, "demo", "一个示例", "Claude Code", "project");
//   modes::WriteTasksMD(dir, "project");   // both write only when the file is absent
//
// A mode text outside the table is accepted everywhere and treated like "simple" (its
// own text is shown where the mode's name is printed). Pure functions and plain file
// writes; any thread, callers serialise writes to one folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace pendrel::modes {

struct Mode {
  std::string id;
  std::string name;
  std::string description;
};
void to_json(common::Json& j, const Mode& m);

// "simple", "project" and "large", in that order.
const std::vector<Mode>& Modes();

// The text of introduce.md. An empty description leaves out its paragraph.
std::string GenerateConfigMD(std::string_view project_name, std::string_view description,
                             std::string_view tool_name, std::string_view mode,
                             std::string_view work_dir);

// The text of workflow.md. The cloud-platform links appear when the Git or the Issue
// address is set; a Bug address alone gives the text without links.
std::string GenerateWorkflowMD(std::string_view mode, std::string_view git_url,
                               std::string_view issue_url, std::string_view bug_url);

// Each writes its file (mode 0644) only when the file's status cannot be read; an
// existing file is never touched. The docs/ folder is created with its parents (0755).
// Failures throw common::Error with the OS text; a half-written file is left as it is.
void WriteIntroduceMD(const std::filesystem::path& folder, std::string_view project_name,
                      std::string_view description, std::string_view tool_name,
                      std::string_view mode);
void WriteWorkflowMD(const std::filesystem::path& folder, std::string_view mode);
void WriteTasksMD(const std::filesystem::path& folder, std::string_view mode);
void WriteBugsMD(const std::filesystem::path& folder);

struct IntroduceInfo {
  std::string name;
  std::string description;
};

// Reads name and description back from an introduce.md text: the name from the first
// line beginning "# ", the description from the first later line that is not empty and
// does not begin with ">", "---" or "##" (lines trimmed). Empty texts when not found.
IntroduceInfo ParseIntroduceMD(std::string_view text);

}  // namespace pendrel::modes
