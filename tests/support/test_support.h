#pragma once
// Test-only helpers shared by the unit and end-to-end tests: environment variables set for
// one test and restored afterwards, a private home with the data directory and temporary
// folder pointed into it, the process log captured in a file, and whole-file reads.
// Not thread-safe: tests change the process environment.

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace pendrel::test {

// The whole file, or an empty text when it cannot be read.
std::string ReadText(const std::filesystem::path& path);
// Writes the file whole, creating its folder first.
void WriteText(const std::filesystem::path& path, const std::string& text);

// The bits of signals 1 to 31 in a mask line of /proc/<pid>/status text ("SigIgn:\t<hex>");
// all ones when the line is missing. Signals 32 and up are the C library's own: a program
// cannot change them, so an ignore inherited from the test's parent may stay there.
std::uint64_t OrdinarySignalBits(const std::string& status, const std::string& field);

// Forks a child that runs writer(ready): the writer calls ready() once its first write is
// done and then keeps writing. The child is SIGKILLed after a random delay of up to
// max_delay. True when it was killed while writing (not ended on its own or before ready).
bool KillWriterMidway(const std::function<void(const std::function<void()>& ready)>& writer,
                      std::chrono::microseconds max_delay, std::mt19937& rng);

// Polls pred every poll until it holds or timeout has passed; true when it held.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10),
                std::chrono::microseconds poll = std::chrono::milliseconds(10));

// The text of what f throws; empty when it throws nothing.
std::string ErrorOf(const std::function<void()>& f);

// A TCP port on 127.0.0.1 that was free a moment ago. It lies below the ephemeral range,
// so the outgoing connections of tests running meanwhile cannot take it as their source
// port before the program under test binds it.
int FreeLoopbackPort();

// Remembers the given variables and puts them back (or unsets them) when destroyed.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::initializer_list<const char*> names);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const char* name, const std::string& value);
  void Unset(const char* name);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder below base (the system temporary folder by default) holding appdata/,
// home/ and tmp/; APPDATA, HOME and TMPDIR point there, USERPROFILE and XDG_CONFIG_HOME
// are unset. Everything is restored and the folder removed when destroyed.
class PrivateHome {
 public:
  explicit PrivateHome(const std::filesystem::path& base = {});
  ~PrivateHome();
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  std::filesystem::path AppData() const { return root_ / "appdata"; }
  // APPDATA/Pendrel, the program's data directory (not created).
  std::filesystem::path DataDir() const { return root_ / "appdata" / "Pendrel"; }
  std::filesystem::path Home() const { return root_ / "home"; }
  std::filesystem::path Tmp() const { return root_ / "tmp"; }
  ScopedEnv& Env() { return env_; }

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
};

// Sends the process log to a file for the life of the object (without one: to an unnamed
// temporary file).
class CapturedLog {
 public:
  CapturedLog();
  explicit CapturedLog(const std::filesystem::path& file);
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  // Everything logged so far.
  std::string Text() const;
  // The same, one line each, line ends kept.
  std::vector<std::string> Lines() const;

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

// While it lives, every write that would grow a file of this process beyond bytes fails
// with EFBIG, as on a full disk (SIGXFSZ is ignored meanwhile). Pipes and sockets are not
// limited. Works as root, where an unwritable folder does not.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  struct rlimit saved_ {};
  struct sigaction saved_action_ {};
};

}  // namespace pendrel::test
