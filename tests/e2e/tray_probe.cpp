// The notification-area icon started twice, from the GTK thread and from another thread
// at once, with nothing else: the tray test counts the items a host sees. Prints
// "started" once what both calls queued has run; quits when its standard input closes.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <iostream>
#include <thread>

#include "pendrel/platform/tray.h"

namespace {

pendrel::platform::Tray::Callbacks Callbacks() {
  return {.OnShowWindow = [] {},
          .OnQuit = [] {},
          .ConfirmQuit = [] { return false; },
          .GetAgentStatus = [] { return std::string("stopped"); },
          .OnAgentToggle = [] {}};
}

gboolean SayStarted(gpointer) {
  std::cout << "started\n" << std::flush;
  return G_SOURCE_REMOVE;
}

gboolean StartTwice(gpointer tray) {
  auto* t = static_cast<pendrel::platform::Tray*>(tray);
  std::thread other([t] { t->Start(Callbacks()); });
  t->Start(Callbacks());
  other.join();
  // Queued after whatever the two calls queued, so the icon is built when this is said.
  g_idle_add(&SayStarted, nullptr);
  return G_SOURCE_REMOVE;
}

gboolean InputClosed(gint fd, GIOCondition, gpointer) {
  char c;
  if (::read(fd, &c, 1) > 0) return G_SOURCE_CONTINUE;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "no display\n";
    return 1;
  }
  pendrel::platform::Tray tray;
  g_idle_add(&StartTwice, &tray);
  g_unix_fd_add(STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &InputClosed, nullptr);
  gtk_main();
  tray.Stop();
  return 0;
}
