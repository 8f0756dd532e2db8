#include "pendrel/platform/window_shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/serial_queues.h"
#include "common/log.h"
#include "pendrel/platform/clipboard.h"
#include "pendrel/platform/launch.h"
#include "pendrel/platform/window_drop.h"

namespace pendrel::platform {
namespace {

constexpr const char* kLogTag = "window";
constexpr const char* kScheme = "pendrel";
constexpr const char* kAppHost = "app";
constexpr const char* kStartUrl = "pendrel://app/index.html";
constexpr const char* kMessageHandler = "pendrel";
// The bridge is offered to our own pages only, never to a page the view was sent to.
constexpr const char* kBridgeAllowList[] = {"pendrel://app/*", nullptr};
constexpr const char* kAppOrigin = "pendrel://app/";
constexpr const char* kAppOriginHeader = "pendrel://app";
// Reported to WebDriver in the session's capabilities; informational only.
constexpr const char* kAutomationAppName = "Pendrel";
constexpr int kAutomationAppVersion[3] = {1, 0, 0};

// The page side of the bridge, injected before any page script runs. Calls travel as
// one JSON text {id, method, args}; answers and events come back as script calls.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.pendrel) return;
  const port = window.webkit.messageHandlers.pendrel;
  const pending = new Map();
  const listeners = new Map();
  // Ids carry a per-document prefix, so an answer meant for the page before a reload
  // never settles a call of the new one.
  const idPrefix = Math.random().toString(36).slice(2) + ":";
  let nextId = 1;
  const errorText = (e) => String(e && e.message ? e.message : e);
  const invoke = (fn, args) => {
    try { fn(...args); } catch (e) { console.error(e); }
  };
  const bridge = {
    call(method, args) {
      return new Promise((resolve, reject) => {
        const id = idPrefix + nextId++;
        const list = Array.isArray(args) ? args : (args === undefined ? [] : [args]);
        let message;
        try {
          message = JSON.stringify({id, method: String(method), args: list});
        } catch (e) {
          reject(errorText(e));
          return;
        }
        pending.set(id, {resolve, reject});
        port.postMessage(message);
      });
    },
    on(event, fn) {
      if (typeof fn !== "function") throw new TypeError("listener must be a function");
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      set.add(fn);
      return () => bridge.off(event, fn);
    },
    off(event, fn) {
      const set = listeners.get(event);
      if (!set) return;
      if (fn === undefined) set.clear(); else set.delete(fn);
      if (set.size === 0) listeners.delete(event);
    },
    __reply(id, ok, payload) {
      const entry = pending.get(id);
      if (!entry) return;
      pending.delete(id);
      if (ok) entry.resolve(payload); else entry.reject(payload);
    },
    __event(name, values) {
      const list = Array.isArray(values) ? values : [];
      for (const fn of [...(listeners.get(name) || [])]) invoke(fn, list);
      if (name === "*") return;
      for (const fn of [...(listeners.get("*") || [])]) invoke(fn, [name, ...list]);
    },
  };
  Object.defineProperty(window, "pendrel", {value: Object.freeze(bridge), enumerable: false});
})();
)JS";

// Owns one GObject reference.
template <typename T>
class GRef {
 public:
  GRef() = default;
  explicit GRef(T* object) : object_(object) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() { Reset(); }
  void Reset(T* object = nullptr) {
    if (object_ != nullptr) g_object_unref(object_);
    object_ = object;
  }
  T* Get() const { return object_; }

 private:
  T* object_ = nullptr;
};

// Threads that run one task each. Finished ones are joined when the next one starts, so
// a long session does not pile up dead threads. Thread-safe.
class WorkerSet {
 public:
  void Start(std::function<void()> task) {
    std::lock_guard lock(mu_);
    JoinFinishedLocked();
    auto& worker = workers_.emplace_back();
    worker.thread = std::thread([this, &worker, task = std::move(task)] {
      task();
      worker.done = true;
      RunOnMain([] {});  // wakes a main thread waiting in PumpMainUntil
    });
  }
  bool AllDone() {
    std::lock_guard lock(mu_);
    return std::all_of(workers_.begin(), workers_.end(), [](auto& w) { return w.done.load(); });
  }
  void JoinAll() {
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.thread.join();
    workers_.clear();
  }

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void JoinFinishedLocked() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = workers_.erase(it);
    }
  }
  std::mutex mu_;
  std::list<Worker> workers_;  // guarded by mu_; a list keeps each Worker's address
};

