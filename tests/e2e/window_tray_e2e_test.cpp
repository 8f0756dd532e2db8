// The notification-area icon of the real program under Xvfb, on a private session bus with
// status-notifier-watcher (Debian haskell-status-notifier-item-utils) as the host, driven
// as a panel drives it over D-Bus (gdbus): the registered item, its menu's layout, clicks
// as dbusmenu events and the secondary activation; the quit box answered by XTest keys.
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"
#include "tests/e2e/x11_desktop.h"

namespace pendrel::e2e {
namespace {

// A private session bus with status-notifier-watcher as the notification-area host, and
// the calls a panel makes on it (gdbus).
class TrayHost {
 public:
  ~TrayHost() {
    if (host_.Valid()) host_.Stop(kStopGrace);
    if (bus_.Valid()) bus_.Stop(kStopGrace);
  }
  void Start(const fs::path& dir) {
    for (const char* tool : {"dbus-daemon", "status-notifier-watcher", "gdbus"}) {
      ASSERT_FALSE(platform::FindExecutable(tool).empty()) << tool << " is not installed";
    }
    fs::create_directories(dir / "bus");
    address_ = "unix:path=" + (dir / "bus" / "socket").string();
    bus_ = Run({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_});
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir / "bus" / "socket"); }, kStepTimeout));
    host_ = Run({"status-notifier-watcher"});
    ASSERT_TRUE(WaitUntil([&] {
      return Gdbus({"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                    "--method", "org.freedesktop.DBus.NameHasOwner", "org.kde.StatusNotifierWatcher"})
                 .find("true") != std::string::npos;
    }, kStepTimeout)) << "status-notifier-watcher did not take its name";
  }
  const std::string& Address() const { return address_; }

  // A program on this bus, its output discarded.
  platform::Process Run(const std::vector<std::string>& argv, bool capture_io = false) const {
    platform::SpawnOptions options;
    options.argv = argv;
    options.env = EnvWith({"DBUS_SESSION_BUS_ADDRESS"}, {"DBUS_SESSION_BUS_ADDRESS=" + address_});
    options.stdin_null = !capture_io;
    options.capture_stdin = capture_io;
    options.capture_stdout = capture_io;
    options.stderr_null = true;
    return platform::Spawn(options);
  }
  std::string Gdbus(std::vector<std::string> args) const {
    platform::SpawnOptions options;
    args.insert(args.begin(), "gdbus");
    options.argv = args;
    options.env = EnvWith({"DBUS_SESSION_BUS_ADDRESS"}, {"DBUS_SESSION_BUS_ADDRESS=" + address_});
    options.stdin_null = true;
    options.capture_stdout = true;
    options.stderr_to_stdout = true;  // a failed call's reason shows in the failure message
    platform::Process p = platform::Spawn(options);
    std::string out = p.ReadAllStdout();
    (void)p.Wait();
    return out;
  }
  // The registered items: "bus name/object path" each, as the watcher lists them.
  std::vector<std::string> Items() const {
    const std::string out = Gdbus({"call", "--session", "--dest", "org.kde.StatusNotifierWatcher", "--object-path",
                                   "/StatusNotifierWatcher", "--method", "org.freedesktop.DBus.Properties.Get",
                                   "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
    std::vector<std::string> items;
    const std::regex item("'([^']+)'");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), item); it != std::sregex_iterator(); ++it) {
      items.push_back((*it)[1]);
    }
    return items;
  }

 private:
  std::string address_;
  platform::Process bus_;
  platform::Process host_;
};

