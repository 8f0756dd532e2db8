// A terminal topic in the real window: created through the sidebar's form with a shell as
// its tool, opened, started; a command typed into xterm.js and one sent from the composer
// run in the shell and their output shows in the terminal's rows, also, once each, after
// the page is reloaded and the terminal redrawn from its history. With every core busy, a
// thousand typed characters and twenty Enter keys reach the shell in the order typed.
// Chinese text fills its cells without gaps and ANSI black stays readable; a tool that
// reported an error still shows it after a reload, and the composer recalls what was sent
// before it.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"

namespace pendrel::e2e {
namespace {

constexpr auto kShellTimeout = 20s;  // program, shell and page under sanitizers
// The hub waits up to 30 s for the shell to be idle before it types the start-up hook.
constexpr auto kHookTimeout = 45s;
constexpr const char* kArrowUpKey = "\xee\x80\x93";  // WebDriver's ArrowUp key, U+E013

// The visible text of the terminal's rows.
constexpr const char* kRowsScript =
    "const rows = document.querySelectorAll('[data-testid=terminal] .xterm-rows > div');"
    "return Array.from(rows, (r) => r.textContent).join('\\n');";

std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class WindowTerminalE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    fs::create_directories(DataDir());
    fs::create_directories(WorkDir());
    WriteSettings(Json::array({BashTool(true)}));
  }

  fs::path WorkDir() const { return temp_.Path() / "work"; }

  std::string Rows() {
    try {
      Json rows = Execute(kRowsScript);
      return rows.is_string() ? rows.get<std::string>() : "";
    } catch (const std::exception&) {
      return "";
    }
  }

  // Starts the open topic's shell, waits for its prompt and puts the focus in the terminal.
  void StartShellAndFocusTerminal() {
    Click(Css("[data-testid=terminal-start]"));
    ASSERT_TRUE(WaitForElement("[data-testid=terminal-stop]", kShellTimeout)) << PageText();
    // The prompt shows once the shell reads its input.
    ASSERT_TRUE(
        WaitUntil([&] { return Rows().find_first_not_of(" \n\xc2\xa0") != std::string::npos; },
                  kShellTimeout))
        << "the shell printed no prompt";
    // The start-up hook types into the shell once it is idle; the status line says so
    // until it has, and what a user types meanwhile mixes with it.
    ASSERT_TRUE(
        WaitForScript("const s = document.querySelector('[data-testid=terminal-status]');"
                      "return !s || !/hook/.test(s.textContent)",
                      true, kHookTimeout))
        << PageText();
    Click(Css("[data-testid=terminal] .xterm-screen"));
  }
};

TEST_F(WindowTerminalE2eTest, CreatesShellTopicTypesCommandAndReadsItsOutput) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));

  Click(Find("xpath", "//button[normalize-space()='新建话题']"));
  ASSERT_TRUE(WaitForElement("form.create-form", kStepTimeout));
  // The tool list comes from the settings; the shell has no agent mode, so the form
  // offers it as a terminal topic. The form is typed into once it has settled and its
  // first field has the focus.
  ASSERT_TRUE(
      WaitForScript("return document.querySelector('form.create-form select[name=toolId]').value",
                    "bash", kStepTimeout));
  ASSERT_TRUE(WaitForFocus("form.create-form input[name=name]", kStepTimeout))
      << "the create form's first field did not get the focus";
  TypeInto(Css("form.create-form input[name=name]"), "shell");
  ASSERT_TRUE(
      WaitForScript("return document.querySelector('form.create-form input[name=name]').value",
                    "shell", kStepTimeout));
  TypeInto(Css("form.create-form input[name=workDir]"), WorkDir().string());
  ASSERT_TRUE(
      WaitForScript("return document.querySelector('form.create-form input[name=workDir]').value",
                    WorkDir().string(), kStepTimeout));
  ASSERT_TRUE(
      WaitForScript("return document.querySelector('form.create-form input[name=name]').value",
                    "shell", kStepTimeout));
  Click(Css("form.create-form select[name=sessionType] option[value=cli]"));
  Click(Css("form.create-form button[type=submit]"));

  ASSERT_TRUE(WaitForScript(
      "const t = document.querySelector('.terminal-title'); return t && t.textContent", "shell",
      kShellTimeout))
      << "the new topic's terminal did not open: " << PageText();
  Json topics = CallHub("ListTopics", Json::array());
  ASSERT_EQ(topics.size(), 1u) << common::DumpCompact(topics);
  EXPECT_EQ(topics[0].value("toolId", ""), "bash");
  EXPECT_EQ(topics[0].value("sessionType", ""), "cli");
  EXPECT_EQ(topics[0].value("workDir", ""), WorkDir().string());

  ASSERT_NO_FATAL_FAILURE(StartShellAndFocusTerminal());
  TypeKeys(std::string("echo pendrel-$((6*7))") + kEnterKey);
  EXPECT_TRUE(
      WaitUntil([&] { return Rows().find("pendrel-42") != std::string::npos; }, kShellTimeout))
      << Rows();
  EXPECT_NE(Rows().find("echo pendrel-$((6*7))"), std::string::npos) << Rows();

  std::string composer = Css("[data-testid=terminal-composer]");
  TypeInto(composer, std::string("echo composer-$((2+3))") + kEnterKey);
  EXPECT_TRUE(
      WaitUntil([&] { return Rows().find("composer-5") != std::string::npos; }, kShellTimeout))
      << Rows();
  EXPECT_TRUE(WaitForScript(
      "return document.querySelector('[data-testid=terminal-composer]').value", "", kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("terminal.png"));

  // The mark is gone once the new page runs.
  Execute("window.__beforeReload = true; location.reload(); return true;");
  ASSERT_TRUE(WaitForScript(
      "return !window.__beforeReload && document.querySelector('.topic-row') !== null", true,
      kWindowTimeout));
  Click(Css(".topic-row"));
  ASSERT_TRUE(WaitForElement("[data-testid=terminal-stop]", kStepTimeout))
      << "the reopened terminal does not show its running session";
  EXPECT_TRUE(
      WaitUntil([&] { return Rows().find("composer-5") != std::string::npos; }, kStepTimeout))
      << Rows();
  EXPECT_EQ(Count(Rows(), "pendrel-42"), 1u) << Rows();
  EXPECT_EQ(Count(Rows(), "composer-5"), 1u) << Rows();
}

