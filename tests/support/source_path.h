#pragma once
// Test data below the source tree, found from its root whatever form __FILE__ takes in a
// build (a compiler cache or a prefix map can make it relative to the build folder).

#include <filesystem>

namespace pendrel::test {

std::filesystem::path SourcePath(const std::filesystem::path& relative);

}  // namespace pendrel::test
