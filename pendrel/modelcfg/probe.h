#pragma once
// The network checks of a provider's endpoint that the provider settings offer: the model
// ids its endpoint lists, a connection test, and a probe of one model id for existence,
// tool calling and image input. Each reads the provider's effective host and key from the
// Store under its lock, then talks HTTP outside it; none changes the store. Safe from any
// thread; each call blocks for at most its requests' time-outs (15, 10 and 20 seconds).
//
//   std::vector<std::string> ids = modelcfg::FetchModels(*store, "deepseek");  // throws
//   modelcfg::ModelProbeResult r = modelcfg::ProbeModel(*store, "deepseek", "deepseek-chat");

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "pendrel/modelcfg/modelcfg.h"

namespace pendrel::modelcfg {

// A null flag is undecided.
struct ModelProbeResult {
  std::optional<bool> Exists;  // "exists": the model list holds the id
  std::optional<bool> Tools;   // "tools": a chat request with a tool was accepted
  std::optional<bool> Vision;  // "vision": a chat request with an image was accepted
  std::string Notes;           // "notes", left out when empty
  bool operator==(const ModelProbeResult&) const = default;
};
void to_json(common::Json& j, const ModelProbeResult& v);

// The endpoint's model ids in ascending byte order; throws common::Error with the text
// the user sees.
std::vector<std::string> FetchModels(const Store& store, std::string_view provider_id);
// "连接成功 ✓", or throws common::Error.
std::string TestConnection(const Store& store, std::string_view provider_id);
// Never throws for a network failure: what could not be decided stays null.
ModelProbeResult ProbeModel(const Store& store, std::string_view provider_id,
                            std::string_view model_id);

}  // namespace pendrel::modelcfg