// A shell topic stored before the program starts, so a test starts at its terminal.
class WindowTerminalTopicTest : public WindowTerminalE2eTest {
 protected:
  static constexpr const char* kShellTopicId = "7c1d2e3f-4a5b-4c6d-8e7f-901a2b3c4d5e";

  void PrepareData() override {
    WindowTerminalE2eTest::PrepareData();
    Json topics = Json::array({TopicRecord(kShellTopicId, "shell", WorkDir(), "bash", "cli")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }


  void Send(const std::string& command) {
    TypeInto(Css("[data-testid=terminal-composer]"), command + kEnterKey);
    ASSERT_TRUE(
        WaitForScript("return document.querySelector('[data-testid=terminal-composer]').value", "",
                      kStepTimeout));
  }

  bool SidebarBadgeIs(const std::string& label) {
    return WaitForScript(std::string("const b = document.querySelector("
                                     "'.sidebar [data-topic-id=\"") +
                             kShellTopicId + "\"] .state-badge'); return b ? b.textContent : '';",
                         label, kShellTimeout);
  }
};

TEST_F(WindowTerminalTopicTest, KeysTypedUnderLoadArriveInOrder) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_TRUE(WaitForElement(".topic-row", kWindowTimeout)) << PageText();
  Click(Css(".topic-row"));
  ASSERT_TRUE(WaitForElement("[data-testid=terminal-start]", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(StartShellAndFocusTerminal());
  const fs::path typed = WorkDir() / "typed.txt";
  TypeKeys("cat > " + typed.string() + kEnterKey);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(typed); }, kShellTimeout)) << Rows();

  // Twenty lines of fifty characters: a line number, then letters and digits that move on
  // with every key, so a swapped pair or a line end that overtook its line shows.
  constexpr int kLines = 20, kLineLength = 50;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string want;
  {
    CpuLoad load;
    int n = 0;
    for (int line = 0; line < kLines; ++line) {
      std::string text = (line < 10 ? "0" : "") + std::to_string(line) + "-";
      while (text.size() < kLineLength) text += alphabet[n++ % alphabet.size()];
      want += text + "\n";
      TypeKeys(text + kEnterKey);
    }
    EXPECT_TRUE(WaitUntil([&] { return ReadText(typed).size() >= want.size(); }, kShellTimeout))
        << ReadText(typed);
  }
  EXPECT_EQ(ReadText(typed), want);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("terminal-typing.png"));
}

