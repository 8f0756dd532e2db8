// Finding a tool's set-up script and running it with /bin/sh. The script is copied to a
// private temporary file first, so a user's file is never executed in place and an
// inline text needs no file of its own.
#include "pendrel/toolscript/toolscript.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "common/fileio.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/random.h"
#include "common/utf8.h"
#include "pendrel/platform/process.h"
#include "pendrel/platform/tool_path.h"
#include "pendrel/toolscript/collect.h"

namespace pendrel::toolscript {

// Generated from scripts/_example.sh at configure time.
extern const unsigned char kEmbeddedExample[];
extern const std::size_t kEmbeddedExampleSize;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kScriptFolder = "tool_scripts";
constexpr std::string_view kScriptExtension = ".sh";
// The only script of the built-in set.
constexpr std::string_view kEmbeddedId = "_example";
constexpr const char* kShell = "/bin/sh";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kKeyMask = "***";

// Random names practically never collide; a few retries cover the rare clash.
constexpr int kTempNameAttempts = 16;

std::string_view StripBom(std::string_view text) {
  if (text.starts_with(common::kUtf8Bom)) text.remove_prefix(common::kUtf8Bom.size());
  return text;
}

std::string_view Trim(std::string_view text) {
  const size_t begin = text.find_first_not_of(kWhiteSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kWhiteSpace) - begin + 1);
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  for (size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

bool IsValidToolId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// An unreadable file (no permission, a folder of that name) counts as absent.
bool ReadExternal(const fs::path& path, std::string& text) {
  try {
    return common::ReadFileIfExists(path, text);
  } catch (const common::Error&) {
    return false;
  }
}

// A private copy of the script text, removed when this object goes.
class TempScript {
 public:
  explicit TempScript(std::string_view text) {
    common::UniqueFd fd = Create();
    const int err = common::WriteAll(fd.Get(), text);
    if (err != 0 || fd.Close() != 0) {
      const int cause = err != 0 ? err : errno;
      ::unlink(path_.c_str());
      throw common::Error::FromErrno("write script", cause);
    }
  }
  ~TempScript() { ::unlink(path_.c_str()); }
  TempScript(const TempScript&) = delete;
  TempScript& operator=(const TempScript&) = delete;

  const fs::path& Path() const { return path_; }

 private:
  common::UniqueFd Create() {
    fs::path folder;
    try {
      folder = common::PrivateTempDir();
    } catch (const common::Error& e) {
      throw common::Error::Wrap("create temp script", e);
    }
    int err = EEXIST;
    for (int attempt = 0; attempt < kTempNameAttempts && err == EEXIST; ++attempt) {
      const auto number = static_cast<std::uint32_t>(common::RandomU64());
      path_ = folder / ("pn-setup-" + std::to_string(number) + std::string(kScriptExtension));
      common::UniqueFd fd(common::OpenNoIntr(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
      if (fd.Valid()) return fd;
      err = errno;
    }
    throw common::Error::FromErrno("create temp script", err);
  }

  fs::path path_;
};

// This process's environment with inherited PN_ variables replaced by the seven, in
// this order.
std::vector<std::string> BuildEnv(const RunArgs& a) {
  const std::pair<std::string_view, const std::string&> variables[] = {
      {"PN_WORK_DIR", a.work_dir},      {"PN_API_KEY", a.api_key},
      {"PN_BASE_URL", a.base_url},      {"PN_ANTHROPIC_URL", a.anthropic_url},
      {"PN_MODEL_ID", a.model_id},      {"PN_MODEL_LIST", a.model_list},
      {"PN_PROVIDER_ID", a.provider_id}};
  std::vector<std::string> env;
  for (const std::string& entry : platform::ChildEnvironment()) {
    const std::string_view text(entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (std::none_of(std::begin(variables), std::end(variables),
                     [&](const auto& v) { return v.first == name; })) {
      env.emplace_back(text);
    }
  }
  for (const auto& [name, value] : variables) env.push_back(std::string(name) + "=" + value);
  return env;
}

// The cause in the words of the exit: "exit status 3", "signal: killed".
std::string ExitCause(const platform::ExitStatus& status) {
  if (status.signal == 0) return "exit status " + std::to_string(status.code);
  std::string name = ::strsignal(status.signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

platform::Process StartShell(const RunArgs& a, const TempScript& script) {
  platform::SpawnOptions options;
  options.argv = {kShell, script.Path().string()};
  options.env = BuildEnv(a);
  options.cwd = a.work_dir;
  options.capture_stdout = true;
  options.stderr_to_stdout = true;
  options.stdin_null = true;  // nobody can answer a prompt
  try {
    return platform::Spawn(options);
  } catch (const std::exception& e) {
    throw common::Error(std::string("script failed: ") + e.what() + "\noutput: ");
  }
}

}  // namespace

fs::path ExternalPath(const std::string& data_dir, std::string_view tool_id) {
  if (!IsValidToolId(tool_id)) throw common::Error("无效的工具 ID: " + common::Quote(tool_id));
  return fs::path(data_dir) / kScriptFolder /
         (std::string(tool_id) + std::string(kScriptExtension));
}

Resolved resolve(std::string_view tool_id, std::string_view inline_script,
                 const std::string& data_dir) {
  if (!data_dir.empty()) {
    const fs::path path = ExternalPath(data_dir, tool_id);
    std::string text;
    if (ReadExternal(path, text)) return Resolved{std::move(text), "external:" + path.string()};
  }
  if (!Trim(inline_script).empty()) return Resolved{std::string(inline_script), "inline"};
  if (tool_id == kEmbeddedId) {
    return Resolved{
        std::string(reinterpret_cast<const char*>(kEmbeddedExample), kEmbeddedExampleSize),
        "embedded"};
  }
  return Resolved{};
}

void Run(const RunArgs& a) {
  const Resolved resolved = resolve(a.tool_id, a.inline_script, a.data_dir);
  const std::string_view text = StripBom(resolved.text);
  if (text.empty()) return;
  const std::string tag = "toolscript:" + a.tool_id;
  common::Log(tag, "running setup script (source={})", resolved.source);

  const TempScript script(text);
  platform::Process child = StartShell(a, script);
  const Collected outcome = CollectOutput(child, a.timeout);
  const std::string output = ReplaceAll(bytesToUTF8(outcome.out), a.api_key, kKeyMask);
  if (!outcome.out.empty()) common::Log(tag, "output: {}", Trim(output));
  if (!outcome.status) {
    throw common::Error("script timed out after " + common::FormatDuration(a.timeout) +
                        "\noutput: " + output);
  }
  if (!outcome.status->Success()) {
    throw common::Error("script failed: " + ExitCause(*outcome.status) + "\noutput: " + output);
  }
  common::Log(tag, "setup script completed");
}

std::string bytesToUTF8(std::string_view bytes) { return common::DecodeLocalText(bytes); }

void SaveToolScript(const std::string& data_dir, std::string_view tool_id,
                    std::string_view content) {
  const fs::path path = ExternalPath(data_dir, tool_id);
  try {
    common::MakeDirs(path.parent_path(), 0755);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("创建目录失败", e);
  }
  common::WriteFileAtomic(path, StripBom(content), 0644);
}

common::Json GetToolScript(const std::string& data_dir, std::string_view tool_id,
                           std::string_view inline_script) {
  common::Json result = {{"content", ""}, {"source", ""}, {"externalPath", ""}};
  if (!IsValidToolId(tool_id)) return result;
  const Resolved resolved = resolve(tool_id, inline_script, data_dir);
  result["content"] = resolved.text;
  result["source"] = resolved.source;
  if (!data_dir.empty()) result["externalPath"] = ExternalPath(data_dir, tool_id).string();
  return result;
}

}  // namespace pendrel::toolscript
