// A window shell for hub tests: it keeps every event the hub sends to the page and does
// nothing for the window calls.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "pendrel/platform/shell.h"

namespace pendrel::test {

class EventShell : public platform::Shell {
 public:
  void Emit(const std::string& name, const common::Json& values) override {
    std::lock_guard lock(mu_);
    events_.push_back({name, values});
  }
  void ShowWindow() override {}
  void HideWindow() override {}
  void MinimiseWindow() override {}
  void Quit() override {}

  std::vector<std::pair<std::string, common::Json>> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, common::Json>> events_;
};

}  // namespace pendrel::test
