// The relay agent's sealing against raw libsodium on the same sizes in the same run:
// Seal and Open of pendrel-agent's ciphers (counter, random tail, locks, copies) against
// one crypto_aead_xchacha20poly1305_ietf call each. Prints, per size and operation, the
// throughput ratio (ours / raw; goal >= 0.8) as min/median/max of three runs.
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "pendrel-agent/crypto/cipher.h"
#include "pendrel-agent/crypto/keys.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;
constexpr std::size_t kBytesPerRun = std::size_t{64} << 20;  // enough work to time each size

template <typename F>
double Seconds(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Ratio {
  std::vector<double> v;
  void Print(const char* op, std::size_t size) {
    std::sort(v.begin(), v.end());
    std::printf("%-5s %8zu B  ratio min %.2f  median %.2f  max %.2f\n", op, size, v[0], v[1], v[2]);
  }
};

}  // namespace

int main() {
  if (sodium_init() < 0) return 1;
  using namespace pagent::crypto;
  const Key32 key = RandomKey();
  for (std::size_t size : {std::size_t{64}, std::size_t{1024}, std::size_t{64 * 1024},
                           std::size_t{1024 * 1024}}) {
    const std::string plain(size, 'p');
    const std::size_t iters = std::max<std::size_t>(kBytesPerRun / size / 4, 64);
    Ratio seal, open;
    for (int run = 0; run < kRuns; ++run) {
      std::string box(size + kTagBytes, '\0');
      unsigned char nonce[kNonceBytes];
      unsigned long long len = 0;
      const double raw_seal = Seconds([&] {
        for (std::size_t i = 0; i < iters; ++i) {
          randombytes_buf(nonce, sizeof nonce);
          crypto_aead_xchacha20poly1305_ietf_encrypt(
              reinterpret_cast<unsigned char*>(box.data()), &len,
              reinterpret_cast<const unsigned char*>(plain.data()), size, nullptr, 0, nullptr,
              nonce, key.data());
        }
      });
      std::string out(size, '\0');
      const double raw_open = Seconds([&] {
        for (std::size_t i = 0; i < iters; ++i)
          crypto_aead_xchacha20poly1305_ietf_decrypt(
              reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
              reinterpret_cast<const unsigned char*>(box.data()), box.size(), nullptr, 0, nonce,
              key.data());
      });
      SendCipher tx(key);
      std::vector<Sealed> frames;
      frames.reserve(iters);
      const double our_seal = Seconds([&] {
        for (std::size_t i = 0; i < iters; ++i) frames.push_back(tx.Seal(plain));
      });
      RecvCipher rx(key);
      std::size_t opened = 0;
      const double our_open = Seconds([&] {
        for (const Sealed& f : frames) opened += rx.Open(f.nonce, f.box).size();
      });
      if (opened != iters * size) return 2;
      seal.v.push_back(raw_seal / our_seal);
      open.v.push_back(raw_open / our_open);
    }
    seal.Print("Seal", size);
    open.Print("Open", size);
  }
  return 0;
}
