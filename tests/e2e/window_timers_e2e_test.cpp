// The timers page in the real window: a timer made in its editor on an agent-protocol
// topic (the hub test agent) fires on its own schedule and its run appears in the runs
// list without a reload; a run that fails (a terminal topic whose terminal is not running)
// raises the unseen-failures badge, and opening the runs list clears it; the status filter,
// every schedule kind's fields, the settings dialog and delete with confirmation.
#include <string>

#include <gtest/gtest.h>

#include "tests/e2e/window_fixture.h"
#include "test_paths.h"

namespace pendrel::e2e {
namespace {

constexpr const char* kAgentTopic = "8a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kTermTopic = "9b2c3d4e-5f60-4b7c-9d8e-0f1a2b3c4d5e";
constexpr auto kFireTimeout = 150s;  // one minute's interval, then up to one tick


class WindowTimersE2eTest : public WindowE2eTest {
 protected:
  void PrepareData() override {
    const std::string node = platform::FindExecutable("node");
    ASSERT_FALSE(node.empty()) << "node is not installed (scripts/deps.sh installs it)";
    fs::create_directories(DataDir());
    for (const char* id : {kAgentTopic, kTermTopic}) fs::create_directories(temp_.Path() / "work" / id);
    Json agent = {{"id", "hub-agent"},
                  {"kind", "other"},
                  {"name", "Hub agent"},
                  {"command", "hub-agent-cli-unused"},
                  {"enabled", true},
                  {"acpCommand", node},
                  {"acpArgs", {std::string(PEERS_DIR) + "/acp/hub_agent.mjs"}}};
    WriteSettings(Json::array({agent, BashTool()}));
    Json topics = Json::array({TopicRecord(kAgentTopic, "定时话题", temp_.Path() / "work" / kAgentTopic, "hub-agent", "acp"),
                               TopicRecord(kTermTopic, "终端话题", temp_.Path() / "work" / kTermTopic, "bash", "")});
    std::ofstream(DataDir() / "topics.json") << common::DumpPretty(topics);
  }
  // The names of the editor's fields now shown.
  Json EditorFields() {
    return Execute("return [...document.querySelectorAll('.timer-editor [name]')].map((e) => e.name)");
  }
  Json Timers() {
    try {
      return common::ParseJson(ReadText(DataDir() / "timers.json"));
    } catch (const std::exception&) {
      return Json::array();
    }
  }
  // Fills and saves the editor for a new timer.
  void CreateTimer(const std::string& name, const std::string& topic, const std::string& prompt,
                   const std::string& kind, const std::function<void()>& fill) {
    ASSERT_NO_FATAL_FAILURE(ClickCss(".timers-head button.primary"));
    ASSERT_TRUE(WaitForFocus(".timer-editor input[name=name]", kStepTimeout)) << PageText();
    ASSERT_NO_FATAL_FAILURE(TypeField(".timer-editor input[name=name]", name));
    Choose(".timer-editor select[name=topic]", topic);
    ASSERT_NO_FATAL_FAILURE(TypeField(".timer-editor textarea[name=prompt]", prompt));
    Choose(".timer-editor select[name=schedType]", kind);
    fill();
    ASSERT_NO_FATAL_FAILURE(ClickCss(".timer-editor button[type=submit]"));
    ASSERT_TRUE(WaitForScript("return document.querySelector('.timer-editor') === null", true, kStepTimeout))
        << PageText();
  }
  std::string BadgeScript() {
    return "const b = document.querySelector('.timers-button .timer-badge'); return b ? b.textContent : ''";
  }
};

TEST_F(WindowTimersE2eTest, ATimerMadeInThePageFiresAndFailuresRaiseTheBadge) {
  ASSERT_TRUE(WaitForScript("return document.readyState", "complete", kWindowTimeout));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".timers-button"));
  ASSERT_TRUE(WaitForElement(".timers-view", kStepTimeout)) << PageText();

