#pragma once
// One-shot model calls: a project proposed from a free description (Analyze), a tool
// set-up script or a remote start-up snippet written from an intent (GenerateScript), and
// the bare completion (chat) under both. One non-streaming POST per call, in one of three
// API styles: OpenAI-style chat completions, Anthropic Messages, Gemini generateContent.
//
//   Analyzer a{.providerID = "deepseek", .model = "deepseek-chat", .apiKey = key,
//              .host = "https://api.deepseek.com/v1", .apiType = "openai"};
//   ProjectInfo info = a.Analyze("一个待办事项应用");
//
// Every operation runs on the caller's thread, makes its own HTTP client and throws
// common::Error with the text the user sees; no error text carries the key. An Analyzer is
// a plain value: copy it freely, use one copy per thread.
// Streaming chat with tools is the assistant's (agentchat), not this.

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/json.h"

namespace pendrel::smartcreate {

// Bounds every call, connecting included.
inline constexpr std::chrono::milliseconds kCallTimeout = std::chrono::seconds(30);
// The longest answer body read; one answer of a few thousand tokens is far below it.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{4} << 20;
// Token limits of the two operations.
inline constexpr int kAnalyzeMaxTokens = 500;
inline constexpr int kScriptMaxTokens = 1500;

// The analysis as the model answers it.
struct ProjectInfo {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string DirName;      // "dirName"
  std::string Mode;         // "mode": "simple", "project" or "large"
};
void from_json(const common::Json& j, ProjectInfo& v);

// What the front end's project creation receives.
struct SmartCreateResult {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string WorkDir;      // "workDir": the proposed project folder
  std::string Mode;         // "mode"
};
void to_json(common::Json& j, const SmartCreateResult& v);

// One prepared client: the provider's key, main host and API style ("google",
// "anthropic", anything else the OpenAI style).
struct Analyzer {
  std::string providerID;
  std::string model;
  std::string apiKey;
  std::string host;
  std::string apiType;
  std::chrono::milliseconds timeout = kCallTimeout;
  std::stop_token stop;  // a stop ends a pending call as a failed request

  // The answer decoded and cleaned (parseResponse). Throws the call's error.
  ProjectInfo Analyze(std::string_view description) const;
  // The script text of the answer (cleanScriptResponse). Throws the call's error.
  std::string GenerateScript(std::string_view kind, std::string_view context,
                             std::string_view intent) const;
  // One completion: the first answer text, even when empty. Throws common::Error:
  // "未配置 API Key", "未配置 API 主机地址", "请求失败: <cause>", "API 返回 HTTP <status>",
  // "解析响应失败: <cause>", "LLM 未返回内容".
  std::string chat(std::string_view prompt, int max_tokens) const;
};

// The calls of each style; host without its trailing "/" (exposed for tests).
std::string callOpenAI(const Analyzer& a, std::string_view prompt, int max_tokens);
std::string callAnthropic(const Analyzer& a, std::string_view prompt, int max_tokens);
std::string callGoogle(const Analyzer& a, std::string_view prompt, int max_tokens);

// The analysis prompt for a description.
std::string buildAnalyzePrompt(std::string_view description);
// The script prompt of a kind ("cli-tool", "ssh-startup", other), context and intent.
std::string buildScriptPrompt(std::string_view kind, std::string_view context,
                              std::string_view intent);
// The script inside an answer that may be a fenced code block.
std::string cleanScriptResponse(std::string_view answer);
// The analysis answer (possibly fenced) decoded, defaulted and cleaned. Throws
// common::Error "解析 JSON 失败: <cause>".
ProjectInfo parseResponse(std::string_view answer);
// Lower-case ASCII letters, digits and single hyphens; "project" when nothing is left.
std::string sanitizeDirName(std::string_view name);

}  // namespace pendrel::smartcreate
