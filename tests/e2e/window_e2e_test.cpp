// The real program in its window under Xvfb, driven through WebKitWebDriver: the about
// page shows the version the hub reports, the tools page stores a change in settings.json,
// a window-manager close request opens the close dialog while the window stays, and the
// dialog's exit ends the program normally. On a screen smaller than the window's usual
// first size the window opens within the screen.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"

namespace pendrel::e2e {
namespace {

std::string LastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of("\r\n") + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

class WindowShellE2eTest : public WindowE2eTest {
 protected:
  // Whether settings.json lists the tool as enabled (true while the file is not readable).
  bool ToolEnabled(const std::string& id) {
    try {
      Json settings = common::ParseJson(ReadText(DataDir() / "settings.json"));
      for (const auto& tool : settings.value("tools", Json::array())) {
        if (tool.value("id", "") == id) return tool.value("enabled", true);
      }
    } catch (const common::Error&) {
    }
    return true;
  }

  bool DialogShown() {
    return WaitForScript("return document.querySelector('.close-dialog') !== null", true,
                         kStepTimeout);
  }
};

TEST_F(WindowShellE2eTest, ShowsVersionInSettingsAsksOnCloseAndQuits) {
  std::optional<Window> window;
  ASSERT_TRUE(WaitUntil([&] { return (window = TopLevel()).has_value(); }, kWindowTimeout))
      << "no top-level window titled " << kWindowTitle;
  ASSERT_TRUE(WaitForScript("return location.href + ' ' + document.readyState",
                            "pendrel://app/index.html complete", kStepTimeout));

  Json version = CallHub("GetAppVersion", Json::array());
  // The driver's JSON does not keep key order, so compare as an unordered object.
  EXPECT_EQ(nlohmann::json(version),
            nlohmann::json({{"version", kVersion}, {"buildDate", "2609061740"}}));

  ASSERT_NO_FATAL_FAILURE(ClickInPage("button[aria-label='设置']"));
  ASSERT_NO_FATAL_FAILURE(ClickInPage(".settings-nav button[data-page='about']"));
  EXPECT_TRUE(WaitForScript("return document.getElementById('version').textContent", kVersion,
                            kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("settings.png"));

  // The tools page saves the whole settings record back through the hub.
  ASSERT_NO_FATAL_FAILURE(ClickInPage(".settings-nav button[data-page='tools']"));
  ASSERT_NO_FATAL_FAILURE(ClickInPage("tr[data-tool='qoder'] input[type=checkbox]"));
  EXPECT_TRUE(WaitUntil([&] { return !ToolEnabled("qoder"); }, kStepTimeout))
      << ReadText(DataDir() / "settings.json");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("settings-tools.png"));

  SendDeleteRequest(display_->Connection(), *window);
  ASSERT_TRUE(DialogShown()) << "a close request with the action \"ask\" showed no dialog";
  EXPECT_TRUE(TopLevel().has_value())
      << "a close request with the action \"ask\" closed the window";
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("close-dialog.png"));

  ASSERT_NO_FATAL_FAILURE(ClickInPage(".close-cancel"));
  EXPECT_TRUE(
      WaitForScript("return document.querySelector('.close-dialog') === null", true, kStepTimeout));
  EXPECT_TRUE(TopLevel().has_value()) << "cancel closed the window";

  SendDeleteRequest(display_->Connection(), *window);
  ASSERT_TRUE(DialogShown()) << "the second close request showed no dialog";
  try {
    // Clicked after the script answers: the program may end before the driver has it.
    Execute("setTimeout(() => document.querySelector('.close-exit').click(), 0); return true;");
  } catch (const common::Error&) {
    // The program ended first.
  }
  EXPECT_TRUE(WaitUntil([&] { return !TopLevel().has_value(); }, kStepTimeout))
      << "the dialog's exit left the window open";
  EXPECT_TRUE(WaitUntil([&] { return ReadText(RunLog()).find("EXIT_") != std::string::npos; },
                        kStepTimeout));
  std::string log = ReadText(RunLog());
  EXPECT_NE(log.find("] START "), std::string::npos) << log;
  EXPECT_NE(LastLine(log).find("] EXIT_NORMAL "), std::string::npos) << log;
  EXPECT_EQ(log.find("EXIT_PANIC"), std::string::npos) << log;
  // Exit without "remember" leaves the close action as it was.
  std::string settings = ReadText(DataDir() / "settings.json");
  EXPECT_EQ(common::ParseJson(settings).value("closeAction", ""), "") << settings;
}

// A laptop-sized screen: the usual first size (1600 x 1000) would not fit.
class WindowSmallScreenE2eTest : public WindowE2eTest {
 protected:
  std::string Screen() const override { return "1280x720"; }
};

TEST_F(WindowSmallScreenE2eTest, FirstSizeFitsTheScreen) {
  std::optional<Window> window;
  ASSERT_TRUE(WaitUntil([&] { return (window = TopLevel()).has_value(); }, kWindowTimeout))
      << "no top-level window titled " << kWindowTitle;
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display_->Connection(), *window, &attributes));
  EXPECT_GT(attributes.width, 0);
  EXPECT_LE(attributes.width, 1280);
  EXPECT_LE(attributes.height, 720);
  // The page lays itself out for the same size.
  Json inner = Execute("return [window.innerWidth, window.innerHeight]");
  ASSERT_TRUE(inner.is_array()) << common::DumpCompact(inner);
  EXPECT_LE(inner[0].get<int>(), 1280);
  EXPECT_LE(inner[1].get<int>(), 720);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("small-screen.png"));
}

}  // namespace
}  // namespace pendrel::e2e
