#pragma once
// The cloud configuration service's client: the user's account (register, login, refresh,
// logout) and named documents (kind, key, JSON payload, server version) read, written and
// deleted there. The login and the versions last seen are kept in cloud.json of the data
// directory (0600), both tokens protected with platform::ProtectSecret.
//
//   auto cloud = cloudsync::New(data_dir);
//   cloud->Login("https://cloud.example", "me", password);
//   cloud->Put("provider", "deepseek", bundle);
//   for (const auto& d : cloud->List("provider")) apply(d.key, d.payload);
//
// Tokens and passwords go only to the validated base: no redirect is followed and TLS is
// always verified. A stale access token is refreshed by one request at a time; the others
// wait for it, so a rotating refresh token is never sent twice. No log line carries a
// token or a password.
//
// Thread-safe: mu_ guards the state (and the save that follows each change); no network
// exchange runs under it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace common::http {
class Client;
}

namespace pendrel::cloudsync {

// The service's address when none is stored.
inline constexpr std::string_view kDefaultBase = "https://cloud.pendrel.dev";
// A base that early builds stored; it is replaced by the default at start.
inline constexpr std::string_view kOldLoopbackBase = "http://127.0.0.1:19831";
inline constexpr std::int64_t kRefreshMarginSeconds = 30;
// The longest reply body read from the service.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;

struct User {
  std::int64_t id = 0;
  std::string username;
  std::string display_name;
  std::string email;  // left out when empty
  bool operator==(const User&) const = default;
};
void to_json(common::Json& j, const User& u);
void from_json(const common::Json& j, User& u);

// The front end's view of the account.
struct State {
  std::string apiBase;
  bool loggedIn = false;
  std::optional<User> user;
  // Ids of the synced providers; null only when there is no client at all.
  std::optional<std::vector<std::string>> cloudProviders;
};
void to_json(common::Json& j, const State& s);

struct Document {
  std::string kind;
  std::string key;
  common::Json payload;
  std::int64_t version = 0;
  std::int64_t updated_at = 0;
};
void from_json(const common::Json& j, Document& d);

// The normalised base (trimmed, trailing "/" removed) or common::Error: "云端 API 地址无效",
// "非本机云端 API 必须使用 HTTPS" or "云端 API 仅支持 HTTPS".
std::string ValidateBase(std::string_view base);

class Client {
 public:
  using Clock = std::function<std::int64_t()>;  // Unix seconds

  explicit Client(std::filesystem::path data_dir);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  [[nodiscard]] State PublicState() const;
  void Register(const std::string& base, const std::string& username, const std::string& password,
                const std::string& display_name, const std::string& email);
  void Login(const std::string& base, const std::string& username, const std::string& password);
  // Tells the service (best effort) and forgets the login; the base stays.
  void Logout();
  // A real change of base logs out; the state is put back when it cannot be saved.
  void SetAPIBase(const std::string& base);
  [[nodiscard]] std::vector<Document> List(const std::string& kind);
  Document Put(const std::string& kind, const std::string& key, const common::Json& payload);
  void Delete(const std::string& kind, const std::string& key);
  [[nodiscard]] bool IsCloudProvider(const std::string& provider_id) const;

  const std::filesystem::path& FilePath() const { return file_; }
  // For tests: the time the token rule reads.
  void SetClock(Clock clock);

 private:
  struct DiskState {
    std::string apiBase;
    std::string accessToken;
    std::string refreshToken;
    std::int64_t accessExpiresAt = 0;
    std::optional<User> user;
    std::vector<std::pair<std::string, std::int64_t>> versions;  // in key order
  };

  friend std::shared_ptr<Client> New(const std::filesystem::path& data_dir);
  void load();
  void saveLocked();
  void authenticate(const std::string& path, const std::string& base, const common::Json& body);
  std::string ensureAccess();
  // One exchange; reply is filled when given. Throws common::Error with the user's text.
  void raw(const std::string& method, const std::string& url, const std::string& token,
           const std::optional<common::Json>& body, common::Json* reply) const;
  void request(const std::string& method, const std::string& path,
               const std::optional<common::Json>& body, common::Json* reply);
  std::int64_t now() const;
  std::int64_t* versionLocked(const std::string& key);

  mutable std::mutex mu_;
  // Held by the one request that refreshes; the others wait on it and then use its result.
  std::mutex refresh_mu_;
  const std::filesystem::path data_dir_;
  const std::filesystem::path file_;
  std::unique_ptr<common::http::Client> http_;
  DiskState state_;
  Clock clock_;
  // An unparsable cloud.json that could not be moved aside: it is never written over.
  bool keep_file_ = false;
};

// Loads (or creates) the client of a data directory. Never fails.
std::shared_ptr<Client> New(const std::filesystem::path& data_dir);

}  // namespace pendrel::cloudsync
