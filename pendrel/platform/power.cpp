#include "pendrel/platform/power.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "common/log.h"

namespace pendrel::platform {
namespace {

// The inhibitor's descriptor, or -1 with the reason in `why_not`.
int TakeLock(const std::string& why, std::string& why_not) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (bus == nullptr) {
    why_not = err ? err->message : "no system bus";
    if (err) g_error_free(err);
    return -1;
  }
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep", "Pendrel", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(kInhibitCallTimeout.count()), nullptr, &fds, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    why_not = err ? err->message : "Inhibit failed";
    if (err) g_error_free(err);
    return -1;
  }
  gint32 index = -1;
  g_variant_get(reply, "(h)", &index);
  g_variant_unref(reply);
  int fd = -1;
  if (fds != nullptr) {
    fd = g_unix_fd_list_get(fds, index, &err);  // a duplicate we own
    g_object_unref(fds);
  }
  if (fd < 0) {
    why_not = err ? err->message : "no descriptor in the reply";
    if (err) g_error_free(err);
  }
  return fd;
}

}  // namespace

SleepInhibitor::SleepInhibitor(std::string why) : why_(std::move(why)) {}

SleepInhibitor::~SleepInhibitor() { Set(false); }

bool SleepInhibitor::Set(bool on) {
  std::lock_guard lock(mu_);
  if (!on) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  if (fd_ >= 0) return true;
  std::string why_not;
  fd_ = TakeLock(why_, why_not);
  if (fd_ < 0 && !warned_) {
    warned_ = true;
    common::Log("power", "无法阻止系统休眠（logind 不可用: {}），定时任务照常运行", why_not);
  }
  return fd_ >= 0;
}

bool SleepInhibitor::Held() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

}  // namespace pendrel::platform
