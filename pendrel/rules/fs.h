#pragma once
// The file access that rule-file generation writes through: paths relative to a project
// root, with "/" or "\" as separator. Implementations: app::localProjFS (local disk) and
// the SFTP one of remote work directories.

#include <string>
#include <string_view>

namespace pendrel::rules {

class FS {
 public:
  virtual ~FS() = default;
  // The whole file. Throws common::Error when it cannot be read (a missing file too).
  virtual std::string Read(std::string_view rel) = 0;
  // Creates missing parent folders (0755), then creates or replaces the file (0644 for a
  // new file). Throws common::Error on failure.
  virtual void Write(std::string_view rel, std::string_view data) = 0;
};

// rel with every "\" turned into "/", cleaned ("." and ".." resolved, duplicate "/"
// dropped). Throws common::Error ("路径 %q 超出项目目录") when it is absolute, empty
// or leaves the root, so no implementation ever writes outside the project.
std::string CleanRelPath(std::string_view rel);

}  // namespace pendrel::rules
