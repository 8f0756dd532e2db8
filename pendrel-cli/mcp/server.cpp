// placeholder
#include "pendrel-cli/mcp/server.h"

namespace pcli::mcp {
struct Server::Impl {};
Server::Server(std::string) : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;
void Server::Run(int, int) {}
}  // namespace pcli::mcp
