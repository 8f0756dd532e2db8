// The hub's side of the scheduler: the engine built over the hub's roads, the page's
// timer operations, and the model's timer proposal.

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/error.h"
#include "common/gofmt.h"
#include "common/log.h"
#include "common/timefmt.h"
#include "common/unicase.h"
#include "common/utf8.h"
#include "pendrel/aiassist/aiassist.h"
#include "pendrel/app/app.h"
#include "pendrel/app/terminal_road.h"
#include "pendrel/platform/power.h"
#include "pendrel/scheduler/scheduler.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {
namespace {

using scheduler::Timer;

constexpr std::string_view kNotReady = "调度器未初始化";
constexpr int kProposalTokens = 800;

std::shared_ptr<scheduler::Scheduler> Need(std::shared_ptr<scheduler::Scheduler> s) {
  if (!s) throw common::Error(std::string(kNotReady));
  return s;
}

// "- id=<id>  名称=<label>" per topic, or the note that there are none.
std::string TopicList(const std::vector<topic::TopicPtr>& topics) {
  if (topics.empty()) return "（当前没有任何项目）";
  std::string out;
  for (const auto& t : topics) {
    std::string label = t->parentId.empty() ? t->name : "（分身）" + t->name;
    if (!t->workDir.empty()) label += " @" + t->workDir;
    out += fmt::format("- id={}  名称={}\n", t->id, label);
  }
  return out;
}

constexpr std::array<const char*, 7> kWeekdayChars = {"日", "一", "二", "三", "四", "五", "六"};

}  // namespace

