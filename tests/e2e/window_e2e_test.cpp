// The real program in its window under Xvfb, driven through WebKitWebDriver: the page
// gets the version over the bridge, a window-manager close request is answered by the
// close-requested event while the window stays, and QuitApp ends the program normally.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"

namespace pendrel::e2e {
namespace {

std::string LastLine(const std::string& text) {
  std::string trimmed = text.substr(0, text.find_last_not_of("\r\n") + 1);
  return trimmed.substr(trimmed.rfind('\n') + 1);
}

TEST_F(WindowE2eTest, ShowsVersionKeepsWindowOnCloseRequestAndQuits) {
  std::optional<Window> window;
  ASSERT_TRUE(WaitUntil([&] { return (window = TopLevel()).has_value(); }, kWindowTimeout))
      << "no top-level window titled " << kWindowTitle;
  ASSERT_TRUE(WaitForScript("return location.href + ' ' + document.readyState",
                            "pendrel://app/index.html complete", kStepTimeout));

  Json version = ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "window.pendrel.call('GetAppVersion', []).then(done, (e) => done({error: String(e)}));");
  // The driver's JSON does not keep key order, so compare as an unordered object.
  EXPECT_EQ(nlohmann::json(version),
            nlohmann::json({{"version", kVersion}, {"buildDate", "2609061740"}}));
  EXPECT_TRUE(WaitForScript("return document.getElementById('version').textContent", kVersion,
                            kStepTimeout));

  SendDeleteRequest(display_->Connection(), *window);
  EXPECT_TRUE(
      WaitForScript("return window.__pendrelEvents.some((e) => e.name === 'app:close-requested')",
                    true, kStepTimeout));
  EXPECT_TRUE(TopLevel().has_value())
      << "a close request with the action \"ask\" closed the window";
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot());

  try {
    Execute("setTimeout(() => window.pendrel.call('QuitApp', []), 0); return true;");
  } catch (const common::Error&) {
    // The program may end before the driver has the script's answer.
  }
  EXPECT_TRUE(WaitUntil([&] { return !TopLevel().has_value(); }, kStepTimeout))
      << "QuitApp left the window open";
  EXPECT_TRUE(WaitUntil([&] { return ReadText(RunLog()).find("EXIT_") != std::string::npos; },
                        kStepTimeout));
  std::string log = ReadText(RunLog());
  EXPECT_NE(log.find("] START "), std::string::npos) << log;
  EXPECT_NE(LastLine(log).find("] EXIT_NORMAL "), std::string::npos) << log;
  EXPECT_EQ(log.find("EXIT_PANIC"), std::string::npos) << log;
}

}  // namespace
}  // namespace pendrel::e2e
