#include "pendrel-cli/bridge/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

namespace pcli::bridge {

void LogStderr(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string out(stamp, n);
  out.append(line);
  out.push_back('\n');
  // One write keeps lines of different threads apart; a short write finishes the line.
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t w = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
}

}  // namespace pcli::bridge
