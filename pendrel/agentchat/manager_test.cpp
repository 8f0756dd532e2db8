/*
 * Runs a real Manager, model store and executor in a temporary home, while the answer pipeline is
 * scripted by each test. SetUp gives the Manager callbacks that record events and pass answer and
 * key-information calls on to the FakePipeline functions. Those calls arrive on executor threads,
 * so tests line them up with Hold and Release and poll with test::Eventually before judging events
 * or stored history. The expectations then compare three views of one message: the events sent,
 * the history file and the count of running answers.
 */
#include "pendrel/agentchat/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/executor.h"
#include "common/json.h"
#include "common/timefmt.h"
#include "pendrel/agentchat/files.h"
#include "pendrel/modelcfg/modelcfg.h"
#include "pendrel/platform/secret.h"
#include "tests/support/test_support.h"

namespace pendrel::agentchat {
namespace {

namespace fs = std::filesystem;
using common::Json;
using namespace std::chrono_literals;

constexpr const char* kTopic = "topic-1";
constexpr const char* kSearchKey = "tvly-test-key-0123456789";

// A file that cannot be examined gives 0, which equals none of the modes expected here, so a
// missing file fails the comparison. The mask drops the file type bits.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Files set aside beside path ("<name>.corrupt-...").
std::vector<fs::path> SetAside(const fs::path& path) {
  std::vector<fs::path> out;
  // The iterator throws when the folder does not exist, so the file must have been written, or its
  // folder made, before this is called.
  for (const auto& e : fs::directory_iterator(path.parent_path())) {
    // The full file name is part of the prefix, so a copy set aside for another file in the same
    // folder is not counted.
    if (e.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) {
      out.push_back(e.path());
    }
  }
  return out;
}

// The answer pipeline as the test scripts it: each call runs `answer`, which may block
// until released or stopped.
class FakePipeline {
 public:
  // Called on executor threads without a lock; assign it only while no answer is running.
  std::function<PipelineResult(const PipelineContext&, std::stop_token)> answer =
      [](const PipelineContext&, std::stop_token) {
        return PipelineResult{"answer", {}};
      };
  // The default text is not empty on purpose: tests wait for a stored keyInfo to become non-empty
  // to know that this task has finished.
  std::function<std::string(const providerInfo&, const std::string&, std::stop_token)> key_info =
      [](const providerInfo&, const std::string&, std::stop_token) { return "key info"; };

