// The window's dialogs and the topic menu in the real program, driven by the keyboard and
// the pointer as a user does: each dialog, not only the first of the page, has the focus on
// its first field when it opens and keeps a field the user moved to; Tab stays inside and
// Esc closes it. The "⋯" menu of a topic is a popup beside its button, closed by Esc, by a
// click elsewhere and by choosing an item. The chat search opens from the sidebar while a
// terminal topic is selected, and its hit opens the agent topic it was found in.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kTerminalId = "0c6f1b2a-3d4e-4f50-8a6b-7c8d9e0f1a2b";
constexpr const char* kAgentId = "7a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d";
constexpr const char* kTerminalName = "终端话题";
constexpr const char* kAgentName = "代理话题";
constexpr const char* kStoredQuestion = "how is the zebra-needle deployed";
constexpr auto kAgentTimeout = 40s;  // the agent topic's view starts its agent under sanitizers

// Whatever has the focus: its name, else its text.
constexpr const char* kFocusedScript =
    "const el = document.activeElement;"
    "return el ? (el.getAttribute('name') || el.textContent.trim()) : '';";

// The name of the focused element once two frames have been drawn, for a focus that would
// only move at the next rendering update.
constexpr const char* kFocusAfterFramesScript =
    "const done = arguments[arguments.length - 1];"
    "requestAnimationFrame(() => requestAnimationFrame(() => {"
    "  const el = document.activeElement; done(el ? el.getAttribute('name') || '' : ''); }));";


class WindowDialogsE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    const std::string node = platform::FindExecutable("node");
    ASSERT_FALSE(node.empty()) << "node is not installed (scripts/deps.sh installs it)";
    fs::create_directories(DataDir());
    fs::create_directories(WorkDir());
    WriteSettings(Json::array({BashTool(true), SdkAgentTool(node)}));
    Json topics = Json::array({TopicRecord(kTerminalId, kTerminalName, WorkDir(), "bash", "cli"),
                               TopicRecord(kAgentId, kAgentName, WorkDir(), "sdk-agent", "acp")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }

  fs::path WorkDir() const { return temp_.Path() / "work"; }

  std::string Focused() {
    Json name = Execute(kFocusedScript);
    return name.is_string() ? name.get<std::string>() : "";
  }
  bool FocusInside(const std::string& selector) {
    return Execute(
               "return document.activeElement !== null &&"
               " document.activeElement.closest(" +
               Quoted(selector) + ") !== null") == true;
  }
  std::string ValueOf(const std::string& selector) {
    Json v = Execute("return document.querySelector(" + Quoted(selector) + ").value");
    return v.is_string() ? v.get<std::string>() : "";
  }
  bool Gone(const std::string& selector) {
    return WaitForScript("return document.querySelector(" + Quoted(selector) + ") === null", true,
                         kStepTimeout);
  }

  void WaitForSidebar() {
    ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
    ASSERT_TRUE(
        WaitForScript("return document.querySelectorAll('.topic-row').length", 2, kWindowTimeout))
        << PageText();
  }

  std::string MenuButton(const char* topic_id) {
    return Css(std::string("[data-topic-id='") + topic_id + "'] .topic-menu-button");
  }

  // The menu's box against its button's and the window's, and its items' placement.
  Json MenuGeometry(const char* topic_id) {
    const std::string button = std::string("[data-topic-id='") + topic_id + "'] .topic-menu-button";
    return Execute(
        "const m = document.querySelector('[role=menu]').getBoundingClientRect();"
        "const b = document.querySelector(" +
        Quoted(button) +
        ").getBoundingClientRect();"
        "const r = [...document.querySelectorAll('[role=menu] [role=menuitem]')]"
        "  .map((i) => i.getBoundingClientRect());"
        "return {"
        "  inside: m.left >= 0 && m.top >= 0 && m.right <= innerWidth && m.bottom <= innerHeight,"
        "  beside: Math.abs(m.top - b.bottom) <= 8 || Math.abs(m.bottom - b.top) <= 8,"
        "  aligned: Math.abs(m.right - b.right) <= 8 || m.left <= b.left,"
        "  count: r.length,"
        "  column: r.every((x, i) => x.left === r[0].left && (!i || x.top >= r[i-1].bottom))};");
  }
};