// The threads that answer pendrel://app/ requests: a thumbnail or a slow disk never holds
// the GTK thread, and a page asking for a hundred images starts no more than these. Tasks
// hold no strong reference to the shell, so the last one can never end inside the pool.
// Tasks not begun when it stops are dropped.
class SchemePool {
 public:
  explicit SchemePool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
  }
  SchemePool(const SchemePool&) = delete;
  SchemePool& operator=(const SchemePool&) = delete;
  ~SchemePool() { Stop(); }

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      queue_.push_back(std::move(task));
    }
    cv_.notify_one();
  }
  // Idempotent; waits for the running tasks.
  void Stop() {
    std::list<std::function<void()>> dropped;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      dropped.swap(queue_);
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
        if (stopped_) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        common::Log(kLogTag, "request task failed: {}", e.what());
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<std::function<void()>> queue_;  // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
  std::vector<std::thread> threads_;
};

// Enough for a page of thumbnails on a few cores; remote reads run elsewhere.
constexpr std::size_t kSchemeThreads = 4;

// One request waiting for its answer. It is finished at most once, on the main thread, and
// its reference is released there too, wherever the last holder lets go.
struct PendingRequest {
  explicit PendingRequest(WebKitURISchemeRequest* r) : request(r) {}
  PendingRequest(const PendingRequest&) = delete;
  PendingRequest& operator=(const PendingRequest&) = delete;
  ~PendingRequest() {
    RunOnMain([r = request] { g_object_unref(r); });
  }
  WebKitURISchemeRequest* const request;  // our own reference
  std::atomic<bool> answered{false};
};

std::vector<std::pair<std::string, std::string>> RequestHeaders(WebKitURISchemeRequest* request) {
  std::vector<std::pair<std::string, std::string>> out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers == nullptr) return out;
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, headers);
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) out.emplace_back(name, value);
  return out;
}

// Runs the main context until done() holds. Workers post a wake-up when they finish, and
// whatever they wait for on the main thread (a dialog, a reply) still gets served.
void PumpMainUntil(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

std::string LowerExtension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string MimeTypeFor(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"html", "text/html"},        {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},       {"ico", "image/x-icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
      {"wasm", "application/wasm"}, {"map", "application/json"},  {"txt", "text/plain"},
  };
  std::string ext = LowerExtension(path);
  for (const auto& [name, type] : kTypes) {
    if (ext == name) return type;
  }
  return "application/octet-stream";
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return nullptr;
  }
}

WebResponse TextResponse(int status, std::string text) {
  return WebResponse{status, "text/plain", std::move(text), {}};
}

struct AppUrl {
  bool ok = false;
  std::string host;
  std::string path;   // percent-decoded
  std::string query;  // as written, without "?"
};

AppUrl ParseAppUrl(const char* uri) {
  AppUrl url;
  GError* error = nullptr;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, &error);
  if (parsed == nullptr) {
    g_error_free(error);
    return url;
  }
  url.ok = true;
  url.host = g_uri_get_host(parsed) != nullptr ? g_uri_get_host(parsed) : "";
  url.path = g_uri_get_path(parsed);
  if (url.path.empty()) url.path = "/";
  url.query = g_uri_get_query(parsed) != nullptr ? g_uri_get_query(parsed) : "";
  g_uri_unref(parsed);
  return url;
}

void FinishSchemeRequest(WebKitURISchemeRequest* request, const WebResponse& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GRef<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  GRef<WebKitURISchemeResponse> reply(
      webkit_uri_scheme_response_new(stream.Get(), static_cast<gint64>(response.body.size())));
  webkit_uri_scheme_response_set_status(reply.Get(), response.status,
                                        ReasonPhrase(response.status));
  webkit_uri_scheme_response_set_content_type(reply.Get(), response.mime_type.c_str());
  // A local scheme's pages count as cross-origin even to themselves, so fetch() and
  // XMLHttpRequest need the allow header; Content-Type also reaches them only as a header.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", response.mime_type.c_str());
  soup_message_headers_replace(headers, "Access-Control-Allow-Origin", kAppOriginHeader);
  std::string exposed;
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
    exposed += (exposed.empty() ? "" : ", ") + name;
  }
  // Our own page reads the answer's headers (Allow, the cache and security headers).
  if (!exposed.empty()) {
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers", exposed.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(reply.Get(), headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, reply.Get());
}

