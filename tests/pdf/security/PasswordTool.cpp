// Authenticates one password against Encrypt-dictionary values given on the command line (owner first, so a
// password that is both counts as owner, as qpdf reports it) and prints the access and the file key, for comparison with qpdf.
//   qk_password_tool <R> <key bytes> <P> <ID> <EncryptMetadata 1|0|-1> <O> <U> <OE> <UE> <Perms> <password>
// Byte strings in hex; "-" for an empty one.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../crypto/TestHex.h"
#include "pdf/security/PasswordAlgorithms.h"

using namespace qk::pdf;
using qk::crypto::test::Hex;
using qk::crypto::test::ToHex;

namespace {
std::vector<uint8_t> Arg(const char* s) { return std::string(s) == "-" ? std::vector<uint8_t>() : Hex(s); }

// Zero-padded to the entry size, as the handler stores dictionary strings.
template <size_t N>
void Fill(uint8_t (&dst)[N], const std::vector<uint8_t>& src) {
  std::memset(dst, 0, N);
  if (!src.empty()) std::memcpy(dst, src.data(), src.size() < N ? src.size() : N);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 12) return 2;
  const int revision = std::stoi(argv[1]);
  const size_t keyBytes = std::stoul(argv[2]);
  const int32_t p = static_cast<int32_t>(std::stoll(argv[3]));
  const auto id = Arg(argv[4]);
  int metadata = std::stoi(argv[5]);
  AesEntries e;
  Fill(e.o, Arg(argv[6]));
  Fill(e.u, Arg(argv[7]));
  Fill(e.oe, Arg(argv[8]));
  Fill(e.ue, Arg(argv[9]));
  Fill(e.perms, Arg(argv[10]));
  const auto password = Arg(argv[11]);
  uint8_t key[32] = {};
  int access = kNoAccess;
  size_t keyLength = 32;
  if (revision >= 5) {
    access = CheckPasswordAes(revision == 6, password.data(), password.size(), e, p, metadata, PasswordCheck::Both,
                              key);
    access = (access & kOwnerAccess) ? kOwnerAccess : access;
  } else {
    LegacyParams params;
    params.id = id.data();
    params.idLength = id.size();
    params.permissions = p;
    params.revision = revision;
    params.keyLength = keyBytes;
    params.encryptMetadata = metadata != 0;
    keyLength = keyBytes;
    access = CheckPasswordLegacy(password.data(), password.size(), e.o, e.u, params, PasswordCheck::Both, key);
  }
  const char* names[] = {"none", "user", "owner"};
  std::printf("%s %s\n", names[access], access ? ToHex(key, keyLength).c_str() : "-");
  return 0;
}
