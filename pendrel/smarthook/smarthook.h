#pragma once
// Smart hooks: an executor that turns a start-up hook's text into actions for the
// topic's terminal (send a text, wait, nothing) instead of typing the text as it is.
// The program ships only StubExecutor, which always fails, so the hub's smartHooks
// settings decide whether a hook is then typed anyway or dropped.
//
//   std::shared_ptr<Executor> exec = std::make_shared<StubExecutor>();
//   auto actions = exec->Execute(deadline, text, {{"WORK_DIR", dir}});  // throws
//
// Executors are called from the hub's call threads; an implementation must be safe to
// call from several at once.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/json.h"

namespace pendrel::smarthook {

// The longest and shortest pause a "wait" action may ask for.
inline constexpr std::chrono::milliseconds kMinWait{100};
inline constexpr std::chrono::milliseconds kMaxWait{30000};

struct Action {
  std::string type;     // "noop", "send" or "wait"
  std::string content;  // the text to send; left out when empty
  std::int64_t ms = 0;  // the pause of a "wait"; left out when 0
  bool operator==(const Action&) const = default;
};
void to_json(common::Json& j, const Action& a);
void from_json(const common::Json& j, Action& a);

// The pause of a "wait" action, kept within kMinWait..kMaxWait.
std::chrono::milliseconds WaitDuration(const Action& a);

class Executor {
 public:
  virtual ~Executor() = default;
  // The actions for a hook text; must give up by the deadline. Throws common::Error.
  virtual std::vector<Action> Execute(std::chrono::steady_clock::time_point deadline,
                                      const std::string& text,
                                      const std::map<std::string, std::string>& variables) = 0;
};

// The placeholder executor: every call fails with kStubError.
class StubExecutor final : public Executor {
 public:
  std::vector<Action> Execute(std::chrono::steady_clock::time_point deadline,
                              const std::string& text,
                              const std::map<std::string, std::string>& variables) override;
};

inline constexpr const char* kStubError =
    "smart hook LLM executor 尚未实现（当前为 Stub）：请开发真实 LLM 调用模块并替换 StubExecutor";

}  // namespace pendrel::smarthook
