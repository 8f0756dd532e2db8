#pragma once
// The hub's view of the window: events to the page and window actions, with no GTK in
// sight, so the hub and its tests build without the window library. The window shell
// implements it; its methods may be called from any thread.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace pendrel::platform {

// A message box without a window: one line on standard error; a question says it is
// answered Cancel.
void WriteHeadlessMessage(const std::string& title, const std::string& message, bool question);

// What the hub holds of the shell ("the shell context"): events and window actions.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends event `name` with `values` (a JSON array: each element is one data value).
  virtual void Emit(const std::string& name, const common::Json& values) = 0;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void MinimiseWindow() = 0;
  // Asks to quit: the before-close hook decides, as for the close button.
  virtual void Quit() = 0;
  // The desktop's pick dialogs, modal over the window: the chosen path, or "" when the
  // user cancels. They block the calling thread (never the GTK thread) until answered.
  // A shell without a window shows nothing and answers "".
  virtual std::string SelectDirectory(const std::string& title, const std::string& start_dir) {
    (void)title, (void)start_dir;
    return {};
  }
  // The file menu of path at the pointer; returns at once. The entries that need the hub
  // call these; "打开方式…" and "复制路径" are the shell's own. A shell without a window
  // shows nothing.
  struct FileMenuActions {
    std::function<void()> open;        // 打开
    std::function<void()> reveal;      // 在文件管理器中显示
    std::function<void()> trash;       // 移到回收站
    std::function<void()> properties;  // 属性
  };
  virtual void ShowFileMenu(const std::string& path, FileMenuActions actions) {
    (void)path, (void)actions;
  }
  // The desktop clipboard; each read waits at most 3 s for the program that owns it. A
  // shell without a window has no clipboard: reads give nothing, the write throws.
  virtual std::optional<std::vector<std::string>> ClipboardFiles() { return std::nullopt; }
  virtual std::optional<std::string> ClipboardImagePNG() { return std::nullopt; }
  // Throws common::Error with the text the user sees.
  virtual void SetClipboardFiles(const std::vector<std::string>& paths) {
    (void)paths;
    throw common::Error("没有剪贴板（无窗口）");
  }
  // filter_name labels the one filter, which lets every file through.
  virtual std::string SelectFile(const std::string& title, const std::string& filter_name) {
    (void)title, (void)filter_name;
    return {};
  }
  // Message boxes, blocking their caller until answered; any thread may call, the GTK
  // thread included (a nested main loop serves the box there). ShowConfirm is true for OK
  // ("确定"). A shell without a window writes the headless line and answers Cancel.
  virtual bool ShowConfirm(const std::string& title, const std::string& message) {
    WriteHeadlessMessage(title, message, true);
    return false;
  }
  virtual void ShowAlert(const std::string& title, const std::string& message) {
    WriteHeadlessMessage(title, message, false);
  }
};

}  // namespace pendrel::platform