std::string buildTimerPrompt(const std::string& description, common::TimePoint now,
                             const std::string& topic_list) {
  const std::string when = common::FormatLocal(now, "%Y-%m-%d %H:%M");
  const int weekday = std::stoi(common::FormatLocal(now, "%w"));
  const std::array<std::string, 24> lines = {
      "你是 Pendrel 的定时任务解析器。用户会用一句话描述想要的定时任务，你要把它转成严格的 JSON。",
      "",
      fmt::format("当前时间：{}（星期{}）。涉及\"明天/下周/几号\"等相对表达时以此为基准换算。", when,
                  kWeekdayChars[static_cast<std::size_t>(weekday)]),
      "",
      "只能输出一个 JSON 对象，不要任何解释、不要 markdown 代码块。字段规范：",
      "- name: 任务名称（简洁中文，不超过 20 字，从描述里概括）",
      "- topicId: 从下面「可选项目」里挑最匹配的一个的 id 原样填入；若描述里看不出对应哪个项目就填空字符串 \"\"",
      "- prompt: 到点后要发给该项目 agent 的提示词内容（把用户意图完整、可执行地写清楚）",
      "- schedType: 只能是以下之一 daily|weekday|weekly|monthly|yearly|once|interval|cron",
      "  - daily 每天；weekday 每个工作日；weekly 每周指定星期；monthly 每月某号；yearly 每年某月某号；once 指定某天一次；interval 每 N 分钟；cron 自定义",
      "- time: \"HH:MM\" 24 小时制，schedType 为 daily/weekday/weekly/monthly/yearly/once 时必填",
      "- weekdays: 整数数组，仅 weekly 用，0=周日 1=周一 … 6=周六",
      "- dayOfMonth: 1-31，monthly/yearly 用",
      "- month: 1-12，仅 yearly 用",
      "- date: \"YYYY-MM-DD\"，仅 once 用",
      "- everyMinutes: 正整数，仅 interval 用",
      "- cron: 5 段 cron（分 时 日 月 周），仅 cron 用",
      "只填当前 schedType 需要的时间字段，其余可省略。",
      "",
      "可选项目：",
      topic_list,
      fmt::format("用户描述：{}", description),
      "",
      "现在只返回 JSON：",
  };
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

void App::startScheduler() {
  keep_awake_ = std::make_shared<platform::SleepInhibitor>("定时任务执行中");
  scheduler::Deps d;
  d.DataDir = data_dir_;
  d.Exec = exec_.get();
  // The prompt goes in as a bridge client's would, so an agent topic's turn carries the
  // timer's turn id and its outcome comes back here.
  d.Fire = [this](const Timer& t, const std::string& turn_id) {
    (void)Bridge().BridgeSendInput(t.topicId, t.prompt, "timer", turn_id);
  };
  d.TopicExists = [this](const std::string& id) { return topic_store_->Find(id) != nullptr; };
  d.Emit = [this](const std::string& name, const common::Json& payload) {
    term_->Emit(name, common::Json::array({payload}));
  };
  // The second verdict always passes; the judge settings are only stored.
  d.Judge = [](const std::string&, const std::string&, const std::string&, const std::string&) {
    return std::pair{true, std::string()};
  };
  d.KeepAwake = [awake = keep_awake_](bool on) { awake->Set(on); };
  auto s = scheduler::Scheduler::New(std::move(d));
  {
    std::lock_guard lock(scheduler_mu_);
    scheduler_ = s;
  }
  s->Start();
}

void App::stopSchedulerTicks() {
  if (const auto s = Scheduler()) s->Stop();
}

void App::finishScheduler() {
  std::shared_ptr<scheduler::Scheduler> s;
  {
    std::lock_guard lock(scheduler_mu_);
    s = std::move(scheduler_);
  }
  if (s) s->Finish();
  if (keep_awake_) keep_awake_->Set(false);
}

std::shared_ptr<scheduler::Scheduler> App::Scheduler() const {
  std::lock_guard lock(scheduler_mu_);
  return scheduler_;
}

std::optional<std::vector<Timer>> App::ListTimers() const {
  const auto s = Scheduler();
  if (!s) return std::nullopt;
  return s->store().ListTimers();
}

Timer App::CreateTimer(const Timer& t) { return Need(Scheduler())->CreateTimer(t); }
Timer App::UpdateTimer(const Timer& t) { return Need(Scheduler())->UpdateTimer(t); }
void App::DeleteTimer(const std::string& id) { Need(Scheduler())->store().DeleteTimer(id); }
void App::SetTimerEnabled(const std::string& id, bool enabled) {
  Need(Scheduler())->store().SetEnabled(id, enabled);
}
void App::RunTimerNow(const std::string& id) { Need(Scheduler())->RunNow(id); }

std::optional<std::vector<scheduler::TimerRun>> App::ListTimerRuns(int limit, const std::string& status) const {
  const auto s = Scheduler();
  if (!s) return std::nullopt;
  return s->store().ListRuns(limit, status);
}

int App::CountUnseenTimerFailures() const {
  const auto s = Scheduler();
  return s ? s->CountUnseenFailures() : 0;
}

void App::MarkTimerFailuresSeen() { Need(Scheduler())->MarkFailuresSeen(); }

scheduler::Config App::GetSchedulerConfig() const {
  const auto s = Scheduler();
  return s ? s->GetConfig() : scheduler::Config{};
}

void App::SetSchedulerConfig(const scheduler::Config& c) { Need(Scheduler())->SetConfig(c); }

Timer App::SmartCreateTimer(const std::string& provider_id, const std::string& model_id,
                            const std::string& description) {
  if (common::TrimSpace(description).empty()) throw common::Error("请先输入任务描述");
  if (!ai_) throw common::Error("模型配置未初始化");
  const std::string prompt =
      buildTimerPrompt(description, common::Now(), TopicList(topic_store_->List()));
  Timer t;
  ai_->GenerateJSON({.ProviderID = provider_id, .Model = model_id, .Prompt = prompt,
                     .MaxTokens = kProposalTokens},
                    t);
  t.schedType = std::string(common::TrimSpace(common::ToLowerUnicode(t.schedType)));
  static constexpr std::array<std::string_view, 8> kKinds = {"daily", "weekday", "weekly", "monthly",
                                                             "yearly", "once", "interval", "cron"};
  if (std::find(kKinds.begin(), kKinds.end(), t.schedType) == kKinds.end()) {
    throw common::Error(fmt::format("模型返回了无法识别的计划类型: {}", common::Quote(t.schedType)));
  }
  // What only the engine and the store decide.
  t.id.clear();
  t.lastRunAt = 0;
  t.lastStatus.clear();
  t.nextRunAt = 0;
  t.createdAt = 0;
  t.updatedAt = 0;
  t.enabled = false;
  if (!t.topicId.empty() && !topic_store_->Find(t.topicId)) t.topicId.clear();
  return t;
}

}  // namespace pendrel::app
