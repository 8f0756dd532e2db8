// The window's file menu in the real program: opened by ShowShellContextMenu at the
// pointer (a screenshot of the whole screen is kept) and driven by XTest keys as a user
// does: Down, Return opens the file through the fake xdg-open on PATH; the trash entry
// moves it into the trash; Escape closes the menu and runs nothing.
#include <string>

#include <gtest/gtest.h>

#include "pendrel/platform/fake_desktop_test.h"
#include "tests/e2e/window_fixture.h"

// After gtest: X11's macros (None) would break its templates.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace pendrel::e2e {
namespace {

constexpr const char* kTopic = "5e1d2c3b-3333-4a4a-9b9b-000000000003";

// A popup menu is a mapped override-redirect window of its own.
bool MenuShown(Display* display) {
  XSync(display, False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool found = false;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
    return false;
  }
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a) != 0 && a.override_redirect &&
        a.map_state == IsViewable && a.width > 40 && a.height > 60) {
      found = true;
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

class WindowFileMenuE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(Work());
    test::WriteText(File(), "menu me");
    Json tool = {{"id", "bash"}, {"name", "Bash"}, {"command", "/bin/bash"},
                 {"args", {"--norc", "--noprofile"}}, {"enabled", true}};
    Json topic = {{"id", kTopic}, {"name", "menu"}, {"description", ""}, {"workDir", Work().string()},
                  {"toolId", "bash"}, {"mode", "simple"}, {"sessionType", "cli"},
                  {"hookCreated", true}, {"createdAt", "2026-01-02T15:04:05+08:00"},
                  {"updatedAt", "2026-01-02T15:04:05+08:00"}};
    std::ofstream(DataDir() / "settings.json")
        << common::DumpPretty({{"bridgePort", FreeLoopbackPort()}, {"tools", Json::array({tool})}});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(Json::array({topic}));
    // PATH of the program: the driver starts it with this process's environment.
    fakes_ = std::make_unique<test::FakeDesktopPrograms>(temp_.Path() / "fakes");
  }
  void TearDown() override {
    if (x_ != nullptr) XCloseDisplay(x_);
    WindowE2eTest::TearDown();
  }

  fs::path Work() const { return temp_.Path() / "work"; }
  fs::path File() const { return Work() / "menu file.txt"; }

  Display* X() {
    if (x_ == nullptr) x_ = XOpenDisplay(display_->Name().c_str());
    return x_;
  }
  void Key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(X(), sym);
    XTestFakeKeyEvent(X(), code, True, CurrentTime);
    XTestFakeKeyEvent(X(), code, False, CurrentTime);
    XFlush(X());
  }
  bool WaitMenu(bool shown) {
    return WaitUntil([&] { return MenuShown(X()) == shown; }, kStepTimeout);
  }
  void OpenMenu(const std::string& path) {
    // Not awaited: the call answers at once, and the menu comes from the window's thread.
    Execute("window.pendrel.call('ShowShellContextMenu', [" + common::DumpCompact(Json(path)) +
            "]); return true;");
  }
  // The whole screen, menu included (the driver's picture holds the page only).
  void SaveScreen(const std::string& name) {
    const int w = DisplayWidth(X(), DefaultScreen(X())), h = DisplayHeight(X(), DefaultScreen(X()));
    XImage* img = XGetImage(X(), DefaultRootWindow(X()), 0, 0, w, h, AllPlanes, ZPixmap);
    ASSERT_NE(img, nullptr);
    std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const unsigned long p = XGetPixel(img, x, y);
        unsigned char* o = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
        o[0] = (p >> 16) & 0xff, o[1] = (p >> 8) & 0xff, o[2] = p & 0xff;
      }
    }
    XDestroyImage(img);
    const char* env = std::getenv(kScreenshotDirEnv);
    const fs::path dir = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(E2E_ARTIFACT_DIR);
    fs::create_directories(dir);
    ASSERT_NE(stbi_write_png((dir / name).c_str(), w, h, 3, rgb.data(), w * 3), 0);
  }

  std::unique_ptr<test::FakeDesktopPrograms> fakes_;
  Display* x_ = nullptr;
};

TEST_F(WindowFileMenuE2eTest, KeysChooseOpenAndTrashAndEscapeRunsNothing) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_TRUE(WaitForElement("[data-topic-id='" + std::string(kTopic) + "']", kWindowTimeout))
      << PageText();

  // A missing path shows no menu.
  OpenMenu((Work() / "gone.txt").string());
  EXPECT_FALSE(WaitUntil([&] { return MenuShown(X()); }, 2s));

  OpenMenu(File().string());
  ASSERT_TRUE(WaitMenu(true)) << "no menu appeared";
  ASSERT_NO_FATAL_FAILURE(SaveScreen("file-menu.png"));
  Key(XK_Down);
  Key(XK_Return);
  ASSERT_TRUE(WaitMenu(false));
  const auto opened = fakes_->WaitCall(1, kStepTimeout);
  ASSERT_TRUE(opened) << "打开 did not reach xdg-open";
  EXPECT_EQ(opened->program, "xdg-open");
  EXPECT_EQ(opened->args, std::vector<std::string>{File().string()});

  OpenMenu(File().string());
  ASSERT_TRUE(WaitMenu(true));
  Key(XK_Escape);
  ASSERT_TRUE(WaitMenu(false));
  EXPECT_FALSE(WaitUntil([&] { return fakes_->Calls().size() > 1; }, 1s));
  EXPECT_TRUE(fs::exists(File()));

  // 打开, 打开方式…, 在文件管理器中显示, 复制路径, then past the separator 移到回收站.
  OpenMenu(File().string());
  ASSERT_TRUE(WaitMenu(true));
  for (int i = 0; i < 5; ++i) Key(XK_Down);
  Key(XK_Return);
  ASSERT_TRUE(WaitUntil([&] { return !fs::exists(File()); }, kStepTimeout)) << "移到回收站 did nothing";
  EXPECT_TRUE(fs::exists(temp_.Path() / "home" / ".local" / "share" / "Trash" / "files" / "menu file.txt"));
  EXPECT_EQ(fakes_->Calls().size(), 1u);
}

}  // namespace
}  // namespace pendrel::e2e
