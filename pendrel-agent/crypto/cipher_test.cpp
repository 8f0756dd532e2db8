#include "pendrel-agent/crypto/cipher.h"

#include <gtest/gtest.h>

#include "common/error.h"
#include "tests/support/test_support.h"

namespace pagent::crypto {
namespace {

// A nonce with the given counter, for frames built by hand.
std::string WithCounter(const Sealed& s, std::uint64_t ctr) {
  std::string n = s.nonce;
  for (int i = 0; i < 8; ++i) n[i] = static_cast<char>((ctr >> (56 - 8 * i)) & 0xff);
  return n;
}

TEST(Cipher, CountersRiseFromZero) {
  Key32 key = RandomKey();
  SendCipher tx(key);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(NonceCounter(tx.Seal("x").nonce), i);
  Sealed a = tx.Seal("same"), b = tx.Seal("same");
  EXPECT_NE(a.nonce.substr(8), b.nonce.substr(8)) << "random tail must differ";
  EXPECT_EQ(a.box.size(), 4 + kTagBytes);
}

TEST(Cipher, CounterLimit) {
  SendCipher tx(RandomKey());
  tx.SetCounterForTest(kCounterLimit - 1);
  EXPECT_EQ(NonceCounter(tx.Seal("last").nonce), kCounterLimit - 1);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(pendrel::test::ErrorOf([&] { tx.Seal("over"); }),
              "counter limit exceeded, rekey required");
}

// Counter sequences a receiver sees, and which frames it refuses with which text.
TEST(Cipher, ReceiveOrderTable) {
  struct Step {
    std::uint64_t ctr;
    std::string error;  // empty: accepted
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"rising with gaps", {{0, ""}, {1, ""}, {5, ""}}},
      {"replay of last", {{0, ""}, {5, ""}, {5, "replay or out-of-order counter: got 5, last 5"}}},
      {"older", {{5, ""}, {3, "replay or out-of-order counter: got 3, last 5"}, {6, ""}}},
      {"first may be any", {{900, ""}, {901, ""}}},
  };
  for (const Case& c : cases) {
    Key32 key = RandomKey();
    SendCipher tx(key);
    RecvCipher rx(key);
    for (const Step& s : c.steps) {
      tx.SetCounterForTest(s.ctr);
      Sealed frame = tx.Seal("m");
      std::string err = pendrel::test::ErrorOf([&] { EXPECT_EQ(rx.Open(frame.nonce, frame.box), "m"); });
      EXPECT_EQ(err, s.error) << c.name << " ctr " << s.ctr;
    }
  }
}

TEST(Cipher, RefusedFrames) {
  Key32 key = RandomKey();
  SendCipher tx(key);
  Sealed good = tx.Seal("payload");
  std::string flipped = good.box;
  flipped[0] ^= 1;
  std::string bad_tag = good.box;
  bad_tag.back() ^= 1;
  struct Case {
    const char* name;
    std::string nonce, box;
    std::string error;
  };
  const Case cases[] = {
      {"12-byte nonce", good.nonce.substr(0, 12), good.box, "bad nonce length: 12"},
      {"tampered ciphertext", good.nonce, flipped, "aead open: message authentication failed"},
      {"tampered tag", good.nonce, bad_tag, "aead open: message authentication failed"},
      {"short box", good.nonce, "abc", "aead open: message authentication failed"},
      {"other counter in nonce", WithCounter(good, 7), good.box,
       "aead open: message authentication failed"},
  };
  for (const Case& c : cases) {
    RecvCipher rx(key);
    EXPECT_EQ(pendrel::test::ErrorOf([&] { rx.Open(c.nonce, c.box); }), c.error) << c.name;
    // A refused frame records nothing: the genuine one still opens.
    EXPECT_EQ(rx.Open(good.nonce, good.box), "payload") << c.name;
  }
  RecvCipher wrong_key(RandomKey());
  EXPECT_THROW(wrong_key.Open(good.nonce, good.box), common::Error);
  EXPECT_EQ(pendrel::test::ErrorOf([] { SendCipher bad(std::string_view("short")); }),
            "new xchacha20poly1305: bad key length");
}

}  // namespace
}  // namespace pagent::crypto
