#include "pendrel/platform/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "pendrel/platform/process.h"

#include "tests/support/test_support.h"

namespace pendrel::platform {
namespace {

// Without logind (a system bus address that leads nowhere) the request fails quietly: one
// log line however often it is asked, and nothing held.
TEST(SleepInhibitorTest, AbsentLogindIsLoggedOnce) {
  test::PrivateHome home;
  test::ScopedEnv env({"DBUS_SYSTEM_BUS_ADDRESS"});
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.Tmp() / "no-bus").string());
  test::CapturedLog log(home.Tmp() / "log.txt");
  SleepInhibitor awake("test");
  EXPECT_FALSE(awake.Set(true));
  EXPECT_FALSE(awake.Set(true));
  EXPECT_FALSE(awake.Held());
  EXPECT_FALSE(awake.Set(false));
  const std::string text = log.Text();
  const auto first = text.find("无法阻止系统休眠");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("无法阻止系统休眠", first + 1), std::string::npos) << text;
}

}  // namespace
}  // namespace pendrel::platform

namespace pendrel::platform {
namespace {

// A stand-in for logind on a private bus (a real dbus-daemon): it owns
// org.freedesktop.login1, answers Inhibit with one end of a pipe and records the
// arguments, so the test sees the lock held (the pipe open) and released (end of file).
class FakeLogind {
 public:
  FakeLogind() {
    platform::SpawnOptions o;
    o.argv = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
    o.capture_stdout = true;
    o.stdin_null = true;
    daemon_ = platform::Spawn(o);
    std::string line;
    char c = 0;
    while (::read(daemon_.StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
    address_ = line;
    loop_thread_ = std::jthread([this] { Serve(); });
    test::Eventually([this] { return ready_.load(); });
  }
  ~FakeLogind() {
    if (loop_) g_main_loop_quit(loop_);
    loop_thread_ = {};
    if (peer_fd_ >= 0) ::close(peer_fd_);
    daemon_.Stop(std::chrono::milliseconds(2000));
  }
  const std::string& Address() const { return address_; }
  std::string Args() {
    std::lock_guard lock(mu_);
    return args_;
  }
  // Our end of the last lock handed out: readable with end of file once every copy of the
  // other end is closed.
  bool Released() {
    std::lock_guard lock(mu_);
    if (peer_fd_ < 0) return false;
    pollfd p{peer_fd_, POLLIN, 0};
    char b;
    return ::poll(&p, 1, 0) == 1 && ::read(peer_fd_, &b, 1) == 0;
  }

 private:
  static constexpr const char* kXml =
      "<node><interface name='org.freedesktop.login1.Manager'><method name='Inhibit'>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='h' direction='out'/></method></interface></node>";

  static void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                     GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    int fds[2];
    if (::pipe(fds) != 0) return;
    {
      std::lock_guard lock(self->mu_);
      self->args_ = std::string(what) + "|" + who + "|" + why + "|" + mode;
      if (self->peer_fd_ >= 0) ::close(self->peer_fd_);
      self->peer_fd_ = fds[0];
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[1], 1);  // takes the write end
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
    g_object_unref(list);
  }

  void Serve() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeLogind::OnCall, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/login1", info->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      GVariant* owned = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (owned) g_variant_unref(owned);
      loop_ = g_main_loop_new(ctx, FALSE);
      ready_ = true;
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      g_dbus_node_info_unref(info);
      g_object_unref(conn);
    } else {
      g_error_free(err);
      ready_ = true;
    }
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  platform::Process daemon_;
  std::string address_;
  std::atomic<bool> ready_{false};
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::string args_;  // guarded by mu_
  int peer_fd_ = -1;  // guarded by mu_
  std::jthread loop_thread_;
};

TEST(SleepInhibitorTest, HoldsLogindsSleepLockUntilReleased) {
  FakeLogind logind;
  ASSERT_FALSE(logind.Address().empty());
  test::ScopedEnv env({"DBUS_SYSTEM_BUS_ADDRESS"});
  env.Set("DBUS_SYSTEM_BUS_ADDRESS", logind.Address());
  SleepInhibitor awake("定时任务执行中");
  ASSERT_TRUE(awake.Set(true));
  EXPECT_TRUE(awake.Set(true));  // already held: no second lock
  EXPECT_EQ(logind.Args(), "sleep|Pendrel|定时任务执行中|block");
  EXPECT_FALSE(logind.Released());
  EXPECT_FALSE(awake.Set(false));
  EXPECT_TRUE(test::Eventually([&] { return logind.Released(); }));
}

}  // namespace
}  // namespace pendrel::platform
