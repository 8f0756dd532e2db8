#pragma once
// Process helpers of the Claude Code session-id detection: the "node" processes below a
// process, whether a process is alive, and whether two paths name the same folder.
// Processes are read from /proc (this user's only). Stateless; any thread.

#include <string>
#include <vector>

namespace pendrel::session {

// Every process whose executable is "node" below root at any depth, nearer generations first; root
// itself is never in the list. Empty when the process list cannot be read.
std::vector<int> findNodeDescendants(int root);

// True while a process with that id exists and has not exited (a zombie has).
bool isProcessAlive(int pid);

// True when both paths, cleaned and resolved through symbolic links, are the same text
// or name the same existing file (same device and inode).
bool pathsEqual(const std::string& a, const std::string& b);

}  // namespace pendrel::session
