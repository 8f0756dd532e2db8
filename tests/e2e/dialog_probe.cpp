// A window shell over an empty page whose start-up asks its message boxes one after
// another and prints each answer on a line of its own: a question from a worker thread,
// an alert, and a question from the GTK thread itself. The message-box test answers them
// by key. Usage: dialog_probe WEBVIEW_DATA_DIR
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "pendrel/platform/window_shell.h"

namespace {

constexpr std::string_view kPage = "<!doctype html><html><body>probe</body></html>";

void Say(const std::string& line) { std::cout << line << '\n' << std::flush; }

const char* Answer(bool ok) { return ok ? "ok" : "cancel"; }

void AskAll(const std::shared_ptr<pendrel::platform::Shell>& shell) {
  Say(std::string("worker confirm ") +
      Answer(shell->ShowConfirm("Pendrel", "确定要退出 Pendrel 吗？")));
  shell->ShowAlert("Pendrel Agent", "Agent 已启动");
  Say("alert closed");
  std::promise<bool> on_main;
  pendrel::platform::RunOnMain(
      [&] { on_main.set_value(shell->ShowConfirm("Pendrel 提问", "在窗口线程上提问")); });
  Say(std::string("main confirm ") + Answer(on_main.get_future().get()));
}

}  // namespace

int main(int argc, char** argv) {
  pendrel::platform::WindowOptions options;
  options.title = "dialog-probe";
  options.width = 640;
  options.height = 480;
  options.min_width = 320;
  options.min_height = 240;
  options.user_data_dir = argc > 1 ? argv[1] : "";
  options.assets = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "/index.html") return kPage;
    return std::nullopt;
  };
  options.on_call = [](const std::string& method, const common::Json&) -> common::Json {
    throw common::Error("no method " + method);
  };
  options.on_startup = [](std::shared_ptr<pendrel::platform::Shell> shell) {
    AskAll(shell);
    shell->Quit();
  };
  options.on_before_close = [](std::shared_ptr<pendrel::platform::Shell>) { return false; };
  try {
    pendrel::platform::RunWindowShell(options);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