  // Blocks until content is released or the answer is stopped; true when released.
  bool Hold(const std::string& content, std::stop_token stop) {
    std::unique_lock lock(mu_);
    // Entries are not taken out when the wait ends, so Holding() counts every Hold call so far,
    // not the ones blocked at the moment. Tests therefore wait for running totals such as 2 and
    // later 4.
    holding_.push_back(content);
    cv_.notify_all();
    // The wait with a stop token returns the predicate's value, so a stop without a release gives
    // false. That overload exists only on condition_variable_any, which is why cv_ has that type.
    return cv_.wait(lock, stop, [&] { return released_.count(content) > 0; });
  }
  void Release(const std::string& content) {
    std::lock_guard lock(mu_);
    // The content stays released, so a Release that comes before the matching Hold is not lost:
    // the later Hold returns true at once.
    released_.insert(content);
    cv_.notify_all();
  }
  std::size_t Holding() {
    std::lock_guard lock(mu_);
    return holding_.size();
  }
  std::vector<PipelineContext> Seen() {
    std::lock_guard lock(mu_);
    // A copy made under the lock, so the caller can index it while other answers are still being
    // recorded.
    return seen_;
  }
  void Record(const PipelineContext& ctx) {
    std::lock_guard lock(mu_);
    seen_.push_back(ctx);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> holding_;
  std::set<std::string> released_;
  std::vector<PipelineContext> seen_;
};

class AgentChatTest : public ::testing::Test {
 protected:
  // Builds the Manager with its dependencies in the field order of ManagerDeps. The callbacks
  // capture the fixture, so no task may outlive it.
  void SetUp() override {
    fs::create_directories(work_dir_);
    store_ = modelcfg::NewStore(home_.DataDir());
    for (const auto& p : store_->GetAllProviders()) {
      // A provider without an address is refused before the pipeline is called, so the tests need
      // one that brings a host of its own.
      if (!p.DefaultHost.empty()) {
        provider_ = p;
        break;
      }
    }
    chat_ = NewManager(
        ManagerDeps{store_, &exec_, home_.DataDir().string(),
                    [this](const std::string& name, const Json& payload) {
                      // "agent:user:" is emitted on the thread that sends, and outcomes on
                      // executor threads, so both sides need the lock.
                      std::lock_guard lock(mu_);
                      events_.emplace_back(name, payload);
                    },
                    [this](const PipelineContext& ctx, std::stop_token stop) {
                      // Recorded before the scripted answer runs, so Seen() shows the call even
                      // while that answer is blocked.
                      fake_.Record(ctx);
                      return fake_.answer(ctx, stop);
                    },
                    [this](const providerInfo& p, const std::string& text, std::stop_token stop) {
                      ++key_info_calls_;
                      return fake_.key_info(p, text, stop);
                    }});
  }
  void TearDown() override {
    // Shutdown first: its stop requests wake whatever is blocked in Hold, and only then can Close
    // drain the tasks within its limit. A test that has already shut down may come here again,
    // because Shutdown can be repeated.
    chat_->Shutdown();
    exec_.Close(5s);
  }

  void UseModel(const std::string& provider_id, const std::string& model_id = "m1") {
    Config c;
    // Two models, so that a stored modelId of "m1" proves that the first one was chosen.
    c.models = {{provider_id, model_id}, {"other", "m2"}};
    chat_->SaveConfig(work_dir_, c);
  }
  std::vector<std::string> EventNames() {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, payload] : events_) names.push_back(name);
    return names;
  }
  Json LastPayload() {
    std::lock_guard lock(mu_);
    return events_.empty() ? Json() : events_.back().second;
  }
  // Both halves are needed: an answer can be over while the key-information task it started still
  // occupies the executor, and that task writes to the history too.
  bool Idle() { return chat_->RunningAnswers(kTopic) == 0 && exec_.Running() == 0; }
  fs::path HistoryFile() { return HistoryPath(work_dir_, home_.DataDir().string()); }
  fs::path ConfigFile() { return ConfigPath(work_dir_, home_.DataDir().string()); }