void CreateDirectory(const std::string& dir) {
  if (dir.empty() || g_mkdir_with_parents(dir.c_str(), 0755) == 0) return;
  throw common::Error::FromErrno("窗口启动失败: 无法创建 WebView 数据目录 " + dir, errno);
}

bool AutomationRequested() {
  const char* value = std::getenv(kAutomationEnv);
  return value != nullptr && std::string_view(value) == "1";
}

void LogEvaluateError(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  if (error == nullptr) return;
  common::Log(kLogTag, "script failed: {}", error->message);
  g_error_free(error);
}

// The shell of one RunWindowShell run. GTK members are touched on the main thread only,
// and only while closed_ is false; the object may outlive the run (the hub keeps it).
class WindowShell : public Shell, public std::enable_shared_from_this<WindowShell> {
 public:
  explicit WindowShell(WindowOptions options) : options_(std::move(options)) {}

  void Build();
  void Run();

  void Emit(const std::string& name, const common::Json& values) override;
  void ShowWindow() override;
  void HideWindow() override;
  void MinimiseWindow() override;
  void Quit() override;
  std::string SelectDirectory(const std::string& title, const std::string& start_dir) override;
  std::string SelectFile(const std::string& title, const std::string& filter_name) override;
  std::optional<std::vector<std::string>> ClipboardFiles() override;
  std::optional<std::string> ClipboardImagePNG() override;
  void SetClipboardFiles(const std::vector<std::string>& paths) override;
  bool ShowConfirm(const std::string& title, const std::string& message) override;
  void ShowAlert(const std::string& title, const std::string& message) override;
  void ShowFileMenu(const std::string& path, FileMenuActions actions) override;

 private:
  // Runs fn on the main thread and waits here for its answer: at once when called on the
  // main thread (a dialog's nested loop keeps serving it), else queued. `gone` when the
  // window is gone before or while it runs.
  template <typename T>
  T OnMainWaiting(std::function<T(WindowShell&)> fn, T gone);
  std::string Choose(GtkFileChooserAction action, const std::string& title,
                     const std::string& start_dir, const std::string& filter_name);
  // Main thread only.
  void PopUpFileMenu(const std::string& path, FileMenuActions actions);
  void OpenWithChooser(const std::string& path);
  void BuildContext(bool automation);
  void BuildWebView(bool automation);
  void BuildWindow();
  void ConnectSignals(bool automation);
  void RunStartup();
  void WaitForStartup();
  void Shutdown();

  // Queues fn on the main thread; it is dropped when the window is gone by then.
  void Post(std::function<void(WindowShell&)> fn);
  void Evaluate(const std::string& script);
  void RequestClose();
  void OnDestroyed();
  void OnScriptMessage(WebKitJavascriptResult* message);
  void StartCall(const common::Json& message);
  void Reply(const common::Json& id, bool ok, const common::Json& payload);
  void StartSchemeRequest(WebKitURISchemeRequest* request);
  WebAnswer AnswerFor(std::shared_ptr<PendingRequest> pending);
  void Respond(const WebRequest& request, const WebAnswer& answer);

  static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self);
  static void OnWebViewClose(WebKitWebView*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static void OnScriptMessageThunk(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                   gpointer self);
  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self);
  static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer);
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                gpointer);
  static void OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                  gpointer self);
  static WebKitWebView* OnCreateWebView(WebKitAutomationSession*, gpointer self);

  const WindowOptions options_;
  const std::thread::id main_thread_ = std::this_thread::get_id();  // built by RunWindowShell
  std::atomic<bool> closed_{false};
  // Main thread only, while the run lasts.
  GRef<WebKitWebsiteDataManager> data_manager_;
  GRef<WebKitWebContext> context_;
  GRef<WebKitUserContentManager> content_manager_;
  GRef<WebKitWebView> web_view_;  // our own reference, so the automation hook can hand it out
  GtkWidget* window_ = nullptr;   // owned by GTK's list of top-level windows
  GMainLoop* loop_ = nullptr;

  std::mutex startup_mu_;
  std::condition_variable startup_cv_;
  bool startup_done_ = false;  // guarded by startup_mu_
  std::thread startup_thread_;
  WorkerSet workers_;
  // Runners of ordered calls are workers too, so the shut-down waits for them as well.
  common::SerialQueues ordered_{[this](common::SerialQueues::Task run) { workers_.Start(std::move(run)); }};
  SchemePool scheme_pool_{kSchemeThreads};
};

void WindowShell::Build() {
  bool automation = AutomationRequested();
  BuildContext(automation);
  BuildWebView(automation);
  BuildWindow();
  ConnectSignals(automation);
}

