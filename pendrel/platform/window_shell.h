#pragma once
// The window shell: one GTK3 window holding a WebKit2GTK web view that shows the
// embedded front end on pendrel://app/. The page calls the program through
// `window.pendrel.call(method, argsArray)` (a Promise of the JSON result, rejected with
// the error text) and listens with `window.pendrel.on(event, fn)`.
//
// Threads: RunWindowShell runs the GTK main loop on the calling (main) thread. Every GTK
// call goes through RunOnMain. Page calls run on worker threads, each after the
// start-up hook has returned; calls that share an order key run one after another in
// the order the page made them. Shell methods may be called from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.h"
#include "pendrel/platform/shell.h"
#include "pendrel/platform/web_request.h"

namespace pendrel::platform {

// Embedded files by path ("/index.html"); std::nullopt when there is no such file.
using AssetLookup = std::function<std::optional<std::string_view>(std::string_view path)>;
// Runs one page call; `args` is the JSON array the page passed. Throws to reject it
// (the exception's text reaches the page).
using CallHandler =
    std::function<common::Json(const std::string& method, const common::Json& args)>;
// The order a page call must keep: calls with the same non-empty key run one at a time in
// the order the page made them; an empty key lets the call run at once beside the others.
using OrderKey = std::function<std::string(const std::string& method, const common::Json& args)>;

struct Rgba {
  int red = 0, green = 0, blue = 0;
  double alpha = 1.0;
};

struct WindowOptions {
  std::string title;
  int width = 1600;
  int height = 1000;
  int min_width = 1000;
  int min_height = 600;
  Rgba background{18, 18, 18, 1.0};
  AssetLookup assets;
  Middleware middleware;  // may be empty
  CallHandler on_call;
  OrderKey order_key;  // may be empty: every call runs at once
  // Called once on a thread of its own when the window exists; page calls wait for it.
  std::function<void(std::shared_ptr<Shell>)> on_startup;
  // Called on the main thread for every close attempt; true keeps the window open.
  std::function<bool(std::shared_ptr<Shell>)> on_before_close;
  // Called on the main thread once the window has closed, before RunWindowShell returns.
  std::function<void(std::shared_ptr<Shell>)> on_shutdown;
  bool default_context_menu = true;
  // Files dropped from other programs reach the page as kFileDropEvent, never the view.
  bool file_drop = true;
  std::string user_data_dir;  // web view data and cache; created when missing
};

// Runs the window until it has closed and on_shutdown has run. Throws common::Error when
// the shell cannot start (no display, GTK cannot initialise).
void RunWindowShell(const WindowOptions& options);

// Runs fn on the GTK main thread (queued; returns at once). Safe from any thread.
void RunOnMain(std::function<void()> fn);

// The page's event for files dropped onto the window: the drop point in CSS pixels of the
// view (x, y) and the local paths, in the order the source listed them.
inline constexpr const char* kFileDropEvent = "window:file-drop";

// The environment variable that lets a WebDriver session drive the window (tests only).
inline constexpr const char* kAutomationEnv = "PENDREL_WEBDRIVER_AUTOMATION";

}  // namespace pendrel::platform