  test::PrivateHome home_;
  // Built from home_, so it must stay declared after it.
  const std::string work_dir_ = (home_.Root() / "project").string();
  common::Executor exec_;
  std::shared_ptr<modelcfg::Store> store_;
  modelcfg::Provider provider_;
  FakePipeline fake_;
  std::shared_ptr<Manager> chat_;
  std::atomic<int> key_info_calls_{0};
  std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;  // guarded by mu_
};

TEST_F(AgentChatTest, ConfigIsStoredWithItsSearchKeyProtected) {
  Config c;
  c.models = {{"deepseek", "deepseek-chat"}};
  // This -1 and the 0 below must come back unchanged; loading may not replace them by defaults.
  c.temperature = -1;
  c.maxTokens = 0;
  c.systemPrompt = "be brief";
  c.enableSearch = false;
  c.execMode = "confirm";
  c.searchApiKey = kSearchKey;
  chat_->SaveConfig(work_dir_, c);

  // LoadConfig gives the key back in clear, so the whole struct compares equal although the file
  // holds only the protected form.
  EXPECT_EQ(chat_->LoadConfig(work_dir_), c);
  const std::string text = test::ReadText(ConfigFile());
  EXPECT_EQ(text.find(kSearchKey), std::string::npos);
  EXPECT_NE(text.find(platform::kProtectedMarker), std::string::npos);
  EXPECT_EQ(ModeOf(ConfigFile()), 0600u);
  // The other files of the private folder are untouched by a temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(ConfigFile().parent_path()), {}), 1);

  // A key an older file holds in clear is read, and protected at the next save.
  test::WriteText(ConfigFile(), Json{{"searchApiKey", kSearchKey}}.dump());
  EXPECT_EQ(chat_->LoadConfig(work_dir_).searchApiKey, kSearchKey);
  // The loaded configuration carries the clear key, and saving it is what replaces the older form
  // on disk.
  chat_->SaveConfig(work_dir_, chat_->LoadConfig(work_dir_));
  EXPECT_EQ(test::ReadText(ConfigFile()).find(kSearchKey), std::string::npos);
}

TEST_F(AgentChatTest, ConfigFieldsOfTheWrongTypeKeepTheirDefaults) {
  struct Case {
    std::string file;
    Config want;
    bool set_aside;
  };
  // First case: the text temperature and the numeric enableSearch fall back to defaults, while the
  // two well-typed fields beside them are still taken.
  Config partial;
  partial.systemPrompt = "kept";
  partial.maxTokens = 100;
  // Second case: 1.5 is no integer and null is no mode, so both keep defaults; in the list only
  // the element 7 is dropped and the valid model stays.
  Config models;
  models.models = {{"p", "m"}};
  const std::vector<Case> cases = {
      {R"({"temperature":"hot","maxTokens":100,"systemPrompt":"kept","enableSearch":1})", partial,
       false},
      {R"({"maxTokens":1.5,"models":[{"providerId":"p","modelId":"m"},7],"execMode":null})", models,
       false},
      {R"({"models":{"providerId":"p"}})", Config{}, false},
      {"", Config{}, false},
      {"{not json", Config{}, true},
      {"[1,2]", Config{}, true},
  };
  for (const Case& c : cases) {
    // Removes copies set aside by the previous case, which would otherwise be counted again below.
    fs::remove_all(ConfigFile().parent_path());
    test::WriteText(ConfigFile(), c.file);
    EXPECT_EQ(chat_->LoadConfig(work_dir_), c.want) << c.file;
    // Only text that is not a JSON object is set aside. An object with badly typed fields stays in
    // place, and so does an empty file, which simply reads as the defaults.
    EXPECT_EQ(SetAside(ConfigFile()).size(), c.set_aside ? 1u : 0u) << c.file;
  }
}

TEST_F(AgentChatTest, HistoryRoundTripsAndAnUnparsableOneIsSetAside) {
  const std::vector<Message> history = {
      {"id-1", "user", "你好", "", "", "2026-01-02T03:04:05+08:00"},
      {"id-2", "assistant", "hi <b>&", "m1", "greeting", "2026-01-02T03:04:06+08:00"}};
  chat_->SaveHistory(work_dir_, history);
  EXPECT_EQ(chat_->LoadHistory(work_dir_), history);
  EXPECT_NE(test::ReadText(HistoryFile()).find(R"("content": "hi \u003cb\u003e\u0026")"),
            std::string::npos);
  // Unlike the configuration file with its key, which is 0600, the history may be read by others.
  EXPECT_EQ(ModeOf(HistoryFile()), 0644u);

  // Three ways to be unreadable: an object instead of an array, an entry whose id is a number, and
  // cut-off text. Each rejects the whole file; no entries are salvaged.
  for (const std::string bad : {"{\"a\":1}", "[{\"id\":5}]", "[1"}) {
    test::WriteText(HistoryFile(), bad);
    EXPECT_TRUE(chat_->LoadHistory(work_dir_).empty()) << bad;
    const auto aside = SetAside(HistoryFile());
    ASSERT_EQ(aside.size(), 1u) << bad;
    EXPECT_EQ(test::ReadText(aside[0]), bad);
    // Leaves the folder without copies, so the next round again expects exactly one.
    fs::remove(aside[0]);
  }
  // The next message starts a new file and leaves the set-aside copy alone.
  test::WriteText(HistoryFile(), "[1");
  // No model is configured, so the call throws, but only after the message is stored. That is why
  // one entry follows.
  EXPECT_THROW(chat_->SendMessage(kTopic, work_dir_, "hello"), common::Error);
  EXPECT_EQ(chat_->LoadHistory(work_dir_).size(), 1u);
  EXPECT_EQ(test::ReadText(SetAside(HistoryFile()).at(0)), "[1");

  chat_->ClearHistory(work_dir_);
  EXPECT_FALSE(fs::exists(HistoryFile()));
  chat_->ClearHistory(work_dir_);  // a missing file is no error
}

TEST_F(AgentChatTest, AnEmptyWorkDirectoryIsRefused) {
  EXPECT_EQ(test::ErrorOf([&] { chat_->SaveConfig("", Config{}); }), "话题没有工作目录");
  EXPECT_EQ(test::ErrorOf([&] { chat_->ClearHistory(""); }), "话题没有工作目录");
  EXPECT_EQ(test::ErrorOf([&] { chat_->SendMessage(kTopic, "", "hi"); }), "话题没有工作目录");
  // Reading an empty work directory falls back quietly, whereas the three writing calls above
  // throw.
  EXPECT_EQ(chat_->LoadConfig(""), Config{});
  EXPECT_TRUE(chat_->LoadHistory("").empty());
  // Relative to the current folder is where the files would have gone.
  EXPECT_FALSE(fs::exists(".pendrel/agent_config.json"));
  EXPECT_FALSE(fs::exists(".pendrel/agent_history.json"));
  // The refusal comes before the user event, so the front end hears nothing of the message.
  EXPECT_TRUE(EventNames().empty());
}

TEST_F(AgentChatTest, AMessageWithoutModelIsStoredAndRefused) {
  EXPECT_EQ(test::ErrorOf([&] { chat_->SendMessage(kTopic, work_dir_, "hi"); }), "未配置模型");
  // The order matters: the message is stored and announced first, and the missing model is
  // reported after it.
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"agent:user:topic-1", "agent:error:topic-1"}));
  // The event carries a longer text, with advice for the user, than the exception does.
  EXPECT_EQ(LastPayload(), "未配置模型，请先在模型栏添加模型");
  const auto history = chat_->LoadHistory(work_dir_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].role, "user");
  EXPECT_EQ(history[0].content, "hi");
  // The length of a UUID in its usual text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(history[0].id.size(), 36u);
  // Local time to the second: "2026-01-02T03:04:05+08:00", or "...05Z" in UTC.
  EXPECT_TRUE(common::ParseRfc3339(history[0].createdAt)) << history[0].createdAt;
  EXPECT_EQ(history[0].createdAt.find('.'), std::string::npos);
  EXPECT_TRUE(fake_.Seen().empty());
}

