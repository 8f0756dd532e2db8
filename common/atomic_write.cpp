#include "common/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <thread>

#include "common/random.h"

namespace common {
namespace {

constexpr std::size_t kTempSuffixBytes = 8;  // random bytes in a default temporary name
// A 64-bit random name never collides in practice; the bound only stops a broken folder
// (or a naming function) from looping.
constexpr int kCreateAttempts = 16;
constexpr mode_t kTempCreateMode = 0600;  // narrowed to options.mode by fchmod once made

std::string DefaultTempName(const std::string& name) {
  return "." + name + ".tmp-" + RandomHex(kTempSuffixBytes);
}

// Creates the temporary file exclusively, so two writes never share one and a link at its
// name is never followed.
UniqueFd CreateTemp(int dir, const std::string& name, const AtomicWriteOptions& options,
                    ReplaceResult& result) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    result.temp = options.temp_name ? options.temp_name() : DefaultTempName(name);
    UniqueFd fd(OpenAtNoIntr(dir, result.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                             kTempCreateMode));
    if (fd.Valid() || errno != EEXIST) {
      if (!fd.Valid()) result.err = errno;
      return fd;
    }
  }
  result.err = EEXIST;
  return {};
}

// Gives the mode (fchmod, so the umask does not narrow it), writes, flushes and closes.
int Fill(UniqueFd& fd, std::string_view data, const AtomicWriteOptions& options) {
  if (::fchmod(fd.Get(), options.mode) != 0 && !options.mode_best_effort) return errno;
  if (int err = WriteAll(fd.Get(), data)) return err;
  if (::fsync(fd.Get()) != 0) return errno;
  if (fd.Close() != 0) return errno;
  return 0;
}

// Returns 0 or the errno of the last attempt. A virus scanner or indexer briefly holding
// the target made renames fail on the first platform; callers that kept that retry ask
// for it.
int Rename(int dir, const std::string& from, const std::string& to,
           const AtomicWriteOptions& options) {
  int err = 0;
  for (int attempt = 0; attempt < options.rename_attempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(options.rename_retry_delay);
    if (::renameat(dir, from.c_str(), dir, to.c_str()) == 0) return 0;
    err = errno;
  }
  return err;
}

ReplaceResult& Failed(ReplaceResult& result, ReplaceStep step, int err) {
  result.step = step;
  result.err = err;
  return result;
}

}  // namespace

ReplaceResult ReplaceInFolder(int dir, const std::string& name, std::string_view data,
                              const AtomicWriteOptions& options) {
  ReplaceResult result;
  UniqueFd out = CreateTemp(dir, name, options, result);
  if (!out.Valid()) return Failed(result, ReplaceStep::kCreate, result.err);
  if (int err = Fill(out, data, options)) {
    ::unlinkat(dir, result.temp.c_str(), 0);
    return Failed(result, ReplaceStep::kFill, err);
  }
  // A path-only reference: no read access needed, and opening never blocks (a FIFO).
  UniqueFd replaced(options.on_replaced ? OpenAtNoIntr(dir, name.c_str(), O_PATH | O_NOFOLLOW)
                                        : -1);
  if (int err = Rename(dir, result.temp, name, options)) {
    ::unlinkat(dir, result.temp.c_str(), 0);
    return Failed(result, ReplaceStep::kRename, err);
  }
  if (replaced.Valid()) options.on_replaced(std::move(replaced));
  // Some file systems cannot flush a folder; the rename itself has then been done.
  if (::fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return Failed(result, ReplaceStep::kFlush, errno);
  }
  return result;
}

}  // namespace common
