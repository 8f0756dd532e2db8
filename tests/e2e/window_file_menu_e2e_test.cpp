// The file menu of the real program, opened by ShowShellContextMenu at the pointer and
// driven by keys on the X display as a user does: each entry reaches the desktop (the fake
// xdg-open on the driver's PATH, the test's file manager on a private session bus, the
// clipboard, the trash), "打开方式…" starts the program picked in its chooser, Esc runs
// nothing, and a path that does not exist shows no menu.
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/platform/fake_desktop_test.h"
#include "tests/e2e/window_fixture.h"
#include "tests/e2e/x11_desktop.h"

namespace pendrel::e2e {
namespace {

// Where the test puts the pointer before asking for the menu.
constexpr int kPointerX = 420;
constexpr int kPointerY = 260;
// A menu's corner sits at the pointer, give or take its own shadow and border.
constexpr int kMenuSlack = 24;
// The entries in their order: each is reached by pressing Down that many times.
constexpr int kOpen = 1, kOpenWith = 2, kReveal = 3, kCopyPath = 4, kTrash = 5, kProperties = 6;

class WindowFileMenuE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    fakes_ = std::make_unique<test::FakeDesktopPrograms>(temp_.Path() / "fakes");
    bus_ = std::make_unique<test::FakeFileManagerBus>(temp_.Path() / "bus");
    fs::create_directories(DataDir());
    fs::create_directories(temp_.Path() / "work");
    std::ofstream(DataDir() / "settings.json")
        << common::DumpPretty(Json{{"bridgePort", FreeLoopbackPort()}});
    std::ofstream(File()) << "menu\n";
    // An application for text files, offered by "打开方式…"; it runs the fake code. GIO
    // finds the applications of a type through the folder's cache, as
    // update-desktop-database writes it.
    const fs::path apps = temp_.Path() / "home" / ".local" / "share" / "applications";
    fs::create_directories(apps);
    std::ofstream(apps / "fake-editor.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake Editor\nExec=code --goto %f\n"
           "MimeType=text/plain;\n";
    std::ofstream(apps / "mimeinfo.cache") << "[MIME Cache]\ntext/plain=fake-editor.desktop;\n";
  }
  std::vector<std::string> ExtraEnv() const override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return {std::string("DBUS_SESSION_BUS_ADDRESS=") + (bus ? bus : "")};
  }
  void TearDown() override {
    WindowE2eTest::TearDown();
    bus_.reset();
    fakes_.reset();
  }

  // A name that a shell would split, expand and run: it must arrive whole.
  fs::path File() const { return temp_.Path() / "work" / "it's a $(touch canary); b.txt"; }
  Display* X() const { return display_->Connection(); }

  void ShowMenu(const fs::path& path) {
    Json answer = ExecuteAsync(
        "const done = arguments[arguments.length - 1];"
        "window.pendrel.call('ShowShellContextMenu', [" +
        Quoted(path.string()) + "]).then(() => done('ok'), (e) => done(String(e)));");
    ASSERT_EQ(answer, "ok");
  }
  // Opens the menu of File() at the pointer and waits until it is on screen.
  void OpenMenu() {
    ASSERT_NO_FATAL_FAILURE(ShowMenu(File()));
    std::vector<ScreenBox> menus;
    ASSERT_TRUE(
        WaitUntil([&] { return !(menus = PopupMenus(X())).empty() && Drawn(X(), menus[0].id); },
                  kStepTimeout))
        << "no menu on screen";
    ASSERT_EQ(menus.size(), 1u);
    EXPECT_LE(std::abs(menus[0].x - kPointerX), kMenuSlack) << menus[0].x;
    EXPECT_LE(std::abs(menus[0].y - kPointerY), kMenuSlack) << menus[0].y;
  }
  void Choose(int entry) {
    for (int i = 0; i < entry; ++i) PressKey(X(), XK_Down);
    PressKey(X(), XK_Return);
    ASSERT_TRUE(WaitUntil([&] { return PopupMenus(X()).empty(); }, kStepTimeout))
        << "the menu stayed open";
  }
  bool BusCalled(const std::string& method, std::size_t n) {
    return WaitUntil(
        [&] {
          auto calls = bus_->Calls();
          return calls.size() >= n && calls[n - 1].method == method &&
                 calls[n - 1].uris.size() == 1 && calls[n - 1].uris[0].starts_with("file://") &&
                 calls[n - 1].uris[0].ends_with("b.txt");
        },
        kStepTimeout);
  }

