/*
 * Works out what was really missing after an exec failed with "not found". The constructor walks
 * the same candidate files the child tried and looks for one that exists but whose "#!"
 * interpreter does not. If it finds one, the interpreter becomes the command and the file the
 * script; otherwise the command stays argv0.
 */
#include "pendrel/platform/command_not_found.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "common/fd.h"
#include "pendrel/platform/child_exec.h"

namespace pendrel::platform {
namespace {

// The kernel reads at most this much of a "#!" line.
constexpr std::size_t kShebangMaxBytes = 256;

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The interpreter that the file's "#!" line names, or nothing.
std::optional<std::string> ShebangInterpreter(const std::string& path) {
  common::UniqueFd fd(common::OpenNoIntr(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  char buf[kShebangMaxBytes];
  ssize_t n;
  do {
    n = ::read(fd.Get(), buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 2 || buf[0] != '#' || buf[1] != '!') return std::nullopt;
  const std::string_view line(buf + 2, static_cast<std::size_t>(n) - 2);
  const std::size_t begin = line.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  const std::size_t end = line.find_first_of(" \t\r\n", begin);
  // No delimiter in a full 256-byte read means the name may be cut off. In a shorter file the name
  // simply runs to the end of the data.
  if (end == std::string_view::npos && static_cast<std::size_t>(n) == sizeof buf) {
    return std::nullopt;  // longer than the kernel reads: not the reason
  }
  const std::string_view interpreter = line.substr(begin, end - begin);
  // Happens for "#!\n": begin and end both land on the newline.
  if (interpreter.empty()) return std::nullopt;
  return std::string(interpreter);
}

}  // namespace

CommandNotFound::CommandNotFound(std::string_view context, std::string_view cause,
                                 const std::string& argv0, std::string_view search_path)
    : common::Error(common::Error::Wrap(context, cause)), context_(context), command_(argv0) {
  // The first candidate with a missing interpreter wins. Files whose interpreter exists, or that
  // have no "#!" line, are passed over.
  for (const std::string& candidate : SearchCandidates(argv0, search_path)) {
    if (!IsRegularFile(candidate)) continue;
    // The program is there: exec found no interpreter for it.
    if (auto interpreter = ShebangInterpreter(candidate); interpreter && !Exists(*interpreter)) {
      command_ = std::move(*interpreter);
      script_ = candidate;
      return;
    }
  }
  if (argv0.find('/') == std::string::npos) search_path_ = search_path;
}

}  // namespace pendrel::platform
