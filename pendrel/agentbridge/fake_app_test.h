#pragma once
// A recording AppBridge for the bridge tests: every call is written down as one line of text
// ("Name|arg|arg"), and `fail` makes every failing-capable operation throw that text.

#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "common/error.h"
#include "pendrel/agentbridge/appbridge.h"

namespace pendrel::agentbridge::testing {

class FakeApp : public AppBridge {
 public:
  std::string fail;     // set before the calls, read by them
  bool jitter = false;  // set before the calls: input calls take uneven time, as real ones do
  std::string full_id = "0123abcd-0000-4000-8000-000000000001";
  std::string terminal_history = "\x1b[1mhi\r\n";

  // While held, ListTopics waits until Release: calls that stay in flight.
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // The ListTopics calls waiting in Hold.
  int Waiting() const {
    std::lock_guard lk(mu_);
    return waiting_;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  common::Json BridgeACPListTopicQuestions(const std::string& t, int limit, int max_len) override {
    Record("ACPListTopicQuestions|" + t + "|" + std::to_string(limit) + "|" +
           std::to_string(max_len));
    return {{"questions", nullptr}};
  }
  void BridgeACPPermissionRespond(const std::string& t, const std::string& r, bool g) override {
    Record("ACPPermissionRespond|" + t + "|" + r + "|" + (g ? "true" : "false"));
  }
  void BridgeCancelInput(const std::string& t) override { Record("CancelInput|" + t); }
  common::Json BridgeGetACPHistory(const std::string& t, int offset, int limit) override {
    Record("GetACPHistory|" + t + "|" + std::to_string(offset) + "|" + std::to_string(limit),
           false);
    return {{"turns", common::Json::array()}};
  }
  common::Json BridgeGetHistoryWindow(const std::string& t, const std::string& a, int b,
                                      int af) override {
    Record("GetHistoryWindow|" + t + "|" + a + "|" + std::to_string(b) + "|" + std::to_string(af));
    return {{"turns", common::Json::array()}, {"hasLive", false}};
  }
  std::string BridgeGetTerminalHistory(const std::string& t) override {
    Record("GetTerminalHistory|" + t, false);
    return terminal_history;
  }
  common::Json BridgeGetTopicDetail(const std::string& t) override {
    Record("GetTopicDetail|" + t, false);
    return {{"error", "topic not found: " + t}};
  }
  common::Json BridgeListModels() override {
    Record("ListModels", false);
    return {{"providers", common::Json::array()}};
  }
  common::Json BridgeListTools() override {
    Record("ListTools", false);
    return {{"tools", common::Json::array()}};
  }
  std::string BridgeListTopics() override {
    {
      std::unique_lock lk(mu_);
      ++waiting_;
      cv_.wait(lk, [&] { return !held_; });
      --waiting_;
    }
    Record("ListTopics", false);
    return common::DumpCompact(common::Json::array({{{"id", full_id}}}));
  }
  void BridgeResizeTerminal(const std::string& t, std::uint16_t c, std::uint16_t r) override {
    if (jitter) Jitter();
    Record("ResizeTerminal|" + t + "|" + std::to_string(c) + "|" + std::to_string(r));
  }
  std::string BridgeResolveTopicID(const std::string& text) override {
    std::string plain;
    for (char ch : full_id) {
      if (ch != '-') plain += ch;
    }
    std::string want;
    for (char ch : text) {
      if (ch != '-') want += ch;
    }
    return plain.starts_with(want) ? full_id : "";
  }
  common::Json BridgeSearchChatHistoryPaged(const std::vector<std::string>& ids,
                                            const std::string& q,
                                            const std::optional<SearchFields>& f, int offset,
                                            int page) override {
    std::string line = "Search|";
    for (const auto& id : ids) line += id + ",";
    line +=
        "|" + q + "|" + (f ? std::string(f->question ? "q" : "") + (f->tool ? "t" : "") : "none");
    Record(line + "|" + std::to_string(offset) + "|" + std::to_string(page));
    return {{"results", common::Json::array()}, {"total", 0}};
  }
  std::string BridgeSendInput(const std::string& t, const std::string& in, const std::string& s,
                              const std::string& turn) override {
    if (jitter) Jitter();
    Record("SendInput|" + t + "|" + in + "|" + s + "|" + turn.substr(0, 5));
    return "cli";
  }
  common::Json BridgeSetModel(const std::string& t, const std::string& m,
                              const std::string& p) override {
    Record("SetModel|" + t + "|" + m + "|" + p);
    return {{"status", "ok"}, {"topic_id", t}, {"model_id", m}};
  }
  common::Json BridgeSetTool(const std::string& t, const std::string& tool) override {
    Record("SetTool|" + t + "|" + tool);
    return {{"status", "ok"}, {"topic_id", t}, {"tool_id", tool}};
  }
  void BridgeStartSession(const std::string& t) override { Record("StartSession|" + t); }
  void BridgeStopSession(const std::string& t) override { Record("StopSession|" + t); }
  void BridgeSwitchTool(const std::string& t, const std::string& tool, const std::string& m,
                        const std::string& p) override {
    Record("SwitchTool|" + t + "|" + tool + "|" + m + "|" + p);
  }

 private:
  // Gives up the processor a varying number of times, so calls running side by side finish
  // in a different order than they started.
  static void Jitter() {
    thread_local unsigned n = 0;
    for (unsigned i = (n = n * 1103515245u + 12345u) >> 28; i > 0; --i) std::this_thread::yield();
  }
  void Record(std::string line, bool can_fail = true) {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::move(line));
    }
    if (can_fail && !fail.empty()) throw common::Error(fail);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;  // guarded by mu_
  bool held_ = false;               // guarded by mu_
  int waiting_ = 0;                 // guarded by mu_
};

}  // namespace pendrel::agentbridge::testing