void WindowShell::BuildContext(bool automation) {
  const std::string& dir = options_.user_data_dir;
  CreateDirectory(dir);
  std::string cache_dir = dir.empty() ? "" : dir + "/cache";
  data_manager_.Reset(webkit_website_data_manager_new(
      "base-data-directory", dir.empty() ? nullptr : dir.c_str(), "base-cache-directory",
      cache_dir.empty() ? nullptr : cache_dir.c_str(), nullptr));
  context_.Reset(webkit_web_context_new_with_website_data_manager(data_manager_.Get()));
  webkit_web_context_register_uri_scheme(context_.Get(), kScheme, &OnSchemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.Get());
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (automation) webkit_web_context_set_automation_allowed(context_.Get(), TRUE);
}

void WindowShell::BuildWebView(bool automation) {
  content_manager_.Reset(webkit_user_content_manager_new());
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeAllowList, nullptr);
  webkit_user_content_manager_add_script(content_manager_.Get(), script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content_manager_.Get(),
                                                              kMessageHandler);
  // The view is a floating widget: sink it into our own reference.
  web_view_.Reset(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.Get(), "user-content-manager",
      content_manager_.Get(), "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr))));
  const Rgba& bg = options_.background;
  GdkRGBA colour{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha};
  webkit_web_view_set_background_color(web_view_.Get(), &colour);
  if (!options_.file_drop) gtk_drag_dest_unset(GTK_WIDGET(web_view_.Get()));
}

// The work area of the monitor the window will open on (the primary one, else the first):
// the screen less panels and docks. Nothing when the display names no monitor.
std::optional<GdkRectangle> FirstMonitorWorkArea() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

void WindowShell::BuildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), options_.title.c_str());
  // The first size never exceeds the screen: a window larger than its monitor opens with
  // its edges and title bar out of reach. The minimum gives way on a small screen too.
  int width = options_.width, height = options_.height;
  int min_width = options_.min_width, min_height = options_.min_height;
  if (auto area = FirstMonitorWorkArea()) {
    width = std::min(width, area->width);
    height = std::min(height, area->height);
    min_width = std::min(min_width, area->width);
    min_height = std::min(min_height, area->height);
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  GdkGeometry geometry{};
  geometry.min_width = min_width;
  geometry.min_height = min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_.Get()));
}

void WindowShell::ConnectSignals(bool automation) {
  g_signal_connect(window_, "delete-event", G_CALLBACK(&OnDeleteEvent), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&OnDestroy), this);
  g_signal_connect(web_view_.Get(), "close", G_CALLBACK(&OnWebViewClose), this);
  g_signal_connect(web_view_.Get(), "decide-policy", G_CALLBACK(&OnDecidePolicy), nullptr);
  std::string signal = std::string("script-message-received::") + kMessageHandler;
  g_signal_connect(content_manager_.Get(), signal.c_str(), G_CALLBACK(&OnScriptMessageThunk), this);
  if (!options_.default_context_menu) {
    g_signal_connect(web_view_.Get(), "context-menu", G_CALLBACK(&OnContextMenu), nullptr);
  }
  if (automation) {
    g_signal_connect(context_.Get(), "automation-started", G_CALLBACK(&OnAutomationStarted), this);
  }
  if (options_.file_drop) {
    ConnectFileDrop(GTK_WIDGET(web_view_.Get()),
                    [weak = weak_from_this()](int x, int y, std::vector<std::string> paths) {
                      if (auto self = weak.lock()) self->Emit(kFileDropEvent, common::Json::array({x, y, paths}));
                    });
  }
}

void WindowShell::Run() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  webkit_web_view_load_uri(web_view_.Get(), kStartUrl);
  gtk_widget_show_all(window_);
  startup_thread_ = std::thread([self = shared_from_this()] { self->RunStartup(); });
  g_main_loop_run(loop_);
  Shutdown();
}

