// Command-line face of the primitives for the differential test: reads stdin, feeds it in pieces of the given
// size, writes the digest or the transformed bytes to stdout.
//   qk_crypto_tool md5|sha256|sha384|sha512|sha256-<engine> <piece>   (engine: shaext, avx2, ssse3, portable)
//   qk_crypto_tool rc4 <piece> <keyhex>
//   qk_crypto_tool aes-cbc-enc|aes-cbc-dec[-portable] <piece in blocks> <keyhex> <ivhex>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TestHex.h"
#include "crypto/Aes.h"
#include "crypto/Md5.h"
#include "crypto/Rc4.h"
#include "crypto/Sha2.h"

using namespace qk::crypto;
using namespace qk::crypto::test;

// Exit code 2 means a missing or unknown operation and 3 a key or IV that was refused. Nothing is
// written in either case, because output waits until the whole input has been processed.
int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string op = argv[1];
  const size_t piece = std::stoul(argv[2]);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::vector<uint8_t> out;
  // Calls fn with an offset and a length in bytes. Ten bytes with piece 4 and unit 1 give (0, 4),
  // (4, 4) and (8, 2); empty input gives no call. The piece must be at least 1 for the offset to
  // advance.
  auto each = [&](size_t unit, auto&& fn) {
    for (size_t i = 0; i < data.size(); i += piece * unit) fn(i, std::min(piece * unit, data.size() - i));
  };
  if (op == "md5") {
    Md5Hash h;
    each(1, [&](size_t at, size_t n) { h.Update(data.data() + at, n); });
    // Final runs twice here, which relies on it leaving the running state alone and returning the
    // same buffer both times.
    out.assign(h.Final(), h.Final() + 16);
  } else if (op.rfind("sha", 0) == 0) {
    std::unique_ptr<ShaHash> h;
    if (op == "sha256") h = std::make_unique<Sha256Hash>();
    if (op == "sha256-shaext") h = std::make_unique<Sha256Hash>(Sha256Engine::ShaExtensions);
    if (op == "sha256-avx2") h = std::make_unique<Sha256Hash>(Sha256Engine::Avx2);
    if (op == "sha256-ssse3") h = std::make_unique<Sha256Hash>(Sha256Engine::Ssse3);
    if (op == "sha256-portable") h = std::make_unique<Sha256Hash>(Sha256Engine::Portable);
    if (op == "sha384") h = std::make_unique<Sha384Hash>();
    if (op == "sha512") h = std::make_unique<Sha512Hash>();
    // A sha name that matches no line above leaves h null.
    if (!h) return 2;
    each(1, [&](size_t at, size_t n) { h->Update(data.data() + at, n); });
    out.resize(h->DigestSize());
    h->Final(out.data());
  } else if (op == "rc4" && argc >= 4) {
    const auto key = Hex(argv[3]);
    Rc4Cipher rc4;
    if (!rc4.SetKey(key.data(), key.size())) return 3;
    out.resize(data.size());
    each(1, [&](size_t at, size_t n) { rc4.Process(data.data() + at, out.data() + at, n); });
  } else if (op.rfind("aes-cbc-", 0) == 0 && argc >= 5) {
    const bool portable = op.find("-portable") != std::string::npos;
    const bool encrypt = op.rfind("aes-cbc-enc", 0) == 0;
    const auto key = Hex(argv[3]), iv = Hex(argv[4]);
    AesContext aes(portable ? AesEngine::Portable : AesEngine::Auto);
    if (!aes.ExpandKey(key.data(), static_cast<unsigned>(key.size() * 8)) || iv.size() != 16) return 3;
    aes.SetIv(iv.data());
    // Only whole blocks are transformed and no padding is added or removed: 37 input bytes become
    // 32, and the last 5 are dropped.
    data.resize(data.size() & ~size_t(15));
    out.resize(data.size());
    // With data cut to whole blocks, n is a multiple of 16 here, and the context's iv links one
    // piece to the next.
    each(16, [&](size_t at, size_t n) {
      if (encrypt)
        aes.CbcEncrypt(data.data() + at, out.data() + at, n / 16);
      else
        aes.CbcDecrypt(data.data() + at, out.data() + at, n / 16);
    });
  } else {
    return 2;
  }
  if (!out.empty()) std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
