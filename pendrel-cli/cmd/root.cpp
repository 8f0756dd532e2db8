// placeholder
#include "pendrel-cli/cmd/root.h"

namespace pcli::cmd {
int Execute(int, char**) { return 1; }
}  // namespace pcli::cmd
