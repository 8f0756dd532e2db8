#pragma once
// The desktop program's entry: process preparation (PATH repair, lifecycle records, the
// process log, the panic recorder and the signal watcher), then the hub in the window
// shell or headless. Runs on the main thread.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pendrel {

namespace app {
class App;
}
namespace platform {
class Shell;
class Tray;
}

inline constexpr const char* kVersion = "1.0.239-2609061740";
inline constexpr const char* kBuildDate = "2609061740";

// Runs the program; the exit status of a normal end (0). A panic ends the process
// abnormally after its records.
int RunEntry(int argc, char** argv);

// True when an argument after the program name is exactly "--headless".
bool HasHeadlessFlag(const std::vector<std::string>& args);

// The repaired PATH: the registry path (machine value, then the user value when not
// empty), then the inherited PATH, split at the list separator; percent references
// expanded where the variable is not empty, blanks trimmed, empty and case-insensitive
// duplicate entries dropped (the first wins). Both registry values empty: `current`
// unchanged.
std::string RepairPath(std::string_view machine_path, std::string_view user_path,
                       std::string_view current,
                       const std::function<std::string(const std::string&)>& getenv_fn);

// Records a fatal signal (abort, segmentation fault, ...) of any thread as a panic, then
// lets the signal end the process.
void InstallPanicRecorder();

// The window's before-close hook: false lets the window close ("exit", which also removes
// the icon); "minimize" hides it while a host shows the tray's icon, else minimises it;
// anything else asks the page with "app:close-requested". tray may be null (no icon).
bool BeforeClose(app::App& hub, const std::shared_ptr<platform::Shell>& shell,
                 platform::Tray* tray = nullptr);

// Rewrites PATH of the process as RepairPath does. There is no registry on this
// platform, so both registry values are empty and PATH stays as it is.
void fixWindowsPATH();

}  // namespace pendrel
