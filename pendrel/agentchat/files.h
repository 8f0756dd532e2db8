#pragma once
// The assistant's two files in a work directory's private folder: agent_config.json (one
// Config, searchApiKey protected, mode 0600) and agent_history.json (the Message list,
// oldest first, mode 0644). Both are replaced atomically and never written through a link
// (project/private_files.h); one that cannot be parsed is set aside before anything else
// happens to it, so a later save never destroys it.
//
// No locking here: the Manager serialises a work directory's history; the configuration
// has no lock (a save and a load may interleave, each file stays whole). data_dir is the
// program's data directory: it holds the remote work directories' mirrors and the key of
// the protected values.

#include <filesystem>
#include <string>
#include <vector>

#include "pendrel/agentchat/types.h"

namespace pendrel::agentchat {

inline constexpr const char* kConfigFileName = "agent_config.json";
inline constexpr const char* kHistoryFileName = "agent_history.json";

std::filesystem::path ConfigPath(const std::string& work_dir, const std::string& data_dir);
std::filesystem::path HistoryPath(const std::string& work_dir, const std::string& data_dir);

// The defaults overlaid by the file's fields. Never fails: a missing file gives the
// defaults, an unparsable one is set aside first; a protected key that does not unprotect
// here reads as no key.
Config ReadConfigFile(const std::filesystem::path& path, const std::string& data_dir);
// Throws common::Error when the folder or the file cannot be written or the key cannot be
// protected.
void WriteConfigFile(const std::filesystem::path& path, const std::string& data_dir,
                     const Config& config);

// The stored messages; empty when the file is missing or was set aside. Never fails.
std::vector<Message> ReadHistoryFile(const std::filesystem::path& path);
// Throws common::Error.
void WriteHistoryFile(const std::filesystem::path& path, const std::vector<Message>& history);
// A missing file is no error; another failure throws common::Error.
void DeleteHistoryFile(const std::filesystem::path& path);

}  // namespace pendrel::agentchat
