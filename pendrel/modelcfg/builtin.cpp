#include <initializer_list>
#include <string>
#include <vector>

#include "pendrel/modelcfg/modelcfg.h"

namespace pendrel::modelcfg {
namespace {

constexpr const char* kEmbedding = "embedding";

ModelInfo Chat(const char* id, std::int64_t context_k, std::int64_t output_k,
               std::initializer_list<const char*> tags = {}) {
  ModelInfo m;
  m.ID = id;
  m.ContextLen = context_k;
  m.OutputLen = output_k;
  for (const char* t : tags) m.Tags.emplace_back(t);
  return m;
}

ModelInfo Embedding(const char* id, std::int64_t context_k) {
  ModelInfo m = Chat(id, context_k, 0, {kEmbedding});
  m.ModelType = kEmbedding;
  return m;
}

struct Row {
  const char* id;
  const char* name;
  const char* icon;
  const char* color;
  const char* api_type;
  const char* description;
  const char* host;
  const char* anthropic_host;
  const char* responses_host;
  const char* docs;
};

Provider Make(const Row& r, std::vector<ModelInfo> models) {
  Provider p;
  p.ID = r.id;
  p.Name = r.name;
  p.Description = r.description;
  p.Icon = r.icon;
  p.Color = r.color;
  p.DefaultHost = r.host;
  p.DefaultAnthropicHost = r.anthropic_host;
  p.DefaultResponsesHost = r.responses_host;
  p.DocsURL = r.docs;
  p.ApiType = r.api_type;
  p.Models = std::move(models);
  return p;
}

// Endpoints that several rows share.
constexpr const char* kOpenAI = "https://api.openai.com/v1";
constexpr const char* kAliyunOpenAI = "https://dashscope.aliyuncs.com/compatible-mode/v1";
constexpr const char* kAliyunAnthropic = "https://dashscope.aliyuncs.com/apps/anthropic";
constexpr const char* kVolcengine = "https://ark.cn-beijing.volces.com/api/v3";
constexpr const char* kMoonshot = "https://api.moonshot.cn/v1";
constexpr const char* kMoonshotDocs = "https://platform.moonshot.cn/docs";
constexpr const char* kSiliconflow = "https://api.siliconflow.cn/v1";
constexpr const char* kOpenRouter = "https://openrouter.ai/api/v1";
constexpr const char* k4sapi = "https://api.4sapi.com/v1";
constexpr const char* kLingyai = "https://api.lingyaai.cn/v1";

std::vector<ModelInfo> MoonshotModels() {
  return {Chat("kimi-latest", 128, 8, {"vision", "tools"}),
          Chat("kimi-thinking-preview", 128, 32, {"reasoning"}),
          Chat("moonshot-v1-8k", 8, 4, {"tools"}), Chat("moonshot-v1-32k", 32, 4, {"tools"}),
          Chat("moonshot-v1-128k", 128, 4, {"tools"})};
}

std::vector<Provider> InternationalRows() {
  std::vector<Provider> rows;
  rows.push_back(
      Make({"openai", "OpenAI", "🤖", "#10a37f", "openai", "经典 API，兼容性最好，GPT 系列模型",
            kOpenAI, "", kOpenAI, "https://platform.openai.com/docs"},
           {Chat("gpt-4o", 128, 16, {"vision", "tools"}),
            Chat("gpt-4o-mini", 128, 16, {"vision", "tools"}),
            Chat("gpt-4-turbo", 128, 4, {"vision", "tools"}), Chat("gpt-4", 8, 4, {"tools"}),
            Chat("gpt-3.5-turbo", 16, 4, {"tools"}), Chat("o1", 200, 100, {"reasoning"}),
            Chat("o1-mini", 128, 65, {"reasoning"}), Chat("o3-mini", 200, 100, {"reasoning"}),
            Embedding("text-embedding-3-small", 8), Embedding("text-embedding-3-large", 8)}));
  rows.push_back(Make({"anthropic", "Anthropic", "🔶", "#cc785c", "anthropic",
                       "Claude 系列，强大推理与代码能力（Anthropic 原生格式）",
                       "https://api.anthropic.com/v1", "", "", "https://docs.anthropic.com"},
                      {Chat("claude-opus-4-6", 200, 32, {"vision", "tools"}),
                       Chat("claude-sonnet-4-6", 200, 64, {"vision", "tools"}),
                       Chat("claude-haiku-4-5-20251001", 200, 8, {"vision", "tools"}),
                       Chat("claude-3-5-sonnet-20241022", 200, 8, {"vision", "tools"}),
                       Chat("claude-3-5-haiku-20241022", 200, 8, {"vision", "tools"})}));
  rows.push_back(Make(
      {"google", "Google Gemini", "💎", "#4285f4", "google",
       "Gemini 系列，超长上下文，原生多模态（Google 原生格式）",
       "https://generativelanguage.googleapis.com/v1beta", "", "", "https://ai.google.dev/docs"},
      {Chat("gemini-2.0-flash", 1000, 8, {"vision", "tools"}),
       Chat("gemini-2.0-flash-thinking-exp", 1000, 8, {"vision", "reasoning"}),
       Chat("gemini-1.5-pro", 1000, 8, {"vision", "tools"}),
       Chat("gemini-1.5-flash", 1000, 8, {"vision", "tools"})}));
  return rows;
}

std::vector<Provider> ChinaRows() {
  std::vector<Provider> rows;
  rows.push_back(
      Make({"deepseek", "DeepSeek", "🌊", "#4d6bfe", "openai",
            "国产高性能大模型，性价比极高，OpenAI 兼容", "https://api.deepseek.com/v1", "", "",
            "https://api-docs.deepseek.com"},
           {Chat("deepseek-chat", 64, 8, {"tools"}),
            Chat("deepseek-reasoner", 64, 8, {"reasoning"}), Chat("deepseek-coder", 16, 4)}));
  rows.push_back(
      Make({"aliyun", "阿里云百炼", "☁", "#ff6a00", "openai",
            "通义千问系列，OpenAI 兼容 + Anthropic 兼容（Claude Code 可直连）", kAliyunOpenAI,
            kAliyunAnthropic, "", "https://help.aliyun.com/zh/model-studio/claude-code"},
           {Chat("qwen3-coder-plus", 131, 16, {"tools", "vision"}),
            Chat("qwen3.5-plus", 131, 16, {"tools", "vision"}),
            Chat("qwen3.5-flash", 131, 16, {"tools", "vision"}), Chat("qwen-max", 32, 8, {"tools"}),
            Chat("qwen-plus", 131, 16, {"tools"}), Chat("qwen-turbo", 1000, 8, {"tools"}),
            Chat("qwen-long", 10000, 8), Chat("qwen2.5-72b-instruct", 131, 8, {"tools"}),
            Chat("qwen2.5-coder-32b-instruct", 131, 8, {"tools"}),
            Chat("qwq-32b", 131, 8, {"reasoning"})}));
  rows.push_back(Make(
      {"volcengine", "火山引擎（豆包）", "🌋", "#ff4500", "openai",
       "字节跳动豆包系列，OpenAI 兼容（host 含版本路径 /api/v3）", kVolcengine, "", "",
       "https://www.volcengine.com/docs/82379/"},
      {Chat("doubao-pro-4k", 4, 4, {"tools"}), Chat("doubao-pro-32k", 32, 4, {"tools"}),
       Chat("doubao-pro-128k", 128, 4, {"tools"}), Chat("doubao-lite-4k", 4, 4),
       Chat("doubao-lite-32k", 32, 4), Chat("doubao-pro-32k-vision", 32, 4, {"vision", "tools"}),
       Chat("doubao-1-5-pro-32k", 32, 12, {"tools"}),
       Chat("doubao-1-5-thinking-pro", 32, 16, {"reasoning"})}));
  rows.push_back(
      Make({"zhipu", "智谱AI（GLM）", "🧠", "#1565c0", "openai",
            "清华系 GLM 系列，OpenAI 兼容（host 含版本路径 /api/paas/v4）",
            "https://open.bigmodel.cn/api/paas/v4", "", "", "https://open.bigmodel.cn/dev/api"},
           {Chat("glm-4-plus", 128, 4, {"vision", "tools"}), Chat("glm-4-air", 128, 4, {"tools"}),
            Chat("glm-4-flash", 128, 4, {"tools"}), Chat("glm-4-0520", 128, 4, {"tools"}),
            Chat("glm-4v-plus", 8, 4, {"vision"}), Chat("codegeex-4", 128, 4),
            Embedding("embedding-3", 8)}));
  rows.push_back(
      Make({"moonshot", "Kimi（国内）", "🌙", "#ff6900", "openai",
            "月之暗面 Kimi，超长上下文，国内可直连，OpenAI 兼容", kMoonshot, "", "", kMoonshotDocs},
           MoonshotModels()));
  rows.push_back(Make({"kimi-intl", "Kimi（国际）", "🌍", "#e65c00", "openai",
                       "Kimi 国际版，适合海外环境访问，OpenAI 兼容", "https://api.moonshot.ai/v1",
                       "", "", kMoonshotDocs},
                      MoonshotModels()));
  rows.push_back(
      Make({"tencent", "腾讯混元", "🐧", "#0052d9", "openai",
            "腾讯混元系列，OpenAI 兼容（host 含 /v1）", "https://api.hunyuan.cloud.tencent.com/v1",
            "", "", "https://cloud.tencent.com/document/product/1729"},
           {Chat("hunyuan-pro", 32, 4, {"tools"}), Chat("hunyuan-standard", 32, 4),
            Chat("hunyuan-lite", 256, 4), Chat("hunyuan-turbo", 32, 4, {"tools"}),
            Chat("hunyuan-vision", 8, 4, {"vision"}), Chat("hunyuan-t1", 32, 16, {"reasoning"})}));
  rows.push_back(
      Make({"stepfun", "阶跃星辰", "⭐", "#7c3aed", "openai",
            "阶跃星辰 Step 系列，多模态，OpenAI 兼容（host 含 /v1）", "https://api.stepfun.com/v1",
            "", "", "https://platform.stepfun.com/docs/overview/concept"},
           {Chat("step-2-16k", 16, 4, {"tools"}), Chat("step-1-32k", 32, 4, {"tools"}),
            Chat("step-1-128k", 128, 4, {"tools"}), Chat("step-1v-32k", 32, 4, {"vision", "tools"}),
            Chat("step-1.5v-mini", 32, 4, {"vision"})}));
  rows.push_back(Make(
      {"yi", "零一万物（Yi）", "🔢", "#059669", "openai",
       "零一万物 Yi 系列，超长上下文，OpenAI 兼容（host 含 /v1）", "https://api.lingyiwanwu.com/v1",
       "", "", "https://platform.lingyiwanwu.com/docs"},
      {Chat("yi-lightning", 16, 4), Chat("yi-large", 32, 4, {"tools"}), Chat("yi-medium", 16, 4),
       Chat("yi-vision", 16, 4, {"vision"}), Chat("yi-large-turbo", 16, 4)}));
  return rows;
}

std::vector<Provider> AggregatorRows() {
  std::vector<Provider> rows;
  rows.push_back(Make(
      {"groq", "Groq", "⚡", "#f55036", "openai", "超高速推理，LPU 加速，OpenAI 兼容",
       "https://api.groq.com/openai/v1", "", "", "https://console.groq.com/docs"},
      {Chat("llama-3.3-70b-versatile", 128, 32, {"tools"}), Chat("llama-3.1-8b-instant", 128, 8),
       Chat("deepseek-r1-distill-llama-70b", 128, 16, {"reasoning"}),
       Chat("mixtral-8x7b-32768", 32, 32), Chat("gemma2-9b-it", 8, 8)}));
  rows.push_back(
      Make({"xai", "xAI（Grok）", "✖", "#1da1f2", "openai", "Grok 系列模型，来自 xAI，OpenAI 兼容",
            "https://api.x.ai/v1", "", "", "https://docs.x.ai"},
           {Chat("grok-3", 131, 8, {"vision", "tools"}),
            Chat("grok-3-mini", 131, 8, {"reasoning", "tools"}),
            Chat("grok-2-vision", 32, 4, {"vision"})}));
  rows.push_back(Make({"siliconflow", "硅基流动", "💫", "#8b5cf6", "openai",
                       "国内多模型聚合平台，支持众多开源/商业模型，OpenAI 兼容", kSiliconflow,
                       kSiliconflow, "", "https://docs.siliconflow.cn"},
                      {Chat("deepseek-ai/DeepSeek-V3", 64, 8, {"tools"}),
                       Chat("deepseek-ai/DeepSeek-R1", 64, 8, {"reasoning"}),
                       Chat("Qwen/Qwen2.5-72B-Instruct", 131, 8, {"tools"}),
                       Chat("Qwen/Qwen2.5-Coder-32B-Instruct", 32, 4),
                       Chat("meta-llama/Llama-3.3-70B-Instruct", 128, 8, {"tools"}),
                       Chat("THUDM/glm-4-9b-chat", 128, 4), Embedding("Pro/BAAI/bge-m3", 8)}));
  rows.push_back(Make({"openrouter", "OpenRouter", "🔀", "#6d28d9", "openai",
                       "统一 API 接入数百种模型，按量计费，OpenAI 兼容", kOpenRouter, kOpenRouter,
                       "", "https://openrouter.ai/docs"},
                      {Chat("openai/gpt-4o", 128, 4, {"vision", "tools"}),
                       Chat("anthropic/claude-sonnet-4-6", 200, 8, {"vision", "tools"}),
                       Chat("google/gemini-2.0-flash", 1000, 8, {"vision"}),
                       Chat("deepseek/deepseek-r1", 64, 8, {"reasoning"}),
                       Chat("meta-llama/llama-3.3-70b-instruct", 128, 8)}));
  rows.push_back(
      Make({"4sapi", "4S API（中转）", "🔁", "#0ea5e9", "openai",
            "国内 OpenAI 中转站，支持 GPT/Claude/Gemini 等，OpenAI 兼容", k4sapi, k4sapi, "",
            "https://www.4sapi.com"},
           {Chat("gpt-4o", 128, 4, {"vision", "tools"}), Chat("gpt-4o-mini", 128, 4, {"tools"}),
            Chat("claude-3-5-sonnet-20241022", 200, 8, {"vision", "tools"}),
            Chat("gemini-2.0-flash", 1000, 8, {"vision"}), Chat("deepseek-v3", 64, 8, {"tools"})}));
  rows.push_back(
      Make({"lingyai", "灵芽（中转）", "🌿", "#16a34a", "openai",
            "国内 AI 中转聚合服务，OpenAI 兼容接口", kLingyai, kLingyai, "", "https://lingyaai.cn"},
           {Chat("gpt-4o", 128, 4, {"vision", "tools"}), Chat("gpt-4o-mini", 128, 4, {"tools"}),
            Chat("claude-3-5-sonnet-20241022", 200, 8, {"vision", "tools"}),
            Chat("deepseek-v3", 64, 8, {"tools"})}));
  return rows;
}

std::vector<Provider> LocalAndCodingRows() {
  std::vector<Provider> rows;
  rows.push_back(
      Make({"ollama", "Ollama（本地）", "🦙", "#5c5c5c", "ollama",
            "本地运行开源模型，无需 API Key，支持 OpenAI 兼容接口", "http://localhost:11434/v1", "",
            "", ""},
           {Chat("llama3.2", 128, 8), Chat("qwen2.5-coder:7b", 32, 4),
            Chat("deepseek-r1:7b", 64, 8, {"reasoning"}), Chat("gemma3:12b", 128, 8, {"vision"})}));
  rows.push_back(Make(
      {"kimi-code", "Kimi Code", "🌙💻", "#cc5500", "openai",
       "Kimi 代码专项，面向开发者的编程助手，与 Kimi 国内共享 API", kMoonshot, "", "",
       kMoonshotDocs},
      {Chat("kimi-latest", 128, 8, {"vision", "tools"}),
       Chat("moonshot-v1-128k", 128, 4, {"tools"}), Chat("moonshot-v1-32k", 32, 4, {"tools"})}));
  rows.push_back(
      Make({"marscode", "MarsCode（字节）", "🚀", "#1e6fff", "openai",
            "字节跳动豆包代码助手，使用火山引擎 API，OpenAI 兼容", kVolcengine, "", "",
            "https://www.marscode.cn"},
           {Chat("doubao-pro-32k", 32, 4, {"tools"}), Chat("doubao-pro-128k", 128, 4, {"tools"}),
            Chat("doubao-1-5-pro-32k", 32, 12, {"tools"})}));
  rows.push_back(Make(
      {"lingma", "通义灵码", "🪄", "#ff6a00", "openai",
       "阿里云代码助手，使用百炼 DashScope API，OpenAI 兼容", kAliyunOpenAI, "", "",
       "https://lingma.aliyun.com"},
      {Chat("qwen2.5-coder-32b-instruct", 131, 8, {"tools"}),
       Chat("qwen2.5-72b-instruct", 131, 8, {"tools"}), Chat("qwq-32b", 131, 8, {"reasoning"})}));
  rows.push_back(Make({"mistral", "Mistral AI", "🌪", "#ff7000", "openai",
                       "法国 Mistral 高效开源大模型，OpenAI 兼容", "https://api.mistral.ai/v1", "",
                       "", "https://docs.mistral.ai"},
                      {Chat("mistral-large-latest", 128, 8, {"tools"}),
                       Chat("mistral-small-latest", 32, 8, {"tools"}),
                       Chat("codestral-latest", 256, 8), Embedding("mistral-embed", 8)}));
  return rows;
}

}  // namespace

std::vector<Provider> defaultProviders() {
  std::vector<Provider> all;
  all.reserve(23);
  for (auto part : {InternationalRows, ChinaRows, AggregatorRows, LocalAndCodingRows}) {
    for (Provider& p : part()) all.push_back(std::move(p));
  }
  return all;
}

}  // namespace pendrel::modelcfg
