#pragma once
// Test doubles of the desktop: fake xdg-open, x-terminal-emulator and code programs first
// on PATH, each recording its folder and argv (NUL-separated, so an argument holding a
// newline stays one), the fake terminal then running its -e command; and a private
// session bus (dbus-daemon --session) on which the test owns org.freedesktop.FileManager1
// and records its calls.

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/platform/process.h"
#include "tests/support/test_support.h"

namespace pendrel::test {

struct LaunchCall {
  std::string program;  // the name the fake was started by
  std::string cwd;
  std::vector<std::string> args;  // after the program name
};

class FakeDesktopPrograms {
 public:
  explicit FakeDesktopPrograms(const std::filesystem::path& dir)
      : dir_(dir), env_({"PATH"}) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "calls");
    for (const char* name : {"xdg-open", "x-terminal-emulator", "code"}) {
      const fs::path script = dir_ / "bin" / name;
      std::string text =
          "#!/bin/sh\n"
          "f='" + (dir_ / "calls").string() + "'/$(date +%s%N)-$$\n"
          "{ pwd; printf '\\0'; printf '%s\\0' \"$(basename \"$0\")\" \"$@\"; } > \"$f.tmp\"\n"
          "mv \"$f.tmp\" \"$f.call\"\n";
      if (std::string(name) == "x-terminal-emulator") {
        text +=
            "if [ \"$1\" = -T ]; then shift 2; fi\n"
            "if [ \"$1\" = -e ]; then shift; exec \"$@\"; fi\n";
      }
      WriteText(script, text);
      fs::permissions(script, fs::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    env_.Set("PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
  }

  std::filesystem::path BinDir() const { return dir_ / "bin"; }

  std::vector<LaunchCall> Calls() const {
    namespace fs = std::filesystem;
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dir_ / "calls")) {
      if (e.path().extension() == ".call") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<LaunchCall> calls;
    for (const auto& f : files) {
      const std::string text = ReadText(f);
      std::vector<std::string> parts;
      std::size_t start = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
          parts.push_back(text.substr(start, i - start));
          start = i + 1;
        }
      }
      if (parts.size() < 2) continue;
      LaunchCall c;
      c.cwd = parts[0];
      if (!c.cwd.empty() && c.cwd.back() == '\n') c.cwd.pop_back();
      c.program = parts[1];
      c.args.assign(parts.begin() + 2, parts.end());
      calls.push_back(std::move(c));
    }
    return calls;
  }

  // Waits until n calls were recorded; the n-th (1-based), or none after the timeout.
  std::optional<LaunchCall> WaitCall(std::size_t n = 1,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<LaunchCall> calls;
    Eventually([&] { return (calls = Calls()).size() >= n; }, timeout);
    if (calls.size() < n) return std::nullopt;
    return calls[n - 1];
  }

  void Clear() {
    std::filesystem::remove_all(dir_ / "calls");
    std::filesystem::create_directories(dir_ / "calls");
  }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
};

// A private session bus and a file manager on it that answers ShowItems, ShowFolders and
// ShowItemProperties and records them. DBUS_SESSION_BUS_ADDRESS points at the bus while it
// lives.
class FakeFileManagerBus {
 public:
  struct Call {
    std::string method;
    std::vector<std::string> uris;
  };

  explicit FakeFileManagerBus(const std::filesystem::path& dir) : env_({"DBUS_SESSION_BUS_ADDRESS"}) {
    std::filesystem::create_directories(dir);
    address_ = "unix:path=" + (dir / "bus").string();
    platform::SpawnOptions o;
    o.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_,
              "--print-address=1"};
    o.capture_stdout = true;
    o.stdin_null = true;
    daemon_ = platform::Spawn(o);
    // The first line on its output is the address: the bus is listening then.
    std::string line;
    char c = 0;
    while (::read(daemon_.StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
    EXPECT_FALSE(line.empty()) << "dbus-daemon printed no address";
    env_.Set("DBUS_SESSION_BUS_ADDRESS", address_);
    thread_ = std::thread([this] { Serve(); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return owned_ || failed_; });
    EXPECT_TRUE(owned_) << "the fake file manager did not get its name";
  }
  ~FakeFileManagerBus() {
    if (ctx_) g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
    daemon_.Stop(std::chrono::milliseconds(500));
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.FileManager1'>"
      "<method name='ShowFolders'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "<method name='ShowItemProperties'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
      "</interface></node>";

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                     gpointer self_ptr) {
    auto* self = static_cast<FakeFileManagerBus*>(self_ptr);
    Call call{method, {}};
    GVariantIter* iter = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(params, "(as&s)", &iter, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(iter, "&s", &uri)) call.uris.emplace_back(uri);
    g_variant_iter_free(iter);
    {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(call));
    }
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  void Serve() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kXml, &err) : nullptr;
    bool ok = false;
    if (node) {
      static const GDBusInterfaceVTable vtable = {&FakeFileManagerBus::OnCall, nullptr, nullptr, {}};
      ok = g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                             node->interfaces[0], &vtable, this, nullptr,
                                             &err) != 0;
    }
    if (ok) {
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
      ok = r != nullptr;
      if (r) g_variant_unref(r);
    }
    if (err) {
      ADD_FAILURE() << err->message;
      g_error_free(err);
    }
    {
      std::lock_guard lock(mu_);
      owned_ = ok;
      failed_ = !ok;
    }
    cv_.notify_all();
    if (ok) g_main_loop_run(loop_);
    if (node) g_dbus_node_info_unref(node);
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
    g_main_context_pop_thread_default(ctx_);
  }

  ScopedEnv env_;
  std::string address_;
  platform::Process daemon_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool owned_ = false;
  bool failed_ = false;
  std::vector<Call> calls_;
};

}  // namespace pendrel::test
