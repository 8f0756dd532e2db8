#pragma once
// Opening a folder or file with the desktop's default handler (the file manager for a
// folder) through xdg-open. Any thread may call; the started program is not waited for.

#include <filesystem>

namespace pendrel::platform {

// Starts `xdg-open <path>` in its own process group and returns without waiting; a
// background thread reaps it, so no zombie stays. A relative path is made absolute
// first, so it can never be read as an option or a URL. Throws common::Error when the
// program cannot be started.
void OpenInFileManager(const std::filesystem::path& path);

}  // namespace pendrel::platform