TEST_F(WindowDialogsE2eTest, EveryDialogTakesTheFocusKeepsTabInsideAndClosesOnEsc) {
  ASSERT_NO_FATAL_FAILURE(WaitForSidebar());
  const std::string create = Find("xpath", "//button[normalize-space()='新建话题']");
  const std::string name = "form.create-form input[name=name]";
  const std::string description = "form.create-form input[name=description]";

  Click(create);
  ASSERT_TRUE(WaitForFocus(name, kStepTimeout)) << "focus on " << Focused();
  TypeKeys("first-field");
  // The user moves on to the second field while the dialog is still new.
  Click(Css(description));
  ASSERT_TRUE(WaitForFocus(description, kStepTimeout)) << "focus on " << Focused();
  TypeKeys("second-field");
  EXPECT_EQ(ExecuteAsync(kFocusAfterFramesScript), "description");
  EXPECT_EQ(ValueOf(description), "second-field");
  EXPECT_EQ(ValueOf(name), "first-field");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("dialog-focus.png"));

  // Tab goes round the dialog's controls and back; Shift+Tab goes back one, and from the
  // first control (the analysis button above the fields) round to the last.
  const int controls = Execute(
                           "return [...document.querySelectorAll('.dialog button, .dialog input,"
                           " .dialog select, .dialog textarea')].filter((e) => !e.disabled).length")
                           .get<int>();
  ASSERT_GT(controls, 4);
  for (int i = 0; i < controls; ++i) {
    PressKeys({kTabKey});
    ASSERT_TRUE(FocusInside(".dialog")) << "Tab " << i + 1 << " left the dialog for " << Focused();
  }
  EXPECT_EQ(Focused(), "description");
  PressKeys({kShiftKey, kTabKey});
  EXPECT_EQ(Focused(), "name");
  PressKeys({kShiftKey, kTabKey});
  EXPECT_EQ(Focused(), "✨ 智能分析");
  PressKeys({kShiftKey, kTabKey});
  EXPECT_EQ(Focused(), "创建");

  PressKeys({kEscapeKey});
  ASSERT_TRUE(Gone(".dialog")) << "Esc did not close the create dialog";
  EXPECT_EQ(Focused(), "新建话题");

  // Later dialogs get the focus as the first did, and Esc closes them.
  Click(Find("xpath", "//button[normalize-space()='导入']"));
  const std::string folder = ".dialog input[name=workDir]";
  ASSERT_TRUE(WaitForFocus(folder, kStepTimeout)) << "focus on " << Focused();
  TypeKeys("/nowhere");
  EXPECT_EQ(ValueOf(folder), "/nowhere");
  PressKeys({kEscapeKey});
  ASSERT_TRUE(Gone(".dialog")) << "Esc did not close the import dialog";

  Click(create);
  ASSERT_TRUE(WaitForFocus(name, kStepTimeout)) << "focus on " << Focused();
  TypeKeys("again");
  EXPECT_EQ(ValueOf(name), "again");
  PressKeys({kEscapeKey});
  ASSERT_TRUE(Gone(".dialog")) << "Esc did not close the third dialog";
}