void WindowShell::Shutdown() {
  // The shut-down hook never overlaps the start-up hook.
  PumpMainUntil([this] {
    std::lock_guard lock(startup_mu_);
    return startup_done_;
  });
  startup_thread_.join();
  if (options_.on_shutdown) {
    try {
      options_.on_shutdown(shared_from_this());
    } catch (const std::exception& e) {
      common::Log(kLogTag, "shut-down hook failed: {}", e.what());
    }
  }
  PumpMainUntil([this] { return workers_.AllDone(); });
  workers_.JoinAll();
  scheme_pool_.Stop();
  StoreClipboard();  // files we copied stay pasteable after we are gone
  web_view_.Reset();
  content_manager_.Reset();
  context_.Reset();
  data_manager_.Reset();
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

void WindowShell::RunStartup() {
  if (options_.on_startup) {
    try {
      options_.on_startup(shared_from_this());
    } catch (const std::exception& e) {
      common::Log(kLogTag, "start-up hook failed: {}", e.what());
    }
  }
  {
    std::lock_guard lock(startup_mu_);
    startup_done_ = true;
  }
  startup_cv_.notify_all();
  RunOnMain([] {});  // wakes Shutdown when it waits for us
}

void WindowShell::WaitForStartup() {
  std::unique_lock lock(startup_mu_);
  startup_cv_.wait(lock, [this] { return startup_done_; });
}

void WindowShell::Post(std::function<void(WindowShell&)> fn) {
  if (closed_) return;
  RunOnMain([weak = weak_from_this(), fn = std::move(fn)] {
    auto self = weak.lock();
    if (self && !self->closed_) fn(*self);
  });
}

void WindowShell::Evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(web_view_.Get(), script.data(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      &LogEvaluateError, nullptr);
}

void WindowShell::Emit(const std::string& name, const common::Json& values) {
  common::Json list = values.is_array() ? values : common::Json::array({values});
  std::string script = "window.pendrel&&window.pendrel.__event(" + common::DumpCompact(name) + "," +
                       common::DumpCompact(list) + ")";
  Post([script = std::move(script)](WindowShell& self) { self.Evaluate(script); });
}

void WindowShell::ShowWindow() {
  Post([](WindowShell& self) {
    gtk_widget_show(self.window_);
    gtk_window_deiconify(GTK_WINDOW(self.window_));
    gtk_window_present(GTK_WINDOW(self.window_));
  });
}

void WindowShell::HideWindow() {
  Post([](WindowShell& self) { gtk_widget_hide(self.window_); });
}

void WindowShell::MinimiseWindow() {
  Post([](WindowShell& self) { gtk_window_iconify(GTK_WINDOW(self.window_)); });
}

void WindowShell::Quit() {
  Post([](WindowShell& self) { self.RequestClose(); });
}

namespace {

// How often a thread waiting for a dialog looks whether the window went away meanwhile.
constexpr std::chrono::milliseconds kDialogPoll{200};

std::string RunChooserDialog(GtkWindow* parent, GtkFileChooserAction action,
                             const std::string& title, const std::string& start_dir,
                             const std::string& filter_name) {
  const bool folder = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title.c_str(), parent, action, "取消",
                                                  GTK_RESPONSE_CANCEL, folder ? "选择" : "打开",
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (!start_dir.empty()) gtk_file_chooser_set_current_folder(chooser, start_dir.c_str());
  if (!filter_name.empty()) {
    GtkFileFilter* filter = gtk_file_filter_new();  // owned by the chooser once added
    gtk_file_filter_set_name(filter, filter_name.c_str());
    gtk_file_filter_add_pattern(filter, "*");
    gtk_file_chooser_add_filter(chooser, filter);
  }
  std::string chosen;
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      chosen = name;
      g_free(name);
    }
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

template <typename T>
T WindowShell::OnMainWaiting(std::function<T(WindowShell&)> fn, T gone) {
  if (closed_) return gone;
  if (std::this_thread::get_id() == main_thread_) return window_ != nullptr ? fn(*this) : gone;
  auto answer = std::make_shared<std::promise<T>>();
  std::future<T> result = answer->get_future();
  RunOnMain([weak = weak_from_this(), answer, fn = std::move(fn), gone] {
    auto self = weak.lock();
    if (!self || self->closed_ || self->window_ == nullptr) return answer->set_value(gone);
    answer->set_value(fn(*self));
  });
  // The queued call never runs once the main loop has ended; closed_ tells us so.
  while (result.wait_for(kDialogPoll) != std::future_status::ready) {
    if (closed_ && result.wait_for(kDialogPoll) != std::future_status::ready) return gone;
  }
  return result.get();
}

std::string WindowShell::Choose(GtkFileChooserAction action, const std::string& title,
                                const std::string& start_dir, const std::string& filter_name) {
  return OnMainWaiting<std::string>(
      [=](WindowShell& self) {
        return RunChooserDialog(GTK_WINDOW(self.window_), action, title, start_dir, filter_name);
      },
      {});
}

std::string WindowShell::SelectDirectory(const std::string& title, const std::string& start_dir) {
  return Choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, start_dir, {});
}

std::string WindowShell::SelectFile(const std::string& title, const std::string& filter_name) {
  return Choose(GTK_FILE_CHOOSER_ACTION_OPEN, title, {}, filter_name);
}

// The clipboard's requests need the main loop: once the window has gone they give nothing.
std::optional<std::vector<std::string>> WindowShell::ClipboardFiles() {
  if (closed_) return std::nullopt;
  return ReadClipboardFiles();
}

std::optional<std::string> WindowShell::ClipboardImagePNG() {
  if (closed_) return std::nullopt;
  return ReadClipboardImage();
}

void WindowShell::SetClipboardFiles(const std::vector<std::string>& paths) {
  if (closed_) throw common::Error("无法复制到剪贴板: 窗口已关闭");
  WriteClipboardFiles(paths);
}

namespace {

using Action = std::function<void()>;

// Connects a handler that owns fn; fn goes with the connection.
void ConnectAction(gpointer instance, const char* signal, Action fn) {
  g_signal_connect_data(
      instance, signal,
      G_CALLBACK(+[](GtkWidget*, gpointer data) { (*static_cast<Action*>(data))(); }),
      new Action(std::move(fn)),
      +[](gpointer data, GClosure*) { delete static_cast<Action*>(data); },
      static_cast<GConnectFlags>(0));
}

// A box or menu of ours takes the focus when it appears, also where no window manager
// would give it: keys typed next are meant for it.
gboolean PresentOnMap(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_present_with_time(GTK_WINDOW(widget), GDK_CURRENT_TIME);
  return FALSE;
}

// A message box without owner window, as the desktop's own: "确定" is the default answer,
// Esc and the close button answer as "取消" does.
int RunMessageDialog(GtkMessageType type, bool question, const std::string& title,
                     const std::string& message) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                             "%s", message.c_str());
  if (question) gtk_dialog_add_button(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL);
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_widget_grab_focus(ok);
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  g_signal_connect(dialog, "map-event", G_CALLBACK(&PresentOnMap), nullptr);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response;
}