TEST_F(AgentChatTest, ProvidersResolveWithTheUsersSettings) {
  // A provider that exists but has no host, to tell that refusal apart from an unknown id.
  modelcfg::Provider custom;
  custom.ID = "nohost";
  custom.Name = "No host";
  store_->AddCustomProvider(custom);
  struct Case {
    std::string provider;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"missing", "供应商不存在: missing"},
                                         {"nohost", "供应商 nohost 未配置 API 地址"}}) {
    // Saving again replaces the model list, so each round resolves only its own provider. Both
    // refused messages remain in the history, which explains the three entries counted at the end:
    // two refused and one accepted.
    UseModel(c.provider);
    EXPECT_EQ(test::ErrorOf([&] { chat_->SendMessage(kTopic, work_dir_, "hi"); }), c.error);
    EXPECT_EQ(LastPayload(), c.error);
  }

  // Each setting differs from what the provider brings itself, and must reach the pipeline in
  // place of it.
  modelcfg::UserProviderConfig user;
  user.ProviderID = provider_.ID;
  user.APIKey = "sk-user";
  user.Host = "http://127.0.0.1:9/v1";
  user.ApiType = "anthropic";
  store_->SaveUserProviderConfig(user);
  UseModel(provider_.ID, "model-x");
  chat_->SendMessage(kTopic, work_dir_, "hi");
  // SendMessage returns once the task is started, which may be before the pipeline has been
  // called.
  ASSERT_TRUE(test::Eventually([&] { return fake_.Seen().size() == 1; }));
  const PipelineContext ctx = fake_.Seen()[0];
  EXPECT_EQ(ctx.provider.host, user.Host);
  EXPECT_EQ(ctx.provider.apiKey, "sk-user");
  EXPECT_EQ(ctx.provider.apiType, "anthropic");
  EXPECT_EQ(ctx.provider.modelID, "model-x");
  EXPECT_EQ(ctx.topic_id, kTopic);
  EXPECT_EQ(ctx.content, "hi");
  // The history handed on ends with the new message (the refused ones stay stored).
  ASSERT_EQ(ctx.history.size(), 3u);
  EXPECT_EQ(ctx.history.back().content, "hi");
}

