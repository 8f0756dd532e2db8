#pragma once
// Remote file access: listing and reading files of a topic's work directory for a remote
// client, and storing files the client uploads. Every path is confined to the topic: a
// relative one resolves against the topic's work directory, and the real path (links
// followed) must lie inside it and outside the program's data directory. Reads take
// regular files only, the first 512 KiB at most, and never wait on a FIFO or device.
// Each function builds the whole reply message.
//
//   auto place = TopicFolder::Of(work_dir, data_dir);        // nullopt: not a local topic
//   common::Json reply = ReadRemoteFile(place, "req-1", "src/main.cpp");
//
// No state; callable from any thread.

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace pagent::bridge {

inline constexpr std::size_t kMaxReadBytes = std::size_t{512} << 10;
inline constexpr std::size_t kMaxUploadBytes = std::size_t{10} << 20;
inline constexpr const char* kUploadFolder = "pendrel-remote-uploads";
inline constexpr const char* kOutsideTopic = "path outside the topic's work directory";

// The folder a topic's file requests are confined to.
struct TopicFolder {
  std::filesystem::path work_dir;  // absolute, exists
  std::filesystem::path data_dir;  // never reachable, even below work_dir
  // nullopt when work_dir is no local folder (empty, relative, an ssh:// address, missing).
  static std::optional<TopicFolder> Of(const std::string& work_dir,
                                       const std::filesystem::path& data_dir);
};

// "fs_list_response": entries sorted by name; a folder that cannot be read lists nothing;
// a refused path also carries `error`. An empty path lists ".".
common::Json ListRemoteFolder(const std::optional<TopicFolder>& topic, const std::string& topic_id,
                              const std::string& path);

// "fs_read_response": the first kMaxReadBytes of the file, gzipped and base64, or `error`.
common::Json ReadRemoteFile(const std::optional<TopicFolder>& topic, const std::string& request_id,
                            const std::string& path);

// "file_upload_ack": stores the decoded bytes as "<request id>_<file name>" directly in
// base/kUploadFolder (base: the private temporary folder) and answers its full path, or
// `error`. Never writes through a link.
common::Json StoreUpload(const std::filesystem::path& base, const std::string& request_id,
                         const std::string& topic_id, const std::string& filename,
                         const std::string& data_b64);

// The stored file's name: the last element of filename (either separator, a drive prefix
// dropped; "upload.png" when empty or "."), after the request id with "/", "\" and ":"
// as "_"; NUL removed from both.
std::string UploadFileName(const std::string& request_id, const std::string& filename);

}  // namespace pagent::bridge