TEST_F(WindowDialogsE2eTest, TopicMenuIsAPopupAndSearchOpensFromTheSidebar) {
  ASSERT_NO_FATAL_FAILURE(WaitForSidebar());

  Click(MenuButton(kTerminalId));
  ASSERT_TRUE(WaitForElement("[role=menu]", kStepTimeout)) << PageText();
  Json geometry = MenuGeometry(kTerminalId);
  EXPECT_EQ(nlohmann::json(geometry), nlohmann::json({{"inside", true},
                                                      {"beside", true},
                                                      {"aligned", true},
                                                      {"count", 15},
                                                      {"column", true}}));
  EXPECT_EQ(Focused(), "新建子话题");
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("topic-menu.png"));

  PressKeys({kEscapeKey});
  ASSERT_TRUE(Gone("[role=menu]")) << "Esc did not close the menu";
  EXPECT_EQ(Execute("return document.activeElement.getAttribute('aria-label')"), "话题操作");

  Click(MenuButton(kTerminalId));
  ASSERT_TRUE(WaitForElement("[role=menu]", kStepTimeout));
  Click(Css(".sidebar-title"));
  ASSERT_TRUE(Gone("[role=menu]")) << "a click outside did not close the menu";

  // Rename, chosen with the arrow keys and Enter.
  Click(MenuButton(kTerminalId));
  ASSERT_TRUE(WaitForElement("[role=menu]", kStepTimeout));
  PressKeys({kArrowDownKey});
  PressKeys({kArrowDownKey});
  EXPECT_EQ(Focused(), "重命名");
  PressKeys({kEnterKey});
  ASSERT_TRUE(Gone("[role=menu]")) << "choosing an item did not close the menu";
  ASSERT_TRUE(WaitForFocus(".dialog input[name=value]", kStepTimeout)) << "focus on " << Focused();
  EXPECT_EQ(ValueOf(".dialog input[name=value]"), kTerminalName);
  PressKeys({kControlKey, "a"});
  TypeKeys(std::string("shell-renamed") + kEnterKey);
  ASSERT_TRUE(Gone(".dialog")) << PageText();
  EXPECT_TRUE(WaitForScript(std::string("return document.querySelector(\"[data-topic-id='") +
                                kTerminalId + "'] .topic-name\").textContent",
                            "shell-renamed", kStepTimeout))
      << PageText();

  // A stored agent turn to find, searched for with the terminal topic open.
  Json turn = {
      {"id", "turn-1767300000000"},
      {"question", kStoredQuestion},
      {"timestamp", "2026-01-02T04:40:00Z"},
      {"responses",
       {{{"id", "turn-1767300000000.res.1"}, {"type", "text"}, {"content", "build first"}}}},
      {"toolCalls", nullptr}};
  Json saved = ExecuteAsync(
      "const done = arguments[arguments.length - 1];"
      "window.pendrel.call('ACPSaveTurn', ['" +
      std::string(kAgentId) + "', " + common::DumpCompact(turn) +
      "]).then(() => done('ok'), (e) => done(String(e)));");
  ASSERT_EQ(saved, "ok");
  Click(Css(std::string("[data-topic-id='") + kTerminalId + "']"));
  ASSERT_TRUE(WaitForElement("[data-testid=terminal-view]", kStepTimeout)) << PageText();

  Click(Css(".sidebar-search"));
  ASSERT_TRUE(WaitForFocus(".search-dialog .conv-search-input", kStepTimeout))
      << "focus on " << Focused();
  EXPECT_NE(PageText().find("终端话题没有可搜索的聊天记录"), std::string::npos) << PageText();
  TypeKeys(std::string("zebra-needle") + kEnterKey);
  ASSERT_TRUE(WaitForElement(".search-dialog .conv-search-hit", kStepTimeout)) << PageText();
  EXPECT_NE(PageText().find(kStoredQuestion), std::string::npos) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("sidebar-search.png"));

  Click(Css(".search-dialog .conv-search-hit"));
  ASSERT_TRUE(Gone(".search-dialog"));
  EXPECT_TRUE(
      WaitForScript("const l = document.querySelector('.conversation-view .conv-list');"
                    "return l !== null && l.textContent.includes(" +
                        Quoted(kStoredQuestion) + ")",
                    true, kAgentTimeout))
      << PageText();
  EXPECT_TRUE(WaitForScript("return document.querySelector('.conv-name').textContent", kAgentName,
                            kStepTimeout));
}

}  // namespace
}  // namespace pendrel::e2e