TEST_F(AgentChatTest, AnswerOutcomesGiveTheirEventsAndStoredMessages) {
  struct Case {
    const char* name;
    PipelineResult result;
    // True when the test stops the answer while it is held; the result's error then stands for the
    // stop.
    bool stop;
    std::vector<std::string> events;  // after agent:user:
    bool stored;
  };
  // Two rules cover the table. Text is stored whenever there is some, even beside an error. An
  // error becomes agent:error unless the answer was stopped; a stopped one ends with agent:done if
  // it has text and with no event if it has none.
  const std::vector<Case> cases = {
      {"complete", {"answer", {}}, false, {"agent:done:topic-1"}, true},
      {"empty", {"", {}}, false, {"agent:done:topic-1"}, false},
      {"failed after text",
       {"part", "API 错误 (HTTP 500): x"},
       false,
       {"agent:error:topic-1"},
       true},
      {"failed", {"", "请求失败: x"}, false, {"agent:error:topic-1"}, false},
      {"stopped after text", {"part", "context canceled"}, true, {"agent:done:topic-1"}, true},
      {"stopped before text", {"", "context canceled"}, true, {}, false},
  };
  UseModel(provider_.ID);
  for (const Case& c : cases) {
    // Starts each case from an empty history, so that the user message is entry 0 and the answer
    // entry 1.
    chat_->ClearHistory(work_dir_);
    {
      std::lock_guard lock(mu_);
      events_.clear();
    }
    // Captures the loop's case by reference, so the answer has to end before the next round; the
    // wait for Idle below sees to that.
    fake_.answer = [&](const PipelineContext&, std::stop_token stop) {
      if (c.stop) fake_.Hold(c.name, stop);
      return c.result;
    };
    chat_->SendMessage(kTopic, work_dir_, c.name);
    if (c.stop) {
      // The stop entry exists before the pipeline reaches Hold. A stop that falls in between is
      // not lost, because the token stays in the requested state.
      ASSERT_TRUE(test::Eventually([&] { return chat_->RunningAnswers(kTopic) == 1; }));
      chat_->StopStream(kTopic);
    }
    ASSERT_TRUE(test::Eventually([&] { return Idle(); })) << c.name;
    if (c.stored) {  // key information comes on a task of its own
      // The key information is written after the answer, so the history is compared only once it
      // has arrived.
      EXPECT_TRUE(
          test::Eventually([&] { return chat_->LoadHistory(work_dir_).at(1).keyInfo != ""; }));
    }
    std::vector<std::string> want = {"agent:user:topic-1"};
    want.insert(want.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(EventNames(), want) << c.name;
    const auto history = chat_->LoadHistory(work_dir_);
    ASSERT_EQ(history.size(), c.stored ? 2u : 1u) << c.name;
    if (!c.stored) continue;
    EXPECT_EQ(history[1].role, "assistant");
    EXPECT_EQ(history[1].content, c.result.text);
    EXPECT_EQ(history[1].modelId, "m1");  // the first model answers
    EXPECT_EQ(history[1].keyInfo, "key info") << c.name;
  }
  // The stored cases are "complete", "failed after text" and "stopped after text"; an answer
  // without text starts no key-information task.
  EXPECT_EQ(key_info_calls_, 3);  // one per stored answer
}

TEST_F(AgentChatTest, StopEndsEveryAnswerOfTheTopicAndAnEndingAnswerRemovesOnlyItsOwn) {
  UseModel(provider_.ID);
  // Each answer is held under its own message text, so the test can release one and leave the
  // others blocked.
  fake_.answer = [&](const PipelineContext& ctx, std::stop_token stop) {
    const bool released = fake_.Hold(ctx.content, stop);
    return released ? PipelineResult{ctx.content + " done", {}}
                    : PipelineResult{"", "context canceled"};
  };
  chat_->SendMessage(kTopic, work_dir_, "first");
  chat_->SendMessage(kTopic, work_dir_, "second");
  chat_->SendMessage("topic-2", work_dir_, "other topic");
  // Waits until all three are inside the pipeline, so the release and the stop below meet running
  // answers.
  ASSERT_TRUE(test::Eventually([&] { return fake_.Holding() == 3; }));
  EXPECT_EQ(chat_->RunningAnswers(kTopic), 2u);

  // The first ends on its own: the second keeps its stop entry.
  fake_.Release("first");
  ASSERT_TRUE(test::Eventually([&] { return chat_->RunningAnswers(kTopic) == 1; }));
  // Only "second" is left on the topic; it returns no text, so it adds neither a message nor a
  // final event.
  chat_->StopStream(kTopic);
  ASSERT_TRUE(test::Eventually([&] { return chat_->RunningAnswers(kTopic) == 0; }));
  EXPECT_EQ(chat_->RunningAnswers("topic-2"), 1u);  // another topic's answer runs on

  // A third and fourth answer: one stop ends both.
  chat_->SendMessage(kTopic, work_dir_, "third");
  chat_->SendMessage(kTopic, work_dir_, "fourth");
  ASSERT_TRUE(test::Eventually([&] { return chat_->RunningAnswers(kTopic) == 2; }));
  chat_->StopStream(kTopic);
  ASSERT_TRUE(test::Eventually([&] { return chat_->RunningAnswers(kTopic) == 0; }));
  chat_->StopStream(kTopic);  // nothing left to stop

  fake_.Release("other topic");
  // Covers the key-information tasks too, so nothing writes to the history while it is read.
  ASSERT_TRUE(test::Eventually([&] { return exec_.Running() == 0; }));
  std::vector<std::string> contents;
  // Seven entries are expected: the five user messages of both topics plus the answers "first
  // done" and "other topic done".
  for (const Message& m : chat_->LoadHistory(work_dir_)) contents.push_back(m.content);
  // Topics of one work directory share its history; stopped answers without text leave
  // nothing.
  EXPECT_EQ(contents.size(), 7u);
  EXPECT_NE(std::find(contents.begin(), contents.end(), "first done"), contents.end());
  EXPECT_NE(std::find(contents.begin(), contents.end(), "other topic done"), contents.end());
  EXPECT_EQ(std::find(contents.begin(), contents.end(), "second done"), contents.end());
  const auto names = EventNames();
  // From "first" alone; the three stopped answers of this topic ended without text.
  EXPECT_EQ(std::count(names.begin(), names.end(), "agent:done:topic-1"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "agent:done:topic-2"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "agent:error:topic-1"), 0);
}

TEST_F(AgentChatTest, ShutdownStopsAnswersAndKeyInformationAndRefusesNewMessages) {
  UseModel(provider_.ID);
  fake_.answer = [&](const PipelineContext& ctx, std::stop_token stop) {
    // Returns at once, so that its key-information task is the one blocked at shut-down.
    if (ctx.content == "quick") return PipelineResult{"quick answer", {}};
    fake_.Hold(ctx.content, stop);
    // Stored although the hub is closing. With "slow", "quick" and "quick answer" it makes four
    // history entries.
    return PipelineResult{"partial", "context canceled"};
  };
  fake_.key_info = [&](const providerInfo&, const std::string& text, std::stop_token stop) {
    fake_.Hold("key:" + text, stop);
    return std::string();
  };
  chat_->SendMessage(kTopic, work_dir_, "slow");
  chat_->SendMessage(kTopic, work_dir_, "quick");
  // One answer ("slow") and one key-information task ("key:quick answer") are now blocked, so
  // Shutdown has to end both kinds.
  ASSERT_TRUE(test::Eventually([&] { return fake_.Holding() == 2; }));

  const auto start = std::chrono::steady_clock::now();
  chat_->Shutdown();
  exec_.Close(5s);
  // Well under the 5 s given to Close, so the tasks ended through their stop and not by running
  // out of time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(exec_.Running(), 0u);
  EXPECT_EQ(chat_->RunningAnswers(kTopic), 0u);
  // The stopped answer's text was stored as any stopped answer's.
  EXPECT_EQ(chat_->LoadHistory(work_dir_).size(), 4u);
  EXPECT_EQ(test::ErrorOf([&] { chat_->SendMessage(kTopic, work_dir_, "late"); }), "程序正在退出");
}

TEST_F(AgentChatTest, KeyInformationIsNeverOverwrittenNorWrittenIntoAClearedHistory) {
  UseModel(provider_.ID);
  fake_.answer = [&](const PipelineContext& ctx, std::stop_token stop) {
    // The result of Hold is ignored: here it serves only to choose the moment at which the answer
    // arrives.
    fake_.Hold(ctx.content, stop);
    return PipelineResult{ctx.content + " answer", {}};
  };
  fake_.key_info = [&](const providerInfo&, const std::string& text, std::stop_token stop) {
    fake_.Hold("key:" + text, stop);
    return "info of " + text;
  };
  // Clearing while an answer runs: the history starts again with only the answer.
  chat_->SendMessage(kTopic, work_dir_, "a");
  ASSERT_TRUE(test::Eventually([&] { return fake_.Holding() == 1; }));
  chat_->ClearHistory(work_dir_);
  fake_.Release("a");
  // The second hold is "key:a answer". That task starts after the answer is stored, so the history
  // can be read now and has no key information yet.
  ASSERT_TRUE(test::Eventually([&] { return fake_.Holding() == 2; }));
  auto history = chat_->LoadHistory(work_dir_);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].content, "a answer");
  EXPECT_EQ(history[0].keyInfo, "");

  // Key information that arrives after another writer set it leaves it alone.
  history[0].keyInfo = "set meanwhile";
  // Plays the other writer while the key-information task is still blocked.
  chat_->SaveHistory(work_dir_, history);
  fake_.Release("key:a answer");
  ASSERT_TRUE(test::Eventually([&] { return Idle(); }));
  EXPECT_EQ(chat_->LoadHistory(work_dir_).at(0).keyInfo, "set meanwhile");

  // And a history cleared before it arrives is not written again.
  chat_->SendMessage(kTopic, work_dir_, "b");
  fake_.Release("b");
  // Holds add up over the test: "a", "key:a answer", "b" and "key:b answer".
  ASSERT_TRUE(test::Eventually([&] { return fake_.Holding() == 4; }));
  chat_->ClearHistory(work_dir_);
  fake_.Release("key:b answer");
  ASSERT_TRUE(test::Eventually([&] { return Idle(); }));
  // The message the information belongs to is gone, so nothing is written and the file is not
  // created anew.
  EXPECT_FALSE(fs::exists(HistoryFile()));
}

}  // namespace
}  // namespace pendrel::agentchat
