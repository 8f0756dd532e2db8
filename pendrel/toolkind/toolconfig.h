#pragma once
// The coding tools' own configuration files in a project: Kilo Code (.kilocode/kilo.jsonc),
// OpenCode (opencode.jsonc), CodeBuddy (.codebuddy/models.json), Orvane (.orvane/config.toml)
// and the Qoder clean-up (.qoder/settings.local.json). Each start of a topic's tool writes
// that tool's file from the provider store and cleans what earlier starts wrote for other
// tools. Inside files the user may also edit, every entry the program owns is keyed "pn-...",
// so it can be replaced and removed without touching the user's own settings.
//
// Files carrying an API key are written owner-only. A JSON file that exists but is not
// strict JSON (comments, trailing commas) is never rewritten.
//
// Free functions without state; any thread. All file access goes through projFS, so the
// same code serves local and SSH work directories. Errors are common::Error.
//
//   localProjFS fs(work_dir);
//   writeToolConfigs(fs, work_dir, tool.kind, model_id, provider_id, *store, topic_id);

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/toolkind/projfs.h"

namespace pendrel::toolkind {

// Public API addresses: an entry pointing at them needs no "baseURL" in kilo.jsonc.
inline constexpr std::string_view kAnthropicHost = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAIHost = "https://api.openai.com/v1";
inline constexpr std::string_view kOpenCodeSchema = "https://opencode.ai/config.json";

// Rewrites the "pn-" providers (and "anthropic", "openai", "google") of .kilocode/kilo.jsonc
// and its "model"; everything else stays. Nothing is written when nothing changes. Throws
// "解析 %s 失败: %w" for a file that is not a JSON object, and projFS errors unchanged.
void writeKilocodeConfig(projFS& fs, std::string_view model_id, std::string_view provider_id,
                         const modelcfg::Store& store);
// Likewise for opencode.jsonc at the project root (only "pn-" providers are replaced).
void writeOpenCodeConfig(projFS& fs, std::string_view model_id, std::string_view provider_id,
                         const modelcfg::Store& store);
// Writes .orvane/config.toml for the chosen model; removes it when no model or provider is
// chosen; leaves it when the provider has no address or the text is unchanged.
void writeOrvaneConfig(projFS& fs, std::string_view model_id, std::string_view provider_id,
                       const modelcfg::Store& store);
// Writes .codebuddy/models.json whole (skips, with a log line, when the provider is unusable).
// Throws only when writing fails.
void writeCodbuddyModelsJSON(projFS& fs, std::string_view model_id, std::string_view provider_id,
                             const modelcfg::Store& store);

// Removes the "pn-" custom models and a "pn-" model name from .qoder/settings.local.json;
// writes only when something was removed. Throws "解析 %s 失败: %w" for a file that is
// not a JSON object.
void clearQoderConfig(projFS& fs);

// Deletes or cleans what was written for tools other than tool_kind (or for tool_kind when
// no model is chosen). The Claude Code settings file lives in the work directory's private
// folder on the local disk. Failures are ignored; an unparsable file is logged and kept.
void cleanupStaleToolConfigs(projFS& fs, std::string_view work_dir, std::string_view tool_kind,
                             std::string_view model_id) noexcept;

// The start-time sequence for one tool kind: the kind's writer (failures logged as
// "[<kind>:<topic id, 8 chars>] write config error: ..."), then the clean-up. Only a failed
// Qoder clean-up throws: "清理 Qoder 旧模型配置失败: %w", and the clean-up does not run.
void writeToolConfigs(projFS& fs, std::string_view work_dir, std::string_view tool_kind,
                      std::string_view model_id, std::string_view provider_id,
                      const modelcfg::Store& store, std::string_view topic_id = {});

// A model's context window in tokens, for the [[models]] tables of config.toml.
struct orvaneModelCtx {
  std::string ID;
  std::int64_t ContextWindow = 0;
};

// The whole config.toml text; every line ends with a line feed. contexts are listed in
// the order given.
std::string buildOrvaneConfigTOML(std::string_view provider_id, std::string_view label,
                                  std::string_view provider_type, std::string_view base_url,
                                  std::string_view api_key, std::string_view model_id,
                                  const std::vector<std::string>& available_models,
                                  const std::vector<orvaneModelCtx>& contexts);
// A TOML basic string: quotes, backslashes and control characters escaped; invalid UTF-8
// becomes U+FFFD, so no value can break the file.
std::string tomlString(std::string_view text);
// "[" items as tomlString joined by ", " "]".
std::string tomlStringArray(const std::vector<std::string>& items);

}  // namespace pendrel::toolkind
