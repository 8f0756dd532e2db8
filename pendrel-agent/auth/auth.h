#pragma once
// The login at the relay's auth endpoint: POST <auth URL>/api/agent/auth with the agent id
// and key, answered with the relay's WebSocket address and a one-connection ticket.
// Thread-safe. The key and the ticket never appear in an error text.
//
//   pagent::auth::Result r = pagent::auth::Authenticate(url, id, key);  // throws

#include <string>

#include "common/error.h"

namespace pagent::auth {

// The longest login reply read; a longer one fails the login.
inline constexpr std::size_t kMaxReplyBytes = 1u << 20;

struct Result {
  std::string relay_url;
  std::string ticket;
};

// A reply outside 200-299: "auth failed: HTTP <status>: <body>".
class HTTPError : public common::Error {
 public:
  HTTPError(int status, std::string body);
  int StatusCode;
  std::string Body;
};

// Throws HTTPError, or common::Error: "auth network error: <cause>", "auth response
// decode error: <cause>", "auth: refusing plain http to <host> (use https)" for a
// non-loopback host over plain HTTP, which would send the key in the clear.
Result Authenticate(const std::string& auth_url, const std::string& agent_id,
                    const std::string& key);

// True for localhost, 127.0.0.0/8 and ::1 (with or without brackets).
bool IsLoopbackHost(std::string_view host);
// The host of an http(s) or ws(s) URL (brackets removed), empty when there is none.
std::string UrlHost(std::string_view url);

}  // namespace pagent::auth
