/*
 * Turns a free description or an intent into a prompt, sends it through chat and makes the model's
 * raw text usable. Analyze removes a code fence, decodes the JSON into a ProjectInfo, fills in
 * defaults and then forces the folder name and the mode into accepted forms. GenerateScript only
 * removes the fence and the outer white space, so the script text itself isn't checked. The
 * helpers share no state; everything passes through arguments and results.
 */
#include "pendrel/smartcreate/smartcreate.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/error.h"
#include "common/json.h"
#include "common/utf8.h"

namespace pendrel::smartcreate {
namespace {

constexpr std::string_view kFence = "```";
constexpr std::string_view kJsonFence = "```json";
constexpr std::string_view kModes[] = {"simple", "project", "large"};

// A text member; absent or null leaves it empty, another type fails the decoding.
void ReadText(const common::Json& j, const char* key, std::string& out) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw common::Error(fmt::format("字段 {} 应为文本", key));
  out = it->get<std::string>();
}

// Text without the suffix comes back unchanged, so an answer that lacks its closing fence is still
// used.
std::string_view DropSuffix(std::string_view text, std::string_view suffix) {
  if (text.ends_with(suffix)) text.remove_suffix(suffix.size());
  return text;
}

// The analysis answer without its code fence ("```json" or bare "```").
std::string_view Unfenced(std::string_view answer) {
  std::string_view text = common::TrimSpace(answer);
  // The longer fence is tested first: "```json" also starts with "```", and the bare test would
  // leave "json" in front of the object.
  if (text.starts_with(kJsonFence)) {
    text.remove_prefix(kJsonFence.size());
  } else if (text.starts_with(kFence)) {
    text.remove_prefix(kFence.size());
  } else {
    return text;
  }
  return common::TrimSpace(DropSuffix(text, kFence));
}

bool KnownMode(std::string_view mode) {
  for (const auto m : kModes) {
    if (m == mode) return true;
  }
  return false;
}

}  // namespace

void from_json(const common::Json& j, ProjectInfo& v) {
  if (!j.is_object()) throw common::Error(fmt::format("应为 JSON 对象，收到 {}", j.type_name()));
  ReadText(j, "name", v.Name);
  ReadText(j, "description", v.Description);
  ReadText(j, "dirName", v.DirName);
  ReadText(j, "mode", v.Mode);
}

void to_json(common::Json& j, const SmartCreateResult& v) {
  j = common::Json{{"name", v.Name}, {"description", v.Description}, {"workDir", v.WorkDir},
                   {"mode", v.Mode}};
}

std::string sanitizeDirName(std::string_view name) {
  std::string out;
  // Works byte by byte. The bytes of a multi-byte UTF-8 letter all lie outside ASCII, so it
  // vanishes whole: "ÄBC" gives "bc".
  for (const char ch : name) {
    const char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if (c == ' ' || c == '-' || c == '_') {
      out += '-';
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    }  // everything else, letters of other scripts included, is dropped
  }
  // Removes one hyphen of a pair until no pair is left: "--a--b--" becomes "-a-b-", which the
  // trimming below cuts to "a-b".
  for (auto pos = out.find("--"); pos != std::string::npos; pos = out.find("--")) out.erase(pos, 1);
  const auto first = out.find_first_not_of('-');
  if (first == std::string::npos) return "project";
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

ProjectInfo parseResponse(std::string_view answer) {
  ProjectInfo info;
  try {
    // Syntax errors and wrong member types both end in the one wrapped error below.
    info = common::ParseJson(Unfenced(answer)).get<ProjectInfo>();
  } catch (const std::exception& e) {
    throw common::Error::Wrap("解析 JSON 失败", e);
  }
  if (info.Name.empty()) info.Name = "未命名项目";
  if (info.DirName.empty()) info.DirName = "project";
  if (info.Mode.empty()) info.Mode = "simple";
  // Runs after the default is set, and yields "project" itself when a name such as "待办事项" has no
  // usable character.
  info.DirName = sanitizeDirName(info.DirName);
  // The comparison is exact, so "Large" also falls back to "simple".
  if (!KnownMode(info.Mode)) info.Mode = "simple";
  return info;
}

std::string cleanScriptResponse(std::string_view answer) {
  std::string_view text = common::TrimSpace(answer);
  if (!text.starts_with(kFence)) return std::string(text);
  // The whole first line goes, since a language name may follow the fence. Without a line break
  // only the three backticks go: "```echo hi```" ends as "echo hi".
  const auto line_end = text.find('\n');
  text.remove_prefix(line_end == std::string_view::npos ? kFence.size() : line_end + 1);
  // The inner trim brings the closing fence to the very end, where DropSuffix can find it; the
  // outer one removes the line break before it.
  return std::string(common::TrimSpace(DropSuffix(common::TrimSpace(text), kFence)));
}

ProjectInfo Analyzer::Analyze(std::string_view description) const {
  return parseResponse(chat(buildAnalyzePrompt(description), kAnalyzeMaxTokens));
}

std::string Analyzer::GenerateScript(std::string_view kind, std::string_view context,
                                     std::string_view intent) const {
  return cleanScriptResponse(chat(buildScriptPrompt(kind, context, intent), kScriptMaxTokens));
}

}  // namespace pendrel::smartcreate
