#pragma once
// A stand-in server below tests/peers run by node that prints its port as its first line,
// and the plain-HTTP calls of its control paths (/__requests and the like).

#include <string>
#include <vector>

#include "pendrel/platform/process.h"

namespace pendrel::test {

struct NodeServer {
  platform::Process process;
  int port = 0;
};

// Starts node on script (a path below the source tree) with args and waits for the port;
// throws common::Error when it prints none in time.
NodeServer StartNodeServer(const std::string& script, const std::vector<std::string>& args = {});

// A request that must answer 200; returns the body, throws common::Error otherwise.
std::string ControlCall(const std::string& method, const std::string& url,
                        const std::string& body = "");

}  // namespace pendrel::test