// The application the user picked in the chooser, started for path.
void OnAppChosen(GtkDialog* dialog, gint response, gpointer path) {
  std::string id;
  if (response == GTK_RESPONSE_OK) {
    if (GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(dialog))) {
      if (const char* app_id = g_app_info_get_id(app)) id = app_id;
      g_object_unref(app);
    }
  }
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (id.empty()) return;
  try {
    OpenWithApp(id, *static_cast<std::string*>(path));
  } catch (const std::exception& e) {
    common::Log(kLogTag, "open with {}: {}", id, e.what());
  }
}

// Frees the menu once it has closed, from the queue: the chosen entry is activated only
// after the menu's deactivate.
void DestroyWhenClosed(GtkMenuShell* menu, gpointer) {
  g_object_ref(menu);
  RunOnMain([menu] {
    gtk_widget_destroy(GTK_WIDGET(menu));
    g_object_unref(menu);
  });
}

}  // namespace

bool WindowShell::ShowConfirm(const std::string& title, const std::string& message) {
  return OnMainWaiting<bool>(
      [=](WindowShell&) {
        return RunMessageDialog(GTK_MESSAGE_QUESTION, true, title, message) == GTK_RESPONSE_OK;
      },
      false);
}

void WindowShell::ShowAlert(const std::string& title, const std::string& message) {
  (void)OnMainWaiting<bool>(
      [=](WindowShell&) {
        (void)RunMessageDialog(GTK_MESSAGE_INFO, false, title, message);
        return true;
      },
      false);
}

void WindowShell::ShowFileMenu(const std::string& path, FileMenuActions actions) {
  Post([path, actions](WindowShell& self) { self.PopUpFileMenu(path, actions); });
}

