#pragma once
// File-name wildcards as people type them on the desktop's home platform: "*" any run of
// characters except a backslash, "?" one such character, "[abc]", "[a-z]" and "[^a-z]"
// one character of (or outside) the set. A backslash is an ordinary character. The
// pattern must match the whole text; a malformed pattern ("[x", "[]", "[^]") matches
// nothing. Works on code points, not bytes.

#include <string_view>

namespace common {

bool WildcardMatch(std::string_view pattern, std::string_view text);

// True when the pattern holds one of "*", "?" and "[".
bool HasWildcard(std::string_view pattern);

}  // namespace common