  // Each kind shows its own fields.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".timers-head button.primary"));
  ASSERT_TRUE(WaitForElement(".timer-editor", kStepTimeout));
  const std::vector<std::pair<std::string, Json>> kinds = {
      {"once", {"name", "topic", "prompt", "schedType", "date", "time", "enabled"}},
      {"daily", {"name", "topic", "prompt", "schedType", "time", "enabled"}},
      {"weekday", {"name", "topic", "prompt", "schedType", "time", "enabled"}},
      {"weekly", {"name", "topic", "prompt", "schedType", "time", "enabled"}},
      {"monthly", {"name", "topic", "prompt", "schedType", "dayOfMonth", "time", "enabled"}},
      {"yearly", {"name", "topic", "prompt", "schedType", "month", "dayOfMonth", "time", "enabled"}},
      {"interval", {"name", "topic", "prompt", "schedType", "everyMinutes", "enabled"}},
      {"cron", {"name", "topic", "prompt", "schedType", "cron", "enabled"}}};
  for (const auto& [kind, fields] : kinds) {
    Choose(".timer-editor select[name=schedType]", kind);
    EXPECT_TRUE(WaitForScript("return [...document.querySelectorAll('.timer-editor [name]')].map((e) => e.name)",
                              fields, kStepTimeout))
        << kind << " " << EditorFields().dump();
    if (kind == "weekly") {
      EXPECT_EQ(Execute("return document.querySelectorAll('.weekday-picks input').length"), 7);
      ASSERT_NO_FATAL_FAILURE(SaveScreenshot("timers-editor-weekly.png"));
    }
  }
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("timers-editor-cron.png"));
  Click(Css(".timer-editor .actions button[type=button]"));  // 取消

  // A one-minute interval on the agent topic: it fires by itself.
  ASSERT_NO_FATAL_FAILURE(CreateTimer("每分钟问候", kAgentTopic, "hello timer", "interval", [&] {
    Execute("const i = document.querySelector('.timer-editor input[name=everyMinutes]'); i.value = '1';"
            "i.dispatchEvent(new Event('input', {bubbles: true}));");
  }));
  ASSERT_TRUE(WaitUntil([&] { return Timers().size() == 1; }, kStepTimeout)) << Timers().dump();
  EXPECT_EQ(Timers()[0]["everyMinutes"], 1);
  EXPECT_FALSE(Timers()[0].contains("time"));
  // Its next run, in local time.
  EXPECT_TRUE(WaitForScript("return /^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}$/.test("
                            "document.querySelector('.timers-table .next-run').textContent)",
                            true, kStepTimeout))
      << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("timers-list.png"));

  // A failing one: the terminal topic runs no terminal.
  ASSERT_NO_FATAL_FAILURE(CreateTimer("终端任务", kTermTopic, "echo hi", "daily", [] {}));
  ASSERT_TRUE(WaitForElement("tr[data-timer] button", kStepTimeout));
  Execute("const row = [...document.querySelectorAll('tr[data-timer]')].find((r) => r.textContent.includes('终端任务'));"
          "[...row.querySelectorAll('button')].find((b) => b.textContent === '立即运行').click()");
  ASSERT_TRUE(WaitForScript(BadgeScript(), "1", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("timers-failure-badge.png"));

  // Opening the runs list marks them seen.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".timers-tabs button[data-tab=runs]"));
  ASSERT_TRUE(WaitForScript(BadgeScript(), "", kStepTimeout)) << PageText();
  ASSERT_TRUE(WaitForElement("tr[data-run-status=failed]", kStepTimeout)) << PageText();

  // The interval timer's run arrives live.
  ASSERT_TRUE(WaitForScript("return document.querySelectorAll('tr[data-run-status=success]').length > 0", true,
                            kFireTimeout))
      << PageText();
  EXPECT_NE(PageText().find("每分钟问候"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("timers-runs.png"));
  Choose("select[aria-label='按状态筛选']", "failed");
  ASSERT_TRUE(WaitForScript("return document.querySelectorAll('tr[data-run-status=success]').length", 0, kStepTimeout));
  EXPECT_GT(Execute("return document.querySelectorAll('tr[data-run-status=failed]').length").get<int>(), 0);

  // The settings dialog keeps what it was given.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".timers-head .timers-settings"));
  ASSERT_TRUE(WaitForElement(".dialog input[name=keepAwake]", kStepTimeout)) << PageText();
  ASSERT_NO_FATAL_FAILURE(TypeField(".dialog input[name=judgeModel]", "m1"));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("timers-settings.png"));
  ASSERT_NO_FATAL_FAILURE(ClickCss(".dialog button[type=submit]"));
  ASSERT_TRUE(WaitUntil([&] { return ReadText(DataDir() / "scheduler_meta.json").find("m1") != std::string::npos; },
                        kStepTimeout));

  // Delete asks first.
  ASSERT_NO_FATAL_FAILURE(ClickCss(".timers-tabs button:first-child"));
  ASSERT_NO_FATAL_FAILURE(ClickCss("tr[data-timer] button.danger"));
  ASSERT_TRUE(WaitForElement(".dialog .actions button.danger", kStepTimeout));
  ASSERT_NO_FATAL_FAILURE(SaveScreenshot("timers-delete-confirm.png"));
  Click(Css(".dialog .actions button.danger"));
  ASSERT_TRUE(WaitUntil([&] { return Timers().size() == 1; }, kStepTimeout)) << Timers().dump();
}

}  // namespace
}  // namespace pendrel::e2e
