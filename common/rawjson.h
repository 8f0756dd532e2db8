#pragma once
// JSON values kept as the exact text they arrived in, for passing a peer's result on
// byte for byte and for rewriting a document member by member.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

// The members of a JSON object text, in document order: each key (decoded) with the raw
// text of its value, exactly as it stands in the input. Throws common::Error when the
// text is not one valid JSON object (blanks around it allowed).
std::vector<std::pair<std::string, std::string>> RawMembers(std::string_view text);

// The elements of a JSON array text, each as its raw text. Throws common::Error when the
// text is not one valid JSON array.
std::vector<std::string> RawElements(std::string_view text);

}  // namespace common
