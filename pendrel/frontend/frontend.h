#pragma once
// The embedded front-end files, by path from the site root ("/index.html").

#include <optional>
#include <string_view>

namespace pendrel::frontend {

std::optional<std::string_view> FindEmbeddedFile(std::string_view path);

}  // namespace pendrel::frontend
