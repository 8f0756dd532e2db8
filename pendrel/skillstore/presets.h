#pragma once
// The shipped skill texts (presets.cpp).

#include <string_view>
#include <vector>

#include "pendrel/skillstore/skillstore.h"

namespace pendrel::skillstore {

struct PresetSkill {
  std::string_view name;
  std::string_view icon;
  std::string_view content;
};

// The presets after the built-in skill, in their order (1 to 8).
std::vector<PresetSkill> OtherPresets();

}  // namespace pendrel::skillstore
