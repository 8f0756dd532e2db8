#pragma once
// Codex launch support. Codex reaches a provider only through the Responses API and takes
// a custom provider's models from a catalog file named in its configuration, so a Codex
// topic on one of the user's providers gets (1) a check that the provider answers on
// /responses, and (2) for agent-protocol sessions a model catalog plus a small launch
// wrapper (named in CODEX_PATH) that runs the agent-protocol command's "cli" mode with
// that catalog.
//
// Everything runs on the calling start's thread; nothing keeps state. Failures throw
// common::Error with the user's text. Catalog and wrapper files are named by a hash of
// their content: locally they are written once and reused, remotely rewritten each start.
//
//   auto base = resolveCodexResponsesBaseURL(responses_host, host, key);  // may block 10 s
//   auto catalog = ensureCodexModelCatalog(topic_dir, models, model_id);
//   env["CODEX_PATH"] = ensureCodexAppServerWrapper(topic_dir, catalog, tool.ACPCommand);

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/settings/settings.h"
#include "pendrel/toolkind/launch.h"
#include "pendrel/toolkind/planned_file.h"
#include "pendrel/toolkind/projfs.h"
#include "pendrel/topic/topic.h"

namespace pendrel::toolkind {

inline constexpr std::chrono::milliseconds kCodexProbeTimeout = std::chrono::seconds(10);

// True when one of the model's tags, trimmed, equals tag ignoring ASCII case.
bool modelHasTag(std::string_view tag, const modelcfg::ModelInfo& model);

// The catalog JSON (two-space indent, no final line break). A chosen id that the list
// lacks comes first; empty and repeated ids are skipped. Throws when no model is left.
std::string buildCodexModelCatalog(const std::vector<modelcfg::ModelInfo>& models,
                                   std::string_view chosen_model_id);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of data.
std::string codexShortHash(std::string_view data);
// "codex-model-catalog-<hash>.json".
std::string codexModelCatalogFilename(std::string_view catalog);

// Writes the catalog into folder unless a file of its name is there; returns its path.
std::string ensureCodexModelCatalog(const std::filesystem::path& folder,
                                    const std::vector<modelcfg::ModelInfo>& models,
                                    std::string_view chosen_model_id);

// The catalog as a file of folder, named by its content.
PlannedFile codexModelCatalogFile(const std::filesystem::path& folder,
                                  const std::vector<modelcfg::ModelInfo>& models,
                                  std::string_view chosen_model_id);

// The executable of the configured agent-protocol command ("codex-acp" when blank),
// looked up on PATH.
std::string resolveCodexACPCommand(std::string_view configured);

struct CodexWrapper {
  std::string text;
  std::string ext;  // ".cmd" or ".sh"
};

// The wrapper that clears CODEX_PATH and runs `command cli <args> -c
// model_catalog_json='<catalog>'`: a Windows batch file (CR LF lines) or a POSIX script.
// Refuses texts the chosen form cannot quote safely.
CodexWrapper buildCodexAppServerWrapperContent(std::string_view command,
                                               std::string_view catalog_path, bool windows_form);

// Resolves the command, writes the POSIX wrapper (mode 0755) into folder unless a file of
// its name is there; returns its path.
std::string ensureCodexAppServerWrapper(const std::filesystem::path& folder,
                                        std::string_view catalog_path,
                                        std::string_view configured_command);

// The address without a final "/responses" (any case) and trailing "/"; refuses blank
// text, a missing scheme or host, schemes other than http(s), a query or a fragment.
std::string normalizeCodexResponsesBaseURL(std::string_view address);

// Normalises the Responses host, else the OpenAI-compatible host, and probes it.
std::string resolveCodexResponsesBaseURL(std::string_view responses_host,
                                         std::string_view openai_host, std::string_view api_key,
                                         std::chrono::milliseconds timeout = kCodexProbeTimeout);

// POSTs "{}" to base + "/responses" and throws unless the status shows that the endpoint
// exists. timeout bounds the whole exchange. The key is sent only as a Bearer header.
void probeCodexResponsesEndpoint(std::string_view base_url, std::string_view api_key,
                                 std::chrono::milliseconds timeout = kCodexProbeTimeout);

// Writes catalog and wrapper into ".pendrel" of the remote work directory through
// remote_fs (FullPath gives the remote path), points CODEX_CONFIG's model_catalog_json
// and CODEX_PATH at them and returns the environment (env, or a new map). remote_os is
// "linux", "darwin" or "windows".
std::map<std::string, std::string> configureRemoteCodexACP(
    const topic::Topic* topic, const settings::CLITool* tool, std::string_view command_override,
    projFS* remote_fs, std::string_view remote_os,
    std::optional<std::map<std::string, std::string>> env, const modelcfg::Store& store);

// A start of a Codex topic on one of the user's providers, whose Responses base was probed.
bool UsesCodexProvider(const LaunchInput& in);
// Points the start at that provider: ten "-c" settings for a terminal Codex; CODEX_CONFIG,
// MODEL_PROVIDER and (locally) the model catalog and the launch wrapper for an agent.
void PlanCodexProvider(const LaunchInput& in, LaunchPlan& plan, EnvMap& env);

}  // namespace pendrel::toolkind
