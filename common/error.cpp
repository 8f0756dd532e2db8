#include "common/error.h"

#include <cstring>

namespace common {

Error Error::Wrap(std::string_view context, const std::exception& cause) {
  return Wrap(context, std::string_view(cause.what()));
}

Error Error::Wrap(std::string_view context, std::string_view cause) {
  std::string text;
  text.reserve(context.size() + 2 + cause.size());
  text.append(context).append(": ").append(cause);
  return Error(text);
}

Error Error::FromErrno(std::string_view context, int errnum) {
  // strerror_r's GNU form returns the text, which may not be buf.
  char buf[256];
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Wrap(context, std::string_view(text));
}

}  // namespace common