  std::unique_ptr<test::FakeDesktopPrograms> fakes_;
  std::unique_ptr<test::FakeFileManagerBus> bus_;
};

TEST_F(WindowFileMenuE2eTest, EntriesReachTheDesktopAndEscRunsNothing) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_TRUE(WaitForScript("return typeof window.pendrel", "object", kWindowTimeout));
  MovePointer(X(), kPointerX, kPointerY);

  // Down, Return: the first entry opens the file with the default program.
  ASSERT_NO_FATAL_FAILURE(OpenMenu());
  ASSERT_NO_FATAL_FAILURE(KeepDisplayScreenshot(X(), temp_.Path(), "file-menu.png"));
  ASSERT_NO_FATAL_FAILURE(Choose(kOpen));
  auto call = fakes_->WaitCall(1);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "xdg-open");
  EXPECT_EQ(call->args, std::vector<std::string>{File().string()});

  // Esc closes it and runs nothing: the entry chosen next is the only one that arrives.
  ASSERT_NO_FATAL_FAILURE(OpenMenu());
  PressKey(X(), XK_Escape);
  ASSERT_TRUE(WaitUntil([&] { return PopupMenus(X()).empty(); }, kStepTimeout));
  // A path that does not exist shows no menu: the next one on screen is File()'s alone.
  ASSERT_NO_FATAL_FAILURE(ShowMenu(temp_.Path() / "work" / "missing.txt"));
  ASSERT_NO_FATAL_FAILURE(OpenMenu());
  ASSERT_NO_FATAL_FAILURE(Choose(kReveal));
  ASSERT_TRUE(BusCalled("ShowItems", 1));
  EXPECT_EQ(bus_->Calls().size(), 1u);
  EXPECT_EQ(fakes_->Calls().size(), 1u);

  ASSERT_NO_FATAL_FAILURE(OpenMenu());
  ASSERT_NO_FATAL_FAILURE(Choose(kProperties));
  ASSERT_TRUE(BusCalled("ShowItemProperties", 2));

  ASSERT_NO_FATAL_FAILURE(OpenMenu());
  ASSERT_NO_FATAL_FAILURE(Choose(kCopyPath));
  // The entry runs once the menu has closed: the clipboard gets its owner a moment later.
  std::optional<std::string> copied;
  EXPECT_TRUE(WaitUntil(
      [&] { return (copied = ClipboardText(X(), kStepTimeout)) == File().string(); }, kStepTimeout))
      << copied.value_or("(no clipboard owner)");

  // "打开方式…" asks for the program in the desktop's chooser and starts the one picked.
  ASSERT_NO_FATAL_FAILURE(OpenMenu());
  ASSERT_NO_FATAL_FAILURE(Choose(kOpenWith));
  std::optional<Window> chooser;
  ScreenBox box;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return (chooser = FindTopLevel(X(), "打开方式")) && Viewable(X(), *chooser, &box) &&
               box.width > kMenuSlack && Drawn(X(), *chooser);
      },
      kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(KeepDisplayScreenshot(X(), temp_.Path(), "file-menu-open-with.png"));
  PressKey(X(), XK_Down);
  PressKey(X(), XK_Return);
  call = fakes_->WaitCall(2);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->program, "code");
  EXPECT_EQ(call->args, (std::vector<std::string>{"--goto", File().string()}));
  EXPECT_TRUE(WaitUntil([&] { return !FindTopLevel(X(), "打开方式"); }, kStepTimeout));

  // The trash entry moves the file to the trash, nothing deleted for good.
  ASSERT_NO_FATAL_FAILURE(OpenMenu());
  ASSERT_NO_FATAL_FAILURE(Choose(kTrash));
  const fs::path trashed =
      temp_.Path() / "home" / ".local" / "share" / "Trash" / "files" / File().filename();
  EXPECT_TRUE(WaitUntil([&] { return fs::exists(trashed) && !fs::exists(File()); }, kStepTimeout));
  EXPECT_EQ(fakes_->Calls().size(), 2u);
  EXPECT_FALSE(fs::exists(temp_.Path() / "work" / "canary"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "canary"));
}

}  // namespace
}  // namespace pendrel::e2e
