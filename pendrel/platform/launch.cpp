#include "pendrel/platform/launch.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <utility>

#include "common/error.h"
#include "common/log.h"
#include "pendrel/platform/process.h"

namespace pendrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kBusCallTimeoutMs = 5000;
constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct GUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string Absolute(const std::string& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// The session bus address from the environment or the per-user socket; empty when there
// is none. GIO's own look-up would fall back to starting a bus (X11 autolaunch), which a
// file-manager request must never do.
std::string SessionBusAddress() {
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    const std::string socket = std::string(run) + "/bus";
    struct stat st{};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + socket;
  }
  return {};
}

// One call to the file manager with a list of URIs; false with the reason in *why when
// there is no bus, no file manager on it or an error answer. A fresh connection per call:
// these calls are rare, and a shared one would outlive a bus that went away.
bool CallFileManager(const char* method, const std::string& path, std::string* why) {
  const std::string address = SessionBusAddress();
  if (address.empty()) {
    *why = "no session bus";
    return false;
  }
  GError* raw = nullptr;
  std::unique_ptr<char, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
  if (!uri) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    *why = err->message;
    return false;
  }
  std::unique_ptr<GDBusConnection, GUnref> conn(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!conn) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    *why = err->message;
    return false;
  }
  const char* uris[] = {uri.get(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      conn.get(), kFileManagerName, kFileManagerPath, kFileManagerName, method,
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
      nullptr, &raw);
  g_dbus_connection_close_sync(conn.get(), nullptr, nullptr);
  if (!reply) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    *why = err->message;
    return false;
  }
  g_variant_unref(reply);
  return true;
}

// The argv of a .desktop Exec line for one local file: the field codes for files and URLs
// take the path (or its file: URI), the others go; without any, the path is appended.
std::vector<std::string> ExecArgv(const std::string& exec, const std::string& path,
                                  const std::string& what) {
  gint argc = 0;
  gchar** parsed = nullptr;
  GError* raw = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &parsed, &raw)) {
    std::unique_ptr<GError, GErrorFree> err(raw);
    throw common::Error(what + "的启动命令无效: " + std::string(err->message));
  }
  std::unique_ptr<char, GFree> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
  std::vector<std::string> argv;
  bool placed = false;
  for (gint i = 0; i < argc; ++i) {
    const std::string arg = parsed[i];
    std::string out;
    bool dropped = false;
    for (std::size_t k = 0; k < arg.size(); ++k) {
      if (arg[k] != '%' || k + 1 == arg.size()) {
        out += arg[k];
        continue;
      }
      const char code = arg[++k];
      switch (code) {
        case '%': out += '%'; break;
        case 'f': case 'F': out += path; placed = true; break;
        case 'u': case 'U': out += uri ? uri.get() : path; placed = true; break;
        default:
          // %i, %c, %k and the deprecated codes: an argument of only that code goes.
          if (arg.size() == 2) dropped = true;
          break;
      }
    }
    if (!dropped) argv.push_back(std::move(out));
  }
  g_strfreev(parsed);
  if (argv.empty()) throw common::Error(what + "的启动命令为空");
  if (!placed) argv.push_back(path);
  return argv;
}

// Starts app for path: its .desktop command line, else its program with the path.
void StartApp(GAppInfo* app, const std::string& path, const std::string& what,
              const std::string& none) {
  const char* exec = g_app_info_get_commandline(app);
  std::vector<std::string> argv;
  if (exec && *exec) {
    argv = ExecArgv(exec, Absolute(path), what);
  } else {
    const char* bin = g_app_info_get_executable(app);
    if (!bin || !*bin) throw common::Error(none);
    argv = {bin, Absolute(path)};
  }
  StartDetached({.argv = std::move(argv)});
}

}  // namespace

void StartDetached(const DetachedStart& start) {
  SpawnOptions options;
  options.argv = start.argv;
  if (start.silent) {
    // setsid(1) leaves our session; the program's arguments stay argv elements ("$@").
    options.argv.insert(options.argv.begin(),
                        {"/bin/sh", "-c", "exec >/dev/null 2>&1; exec setsid \"$@\"", "sh"});
  }
  options.cwd = start.cwd;
  options.stdin_null = true;
  options.outlive_program = true;
  Process child = Spawn(options);
  // The program may run as long as the user keeps it open; waiting in a thread of its own
  // keeps the caller free and reaps it when it ends.
  std::thread([child = std::move(child)]() mutable { child.Wait(); }).detach();
}

void XdgOpen(const std::string& target) { StartDetached({.argv = {"xdg-open", target}}); }

void ShowInFileManager(const std::string& path, bool is_folder) {
  const std::string abs = Absolute(path);
  std::string why;
  if (CallFileManager(is_folder ? "ShowFolders" : "ShowItems", abs, &why)) return;
  common::Log("launch", "file manager over the session bus unavailable ({}); xdg-open instead",
              why);
  XdgOpen(is_folder ? abs : fs::path(abs).parent_path().string());
}

void ShowItemProperties(const std::string& path) {
  std::string why;
  if (!CallFileManager("ShowItemProperties", Absolute(path), &why)) {
    common::Log("launch", "no properties window: {}", why);
  }
}

void OpenInTextEditor(const std::string& path) {
  constexpr const char* kNone = "没有打开文本文件的默认程序";
  std::unique_ptr<GAppInfo, GUnref> app(g_app_info_get_default_for_type("text/plain", FALSE));
  if (!app) throw common::Error(kNone);
  StartApp(app.get(), path, "默认文本编辑器", kNone);
}

void OpenWithApp(const std::string& app_id, const std::string& path) {
  std::unique_ptr<GAppInfo, GUnref> app(G_APP_INFO(g_desktop_app_info_new(app_id.c_str())));
  if (!app) throw common::Error("没有这个程序: " + app_id);
  StartApp(app.get(), path, app_id, "程序没有启动命令: " + app_id);
}

}  // namespace pendrel::platform
