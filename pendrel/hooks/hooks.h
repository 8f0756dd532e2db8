#pragma once
// Hook files of a project: start-up prompts kept in <private folder>/hooks of a work
// directory. on_create.md goes to a topic's tool on its first start, on_open.md on every
// later one. Default texts are chosen by the topic's mode: "project" and "large" have
// their own, every other mode takes the simple texts.
//
//   hooks::InitWithMode(work_dir, "project");            // writes only missing files
//   std::string prompt = hooks::Read(work_dir, "on_open.md",
//                                    {{"WORK_DIR", work_dir}, {"TOPIC_NAME", name}});
//
// Read and Write take the name as a file name inside the hook folder; a name that comes
// from outside must pass ValidateHookName first. Plain file access; any thread, callers
// serialise writes to one file. Failures throw common::Error.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel::hooks {

inline constexpr std::string_view kOnCreate = "on_create.md";
inline constexpr std::string_view kOnOpen = "on_open.md";

// LocalPendrelDir(work_dir) + "/hooks". A remote work directory needs the data directory.
std::string hooksPath(std::string_view work_dir);

// The file's text with every "{KEY}" replaced by its value, trimmed of white space. A
// placeholder that names no variable stays. A missing file gives an empty text.
std::string Read(std::string_view work_dir, std::string_view name,
                 const std::map<std::string, std::string>& variables = {});

// Creates the hook folder (0755) and writes the file whole (0644).
void Write(std::string_view work_dir, std::string_view name, std::string_view content);

// True when on_create.md or on_open.md exists; a file whose status cannot be read does not.
bool HasExistingHooks(std::string_view work_dir);

// Write the mode's default texts; InitWithMode keeps files that exist, the Force form
// rewrites them.
void InitWithMode(std::string_view work_dir, std::string_view mode);
void InitWithModeForce(std::string_view work_dir, std::string_view mode);

// Creates the hook folder ("创建 hooks 目录失败: cause"), then writes on_create.md and
// on_open.md in that order, skipping an empty text and, without overwrite, a file that
// exists. The first write failure is thrown and the other file is not attempted.
void initWithMode(std::string_view work_dir, std::string_view on_create, std::string_view on_open,
                  bool overwrite);

// "on_create.md", "on_open.md".
std::vector<std::string> GetHookNames();

// Refuses a name that is not a plain file name: empty, ".", ".." or one holding "/" or
// "\" ("无效的 hook 文件名: " and the name quoted).
void ValidateHookName(std::string_view name);

}  // namespace pendrel::hooks
