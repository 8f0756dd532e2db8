#pragma once
// Test fixture: a started headless hub over a private data directory, home and temporary
// folder, with front-end calls through the binding table.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "pendrel/app/app.h"
#include "pendrel/app/bindings.h"
#include "tests/support/test_support.h"

namespace pendrel::app {

// Points the hub's agent bridge at a free port, so tests never meet on the default one;
// returns it. Writes settings.json only when the test has not written one.
inline int UseFreeBridgePort(const test::PrivateHome& home) {
  const int port = test::FreeLoopbackPort();
  const auto file = home.DataDir() / "settings.json";
  if (!std::filesystem::exists(file)) test::WriteText(file, "{\"bridgePort\": " + std::to_string(port) + "}");
  return port;
}

class HubTest : public testing::Test {
 protected:
  void SetUp() override {
    bridge_port_ = UseFreeBridgePort(home_);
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
  int bridge_port_ = 0;
  std::shared_ptr<App> hub_;
};

}  // namespace pendrel::app
