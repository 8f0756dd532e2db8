#include "pendrel/apppaths/apppaths.h"

#include <filesystem>

#include "common/paths.h"

namespace pendrel::apppaths {

std::string DataDir() { return common::DataDir(); }

std::string DataSub(std::initializer_list<std::string> parts) {
  std::filesystem::path path = DataDir();
  for (const auto& part : parts) path /= part;
  return path.string();
}

std::string Base() { return common::RoamingBase(); }

}  // namespace pendrel::apppaths
