// Published vectors: RFC 7748 (X25519), RFC 5869 (HKDF-SHA256), the XChaCha20-Poly1305
// draft, and Project Wycheproof's files, read unchanged from their folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/json.h"
#include "pendrel-agent/crypto/cipher.h"
#include "pendrel-agent/crypto/keys.h"
#include "tests/support/test_support.h"
#include "test_paths.h"

namespace pagent::crypto {
namespace {

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

Key32 K(std::string_view hex) {
  std::string b = Unhex(hex);
  EXPECT_EQ(b.size(), kKeyBytes);
  Key32 k{};
  std::copy(b.begin(), b.begin() + std::min(b.size(), k.size()), k.begin());
  return k;
}

std::string Hex(const Key32& k) { return common::HexEncode(View(k)); }

common::Json Wycheproof(const char* name) {
  std::filesystem::path path = std::filesystem::path(WYCHEPROOF_DIR) / name;
  std::string text = pendrel::test::ReadText(path);
  if (text.empty()) ADD_FAILURE() << "missing vector file " << path;
  return text.empty() ? common::Json::object() : common::ParseJson(text);
}

TEST(Rfc7748, FunctionVectorsAndIterations) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(X25519(K(c.scalar), K(c.u))), c.out) << c.scalar;

  // k = u = 9; each round k, u = X25519(k, u), k.
  Key32 k = K("0900000000000000000000000000000000000000000000000000000000000000");
  Key32 u = k;
  for (int i = 1; i <= 1000; ++i) {
    Key32 next = X25519(k, u);
    u = k;
    k = next;
    if (i == 1) EXPECT_EQ(Hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
  }
  EXPECT_EQ(Hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(Rfc7748, DiffieHellman) {
  Key32 alice = K("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = K("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(X25519Base(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(X25519Base(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(Hex(X25519(alice, X25519Base(bob))), shared);
  EXPECT_EQ(Hex(X25519(bob, X25519Base(alice))), shared);
}

TEST(Rfc5869, Sha256Cases) {
  std::string ikm22(22, '\x0b');
  std::string a2_ikm, a2_salt, a2_info;
  for (int i = 0; i < 80; ++i) {
    a2_ikm.push_back(static_cast<char>(i));
    a2_salt.push_back(static_cast<char>(0x60 + i));
    a2_info.push_back(static_cast<char>(0xb0 + i));
  }
  struct Case {
    const char* name;
    std::string ikm, salt, info;
    std::size_t len;
    const char* okm;
  };
  const Case cases[] = {
      {"A.1", ikm22, Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", a2_ikm, a2_salt, a2_info, 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e"
       "590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3", ikm22, "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(common::HexEncode(HkdfSha256(c.ikm, c.salt, c.info, c.len)), c.okm) << c.name;
}

TEST(XChaChaDraft, A31) {
  Key32 key = K("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::string nonce = Unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::string aad = Unhex("50515253c0c1c2c3c4c5c6c7");
  std::string msg =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  std::string box;
  AeadSeal(key, nonce, aad, msg, box);
  EXPECT_EQ(common::HexEncode(box),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3"
            "a82f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2b"
            "c369488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::string plain;
  ASSERT_TRUE(AeadOpen(key, nonce, aad, box, plain));
  EXPECT_EQ(plain, msg);
}

TEST(Wycheproof, X25519) {
  common::Json doc = Wycheproof("x25519_test.json");
  int checked = 0;
  for (const auto& group : doc.value("testGroups", common::Json::array())) {
    for (const auto& t : group["tests"]) {
      const std::string shared = t["shared"].get<std::string>();
      Key32 priv = K(t["private"].get<std::string>());
      Key32 pub = K(t["public"].get<std::string>());
      if (shared == std::string(64, '0')) {
        // Low-order points: the all-zero result is refused, never used as a key.
        EXPECT_ANY_THROW(X25519(priv, pub)) << "tcId " << t["tcId"];
      } else {
        EXPECT_EQ(Hex(X25519(priv, pub)), shared) << "tcId " << t["tcId"];
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc.value("numberOfTests", -1));
}

TEST(Wycheproof, XChaCha20Poly1305) {
  common::Json doc = Wycheproof("xchacha20_poly1305_test.json");
  int checked = 0;
  for (const auto& group : doc.value("testGroups", common::Json::array())) {
    for (const auto& t : group["tests"]) {
      const std::string id = "tcId " + t["tcId"].dump();
      Key32 key = K(t["key"].get<std::string>());
      std::string nonce = Unhex(t["iv"].get<std::string>());
      std::string aad = Unhex(t["aad"].get<std::string>());
      std::string msg = Unhex(t["msg"].get<std::string>());
      std::string box = Unhex(t["ct"].get<std::string>()) + Unhex(t["tag"].get<std::string>());
      std::string plain;
      const bool opened = AeadOpen(key, nonce, aad, box, plain);
      if (t["result"] == "valid") {
        EXPECT_TRUE(opened) << id;
        EXPECT_EQ(plain, msg) << id;
        std::string sealed;
        AeadSeal(key, nonce, aad, msg, sealed);
        EXPECT_EQ(sealed, box) << id;
      } else {
        EXPECT_FALSE(opened) << id;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc.value("numberOfTests", -1));
}

TEST(Wycheproof, HkdfSha256) {
  common::Json doc = Wycheproof("hkdf_sha256_test.json");
  int checked = 0;
  for (const auto& group : doc.value("testGroups", common::Json::array())) {
    for (const auto& t : group["tests"]) {
      const std::string id = "tcId " + t["tcId"].dump();
      std::string ikm = Unhex(t["ikm"].get<std::string>());
      std::string salt = Unhex(t["salt"].get<std::string>());
      std::string info = Unhex(t["info"].get<std::string>());
      auto size = t["size"].get<std::size_t>();
      if (t["result"] == "valid") {
        EXPECT_EQ(common::HexEncode(HkdfSha256(ikm, salt, info, size)), t["okm"]) << id;
      } else {
        EXPECT_ANY_THROW(HkdfSha256(ikm, salt, info, size)) << id;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, doc.value("numberOfTests", -1));
}

}  // namespace
}  // namespace pagent::crypto
