// Fuzz target: password checks against hostile Encrypt-dictionary values. The input is split into the
// revision, check kind, key length, EncryptMetadata, P, a password and O, U, OE, UE, Perms (zero-padded when
// the input runs out, as the handler pads short dictionary strings); what remains is the file identifier.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pdf/security/PasswordAlgorithms.h"

using namespace qk::pdf;

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  uint8_t Byte() { return Take(1) ? data[-1] : 0; }
  // Advances past n bytes when present; copies into dst (zero-padded) when given.
  bool Take(size_t n, uint8_t* dst = nullptr) {
    const size_t have = n < size ? n : size;
    if (dst) {
      std::memset(dst, 0, n);
      if (have) std::memcpy(dst, data, have);
    }
    data += have;
    size -= have;
    return have == n;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  const int revision = 2 + in.Byte() % 5;
  const auto check = static_cast<PasswordCheck>(in.Byte() % 3);
  const size_t keyLength = in.Byte();  // out-of-range lengths must be clamped, not trusted
  int metadata = static_cast<int>(in.Byte() % 3) - 1;
  uint8_t p[4];
  in.Take(4, p);
  const int32_t permissions = static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
  const size_t passwordLength = in.Byte();
  uint8_t password[255];
  in.Take(passwordLength, password);
  AesEntries e;
  in.Take(sizeof e.o, e.o);
  in.Take(sizeof e.u, e.u);
  in.Take(sizeof e.oe, e.oe);
  in.Take(sizeof e.ue, e.ue);
  in.Take(sizeof e.perms, e.perms);

  uint8_t key[32];
  if (revision >= 5) {
    CheckPasswordAes(revision == 6, password, passwordLength, e, permissions, metadata, check, key);
  } else {
    LegacyParams params;
    params.id = in.data;
    params.idLength = in.size;
    params.permissions = permissions;
    params.revision = revision;
    params.keyLength = keyLength;
    params.encryptMetadata = metadata != 0;
    CheckPasswordLegacy(password, passwordLength, e.o, e.u, params, check, key);
  }
  return 0;
}
