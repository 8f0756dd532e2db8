#pragma once
// The hub's view of the window: events to the page and window actions, with no GTK in
// sight, so the hub and its tests build without the window library. The window shell
// implements it; its methods may be called from any thread.

#include <string>

#include "common/json.h"

namespace pendrel::platform {

// What the hub holds of the shell ("the shell context"): events and window actions.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends event `name` with `values` (a JSON array: each element is one data value).
  virtual void Emit(const std::string& name, const common::Json& values) = 0;
  virtual void ShowWindow() = 0;
  virtual void HideWindow() = 0;
  virtual void MinimiseWindow() = 0;
  // Asks to quit: the before-close hook decides, as for the close button.
  virtual void Quit() = 0;
};

}  // namespace pendrel::platform
