#pragma once
// common::Error: the one exception type of the three programs. Its text is what the user
// sees; a cause is wrapped as "context: cause". Thread-safe as any value type.

#include <stdexcept>
#include <string>
#include <string_view>

namespace common {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}

  // "context: cause" from a context sentence and a caught exception.
  static Error Wrap(std::string_view context, const std::exception& cause);
  // "context: cause" from a context sentence and a cause text.
  static Error Wrap(std::string_view context, std::string_view cause);
  // "context: strerror(errnum)", for failed OS calls.
  static Error FromErrno(std::string_view context, int errnum);
};

}  // namespace common
