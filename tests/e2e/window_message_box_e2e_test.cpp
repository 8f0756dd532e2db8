// The window shell's message boxes on a real display, answered by the keyboard as a user
// does: a question asked from a worker thread (Return: OK), an alert, and a question asked
// on the GTK thread itself (Esc: Cancel). The probe program asks them in that order and
// prints each answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"
#include "tests/e2e/x11_desktop.h"

namespace pendrel::e2e {
namespace {

class WindowMessageBoxE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.Ok()) << "no Xvfb display could be started";
    for (const char* sub : {"tmp", "home", "webview"}) fs::create_directories(temp_.Path() / sub);
    platform::SpawnOptions options;
    options.argv = {DIALOG_PROBE_BIN, (temp_.Path() / "webview").string()};
    options.env =
        EnvWith({"WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"},
                {"DISPLAY=" + display_.Name(), "TMPDIR=" + (temp_.Path() / "tmp").string(),
                 "HOME=" + (temp_.Path() / "home").string(), "ASAN_OPTIONS=detect_leaks=0",
                 "GDK_BACKEND=x11", "NO_AT_BRIDGE=1"});
    options.capture_stdout = true;
    options.stdin_null = true;
    probe_ = platform::Spawn(options);
  }
  void TearDown() override {
    if (probe_.Valid() && !probe_.TryWait()) probe_.Stop(kStopGrace);
  }

  // The box titled title once it is on screen; the pointer rests on it.
  bool WaitForBox(const std::string& title) {
    Display* x = display_.Connection();
    ScreenBox box;
    if (!WaitUntil(
            [&] {
              auto window = FindTopLevel(x, title);
              return window && Viewable(x, *window, &box) && Drawn(x, *window);
            },
            kWindowTimeout)) {
      return false;
    }
    MovePointer(x, box.x + box.width / 2, box.y + box.height / 2);
    return true;
  }

  VirtualDisplay display_;
  TempDir temp_;
  platform::Process probe_;
};

TEST_F(WindowMessageBoxE2eTest, BoxesAnswerByKeyFromAnyThread) {
  struct Case {
    const char* title;
    KeySym key;
    const char* answer;
    const char* screenshot;
  };
  const std::vector<Case> cases = {
      {"Pendrel", XK_Return, "worker confirm ok\n", "message-box-confirm.png"},
      {"Pendrel Agent", XK_Return, "alert closed\n", "message-box-alert.png"},
      {"Pendrel 提问", XK_Escape, "main confirm cancel\n", nullptr},
  };
  std::string want, got;
  for (const auto& c : cases) {
    ASSERT_TRUE(WaitForBox(c.title)) << "no box titled " << c.title << " after: " << got;
    if (c.screenshot) {
      ASSERT_NO_FATAL_FAILURE(
          KeepDisplayScreenshot(display_.Connection(), temp_.Path(), c.screenshot));
    }
    PressKey(display_.Connection(), c.key);
    want += c.answer;
    ReadUntil(probe_.StdoutFd(), got, want.size(), kStepTimeout);
    ASSERT_EQ(got, want);
    // The box is gone once answered.
    EXPECT_TRUE(
        WaitUntil([&] { return !FindTopLevel(display_.Connection(), c.title); }, kStepTimeout))
        << c.title;
  }
  auto status = probe_.WaitFor(kProgramEndTimeout);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);  // Xlib defines Success as a macro
}

}  // namespace
}  // namespace pendrel::e2e
