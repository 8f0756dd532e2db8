#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/modelcfg/modelcfg.h"

namespace pendrel::modelcfg {
namespace {

// The models of a row in the notation of the product table:
// "id" (context / output; tag, tag[, type T]); "id" (...)
std::string Notation(const std::vector<ModelInfo>& models) {
  std::string out;
  for (const ModelInfo& m : models) {
    if (!out.empty()) out += "; ";
    out +=
        "\"" + m.ID + "\" (" + std::to_string(m.ContextLen) + " / " + std::to_string(m.OutputLen);
    std::string extra;
    for (const std::string& t : m.Tags) extra += (extra.empty() ? "" : ", ") + t;
    if (!m.ModelType.empty()) extra += (extra.empty() ? "type " : ", type ") + m.ModelType;
    if (!extra.empty()) out += "; " + extra;
    out += ")";
  }
  return out;
}

struct RowCase {
  const char* id;
  const char* name;
  const char* icon;
  const char* color;
  const char* api_type;
  const char* description;
  const char* models;
};

const RowCase kRows[] = {
    {"openai", "OpenAI", "🤖", "#10a37f", "openai", "经典 API，兼容性最好，GPT 系列模型",
     "\"gpt-4o\" (128 / 16; vision, tools); "
     "\"gpt-4o-mini\" (128 / 16; vision, tools); "
     "\"gpt-4-turbo\" (128 / 4; vision, tools); "
     "\"gpt-4\" (8 / 4; tools); "
     "\"gpt-3.5-turbo\" (16 / 4; tools); "
     "\"o1\" (200 / 100; reasoning); "
     "\"o1-mini\" (128 / 65; reasoning); "
     "\"o3-mini\" (200 / 100; reasoning); "
     "\"text-embedding-3-small\" (8 / 0; embedding, type embedding); "
     "\"text-embedding-3-large\" (8 / 0; embedding, type embedding)"},
    {"anthropic", "Anthropic", "🔶", "#cc785c", "anthropic",
     "Claude 系列，强大推理与代码能力（Anthropic 原生格式）",
     "\"claude-opus-4-6\" (200 / 32; vision, tools); "
     "\"claude-sonnet-4-6\" (200 / 64; vision, tools); "
     "\"claude-haiku-4-5-20251001\" (200 / 8; vision, tools); "
     "\"claude-3-5-sonnet-20241022\" (200 / 8; vision, tools); "
     "\"claude-3-5-haiku-20241022\" (200 / 8; vision, tools)"},
    {"google", "Google Gemini", "💎", "#4285f4", "google",
     "Gemini 系列，超长上下文，原生多模态（Google 原生格式）",
     "\"gemini-2.0-flash\" (1000 / 8; vision, tools); "
     "\"gemini-2.0-flash-thinking-exp\" (1000 / 8; vision, reasoning); "
     "\"gemini-1.5-pro\" (1000 / 8; vision, tools); "
     "\"gemini-1.5-flash\" (1000 / 8; vision, tools)"},
    {"deepseek", "DeepSeek", "🌊", "#4d6bfe", "openai", "国产高性能大模型，性价比极高，OpenAI 兼容",
     "\"deepseek-chat\" (64 / 8; tools); "
     "\"deepseek-reasoner\" (64 / 8; reasoning); "
     "\"deepseek-coder\" (16 / 4)"},
    {"aliyun", "阿里云百炼", "☁", "#ff6a00", "openai",
     "通义千问系列，OpenAI 兼容 + Anthropic 兼容（Claude Code 可直连）",
     "\"qwen3-coder-plus\" (131 / 16; tools, vision); "
     "\"qwen3.5-plus\" (131 / 16; tools, vision); "
     "\"qwen3.5-flash\" (131 / 16; tools, vision); "
     "\"qwen-max\" (32 / 8; tools); "
     "\"qwen-plus\" (131 / 16; tools); "
     "\"qwen-turbo\" (1000 / 8; tools); "
     "\"qwen-long\" (10000 / 8); "
     "\"qwen2.5-72b-instruct\" (131 / 8; tools); "
     "\"qwen2.5-coder-32b-instruct\" (131 / 8; tools); "
     "\"qwq-32b\" (131 / 8; reasoning)"},
    {"volcengine", "火山引擎（豆包）", "🌋", "#ff4500", "openai",
     "字节跳动豆包系列，OpenAI 兼容（host 含版本路径 /api/v3）",
     "\"doubao-pro-4k\" (4 / 4; tools); "
     "\"doubao-pro-32k\" (32 / 4; tools); "
     "\"doubao-pro-128k\" (128 / 4; tools); "
     "\"doubao-lite-4k\" (4 / 4); "
     "\"doubao-lite-32k\" (32 / 4); "
     "\"doubao-pro-32k-vision\" (32 / 4; vision, tools); "
     "\"doubao-1-5-pro-32k\" (32 / 12; tools); "
     "\"doubao-1-5-thinking-pro\" (32 / 16; reasoning)"},
    {"zhipu", "智谱AI（GLM）", "🧠", "#1565c0", "openai",
     "清华系 GLM 系列，OpenAI 兼容（host 含版本路径 /api/paas/v4）",
     "\"glm-4-plus\" (128 / 4; vision, tools); "
     "\"glm-4-air\" (128 / 4; tools); "
     "\"glm-4-flash\" (128 / 4; tools); "
     "\"glm-4-0520\" (128 / 4; tools); "
     "\"glm-4v-plus\" (8 / 4; vision); "
     "\"codegeex-4\" (128 / 4); "
     "\"embedding-3\" (8 / 0; embedding, type embedding)"},
    {"moonshot", "Kimi（国内）", "🌙", "#ff6900", "openai",
     "月之暗面 Kimi，超长上下文，国内可直连，OpenAI 兼容",
     "\"kimi-latest\" (128 / 8; vision, tools); "
     "\"kimi-thinking-preview\" (128 / 32; reasoning); "
     "\"moonshot-v1-8k\" (8 / 4; tools); "
     "\"moonshot-v1-32k\" (32 / 4; tools); "
     "\"moonshot-v1-128k\" (128 / 4; tools)"},
    {"kimi-intl", "Kimi（国际）", "🌍", "#e65c00", "openai",
     "Kimi 国际版，适合海外环境访问，OpenAI 兼容",
     "\"kimi-latest\" (128 / 8; vision, tools); "
     "\"kimi-thinking-preview\" (128 / 32; reasoning); "
     "\"moonshot-v1-8k\" (8 / 4; tools); "
     "\"moonshot-v1-32k\" (32 / 4; tools); "
     "\"moonshot-v1-128k\" (128 / 4; tools)"},
    {"tencent", "腾讯混元", "🐧", "#0052d9", "openai", "腾讯混元系列，OpenAI 兼容（host 含 /v1）",
     "\"hunyuan-pro\" (32 / 4; tools); "
     "\"hunyuan-standard\" (32 / 4); "
     "\"hunyuan-lite\" (256 / 4); "
     "\"hunyuan-turbo\" (32 / 4; tools); "
     "\"hunyuan-vision\" (8 / 4; vision); "
     "\"hunyuan-t1\" (32 / 16; reasoning)"},
    {"stepfun", "阶跃星辰", "⭐", "#7c3aed", "openai",
     "阶跃星辰 Step 系列，多模态，OpenAI 兼容（host 含 /v1）",
     "\"step-2-16k\" (16 / 4; tools); "
     "\"step-1-32k\" (32 / 4; tools); "
     "\"step-1-128k\" (128 / 4; tools); "
     "\"step-1v-32k\" (32 / 4; vision, tools); "
     "\"step-1.5v-mini\" (32 / 4; vision)"},
    {"yi", "零一万物（Yi）", "🔢", "#059669", "openai",
     "零一万物 Yi 系列，超长上下文，OpenAI 兼容（host 含 /v1）",
     "\"yi-lightning\" (16 / 4); "
     "\"yi-large\" (32 / 4; tools); "
     "\"yi-medium\" (16 / 4); "
     "\"yi-vision\" (16 / 4; vision); "
     "\"yi-large-turbo\" (16 / 4)"},
    {"groq", "Groq", "⚡", "#f55036", "openai", "超高速推理，LPU 加速，OpenAI 兼容",
     "\"llama-3.3-70b-versatile\" (128 / 32; tools); "
     "\"llama-3.1-8b-instant\" (128 / 8); "
     "\"deepseek-r1-distill-llama-70b\" (128 / 16; reasoning); "
     "\"mixtral-8x7b-32768\" (32 / 32); "
     "\"gemma2-9b-it\" (8 / 8)"},
    {"xai", "xAI（Grok）", "✖", "#1da1f2", "openai", "Grok 系列模型，来自 xAI，OpenAI 兼容",
     "\"grok-3\" (131 / 8; vision, tools); "
     "\"grok-3-mini\" (131 / 8; reasoning, tools); "
     "\"grok-2-vision\" (32 / 4; vision)"},
    {"siliconflow", "硅基流动", "💫", "#8b5cf6", "openai",
     "国内多模型聚合平台，支持众多开源/商业模型，OpenAI 兼容",
     "\"deepseek-ai/DeepSeek-V3\" (64 / 8; tools); "
     "\"deepseek-ai/DeepSeek-R1\" (64 / 8; reasoning); "
     "\"Qwen/Qwen2.5-72B-Instruct\" (131 / 8; tools); "
     "\"Qwen/Qwen2.5-Coder-32B-Instruct\" (32 / 4); "
     "\"meta-llama/Llama-3.3-70B-Instruct\" (128 / 8; tools); "
     "\"THUDM/glm-4-9b-chat\" (128 / 4); "
     "\"Pro/BAAI/bge-m3\" (8 / 0; embedding, type embedding)"},
    {"openrouter", "OpenRouter", "🔀", "#6d28d9", "openai",
     "统一 API 接入数百种模型，按量计费，OpenAI 兼容",
     "\"openai/gpt-4o\" (128 / 4; vision, tools); "
     "\"anthropic/claude-sonnet-4-6\" (200 / 8; vision, tools); "
     "\"google/gemini-2.0-flash\" (1000 / 8; vision); "
     "\"deepseek/deepseek-r1\" (64 / 8; reasoning); "
     "\"meta-llama/llama-3.3-70b-instruct\" (128 / 8)"},
    {"4sapi", "4S API（中转）", "🔁", "#0ea5e9", "openai",
     "国内 OpenAI 中转站，支持 GPT/Claude/Gemini 等，OpenAI 兼容",
     "\"gpt-4o\" (128 / 4; vision, tools); "
     "\"gpt-4o-mini\" (128 / 4; tools); "
     "\"claude-3-5-sonnet-20241022\" (200 / 8; vision, tools); "
     "\"gemini-2.0-flash\" (1000 / 8; vision); "
     "\"deepseek-v3\" (64 / 8; tools)"},
    {"lingyai", "灵芽（中转）", "🌿", "#16a34a", "openai", "国内 AI 中转聚合服务，OpenAI 兼容接口",
     "\"gpt-4o\" (128 / 4; vision, tools); "
     "\"gpt-4o-mini\" (128 / 4; tools); "
     "\"claude-3-5-sonnet-20241022\" (200 / 8; vision, tools); "
     "\"deepseek-v3\" (64 / 8; tools)"},
    {"ollama", "Ollama（本地）", "🦙", "#5c5c5c", "ollama",
     "本地运行开源模型，无需 API Key，支持 OpenAI 兼容接口",
     "\"llama3.2\" (128 / 8); "
     "\"qwen2.5-coder:7b\" (32 / 4); "
     "\"deepseek-r1:7b\" (64 / 8; reasoning); "
     "\"gemma3:12b\" (128 / 8; vision)"},
    {"kimi-code", "Kimi Code", "🌙💻", "#cc5500", "openai",
     "Kimi 代码专项，面向开发者的编程助手，与 Kimi 国内共享 API",
     "\"kimi-latest\" (128 / 8; vision, tools); "
     "\"moonshot-v1-128k\" (128 / 4; tools); "
     "\"moonshot-v1-32k\" (32 / 4; tools)"},
    {"marscode", "MarsCode（字节）", "🚀", "#1e6fff", "openai",
     "字节跳动豆包代码助手，使用火山引擎 API，OpenAI 兼容",
     "\"doubao-pro-32k\" (32 / 4; tools); "
     "\"doubao-pro-128k\" (128 / 4; tools); "
     "\"doubao-1-5-pro-32k\" (32 / 12; tools)"},
    {"lingma", "通义灵码", "🪄", "#ff6a00", "openai",
     "阿里云代码助手，使用百炼 DashScope API，OpenAI 兼容",
     "\"qwen2.5-coder-32b-instruct\" (131 / 8; tools); "
     "\"qwen2.5-72b-instruct\" (131 / 8; tools); "
     "\"qwq-32b\" (131 / 8; reasoning)"},
    {"mistral", "Mistral AI", "🌪", "#ff7000", "openai",
     "法国 Mistral 高效开源大模型，OpenAI 兼容",
     "\"mistral-large-latest\" (128 / 8; tools); "
     "\"mistral-small-latest\" (32 / 8; tools); "
     "\"codestral-latest\" (256 / 8); "
     "\"mistral-embed\" (8 / 0; embedding, type embedding)"},
};

TEST(ModelcfgBuiltinTest, EveryRowAndModelAsShipped) {
  const std::vector<Provider> table = defaultProviders();
  ASSERT_EQ(table.size(), std::size(kRows));
  std::size_t model_count = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Provider& p = table[i];
    const RowCase& want = kRows[i];
    SCOPED_TRACE(want.id);
    EXPECT_EQ(p.ID, want.id);
    EXPECT_EQ(p.Name, want.name);
    EXPECT_EQ(p.Icon, want.icon);
    EXPECT_EQ(p.Color, want.color);
    EXPECT_EQ(p.ApiType, want.api_type);
    EXPECT_EQ(p.Description, want.description);
    EXPECT_EQ(Notation(p.Models), want.models);
    EXPECT_FALSE(p.IsCustom);
    for (const ModelInfo& m : p.Models) EXPECT_EQ(m.DisplayName, "") << m.ID;
    model_count += p.Models.size();
  }
  EXPECT_EQ(model_count, 119u);
}

std::string SchemeAndHost(const std::string& url) {
  const auto start = url.find("://");
  return url.substr(0, url.find('/', start == std::string::npos ? 0 : start + 3));
}
std::string PathOf(const std::string& url) { return url.substr(SchemeAndHost(url).size()); }

TEST(ModelcfgBuiltinTest, EndpointsFollowTheirPaths) {
  // host path, Anthropic endpoint ("" none, "=" same as host, else its path), Responses
  // endpoint ("" or "="), documentation path ("-" for no link at all).
  struct Case {
    const char* id;
    const char* host_path;
    const char* anthropic;
    const char* responses;
    const char* docs_path;
  };
  const Case cases[] = {
      {"openai", "/v1", "", "=", "/docs"},
      {"anthropic", "/v1", "", "", ""},
      {"google", "/v1beta", "", "", "/docs"},
      {"deepseek", "/v1", "", "", ""},
      {"aliyun", "/compatible-mode/v1", "/apps/anthropic", "", "/zh/model-studio/claude-code"},
      {"volcengine", "/api/v3", "", "", "/docs/82379/"},
      {"zhipu", "/api/paas/v4", "", "", "/dev/api"},
      {"moonshot", "/v1", "", "", "/docs"},
      {"kimi-intl", "/v1", "", "", "/docs"},
      {"tencent", "/v1", "", "", "/document/product/1729"},
      {"stepfun", "/v1", "", "", "/docs/overview/concept"},
      {"yi", "/v1", "", "", "/docs"},
      {"groq", "/openai/v1", "", "", "/docs"},
      {"xai", "/v1", "", "", ""},
      {"siliconflow", "/v1", "=", "", ""},
      {"openrouter", "/api/v1", "=", "", "/docs"},
      {"4sapi", "/v1", "=", "", ""},
      {"lingyai", "/v1", "=", "", ""},
      {"ollama", "/v1", "", "", "-"},
      {"kimi-code", "/v1", "", "", "/docs"},
      {"marscode", "/api/v3", "", "", ""},
      {"lingma", "/compatible-mode/v1", "", "", ""},
      {"mistral", "/v1", "", "", ""},
  };
  const std::vector<Provider> table = defaultProviders();
  ASSERT_EQ(table.size(), std::size(cases));
  for (std::size_t i = 0; i < table.size(); ++i) {
    const Provider& p = table[i];
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    ASSERT_EQ(p.ID, c.id);
    EXPECT_EQ(PathOf(p.DefaultHost), c.host_path);
    if (std::string(c.anthropic) == "=") {
      EXPECT_EQ(p.DefaultAnthropicHost, p.DefaultHost);
    } else if (*c.anthropic == '\0') {
      EXPECT_EQ(p.DefaultAnthropicHost, "");
    } else {
      EXPECT_EQ(PathOf(p.DefaultAnthropicHost), c.anthropic);
    }
    EXPECT_EQ(p.DefaultResponsesHost, *c.responses == '=' ? p.DefaultHost : "");
    if (std::string(c.docs_path) == "-") {
      EXPECT_EQ(p.DocsURL, "");
    } else {
      EXPECT_EQ(PathOf(p.DocsURL), c.docs_path);
      EXPECT_TRUE(p.DocsURL.starts_with("https://")) << p.DocsURL;
    }
    const std::string scheme = p.ID == "ollama" ? "http://" : "https://";
    for (const std::string* url :
         {&p.DefaultHost, &p.DefaultAnthropicHost, &p.DefaultResponsesHost}) {
      if (url->empty()) continue;
      EXPECT_TRUE(url->starts_with(scheme)) << *url;
      EXPECT_FALSE(url->ends_with("/")) << *url;
    }
  }
}

TEST(ModelcfgBuiltinTest, SharedEndpointsAndLinks) {
  std::map<std::string, Provider> by_id;
  for (Provider& p : defaultProviders()) by_id.emplace(p.ID, p);
  EXPECT_EQ(by_id["openai"].DefaultHost, kOpenAIHost);
  EXPECT_EQ(by_id["ollama"].DefaultHost, "http://localhost:11434/v1");
  EXPECT_EQ(by_id["kimi-intl"].DocsURL, by_id["moonshot"].DocsURL);
  EXPECT_NE(by_id["kimi-intl"].DefaultHost, by_id["moonshot"].DefaultHost);
  EXPECT_EQ(by_id["kimi-code"].DefaultHost, by_id["moonshot"].DefaultHost);
  EXPECT_EQ(by_id["kimi-code"].DocsURL, by_id["moonshot"].DocsURL);
  EXPECT_EQ(by_id["marscode"].DefaultHost, by_id["volcengine"].DefaultHost);
  EXPECT_EQ(by_id["lingma"].DefaultHost, by_id["aliyun"].DefaultHost);
  EXPECT_EQ(SchemeAndHost(by_id["zhipu"].DocsURL), SchemeAndHost(by_id["zhipu"].DefaultHost));
  EXPECT_EQ(SchemeAndHost(by_id["aliyun"].DefaultAnthropicHost),
            SchemeAndHost(by_id["aliyun"].DefaultHost));
  std::set<std::string> ids;
  for (const auto& [id, p] : by_id) ids.insert(id);
  EXPECT_EQ(ids.size(), 23u);  // ids are unique
}

TEST(ModelcfgBuiltinTest, EachCallReturnsItsOwnList) {
  std::vector<Provider> first = defaultProviders();
  first[0].Models.clear();
  first[0].Name = "changed";
  const std::vector<Provider> second = defaultProviders();
  EXPECT_EQ(second[0].Name, "OpenAI");
  EXPECT_EQ(second[0].Models.size(), 10u);
}

}  // namespace
}  // namespace pendrel::modelcfg
