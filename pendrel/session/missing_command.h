#pragma once
// The user's text for a tool whose program could not be found at a start: which command
// is missing, where it was looked for, and what to do about it. Used by the terminal
// start and the agent-protocol start alike. Pure; any thread.
//
//   catch (const platform::CommandNotFound& e) {
//     throw common::Error::Wrap(e.Context(), MissingCommandText(e));
//   }

#include <string>

#include "pendrel/platform/command_not_found.h"

namespace pendrel::session {

// "找不到命令 \"xyz\"（已在 PATH 中查找: /usr/bin:/bin）。请安装它，或在工具设置中修改命令。"
// A command given by path has no PATH part; a missing "#!" interpreter names the program
// that needs it.
std::string MissingCommandText(const platform::CommandNotFound& e);

}  // namespace pendrel::session
