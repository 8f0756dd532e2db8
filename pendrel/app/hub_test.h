#pragma once
// Test fixture: a started headless hub over a private data directory, home and temporary
// folder, with front-end calls through the binding table.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "tests/support/test_support.h"

namespace pendrel::app {

class HubTest : public testing::Test {
 protected:
  void SetUp() override {
    hub_ = NewApp();
    hub_->SetHeadless();
    hub_->Startup(nullptr);
  }
  void TearDown() override {
    hub_->Shutdown();
    hub_.reset();
  }
  std::string Work(const std::string& name) { return (home_.Root() / "work" / name).string(); }
  common::Json Call(const std::string& method, common::Json args) {
    return CallBinding(*hub_, method, args);
  }

  test::PrivateHome home_;
  std::shared_ptr<App> hub_;
};

}  // namespace pendrel::app
