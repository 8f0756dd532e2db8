#pragma once
// The front end's way into the hub: one table from method names to App operations, with
// the JSON decoding of their arguments. Nothing else registers front-end methods.
// Thread-safe as the operations themselves.

#include <string>
#include <vector>

#include "common/json.h"

namespace pendrel::app {

class App;

// Runs the operation `method` with the JSON array `args`. Throws common::Error with the
// text the page shows: for an unknown method, bad arguments, or the operation's error.
common::Json CallBinding(App& app, const std::string& method, const common::Json& args);
// The order key of a call (see platform::OrderKey): the topic id for the calls whose
// order within one topic matters (typed input, terminal size, prompts), else empty.
std::string CallOrderKey(const std::string& method, const common::Json& args);
// Every bound method name, in table order.
std::vector<std::string> BindingNames();

}  // namespace pendrel::app
