/*
 * Keeps an assistant's configuration and message history as JSON files below a folder derived from
 * the work and data directories. Both readers go through ReadStoreFile, where null stands for a
 * missing, blank or unusable file, and then fall back to defaults or an empty list. Both writers
 * go through WriteStoreFile. The search key is protected on the way out and unprotected on the way
 * in, so callers handle only its plain form.
 */
#include "pendrel/agentchat/files.h"

#include <cerrno>
#include <system_error>

#include "common/error.h"
#include "common/fileio.h"
#include "common/json.h"
#include "common/log.h"
#include "pendrel/platform/secret.h"
#include "pendrel/project/paths.h"
#include "pendrel/project/private_files.h"

namespace pendrel::agentchat {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kConfigMode = 0600;  // it may hold the search key
constexpr mode_t kHistoryMode = 0644;

// Empty text counts as blank too, so a file that was created but never filled is treated as
// missing and is not set aside.
bool IsBlank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The file's parsed content; null when it is missing or blank, or (once set aside) when
// accept refused it or it does not parse.
template <typename Accept>
common::Json ReadStoreFile(const fs::path& path, Accept accept) {
  std::string content;
  try {
    if (!common::ReadFileIfExists(path, content) || IsBlank(content)) return nullptr;
    common::Json j = common::ParseJson(content);
    accept(j);  // throws for a document of the wrong shape
    return j;
  } catch (const std::exception& e) {
    // Moving the file can fail as well; that is only logged, and the caller still gets null.
    try {
      const fs::path aside = common::SetAsideCorrupt(path);
      common::Log("agentchat", "unreadable {} set aside as {}: {}", path.string(), aside.string(),
                  e.what());
    } catch (const std::exception& move_error) {
      common::Log("agentchat", "unreadable {}: {}", path.string(), move_error.what());
    }
    return nullptr;
  }
}

// The folder comes first, since the file cannot be created without it. Errors of either step reach
// the caller.
void WriteStoreFile(const fs::path& path, const common::Json& j, mode_t mode) {
  project::MakePrivateDirs(path.parent_path(), kDirMode);
  project::WritePrivateFileAtomic(path, common::DumpPretty(j), mode);
}

}  // namespace

fs::path ConfigPath(const std::string& work_dir, const std::string& data_dir) {
  return fs::path(project::LocalPendrelDir(work_dir, data_dir)) / kConfigFileName;
}

fs::path HistoryPath(const std::string& work_dir, const std::string& data_dir) {
  return fs::path(project::LocalPendrelDir(work_dir, data_dir)) / kHistoryFileName;
}

Config ReadConfigFile(const fs::path& path, const std::string& data_dir) {
  Config config;
  const common::Json j = ReadStoreFile(path, [](const common::Json& doc) {
    if (!doc.is_object()) throw common::Error("不是 JSON 对象");
  });
  if (j.is_null()) return config;
  from_json(j, config);
  // A key stored in plain form is taken as it is. For a protected one, no value and an exception
  // both end as an empty key, so the other settings still load.
  if (platform::IsProtectedSecret(config.searchApiKey)) {
    try {
      config.searchApiKey =
          platform::UnprotectSecret(data_dir, config.searchApiKey).value_or(std::string());
    } catch (const std::exception&) {
      config.searchApiKey.clear();  // a refused key file: the user enters the key again
    }
  }
  return config;
}

void WriteConfigFile(const fs::path& path, const std::string& data_dir, const Config& config) {
  // A copy, so that the caller's config keeps the plain key. An empty key is stored empty and
  // stays recognisable as no key.
  Config stored = config;
  if (!stored.searchApiKey.empty()) {
    stored.searchApiKey = platform::ProtectSecret(data_dir, stored.searchApiKey);
  }
  WriteStoreFile(path, common::Json(stored), kConfigMode);
}

std::vector<Message> ReadHistoryFile(const fs::path& path) {
  std::vector<Message> history;
  // Converting inside the callback makes one bad message condemn the whole file, which is then set
  // aside. The messages before it are already in history: with a bad third entry two are left
  // over, and the null check below clears them.
  const common::Json j = ReadStoreFile(path, [&](const common::Json& doc) {
    if (!doc.is_array()) throw common::Error("不是 JSON 数组");
    for (const common::Json& m : doc) history.push_back(m.get<Message>());
  });
  if (j.is_null()) history.clear();
  return history;
}

void WriteHistoryFile(const fs::path& path, const std::vector<Message>& history) {
  common::Json j = common::Json::array();
  for (const Message& m : history) j.push_back(m);
  WriteStoreFile(path, j, kHistoryMode);
}

void DeleteHistoryFile(const fs::path& path) {
  std::error_code ec;
  // remove also returns false for a missing file, so the result alone does not mean failure; ec
  // has to hold an error other than a missing path.
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    throw common::Error::FromErrno("删除文件 " + path.string() + " 失败", ec.value());
  }
}

}  // namespace pendrel::agentchat
