/*
 * Describes the program and its two global text flags, joins the topic and chat commands into one
 * list, and hands all of it to RunCommandLine with argv and the standard streams. The value
 * returned there is the exit code.
 */
#include "pendrel-cli/cmd/root.h"

#include <iostream>

#include "pendrel-cli/cmd/chat_cmds.h"
#include "pendrel-cli/cmd/command.h"
#include "pendrel-cli/cmd/topic_cmds.h"

namespace pcli::cmd {

int Execute(int argc, char** argv) {
  const Program program{
      "pendrel-cli",
      "Pendrel 命令行工具 & MCP Server",
      "通过命令行或 MCP 协议控制 Pendrel 桌面端",
      {{"addr", FlagKind::kText, "WebSocket 地址 (默认 ws://127.0.0.1:19721/internal/ws)", ""},
       {"token", FlagKind::kText, "认证 token (默认从本地文件读取)", ""}}};
  std::vector<Command> commands = TopicCommands();
  for (auto& c : ChatCommands()) commands.push_back(std::move(c));
  return RunCommandLine(program, commands, std::vector<std::string>(argv, argv + argc), std::cout,
                        std::cerr);
}

}  // namespace pcli::cmd
