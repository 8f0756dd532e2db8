#include "pendrel/platform/desktop_open.h"

#include <thread>
#include <utility>

#include "pendrel/platform/process.h"

namespace pendrel::platform {

void OpenInFileManager(const std::filesystem::path& path) {
  SpawnOptions options;
  options.argv = {"xdg-open", std::filesystem::absolute(path).string()};
  options.stdin_null = true;
  options.outlive_program = true;
  Process child = Spawn(options);
  // The handler may stay up as long as the user keeps the window open; waiting for it
  // in a thread of its own keeps the caller free and reaps the child when it ends.
  std::thread([child = std::move(child)]() mutable { child.Wait(); }).detach();
}

}  // namespace pendrel::platform