class WindowTrayE2eTest : public WindowE2eTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(tray_host_.Start(temp_.Path()));
    WindowE2eTest::SetUp();
  }
  std::vector<std::string> ExtraEnv() const override {
    return {"DBUS_SESSION_BUS_ADDRESS=" + tray_host_.Address()};
  }
  void PrepareData() override {
    fs::create_directories(DataDir());
    std::ofstream(DataDir() / "settings.json")
        << common::DumpPretty({{"bridgePort", FreeLoopbackPort()}, {"closeAction", "minimize"}});
  }
  std::string Gdbus(std::vector<std::string> args) { return tray_host_.Gdbus(std::move(args)); }
  std::vector<std::string> Items() { return tray_host_.Items(); }
  // This watcher lists an item by its bus name only: the object is found as a panel
  // would, by the interface it offers.
  std::string ItemPath(const std::string& service) {
    const std::string out = Gdbus({"introspect", "--session", "--dest", service, "--object-path", "/", "--recurse"});
    std::istringstream lines(out);
    std::string line, node;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (std::regex_search(line, m, std::regex("^\\s*node (/\\S*) \\{"))) node = m[1];
      if (line.find("interface org.kde.StatusNotifierItem {") != std::string::npos) return node;
    }
    return {};
  }
  // The item's bus name and object path, once exactly one is registered.
  void FindItem() {
    ASSERT_TRUE(WaitUntil([&] { return !Items().empty(); }, kWindowTimeout)) << "no item registered";
    const auto items = Items();
    ASSERT_EQ(items.size(), 1u) << "more than one item";
    const auto slash = items[0].find('/');
    service_ = items[0].substr(0, slash);
    path_ = slash == std::string::npos ? ItemPath(service_) : items[0].substr(slash);
    ASSERT_FALSE(path_.empty()) << "no StatusNotifierItem object on " << service_;
    const std::string menu = Gdbus({"call", "--session", "--dest", service_, "--object-path", path_, "--method",
                                    "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(menu, m, std::regex("objectpath '([^']+)'"))) << items[0] << " -> " << menu;
    menu_ = m[1];
  }
  std::string Layout() {
    return Gdbus({"call", "--session", "--dest", service_, "--object-path", menu_, "--method",
                  "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "@as []"});
  }
  // The id of the entry labelled label in the layout.
  int IdOf(const std::string& label) {
    const std::string layout = Layout();
    std::smatch m;
    const std::regex entry("\\((\\d+), \\{[^}]*'label': <'" + label + "'>");
    if (!std::regex_search(layout, m, entry)) return -1;
    return std::stoi(m[1]);
  }
  void Clicked(int id) {
    (void)Gdbus({"call", "--session", "--dest", service_, "--object-path", menu_, "--method",
                 "com.canonical.dbusmenu.Event", std::to_string(id), "clicked", "<0>", "0"});
  }
  bool WindowViewable() {
    auto w = TopLevel();
    return w && Viewable(display_->Connection(), *w);
  }
  bool BoxShown() {
    Display* x = display_->Connection();
    auto w = FindTopLevel(x, "Pendrel");
    return w && Viewable(x, *w) && Drawn(x, *w);
  }

  TrayHost tray_host_;  // stopped after the window test has ended the program
  std::string service_, path_, menu_;
};

TEST_F(WindowTrayE2eTest, MenuShowsTheHiddenWindowAndQuitsOnlyAfterAsking) {
  ASSERT_TRUE(WaitUntil([&] { return WindowViewable(); }, kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(FindItem());
  const std::string layout = Layout();
  EXPECT_NE(layout.find("'显示主窗口'"), std::string::npos) << menu_ << ": " << layout;
  EXPECT_NE(layout.find("'退出'"), std::string::npos) << layout;
  EXPECT_EQ(layout.find("'toggle-type': <'radio'>"), std::string::npos) << "no bold or checked default entry";
  // 显示主窗口, the relay agent's entry between two separators, 退出.
  std::smatch agent;
  ASSERT_TRUE(std::regex_search(layout, agent, std::regex("'label': <'(Agent [^']*)'>"))) << layout;
  EXPECT_TRUE(agent[1] == "Agent ▶ 运行中" || agent[1] == "Agent ■ 已停止" || agent[1] == "Agent ✕ 未安装") << agent[1];
  EXPECT_EQ(CountOf(layout, "<'separator'>"), 2) << layout;
  EXPECT_LT(layout.find("'显示主窗口'"), layout.find("'Agent "));
  EXPECT_LT(layout.find("'Agent "), layout.find("'退出'"));
  const int show = IdOf("显示主窗口"), quit = IdOf("退出");
  ASSERT_GT(show, 0) << layout;
  ASSERT_GT(quit, 0) << layout;

  // "minimize" with a shown icon hides the window; the menu and the secondary activation
  // bring it back.
  SendDeleteRequest(display_->Connection(), *TopLevel());
  ASSERT_TRUE(WaitUntil([&] { return !WindowViewable(); }, kStepTimeout)) << "the close did not hide the window";
  Clicked(show);
  EXPECT_TRUE(WaitUntil([&] { return WindowViewable(); }, kStepTimeout)) << "显示主窗口 did not show it";
  SendDeleteRequest(display_->Connection(), *TopLevel());
  ASSERT_TRUE(WaitUntil([&] { return !WindowViewable(); }, kStepTimeout));
  (void)Gdbus({"call", "--session", "--dest", service_, "--object-path", path_, "--method",
               "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0"});
  EXPECT_TRUE(WaitUntil([&] { return WindowViewable(); }, kStepTimeout)) << "the secondary activation did not show it";

  // 退出 asks first: Escape keeps everything running, Return quits in order.
  Clicked(quit);
  ASSERT_TRUE(WaitUntil([&] { return BoxShown(); }, kStepTimeout)) << "no question box";
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("tray-quit-question.png"));
  PressKey(display_->Connection(), XK_Escape);
  EXPECT_TRUE(WaitUntil([&] { return !BoxShown(); }, kStepTimeout));
  EXPECT_TRUE(WindowViewable());
  EXPECT_EQ(Items().size(), 1u);
  Clicked(quit);
  ASSERT_TRUE(WaitUntil([&] { return BoxShown(); }, kStepTimeout)) << "no question box the second time";
  PressKey(display_->Connection(), XK_Return);
  EXPECT_TRUE(WaitUntil([&] { return !TopLevel().has_value(); }, kProgramEndTimeout)) << "the window stayed";
  EXPECT_TRUE(WaitUntil([&] { return ReadText(RunLog()).find("EXIT_") != std::string::npos; }, kStepTimeout));
  const std::string log = ReadText(RunLog());
  EXPECT_NE(log.find("] EXIT_NORMAL "), std::string::npos) << log;
  EXPECT_TRUE(WaitUntil([&] { return Items().empty(); }, kStepTimeout)) << "the item outlived the program";
}

// Start called twice at once, on the GTK thread and on another: one item for the host.
TEST(TrayProbeTest, TwoStartsRegisterOneItem) {
  VirtualDisplay display;
  ASSERT_TRUE(display.Ok()) << "no Xvfb display could be started";
  TempDir temp;
  TrayHost host;
  ASSERT_NO_FATAL_FAILURE(host.Start(temp.Path()));
  for (const char* sub : {"tmp", "home"}) fs::create_directories(temp.Path() / sub);
  platform::SpawnOptions options;
  options.argv = {TRAY_PROBE_BIN};
  options.env = EnvWith({"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"},
                        {"DISPLAY=" + display.Name(), "DBUS_SESSION_BUS_ADDRESS=" + host.Address(),
                         "TMPDIR=" + (temp.Path() / "tmp").string(), "HOME=" + (temp.Path() / "home").string(),
                         "ASAN_OPTIONS=detect_leaks=0", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"});
  options.capture_stdin = true;
  options.capture_stdout = true;
  platform::Process probe = platform::Spawn(options);
  std::string said;
  ReadUntil(probe.StdoutFd(), said, 8, kStepTimeout);
  ASSERT_EQ(said, "started\n");
  ASSERT_TRUE(WaitUntil([&] { return !host.Items().empty(); }, kWindowTimeout)) << "no item registered";
  EXPECT_EQ(host.Items().size(), 1u);
  probe.CloseStdin();
  const auto end = probe.WaitFor(kProgramEndTimeout);
  ASSERT_TRUE(end.has_value()) << "the probe did not quit";
  EXPECT_EQ(end->code, 0);
  EXPECT_TRUE(WaitUntil([&] { return host.Items().empty(); }, kStepTimeout)) << "the item outlived the probe";
}

}  // namespace
}  // namespace pendrel::e2e