void WindowShell::PopUpFileMenu(const std::string& path, FileMenuActions actions) {
  // The hub's entries run on a worker: a pull over SSH or a slow bus must not stall the
  // window.
  const auto on_worker = [weak = weak_from_this()](Action fn) -> Action {
    return [weak, fn = std::move(fn)] {
      auto self = weak.lock();
      if (self && fn && !self->closed_) self->workers_.Start(fn);
    };
  };
  const std::pair<const char*, Action> entries[] = {
      {"打开", on_worker(actions.open)},
      {"打开方式…",
       [weak = weak_from_this(), path] {
         if (auto self = weak.lock(); self && !self->closed_) self->OpenWithChooser(path);
       }},
      {"在文件管理器中显示", on_worker(actions.reveal)},
      {"复制路径",
       [path] {
         gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), path.c_str(), -1);
       }},
      {"移到回收站", on_worker(actions.trash)},
      {"属性", on_worker(actions.properties)},
  };
  GtkWidget* menu = gtk_menu_new();
  for (const auto& [label, run] : entries) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    ConnectAction(item, "activate", run);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  g_signal_connect(menu, "deactivate", G_CALLBACK(&DestroyWhenClosed), nullptr);
  // At the pointer, anchored on our window while it is on screen, else on the screen: a
  // menu popped "at the pointer" without a pointer event to place it by never shows.
  GdkWindow* anchor = gtk_widget_get_window(window_);
  if (anchor == nullptr || !gdk_window_is_viewable(anchor)) anchor = gdk_get_default_root_window();
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  GdkRectangle at{0, 0, 1, 1};
  gdk_window_get_device_position(anchor, gdk_seat_get_pointer(seat), &at.x, &at.y, nullptr);
  // The page's request is the trigger: as a key press of the seat's keyboard it names the
  // devices and time the pop-up grabs (pointer and keyboard, so keys reach the menu).
  GdkEvent* trigger = gdk_event_new(GDK_KEY_PRESS);
  trigger->key.window = GDK_WINDOW(g_object_ref(anchor));
  trigger->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(trigger, gdk_seat_get_keyboard(seat));
  gtk_menu_popup_at_rect(GTK_MENU(menu), anchor, &at, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);  // also drops the window reference
}

void WindowShell::OpenWithChooser(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GtkWidget* dialog = gtk_app_chooser_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, file);
  g_object_unref(file);
  gtk_window_set_title(GTK_WINDOW(dialog), "打开方式");
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(&OnAppChosen), new std::string(path),
      +[](gpointer data, GClosure*) { delete static_cast<std::string*>(data); },
      static_cast<GConnectFlags>(0));
  g_signal_connect(dialog, "map-event", G_CALLBACK(&PresentOnMap), nullptr);
  gtk_widget_show(dialog);
}

void WindowShell::RequestClose() {
  if (closed_) return;
  bool keep_open = false;
  if (options_.on_before_close) {
    try {
      keep_open = options_.on_before_close(shared_from_this());
    } catch (const std::exception& e) {
      common::Log(kLogTag, "before-close hook failed: {}", e.what());
    }
  }
  if (keep_open || closed_) return;
  closed_ = true;  // from here on window actions and replies do nothing
  // Destroyed from the queue, not inside a signal of the view that is going away.
  RunOnMain([self = shared_from_this()] {
    if (self->window_ != nullptr) gtk_widget_destroy(self->window_);  // OnDestroyed ends the loop
  });
}

void WindowShell::OnDestroyed() {
  closed_ = true;
  window_ = nullptr;
  g_main_loop_quit(loop_);
}

