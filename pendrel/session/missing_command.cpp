/*
 * Builds a one-sentence notice from a failed lookup, putting the place searched between the quoted
 * command and the advice.
 */
#include "pendrel/session/missing_command.h"

#include <fmt/format.h>

#include "common/gofmt.h"

namespace pendrel::session {

std::string MissingCommandText(const platform::CommandNotFound& e) {
  std::string where;
  // A script takes precedence over the search path; with neither, the bracketed part is absent.
  if (!e.Script().empty()) {
    where = fmt::format("（{} 的 #! 行指定的解释器）", common::Quote(e.Script()));
  } else if (!e.SearchPath().empty()) {
    where = fmt::format("（已在 PATH 中查找: {}）", e.SearchPath());
  }
  return fmt::format("找不到命令 {}{}。请安装它，或在工具设置中修改命令。",
                     common::Quote(e.Command()), where);
}

}  // namespace pendrel::session
