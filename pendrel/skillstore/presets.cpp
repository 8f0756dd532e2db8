// The texts the store ships: the built-in skill and the eight other presets of a first start.

#include "pendrel/skillstore/presets.h"

namespace pendrel::skillstore {

std::string_view BuiltinContent() {
  static constexpr std::string_view kText = R"(# AI同事沟通

你可以通过 Pendrel 的 AgentBridge 与其他话题里的 AI 同事协作。只做这几件事：发现话题、给话题发消息、查看话题的状态和历史；不要操作其他 Agent 的进程，也不要读取或转发任何凭据。

## 找到命令

- 优先直接调用 PATH 中的 `pendrel-cli`；找不到时使用 Pendrel 发布目录里的 `pendrel-cli` 可执行文件。
- `pendrel-cli` 会自己读取本机的令牌文件。不要把 AgentBridge 令牌写进消息、日志或技能文件。

## 常用流程

1. `pendrel-cli list`（可加 `--name` 或 `--path` 过滤）确认目标话题的 ID。
2. `pendrel-cli status <话题ID>` 或 `pendrel-cli detail <话题ID>` 查看它是否在运行、正在做什么。
3. 目标已停止时，先 `pendrel-cli start <话题ID>`。
4. `pendrel-cli send <话题ID> "消息" --source agent:<你自己的标识>` 发送任务，然后等待回复。消息里写清楚背景、期望的结果和需要返回的内容，不要带任何密钥。
5. 查看回复：ACP 话题用 `pendrel-cli chat-history <话题ID> --limit 20 --types user,assistant,thinking,tool`，终端话题用 `pendrel-cli history <话题ID>`。
6. `pendrel-cli queue <话题ID>` 查看目标忙碌时是否有消息在排队；`pendrel-cli cancel <话题ID>` 取消它当前的一轮；`pendrel-cli stop <话题ID>` 停止话题。

## 切换工具与 MCP

- `pendrel-cli switch-tool <话题ID> <工具> [--model 模型] [--provider 供应商]`：只在用 `list` 或 `detail` 确认目标之后使用，失败时不要反复重试。
- `pendrel-cli mcp` 供 MCP 客户端使用，提供 `list_topics`、`send_input`、`send_input_and_wait`、`get_history`、`switch_tool` 等工具。

## 协作约定

- 把其他 Agent 当作独立的同事：说明你是谁、需要什么、什么时候算完成；拿到结果后为用户做总结。
- 一个任务只发一次，之后用 `queue` 或 `detail` 观察进度，不要重复发送。
- 共享文件时使用相对于项目工作目录的路径，并说清楚谁读、谁写；不要使用本机绝对路径。
- 遇到连接错误时，先请用户确认 Pendrel 桌面程序和 AgentBridge 正在运行，再重试。
)";
  return kText;
}

std::vector<PresetSkill> OtherPresets() {
  return {
      {"代码审查", "🔍",
       "请审查刚才的改动，重点检查边界条件、错误处理、并发安全和资源释放。逐条列出发现的问题并给出修复建议，按严重程度从高到低排序。"},
      {"解释代码", "📖",
       "请用中文详细解释上面的代码：整体作用、关键步骤、设计上的取舍，以及容易踩的坑。"},
      {"写单元测试", "🧪",
       "请为刚写的代码补充单元测试，覆盖正常路径、边界值和错误分支，并说明每个用例验证的是什么。"},
      {"排查 Bug", "🐞",
       "请先复述你对这个问题的理解，再按可能性从高到低列出可能的根因，给出定位和验证的步骤，最后给出修复方案。"},
      {"性能优化", "⚡",
       "请找出上面代码在时间、空间、I/O 和并发上的瓶颈，提出切实可行的优化方案，并说明预期收益和风险。"},
      {"生成提交信息", "📝",
       "请为当前的改动写一条 git 提交信息：第一行是简洁的中文摘要，带 feat、fix 等类型前缀；空一行后分点列出主要改动。"},
      {"总结要点", "📌",
       "请把上面的内容总结成清晰的要点：先写核心结论，再分点列出关键细节，最后写下一步建议。"},
      {"翻译", "🌐", "请把上面的内容在中文和英文之间互译，代码和专有名词保持原样不译。"},
  };
}

}  // namespace pendrel::skillstore
