/*
 * Connects one bridge client, serves MCP requests on two descriptors until input ends, then closes
 * the client. Tool arguments name a topic by full id, short id or name; resolveID turns that into
 * the full id through a mutex-guarded copy of the topic list, refetched when it is too old. The
 * mutex covers reading and replacing the copy, not the bridge call between them.
 */
#include "pendrel-cli/mcp/server.h"

#include <cctype>
#include <utility>

#include "common/error.h"
#include "common/unicase.h"
#include "pendrel-cli/mcp/server_impl.h"

namespace pcli::mcp {

namespace {

// 8-4-4-4-12 hexadecimal digits of either case.
bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash_pos = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_pos ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// Three passes make an id match win over a short id, and a short id over a name, whatever the
// order of the topics. Ids compare exactly, names without case. The result points into the
// caller's vector and is valid until that is changed or destroyed.
const bridge::Topic* FindTopic(const std::vector<bridge::Topic>& topics, const std::string& v) {
  for (const auto& t : topics) {
    if (t.id == v) return &t;
  }
  for (const auto& t : topics) {
    if (t.short_id == v) return &t;
  }
  for (const auto& t : topics) {
    if (common::EqualFold(t.name, v)) return &t;
  }
  return nullptr;
}

}  // namespace

Server::Impl::Impl(std::string url)
    : client(exec, std::move(url), [this](const bridge::Event& ev) { handleEvent(ev); }) {}

std::string Server::Impl::callRPC(std::string_view method, const std::optional<Json>& params) {
  return client.CallWithTimeout(method, params, kCallTimeout);
}

std::vector<bridge::Topic> Server::Impl::fetchTopics() {
  const std::string raw = client.CallWithTimeout("ListTopics", std::nullopt, kCallTimeout);
  try {
    return bridge::DecodeTopicList(raw);
  } catch (const common::Error& e) {
    throw common::Error::Wrap("解析话题列表失败", e);
  }
}

std::vector<bridge::Topic> Server::Impl::fetchTopicsCached(std::chrono::milliseconds max_age,
                                                           bool* fresh) {
  {
    std::lock_guard lock(topicsCacheMu);
    if (topicsCache && std::chrono::steady_clock::now() - topicsCacheAt < max_age) {
      if (fresh) *fresh = false;
      return *topicsCache;
    }
  }
  std::vector<bridge::Topic> list = fetchTopics();  // never under the lock
  {
    std::lock_guard lock(topicsCacheMu);
    topicsCache = list;
    topicsCacheAt = std::chrono::steady_clock::now();
  }
  if (fresh) *fresh = true;
  return list;
}

void Server::Impl::invalidateTopicsCache() {
  std::lock_guard lock(topicsCacheMu);
  topicsCache.reset();
}

std::string Server::Impl::resolveID(const Json& args) {
  std::string value;
  if (args.is_object() && args.contains("topic_id") && args["topic_id"].is_string()) {
    value = args["topic_id"].get<std::string>();
  }
  if (value.empty()) throw common::Error("topic_id 不能为空");
  // A full id goes out without a lookup and costs no list fetch; whether such a topic exists is
  // left to the bridge.
  if (IsCanonicalUUID(value)) return value;
  bool fresh = false;
  std::vector<bridge::Topic> topics = fetchTopicsCached(kResolveMaxAge, &fresh);
  const bridge::Topic* t = FindTopic(topics, value);
  // A list fetched just now would miss again, so the second look is for a held one. The age limit
  // of 0 ms refuses any held list, since no age is below zero.
  if (t == nullptr && !fresh) {
    // A topic made since the list was held: look once more in a fresh list.
    topics = fetchTopicsCached(std::chrono::milliseconds(0));
    t = FindTopic(topics, value);
  }
  if (t == nullptr) throw common::Error("未找到话题: " + value);
  return t->id;
}

Server::Server(std::string bridge_url) : impl_(std::make_unique<Impl>(std::move(bridge_url))) {}

Server::~Server() = default;

void Server::Run(int in_fd, int out_fd) {
  impl_->client.SetAutoReconnect(true);
  impl_->client.Connect();
  RpcServer rpc({"pendrel-cli", "1.0.0"}, impl_->Tools());
  rpc.Serve(in_fd, out_fd);
  impl_->client.Close();
}

}  // namespace pcli::mcp
