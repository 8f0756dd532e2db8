// The prompts of the project analysis and the script generation.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/utf8.h"
#include "pendrel/smartcreate/smartcreate.h"

namespace pendrel::smartcreate {
namespace {

// This text is itself a format string: the single {} takes the description, and the braces of the
// sample JSON are doubled so that they come out single. The mode names have to match kModes in
// smartcreate.cpp, because parseResponse turns a name it doesn't know into "simple".
constexpr std::string_view kAnalyzeTemplate =
    R"(你是一个项目规划助手。请把用户的项目描述转换成项目信息，并严格按 JSON 格式返回，不要输出任何其他内容。

用户的项目描述：
{}

JSON 字段：
- name: 项目名称（简短的中文或英文名称，不超过 20 个字符）
- description: 项目描述（一句话说明项目的目标和功能）
- dirName: 目录名（小写英文单词，用连字符连接，不含特殊字符，例如 "my-project"）
- mode: 项目模式，只能是以下之一：
  - "simple": 脚本、原型、小工具
  - "project": 需要一定架构设计的中型项目
  - "large": 需要完整需求分析和架构设计的大型复杂项目

返回示例：
{{"name": "Todo List", "description": "一个简单的待办事项管理应用", "dirName": "todo-list", "mode": "simple"}}

只返回 JSON 本身，不要使用 markdown 代码块，也不要附加任何其他文字。)";

// What a script prompt says for one kind of script.
struct ScriptKind {
  std::string_view role;
  // May be empty; its line in the prompt then stays as a blank one.
  std::string_view environment;
  std::string_view syntax;
  // Inserted as an argument, so the JSON braces in it stay single. Empty leaves out the whole
  // example block, heading included.
  std::string_view example;
};

// Set-up scripts run under /bin/sh (toolscript), so the model is asked for POSIX shell.
constexpr ScriptKind kCliTool = {
    "你是一个 POSIX shell 脚本生成器，负责为 Pendrel 编写命令行工具的启动脚本。",
    R"(脚本在工具启动之前运行，可以读取以下环境变量：
- PN_WORK_DIR: 工作目录
- PN_API_KEY: 供应商的 API Key
- PN_BASE_URL: OpenAI 兼容接口地址
- PN_ANTHROPIC_URL: Anthropic 兼容接口地址
- PN_MODEL_ID: 选中的模型
- PN_MODEL_LIST: 供应商的全部模型，以逗号分隔
- PN_PROVIDER_ID: 供应商 ID
脚本的任务是写入或更新该工具的配置文件，让工具使用选中的供应商和模型。
脚本的标准输出会被当作额外的环境变量读取（每行一个 KEY=VALUE），所以不要向标准输出打印任何日志文字。)",
    "POSIX shell 语法（由 /bin/sh 运行，不要使用 bash 特有语法）",
    R"(mkdir -p "$PN_WORK_DIR/.my-tool"
cat > "$PN_WORK_DIR/.my-tool/config.json" <<EOF
{"apiKey": "$PN_API_KEY", "baseUrl": "$PN_BASE_URL", "model": "$PN_MODEL_ID"}
EOF)",
};

constexpr ScriptKind kSshStartup = {
    "你是一个 Bash 脚本生成器，负责编写在 SSH 服务器上运行的启动片段。",
    "这段脚本在远程服务器上、工作目录中、agent 启动之前由 bash 运行，主要用于安装或激活语言运行时"
    "（nvm、conda、pyenv）、设置 PATH、source 环境文件。用 \"&&\" 串联时，任何一步失败都会中止 "
    "agent 的启动。不要包含任何交互式命令。",
    "Bash 语法（POSIX shell），不要带 #!/bin/bash 行",
    "source ~/.nvm/nvm.sh && nvm use 20 && export PATH=$HOME/.local/bin:$PATH",
};

constexpr ScriptKind kOtherScript = {"你是一个脚本生成助手。", "", "Shell 脚本", ""};

// Matches the exact text; an unknown or empty kind gets the generic wording instead of an error.
// The reference points to a constant and so stays valid.
const ScriptKind& KindOf(std::string_view kind) {
  if (kind == "cli-tool") return kCliTool;
  if (kind == "ssh-startup") return kSshStartup;
  return kOtherScript;
}

}  // namespace

std::string buildAnalyzePrompt(std::string_view description) {
  return fmt::format(kAnalyzeTemplate, description);
}

std::string buildScriptPrompt(std::string_view kind, std::string_view context,
                              std::string_view intent) {
  const ScriptKind& k = KindOf(kind);
  // Blank context drops its heading too. Otherwise the context goes in as given, since the trimmed
  // text serves only for this test.
  const std::string context_part =
      common::TrimSpace(context).empty() ? "" : fmt::format("\n上下文：{}\n", context);
  const std::string example_part =
      k.example.empty() ? "" : fmt::format("\n参考示例：\n{}\n", k.example);
  // The arguments fill the places in order. Braces in the context or the intent stay plain text,
  // because only the literal is read as a format.
  return fmt::format(
      "{}\n\n{}\n{}\n脚本语法：{}\n\n用户意图：{}\n{}\n要求：\n"
      "- 只输出脚本本身，不要任何解释，也不要 markdown 代码块\n"
      "- 简短实用\n"
      "- 出错时要明确报错，不要静默回退",
      k.role, k.environment, context_part, k.syntax, intent, example_part);
}

}  // namespace pendrel::smartcreate
