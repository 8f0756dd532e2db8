#include "pendrel/platform/shell.h"

#include <iostream>

#include <fmt/format.h>

namespace pendrel::platform {

void WriteHeadlessMessage(const std::string& title, const std::string& message, bool question) {
  std::cerr << fmt::format("[{}] {}{}\n", title, message, question ? "（无窗口，按取消处理）" : "")
            << std::flush;
}

}  // namespace pendrel::platform
