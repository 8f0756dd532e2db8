// Topics of the built-in assistant, which is not built yet, in the real window: opened
// from the sidebar, each says so in place of its view, offers no start and no composer,
// and the hub starts nothing for it.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kUnavailable = "内置Agent（内置助手）尚未推出，暂不可用";

struct Row {
  const char* id;
  const char* name;
  const char* session_type;
};
constexpr Row kRows[] = {
    {"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "助手终端", "cli"},
    {"1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e", "助手对话", "acp"},
};

class WindowAssistantE2eTest : public WindowE2eTest {
 protected:
  // No tools in the settings: the built-in table, with the built-in assistant, applies.
  void PrepareData() override {
    fs::create_directories(DataDir());
    Json settings = {{"bridgePort", FreeLoopbackPort()}};
    std::ofstream(DataDir() / "settings.json") << common::DumpPretty(settings);
    Json topics = Json::array();
    for (const Row& r : kRows) {
      fs::create_directories(temp_.Path() / r.session_type);
      topics.push_back(
          TopicRecord(r.id, r.name, temp_.Path() / r.session_type, "pendrel-agent", r.session_type));
    }
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  void Open(const Row& r) {
    ASSERT_TRUE(WaitForScript(std::string("return [...document.querySelectorAll('.sidebar "
                                          ".topic-name')].some((e) => e.textContent === '") +
                                  r.name + "')",
                              true, kWindowTimeout));
    Execute(std::string("[...document.querySelectorAll('.sidebar .topic-name')]"
                        ".find((e) => e.textContent === '") +
            r.name + "').click()");
  }

  Json Call(const std::string& method, const std::string& topic_id) {
    return ExecuteAsync("const done = arguments[arguments.length - 1];"
                        "window.pendrel.call('" + method + "', ['" + topic_id +
                        "']).then(done, (e) => done({refused: String(e)}));");
  }
};

TEST_F(WindowAssistantE2eTest, TopicsSayTheAssistantIsNotAvailable) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.session_type);
    ASSERT_NO_FATAL_FAILURE(Open(r));
    ASSERT_TRUE(WaitForScript(
        "const n = document.querySelector('[data-testid=topic-unavailable]');"
        "return n ? n.textContent : ''",
        std::string(r.name) + kUnavailable + "可在话题设置中换用其他工具。", kStepTimeout))
        << common::DumpCompact(Execute("return document.body.innerText"));
    EXPECT_EQ(Execute("return document.querySelector('[data-testid=terminal-start],"
                      " .conversation-view, .terminal-view') === null"),
              true);
    // The notice is in the page; the picture needs it painted.
    ASSERT_EQ(ExecuteAsync("const done = arguments[arguments.length - 1];"
                           "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"),
              true);
    ASSERT_NO_FATAL_FAILURE(SaveScreenshot(std::string("assistant-") + r.session_type + ".png"));
    EXPECT_EQ(Call("IsSessionRunning", r.id), false);
    EXPECT_EQ(Call("StartSession", r.id), (Json{{"refused", kUnavailable}}));
  }
}

}  // namespace
}  // namespace pendrel::e2e
