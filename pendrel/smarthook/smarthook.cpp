/*
 * Converts hook actions to and from JSON, bounds the pause they ask for, and supplies an executor
 * that fails on every call.
 */
#include "pendrel/smarthook/smarthook.h"

#include <algorithm>

#include "common/error.h"

namespace pendrel::smarthook {

void to_json(common::Json& j, const Action& a) {
  j = common::Json{{"type", a.type}};
  if (!a.content.empty()) j["content"] = a.content;
  if (a.ms != 0) j["ms"] = a.ms;
}

void from_json(const common::Json& j, Action& a) {
  // Clears a reused object first; members left out of the JSON then get the same defaults that
  // to_json omits.
  a = Action{};
  a.type = j.value("type", std::string());
  a.content = j.value("content", std::string());
  a.ms = j.value("ms", std::int64_t{0});
}

std::chrono::milliseconds WaitDuration(const Action& a) {
  // 5 ms becomes 100 and 60000 becomes 30000.
  return std::clamp(std::chrono::milliseconds(a.ms), kMinWait, kMaxWait);
}

std::vector<Action> StubExecutor::Execute(std::chrono::steady_clock::time_point, const std::string&,
                                          const std::map<std::string, std::string>&) {
  throw common::Error(kStubError);
}

}  // namespace pendrel::smarthook
