// Throughput of our AES-256-CBC decryption, RC4 and SHA-256 beside OpenSSL's libcrypto on the same buffers, in
// one run, with the ratio ours / OpenSSL. The portable (no AES-NI) AES and every SHA-256 engine this processor
// runs are timed too. To compare against OpenSSL without the SHA extensions, mask them from it:
// OPENSSL_ia32cap=:~0x20000000 (the bit of CPUID leaf 7 EBX) and read the rows of the other engines.
#include <openssl/evp.h>
#include <openssl/rc4.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <utility>
#include <vector>

#include "crypto/Aes.h"
#include "crypto/CpuFeatures.h"
#include "crypto/Rc4.h"
#include "crypto/Sha2.h"

using namespace qk::crypto;

namespace {

constexpr size_t kBufferSize = 1 << 20;

// MB/s of fn over the buffer, best of several timed runs of about 0.2 s each. The time is the process's
// processor time, so that other processes on a shared machine count as little as can be.
double Throughput(const std::function<void()>& fn) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    size_t bytes = 0;
    const std::clock_t start = std::clock();
    double seconds = 0;
    do {
      fn();
      bytes += kBufferSize;
      seconds = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    } while (seconds < 0.2);
    const double mbs = bytes / seconds / 1e6;
    if (mbs > best) best = mbs;
  }
  return best;
}

void Row(const char* name, double ours, double openssl) {
  std::printf("%-28s %10.1f MB/s   OpenSSL %10.1f MB/s   ratio %.2f\n", name, ours, openssl, ours / openssl);
}

}  // namespace

int main() {
  std::vector<uint8_t> in(kBufferSize), out(kBufferSize);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 131 + 7);
  uint8_t key[32], iv[16];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 3 + 1);
  std::memset(iv, 0x5C, sizeof iv);
  const CpuFeatures& cpu = GetCpuFeatures();
  std::printf("AES-NI %s, SHA-NI %s, AVX2 %s\n", cpu.aesni ? "yes" : "no", cpu.shani ? "yes" : "no",
              cpu.avx2 ? "yes" : "no");

  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  const double osslAes = Throughput([&] {
    int n = 0;
    EVP_DecryptInit_ex(evp, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_CIPHER_CTX_set_padding(evp, 0);
    EVP_DecryptUpdate(evp, out.data(), &n, in.data(), static_cast<int>(in.size()));
  });
  EVP_CIPHER_CTX_free(evp);
  for (AesEngine engine : {AesEngine::Auto, AesEngine::Portable}) {
    const double ours = Throughput([&] {
      AesContext aes(engine);
      aes.ExpandKey(key, 256);
      aes.SetIv(iv);
      aes.CbcDecrypt(in.data(), out.data(), in.size() / 16);
    });
    Row(engine == AesEngine::Auto ? "AES-256-CBC decrypt" : "AES-256-CBC decrypt portable", ours, osslAes);
  }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const double osslRc4 = Throughput([&] {
    RC4_KEY k;
    RC4_set_key(&k, 16, key);
    RC4(&k, in.size(), in.data(), out.data());
  });
  const double osslSha = Throughput([&] { SHA256(in.data(), in.size(), out.data()); });
#pragma GCC diagnostic pop
  Row("RC4 (128-bit key)", Throughput([&] {
        Rc4Cipher rc4;
        rc4.SetKey(key, 16);
        rc4.Process(in.data(), out.data(), in.size());
      }),
      osslRc4);

  const std::pair<Sha256Engine, const char*> engines[] = {
      {Sha256Engine::Auto, "SHA-256"},
      {Sha256Engine::ShaExtensions, "SHA-256 SHA extensions"},
      {Sha256Engine::Avx2, "SHA-256 AVX2 schedule"},
      {Sha256Engine::Ssse3, "SHA-256 SSSE3 schedule"},
      {Sha256Engine::Portable, "SHA-256 portable"},
  };
  for (const auto& [engine, name] : engines) {
    if (!Sha256Hash::Runs(engine)) continue;
    const double ours = Throughput([&] {
      Sha256Hash sha(engine);
      sha.Update(in.data(), in.size());
      sha.Final(out.data());
    });
    Row(name, ours, osslSha);
  }
  return 0;
}
