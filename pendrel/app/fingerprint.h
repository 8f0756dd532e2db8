#pragma once
// The relay agent's current key fingerprint, asked from its local health endpoint.
// Any thread may call; each call is one blocking HTTP request with its own handle.

#include <chrono>
#include <string>

namespace pendrel::app {

inline constexpr int kDefaultAgentHealthPort = 19720;
// For the whole request: connecting, sending and reading the answer.
inline constexpr std::chrono::milliseconds kFingerprintTimeout{3000};

// The agentHealthPort setting, or the default when it is not positive.
int AgentHealthPort(int setting);

// GET http://127.0.0.1:<port>/e2e/fingerprint and the text "fingerprint" of the JSON
// object it answers, whatever the status code. Any failure (no agent, time-out, a body
// that is not such an object) gives the empty text; never throws.
std::string FetchAgentFingerprint(int port,
                                  std::chrono::milliseconds timeout = kFingerprintTimeout);

}  // namespace pendrel::app
