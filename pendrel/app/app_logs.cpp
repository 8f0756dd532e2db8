// The hub's log operations and the temporary-file clean-up loop.

#include <chrono>
#include <filesystem>

#include "common/paths.h"
#include "common/timefmt.h"
#include "pendrel/app/app.h"
#include "pendrel/app/logops.h"
#include "pendrel/app/tempcleanup.h"
#include "pendrel/crashlog/crashlog.h"
#include "pendrel/project/paths.h"
#include "pendrel/topic/store.h"

namespace pendrel::app {

// Answers the front end's log requests by handing crashlog::LogDir() to free functions of the app
// namespace, and sets up the loop that clears temporary files.
std::string App::GetLogDir() const { return crashlog::LogDir().string(); }

// The app:: prefix is needed here and below: inside the class, the bare name would find the
// member, which hides the free function.
void App::OpenLogDir() const { app::OpenLogDir(crashlog::LogDir()); }

void App::WriteFrontendLog(const std::string& line) const {
  app::WriteFrontendLog(crashlog::LogDir(), line);
}

std::string App::GetRecentLogs(const std::string& kind) const {
  return app::GetRecentLogs(crashlog::LogDir(), kind);
}

PlatformInfo App::GetPlatformInfo() const { return app::GetPlatformInfo(); }

void App::StartTempCleanup() {
  // The pass holds the store itself, so it never outlives what it reads.
  std::shared_ptr<topic::Store> topics = topic_store_;
  // The topics are listed anew on each pass, so later ones are covered too. Topics with a blank
  // work folder add no root.
  temp_cleanup_ = std::make_unique<TempCleanupLoop>([topics]() {
    std::vector<std::filesystem::path> private_dirs;
    for (const auto& t : topics->List()) {
      if (t->workDir.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      private_dirs.emplace_back(project::LocalPendrelDir(t->workDir));
    }
    auto roots = CollectTempRoots(common::PrivateTempDir(), private_dirs);
    return cleanupPendrelTempFiles(roots, common::Now());
  });
}

}  // namespace pendrel::app
