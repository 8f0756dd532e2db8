/*
 * Gathers the "turns" arrays of a topic's .json files into one list, so tests can check the raw
 * stored fields.
 */
#pragma once
// Test helper: the turns of a topic's day files exactly as written, as JSON.

#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "pendrel/acp/chatstore.h"
#include "tests/support/test_support.h"

namespace pendrel::acp::testing_files {

inline std::vector<common::Json> StoredTurnJson(const std::filesystem::path& work,
                                                const std::string& topic) {
  std::vector<common::Json> out;
  const std::filesystem::path dir = chatDir(work.string(), topic);
  // A topic without a directory gives an empty list; directory_iterator would throw on the missing
  // path.
  if (!std::filesystem::exists(dir)) return out;
  // Iteration order is unspecified, so only turns within one file have a dependable order.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() != ".json") continue;
    auto doc = common::ParseJson(test::ReadText(e.path()));
    if (doc["turns"].is_array()) out.insert(out.end(), doc["turns"].begin(), doc["turns"].end());
  }
  return out;
}

}  // namespace pendrel::acp::testing_files
