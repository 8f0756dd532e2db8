#pragma once
// Test fixture: a started headless hub whose agent-protocol topics run the hub test agent
// (tests/peers/acp/hub_agent.mjs) under node, with every front-end event recorded.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pendrel/app/hub_test.h"
#include "pendrel/platform/process.h"
#include "pendrel/settings/settings.h"
#include "pendrel/topic/store.h"
#include "test_paths.h"

namespace pendrel::app {

class ACPHubTest : public HubTest {
 protected:
  struct Event {
    std::string name;
    common::Json values;
  };

  void SetUp() override {
    node_ = platform::FindExecutable("node");
    ASSERT_FALSE(node_.empty()) << "node is not installed (scripts/deps.sh installs it)";
    HubTest::SetUp();
    hub_->SetEventSink([this](const std::string& name, const common::Json& values) {
      std::lock_guard lock(mu_);
      events_.push_back({name, values});
      cv_.notify_all();
    });
  }
  void TearDown() override {
    if (hub_) hub_->SetEventSink(nullptr);
    if (hub_) HubTest::TearDown();
  }

  // A tool of the given kind whose agent is the hub test agent with extra flags.
  settings::CLITool AgentTool(const std::string& id, const std::string& kind = "other",
                              std::vector<std::string> flags = {}) {
    settings::CLITool t;
    t.ID = id;
    t.Kind = kind;
    t.Name = id;
    t.Command = "pendrel-test-cli-unused";
    t.ACPCommand = node_;
    std::vector<std::string> args{std::string(PENDREL_PEERS_DIR) + "/acp/hub_agent.mjs"};
    for (auto& f : flags) args.push_back(std::move(f));
    t.ACPArgs = args;
    t.Enabled = true;
    return t;
  }
  void AddTool(const settings::CLITool& tool) {
    auto s = hub_->GetSettings();
    s.tools.push_back(tool);
    hub_->SaveSettings(s);
  }
  // An "acp" topic over a fresh local work directory.
  topic::TopicPtr NewACPTopic(const std::string& name, const std::string& tool_id,
                              const std::string& model = "", const std::string& provider = "") {
    return hub_->TopicStore()->Create(name, "", Work(name), tool_id, model, provider, "simple",
                                      "acp");
  }

  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Waits (up to timeout) for an event with this name whose values satisfy pred; returns
  // it, or fails the test and returns an empty event.
  Event WaitEvent(const std::string& name,
                  const std::function<bool(const common::Json&)>& pred = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    std::unique_lock lock(mu_);
    const Event* found = nullptr;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& e : events_) {
        if (e.name == name && (!pred || pred(e.values))) {
          found = &e;
          return true;
        }
      }
      return false;
    });
    if (!found) {
      ADD_FAILURE() << "no event " << name;
      return {};
    }
    return *found;
  }
  // The first text value of every event with this name, in order.
  std::vector<std::string> Texts(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.name == name && e.values.is_array() && !e.values.empty() && e.values[0].is_string()) {
        out.push_back(e.values[0].get<std::string>());
      }
    }
    return out;
  }

  std::string node_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;  // guarded by mu_
};

}  // namespace pendrel::app
