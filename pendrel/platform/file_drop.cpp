#include "pendrel/platform/file_drop.h"

#include <glib.h>

namespace pendrel::platform {

std::vector<std::string> LocalPathsFromUriList(std::string_view text) {
  std::vector<std::string> paths;
  const std::string list(text);
  gchar** uris = g_uri_list_extract_uris(list.c_str());
  for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
    gchar* host = nullptr;
    // Gives nullptr for other schemes and for a URI that does not decode to an absolute path.
    gchar* path = g_filename_from_uri(*uri, &host, nullptr);
    const bool here = host == nullptr || g_str_equal(host, "localhost");
    if (path != nullptr && here) paths.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return paths;
}

}  // namespace pendrel::platform
