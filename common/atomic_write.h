#pragma once
// The one atomic replacement of a file: a temporary file created exclusively in the
// target's folder (never through a link), given its mode, written, flushed and closed,
// renamed over the target, then the folder flushed, so a reader or a start after a crash
// finds the old or the new content in full. The path forms (WriteFileAtomic in
// fileio.h, WriteFileAtomicBelow, WriteConfined, the topic store) open the folder and
// call ReplaceInFolder; nothing is looked up by path after that.
//
//   common::AtomicWriteOptions options{.mode = 0600};
//   common::ReplaceResult r = common::ReplaceInFolder(dir_fd, "token", data, options);
//   if (r.err != 0) ... r.step tells which step failed ...
//
// Thread-safe for distinct targets; callers serialise writes to one target.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/fd.h"

namespace common {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // Names the temporary file (called again when a name is taken); empty gives
  // "." + name + ".tmp-" + 16 hex digits.
  std::function<std::string()> temp_name = nullptr;
  // A rename that fails is tried again up to this many attempts in all, retry_delay apart.
  int rename_attempts = 1;
  std::chrono::milliseconds rename_retry_delay{0};
  // A failed fchmod only narrows the file to what the umask left; when true it does not
  // fail the write.
  bool mode_best_effort = false;
  // Given a path-only descriptor of the file about to be replaced (when there is one), so
  // its last reference can be dropped elsewhere; called only when the rename succeeded.
  std::function<void(UniqueFd)> on_replaced = nullptr;
};

// The step a replacement failed at.
enum class ReplaceStep { kNone, kCreate, kFill, kRename, kFlush };

struct ReplaceResult {
  int err = 0;  // 0, or the errno of the failed step
  ReplaceStep step = ReplaceStep::kNone;
  std::string temp;  // the temporary file's name inside the folder
};

// Replaces name inside the opened folder dir with data as described above. On a failure
// before the rename the temporary file is removed and the target is untouched; a failed
// flush (step kFlush) comes after the rename. Folders whose file system cannot be flushed
// count as flushed.
[[nodiscard]] ReplaceResult ReplaceInFolder(int dir, const std::string& name, std::string_view data,
                                            const AtomicWriteOptions& options);

}  // namespace common