// The row elements xterm.js drew a text into, with the letter spacing it gave them and the
// glyph advance of one character in the terminal's font (what a gap would show as).
constexpr const char* kCjkCellsScript = R"(
  const spans = [...document.querySelectorAll('[data-testid=terminal] .xterm-rows span')]
      .filter((s) => /^[中文测试]+$/.test(s.textContent));
  if (spans.length === 0) return 'no span';
  const term = document.querySelector('[data-testid=terminal] .xterm-rows');
  const font = getComputedStyle(term).fontSize + ' ' + getComputedStyle(term).fontFamily;
  const ctx = document.createElement('canvas').getContext('2d');
  ctx.font = font;
  const cjk = ctx.measureText('中').width, cell = ctx.measureText('W').width;
  return {
    gap: Math.abs(2 * cell - cjk) < 0.2,
    spacing: spans.map((s) => parseFloat(getComputedStyle(s).letterSpacing) || 0)
        .every((v) => Math.abs(v) < 0.2),
    detail: font + ' cjk=' + cjk + ' cell=' + cell + ' spacing=' +
        spans.map((s) => getComputedStyle(s).letterSpacing).join(','),
  };
)";

// The colour of the text drawn in ANSI black against the screen's background, as a
// contrast ratio (1: invisible, 21: black on white).
constexpr const char* kBlackContrastScript = R"(
  const span = [...document.querySelectorAll('[data-testid=terminal] .xterm-rows span')]
      .find((s) => s.textContent === 'BLACK');
  if (!span) return 'no span';
  const lum = (css) => {
    const [r, g, b] = css.match(/\d+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const screen = document.querySelector('[data-testid=terminal] .xterm-viewport');
  const a = lum(getComputedStyle(span).color), b = lum(getComputedStyle(screen).backgroundColor);
  return Math.round(((Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05)) * 100) / 100;
)";

TEST_F(WindowTerminalTopicTest, CjkAndBlackTextErrorStateAndHistoryAfterReload) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_TRUE(WaitForElement(".topic-row", kWindowTimeout)) << PageText();
  Click(Css(".topic-row"));
  ASSERT_TRUE(WaitForElement("[data-testid=terminal-start]", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(StartShellAndFocusTerminal());

  ASSERT_NO_FATAL_FAILURE(Send("echo 中文测试"));
  ASSERT_NO_FATAL_FAILURE(Send("printf '\\033[30mBLACK\\033[0m\\n'"));
  ASSERT_TRUE(WaitUntil([&] { return Count(Rows(), "中文测试") >= 2; }, kShellTimeout)) << Rows();
  ASSERT_TRUE(WaitUntil([&] { return Count(Rows(), "BLACK") >= 2; }, kShellTimeout)) << Rows();
  const Json cells = Script(kCjkCellsScript);
  EXPECT_EQ(cells.value("gap", false), true) << common::DumpCompact(cells);
  EXPECT_EQ(cells.value("spacing", false), true) << common::DumpCompact(cells);
  const Json contrast = Script(kBlackContrastScript);
  ASSERT_TRUE(contrast.is_number()) << common::DumpCompact(contrast);
  EXPECT_GE(contrast.get<double>(), 3.0);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("terminal-cjk-black.png"));

  // An error line, then silence: the tool's state turns to an error. The line follows
  // bash's "\x1b[?2004l" directly, which the session's analysis strips.
  ASSERT_NO_FATAL_FAILURE(Send("echo 'error: disk is full'"));
  ASSERT_TRUE(
      WaitForScript("return document.querySelector('[data-testid=terminal-state]')"
                    ".textContent",
                    "出错", kShellTimeout))
      << PageText();
  EXPECT_TRUE(SidebarBadgeIs("出错"));

  Execute("window.__beforeReload = true; location.reload(); return true;");
  ASSERT_TRUE(WaitForScript(
      "return !window.__beforeReload && document.querySelector('.topic-row') !== null", true,
      kWindowTimeout));
  EXPECT_TRUE(SidebarBadgeIs("出错")) << "the sidebar lost the error: " << PageText();
  Click(Css(".topic-row"));
  ASSERT_TRUE(WaitForElement("[data-testid=terminal-stop]", kStepTimeout)) << PageText();
  EXPECT_TRUE(
      WaitForScript("return document.querySelector('[data-testid=terminal-state]')"
                    ".textContent",
                    "出错", kStepTimeout))
      << PageText();

  // The composer's history is the hub's: the texts sent before the reload come back.
  Click(Css("[data-testid=terminal-composer]"));
  const std::string value =
      "return document.querySelector('[data-testid=terminal-composer]').value";
  TypeKeys(kArrowUpKey);
  EXPECT_TRUE(WaitForScript(value, "echo 'error: disk is full'", kStepTimeout))
      << common::DumpCompact(Script(value));
  TypeKeys(kArrowUpKey);
  TypeKeys(kArrowUpKey);
  EXPECT_TRUE(WaitForScript(value, "echo 中文测试", kStepTimeout))
      << common::DumpCompact(Script(value));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("terminal-after-reload.png"));
}

}  // namespace
}  // namespace pendrel::e2e
