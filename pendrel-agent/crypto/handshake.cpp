#include "pendrel-agent/crypto/handshake.h"

#include <openssl/sha.h>

#include <fmt/format.h>

#include "common/encoding.h"
#include "common/error.h"

namespace pagent::crypto {

namespace {

std::string HelloText(const common::Json& frame, const char* key) {
  auto it = frame.find(key);
  if (it == frame.end() || it->is_null()) return "";
  if (!it->is_string()) throw common::Error(fmt::format("{}: want a string", key));
  return it->get<std::string>();
}

}  // namespace

HandshakeHello DecodeHello(const common::Json& frame) {
  if (!frame.is_object()) throw common::Error("e2e_hello: not an object");
  HandshakeHello h;
  h.type = HelloText(frame, "type");
  h.client_id = HelloText(frame, "client_id");
  h.eph_pub = HelloText(frame, "eph_pub");
  auto v = frame.find("version");
  if (v != frame.end() && !v->is_null()) {
    if (!v->is_number_integer()) throw common::Error("version: want an integer");
    h.version = v->get<std::int64_t>();
  }
  return h;
}

common::Json HandshakeReply::ToJson() const {
  return {{"type", "e2e_reply"},
          {"client_id", client_id},
          {"eph_pub", eph_pub},
          {"static_pub", static_pub}};
}

SessionKeys::SessionKeys(SessionKeys&& o) noexcept
    : client_to_agent(o.client_to_agent), agent_to_client(o.agent_to_client) {
  Wipe(o.client_to_agent);
  Wipe(o.agent_to_client);
}

AgentHandshake::AgentHandshake(std::shared_ptr<const StaticKey> static_key)
    : static_(std::move(static_key)) {
  if (!static_) throw common::Error("static key required");
  eph_priv_ = RandomKey();
  try {
    eph_pub_ = X25519Base(eph_priv_);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("derive eph pub", e);
  }
}

AgentHandshake::~AgentHandshake() { Wipe(eph_priv_); }

void AgentHandshake::SetEphemeralForTest(const Key32& priv) {
  eph_priv_ = priv;
  eph_pub_ = X25519Base(eph_priv_);
}

HandshakeReply AgentHandshake::HandleHello(const HandshakeHello& hello) {
  if (finished_) throw common::Error("handshake already finished");
  if (hello.version != kProtocolVersion)
    throw common::Error(fmt::format("unsupported e2e version: {} (expect {})", hello.version,
                                    kProtocolVersion));
  std::string pub;
  try {
    pub = common::Base64Decode(hello.eph_pub);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("decode eph_pub", e);
  }
  if (pub.size() != kKeyBytes)
    throw common::Error(fmt::format("malformed eph_pub length: {}", pub.size()));
  if (hello.client_id.empty()) throw common::Error("client_id required");
  std::copy(pub.begin(), pub.end(), c_pub_.begin());
  has_c_pub_ = true;
  c_id_ = hello.client_id;
  return HandshakeReply{c_id_, common::Base64Encode(View(eph_pub_)),
                        common::Base64Encode(View(static_->Public))};
}

SessionKeys AgentHandshake::Finish() {
  if (!has_c_pub_) throw common::Error("HandleHello must be called first");
  Key32 dh1, dh2;
  try {
    dh1 = X25519(eph_priv_, c_pub_);
  } catch (const std::exception& e) {
    throw common::Error::Wrap("dh1", e);
  }
  try {
    dh2 = X25519(static_->Private, c_pub_);
  } catch (const std::exception& e) {
    Wipe(dh1);
    throw common::Error::Wrap("dh2", e);
  }
  SessionKeys keys = DeriveSessionKeys(dh1, dh2, c_id_, c_pub_, eph_pub_, static_->Public);
  Wipe(dh1);
  Wipe(dh2);
  Wipe(eph_priv_);
  finished_ = true;
  return keys;
}

SessionKeys DeriveSessionKeys(const Key32& dh1, const Key32& dh2, std::string_view client_id,
                              const Key32& client_eph, const Key32& agent_eph,
                              const Key32& agent_static) {
  std::string ikm;
  ikm.reserve(2 * kKeyBytes);
  ikm.append(View(dh1));
  ikm.append(View(dh2));
  std::string transcript;
  transcript.append(kTranscriptLabel);
  transcript.append(client_id);
  transcript.append(View(client_eph));
  transcript.append(View(agent_eph));
  transcript.append(View(agent_static));
  unsigned char h[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size(), h);
  const std::string_view hash(reinterpret_cast<const char*>(h), sizeof h);

  SessionKeys keys;
  auto derive = [&](std::string_view label, Key32& out) {
    std::string info(label);
    info.append(hash);
    std::string okm = HkdfSha256(ikm, "", info, kKeyBytes);
    std::copy(okm.begin(), okm.end(), out.begin());
    Wipe(okm);
  };
  derive(kClientToAgentLabel, keys.client_to_agent);
  derive(kAgentToClientLabel, keys.agent_to_client);
  Wipe(ikm);
  return keys;
}

}  // namespace pagent::crypto
