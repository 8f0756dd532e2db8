#pragma once
// The responder's half of the end-to-end handshake, version 2: one AgentHandshake per
// hello, asked once for the reply and finished once. The session keys come from
// X25519(eph, client eph) and X25519(static, client eph) through HKDF-SHA256 over a
// transcript hash of the client id and the three public keys. One thread per handshake.
//
//   AgentHandshake hs(static_key);                 // throws common::Error
//   HandshakeReply reply = hs.HandleHello(hello);  // throws on a bad hello
//   SessionKeys keys = hs.Finish();                // throws on a low-order point

#include <cstdint>
#include <memory>
#include <string>

#include "common/json.h"
#include "pendrel-agent/crypto/keys.h"

namespace pagent::crypto {

inline constexpr int kProtocolVersion = 2;
// Fixed values both ends of the protocol share.
inline constexpr std::string_view kTranscriptLabel = "pendrel-e2e-tx2";
inline constexpr std::string_view kClientToAgentLabel = "pendrel-e2e-c2a-key";
inline constexpr std::string_view kAgentToClientLabel = "pendrel-e2e-a2c-key";

struct HandshakeHello {
  std::string type;
  std::string client_id;
  std::int64_t version = 0;
  std::string eph_pub;  // base64 text as received
};
// Reads the top-level keys of an "e2e_hello" frame. Throws common::Error on a key of the
// wrong type.
HandshakeHello DecodeHello(const common::Json& frame);

struct HandshakeReply {
  std::string client_id;
  std::string eph_pub;     // base64
  std::string static_pub;  // base64
  common::Json ToJson() const;  // {"type":"e2e_reply", ...}
};

// Both directions' keys, wiped when destroyed.
struct SessionKeys {
  Key32 client_to_agent{};
  Key32 agent_to_client{};
  SessionKeys() = default;
  ~SessionKeys() {
    Wipe(client_to_agent);
    Wipe(agent_to_client);
  }
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;
  SessionKeys(SessionKeys&& o) noexcept;
};

class AgentHandshake {
 public:
  // Throws "static key required" without a key.
  explicit AgentHandshake(std::shared_ptr<const StaticKey> static_key);
  ~AgentHandshake();
  AgentHandshake(const AgentHandshake&) = delete;
  AgentHandshake& operator=(const AgentHandshake&) = delete;

  // Checks, in order: not finished, version 2, a 32-byte eph_pub, a client id.
  HandshakeReply HandleHello(const HandshakeHello& hello);
  // The two keys; "HandleHello must be called first", "dh1: ...", "dh2: ...".
  SessionKeys Finish();
  const Key32& StaticPub() const { return static_->Public; }
  // Tests fix the ephemeral key to reproduce a transcript.
  void SetEphemeralForTest(const Key32& priv);

 private:
  std::shared_ptr<const StaticKey> static_;
  Key32 eph_priv_{};
  Key32 eph_pub_{};
  Key32 c_pub_{};
  bool has_c_pub_ = false;
  std::string c_id_;
  bool finished_ = false;
};

// The key schedule; Finish's last step, public for the vector tests.
SessionKeys DeriveSessionKeys(const Key32& dh1, const Key32& dh2, std::string_view client_id,
                              const Key32& client_eph, const Key32& agent_eph,
                              const Key32& agent_static);

}  // namespace pagent::crypto
