#include "pendrel/app/bindings.h"

#include <fmt/format.h>

#include "common/error.h"
#include "pendrel/app/app.h"

namespace pendrel::app {
namespace {

using Handler = common::Json (*)(App&, const common::Json& args);

struct Binding {
  const char* name;
  std::size_t arg_count;
  Handler handler;
};

// Front-end methods in one table; each entry decodes its arguments and encodes its result.
const Binding kBindings[] = {
    {"GetInstanceID", 0, [](App& a, const common::Json&) -> common::Json { return a.GetInstanceID(); }},
    {"GetAppVersion", 0, [](App& a, const common::Json&) -> common::Json { return a.GetAppVersion(); }},
    {"GetCloseAction", 0, [](App& a, const common::Json&) -> common::Json { return a.GetCloseAction(); }},
    {"HideWindow", 0, [](App& a, const common::Json&) -> common::Json { a.HideWindow(); return nullptr; }},
    {"MinimizeWindow", 0, [](App& a, const common::Json&) -> common::Json { a.MinimizeWindow(); return nullptr; }},
    {"ShowWindow", 0, [](App& a, const common::Json&) -> common::Json { a.ShowWindow(); return nullptr; }},
    {"QuitApp", 0, [](App& a, const common::Json&) -> common::Json { a.QuitApp(); return nullptr; }},
};

}  // namespace

common::Json CallBinding(App& app, const std::string& method, const common::Json& args) {
  for (const auto& b : kBindings) {
    if (method != b.name) continue;
    if (!args.is_array() && !args.is_null()) {
      throw common::Error(fmt::format("{}: 参数必须是数组", method));
    }
    std::size_t given = args.is_array() ? args.size() : 0;
    if (given != b.arg_count) {
      throw common::Error(
          fmt::format("{}: 需要 {} 个参数，收到 {} 个", method, b.arg_count, given));
    }
    try {
      return b.handler(app, args);
    } catch (const common::Json::exception& e) {
      throw common::Error::Wrap(fmt::format("{}: 参数无效", method), e);
    }
  }
  throw common::Error(fmt::format("未知的方法: {}", method));
}

std::vector<std::string> BindingNames() {
  std::vector<std::string> names;
  for (const auto& b : kBindings) names.emplace_back(b.name);
  return names;
}

}  // namespace pendrel::app