void WindowShell::OnScriptMessage(WebKitJavascriptResult* message) {
  const char* uri = webkit_web_view_get_uri(web_view_.Get());
  if (uri == nullptr || !g_str_has_prefix(uri, kAppOrigin)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  if (!jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  common::Json call;
  try {
    call = common::ParseJson(text);
  } catch (const std::exception& e) {
    common::Log(kLogTag, "bad page call: {}", e.what());
  }
  g_free(text);
  if (call.is_object() && call.contains("id")) StartCall(call);
}

void WindowShell::StartCall(const common::Json& message) {
  common::Json id = message["id"];
  const common::Json& method = message.value("method", common::Json());
  const common::Json& args = message.value("args", common::Json::array());
  if (!method.is_string() || !args.is_array()) {
    Reply(id, false, "调用格式无效");
    return;
  }
  std::string name = method.get<std::string>();
  std::string key = options_.order_key ? options_.order_key(name, args) : std::string();
  auto task = [self = shared_from_this(), id, name, args] {
    self->WaitForStartup();
    bool ok = true;
    common::Json payload;
    try {
      payload = self->options_.on_call(name, args);
    } catch (const std::exception& e) {
      ok = false;
      payload = e.what();
    }
    self->Post([id, ok, payload](WindowShell& shell) { shell.Reply(id, ok, payload); });
  };
  if (key.empty()) {
    workers_.Start(std::move(task));
  } else {
    ordered_.Post(key, std::move(task));
  }
}

void WindowShell::Reply(const common::Json& id, bool ok, const common::Json& payload) {
  Evaluate("window.pendrel.__reply(" + common::DumpCompact(id) + "," + (ok ? "true" : "false") +
           "," + common::DumpCompact(payload) + ")");
}

void WindowShell::StartSchemeRequest(WebKitURISchemeRequest* request) {
  auto pending = std::make_shared<PendingRequest>(
      static_cast<WebKitURISchemeRequest*>(g_object_ref(request)));
  WebAnswer answer = AnswerFor(pending);
  AppUrl url = ParseAppUrl(webkit_uri_scheme_request_get_uri(request));
  if (!url.ok) return answer(TextResponse(400, "bad address"));
  if (url.host != kAppHost) return answer(TextResponse(404, "not found"));
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  WebRequest web{method != nullptr ? method : "GET", url.path, url.query, RequestHeaders(request)};
  scheme_pool_.Post([weak = weak_from_this(), web = std::move(web), answer] {
    if (auto self = weak.lock()) self->Respond(web, answer);
  });
}

WebAnswer WindowShell::AnswerFor(std::shared_ptr<PendingRequest> pending) {
  return [weak = weak_from_this(), pending](WebResponse response) {
    if (pending->answered.exchange(true)) return;
    RunOnMain([weak, pending, response = std::move(response)] {
      auto self = weak.lock();
      if (self && !self->closed_) FinishSchemeRequest(pending->request, response);
    });
  };
}

void WindowShell::Respond(const WebRequest& request, const WebAnswer& answer) {
  if (options_.middleware) {
    try {
      if (options_.middleware(request, answer)) return;
    } catch (const std::exception& e) {
      return answer(TextResponse(500, e.what()));  // ignored when it answered before throwing
    }
  }
  std::string path = request.path == "/" ? "/index.html" : request.path;
  auto body = options_.assets ? options_.assets(path) : std::nullopt;
  if (!body) return answer(TextResponse(404, "not found"));
  answer(WebResponse{200, MimeTypeFor(path), std::string(*body), {}});
}

gboolean WindowShell::OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<WindowShell*>(self)->RequestClose();
  return TRUE;  // RequestClose destroys the window itself when it may close
}

void WindowShell::OnWebViewClose(WebKitWebView*, gpointer self) {
  static_cast<WindowShell*>(self)->RequestClose();
}

void WindowShell::OnDestroy(GtkWidget*, gpointer self) {
  static_cast<WindowShell*>(self)->OnDestroyed();
}

void WindowShell::OnScriptMessageThunk(WebKitUserContentManager*, WebKitJavascriptResult* message,
                                       gpointer self) {
  static_cast<WindowShell*>(self)->OnScriptMessage(message);
}

void WindowShell::OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self) {
  static_cast<WindowShell*>(self)->StartSchemeRequest(request);
}

// The top frame stays on our own pages: a link or a script never takes the window (and
// the bridge it offers) to another address. Our pages open outside links through the hub.
gboolean WindowShell::OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && g_str_has_prefix(uri, kAppOrigin)) return FALSE;
  common::Log(kLogTag, "navigation refused: {}", uri != nullptr ? uri : "");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean WindowShell::OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) {
  return TRUE;  // no menu at all
}

void WindowShell::OnAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kAutomationAppName);
  webkit_application_info_set_version(info, kAutomationAppVersion[0], kAutomationAppVersion[1],
                                      kAutomationAppVersion[2]);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&OnCreateWebView), self);
}

WebKitWebView* WindowShell::OnCreateWebView(WebKitAutomationSession*, gpointer self) {
  // The driver works on our one window instead of opening new ones.
  return static_cast<WindowShell*>(self)->web_view_.Get();
}

gboolean RunQueued(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (const std::exception& e) {
    common::Log(kLogTag, "main-thread task failed: {}", e.what());
  }
  return G_SOURCE_REMOVE;
}

void DeleteQueued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void RunWindowShell(const WindowOptions& options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    throw common::Error("窗口启动失败: 无法初始化 GTK（没有显示？）");
  }
  auto shell = std::make_shared<WindowShell>(options);
  shell->Build();
  shell->Run();
}

void RunOnMain(std::function<void()> fn) {
  // An idle source always queues, also on the main thread itself, so a task never runs
  // inside its caller (g_main_context_invoke would call it at once there).
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunQueued, new std::function<void()>(std::move(fn)),
                  &DeleteQueued);
}

}  // namespace pendrel::platform
