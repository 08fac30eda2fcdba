/*
 * Tests the password algorithms of PDF encryption in both directions: passwords are turned into
 * dictionary entries and compared with stored ones, and stored entries are opened with right,
 * wrong and shortened passwords. The cases are hex text from PasswordVectors.inc, included after
 * the two structs because its tables hold them. Legacy and Entries decode a row into the binary
 * form the checks take. Legacy keys have at most 16 bytes, AES keys 32.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../../crypto/TestHex.h"
#include "pdf/security/PasswordAlgorithms.h"

using namespace qk::pdf;
using qk::crypto::test::Hex;
using qk::crypto::test::ToHex;

namespace {

// The strings are hex and are compared directly with ToHex output, so a row must use the same
// letter case. keyLength counts bytes and may not exceed 16, the size of the key buffers in the
// tests.
struct LegacyVector {
  int revision;
  size_t keyLength;
  int32_t permissions;
  const char* id;
  bool encryptMetadata;
  const char* owner;
  const char* user;
  const char* o;
  const char* u;
  const char* key;
};

struct AesVector {
  bool r6;
  const char* owner;
  const char* user;
  int32_t permissions;
  bool encryptMetadata;
  const char* seed;
  const char* o;
  const char* u;
  const char* oe;
  const char* ue;
  const char* perms;
};

#include "PasswordVectors.inc"

// params.id points into this object's own id vector, so a copy of the struct would still refer to
// the first object's bytes. Leave id unchanged after construction.
struct Legacy {
  std::vector<uint8_t> id, owner, user, o, u, key;
  LegacyParams params;
  explicit Legacy(const LegacyVector& v)
      : id(Hex(v.id)), owner(Hex(v.owner)), user(Hex(v.user)), o(Hex(v.o)), u(Hex(v.u)), key(Hex(v.key)) {
    params.id = id.data();
    params.idLength = id.size();
    params.permissions = v.permissions;
    params.revision = v.revision;
    params.keyLength = v.keyLength;
    params.encryptMetadata = v.encryptMetadata;
  }
  int Check(const std::vector<uint8_t>& pw, PasswordCheck check, std::string& keyHex) const {
    uint8_t k[16] = {};
    const int r = CheckPasswordLegacy(pw.data(), pw.size(), o.data(), u.data(), params, check, k);
    keyHex = ToHex(k, params.keyLength);
    return r;
  }
};

// The copies have fixed sizes, so a row must decode to at least 48, 48, 32, 32 and 16 bytes.
AesEntries Entries(const AesVector& v) {
  AesEntries e;
  std::memcpy(e.o, Hex(v.o).data(), 48);
  std::memcpy(e.u, Hex(v.u).data(), 48);
  std::memcpy(e.oe, Hex(v.oe).data(), 32);
  std::memcpy(e.ue, Hex(v.ue).data(), 32);
  std::memcpy(e.perms, Hex(v.perms).data(), 16);
  return e;
}

}  // namespace

TEST(LegacyPasswords, EntriesAndKeyMatchTheIndependentModel) {
  for (const auto& v : kLegacyVectors) {
    Legacy l(v);
    uint8_t o[32], u[32], key[16];
    ComputeOwnerEntry(l.owner.data(), l.owner.size(), l.user.data(), l.user.size(), l.params, o, u, key);
    EXPECT_EQ(ToHex(o, 32), v.o) << v.revision;
    EXPECT_EQ(ToHex(u, 32), v.u) << v.revision;
    EXPECT_EQ(ToHex(key, v.keyLength), v.key) << v.revision;
  }
}

TEST(LegacyPasswords, UserOwnerAndWrongPasswordsAreToldApart) {
  for (const auto& v : kLegacyVectors) {
    Legacy l(v);
    std::string key;
    const auto& owner = l.owner.empty() ? l.user : l.owner;  // an empty owner password stands for the user's
    EXPECT_EQ(l.Check(l.user, PasswordCheck::User, key), kUserAccess) << v.o;
    EXPECT_EQ(key, v.key);
    EXPECT_EQ(l.Check(owner, PasswordCheck::Owner, key), kOwnerAccess) << v.o;
    EXPECT_EQ(key, v.key);
    EXPECT_EQ(l.Check(owner, PasswordCheck::Both, key), kOwnerAccess);
    const std::vector<uint8_t> wrong = {'w', 'r', 'o', 'n', 'g'};
    uint8_t k[16];
    // A marker that the failed call must not overwrite; starting from zeros could hide a buffer
    // that was cleared.
    std::memset(k, 0xAB, sizeof k);
    EXPECT_EQ(CheckPasswordLegacy(wrong.data(), wrong.size(), l.o.data(), l.u.data(), l.params, PasswordCheck::Both,
                                  k),
              kNoAccess);
    EXPECT_EQ(k[0], 0xAB) << "a failed check leaves the key alone";
    // If both passwords are the same, the user check succeeds with either; if the owner password
    // is empty, there is no separate one to try.
    if (!l.owner.empty() && l.owner != l.user) {
      EXPECT_EQ(l.Check(l.owner, PasswordCheck::User, key), kNoAccess);
    }
  }
}

// With an empty owner password the user password takes its place in O, so a blank password opens
// nothing and the user password gives owner access.
TEST(LegacyPasswords, EmptyOwnerPasswordDoesNotGiveOwnerAccess) {
  for (const auto& v : kLegacyVectors) {
    Legacy l(v);
    if (!l.owner.empty() || l.user.empty()) continue;
    std::string key;
    EXPECT_EQ(l.Check({}, PasswordCheck::Both, key), kNoAccess);
    EXPECT_EQ(l.Check(l.user, PasswordCheck::Both, key), kOwnerAccess);
  }
}

TEST(LegacyPasswords, SecondHalfOfUIsNotComparedFromRevision3) {
  for (const auto& v : kLegacyVectors) {
    Legacy l(v);
    // XOR with a nonzero value changes each of bytes 16 to 31. Revision 2 compares all 32 bytes
    // and fails; later revisions compare the first 16 and still succeed. The change stays in this
    // Legacy's copy of U.
    for (size_t i = 16; i < 32; ++i) l.u[i] ^= 0x5A;
    std::string key;
    EXPECT_EQ(l.Check(l.user, PasswordCheck::User, key), v.revision == 2 ? kNoAccess : kUserAccess);
  }
}

TEST(LegacyPasswords, EncryptMetadataFalseChangesTheKeyFromRevision4) {
  LegacyParams p;
  p.revision = 4;
  p.keyLength = 16;
  const uint8_t o[32] = {1};
  uint8_t with[16], without[16];
  ComputeFileKey(nullptr, 0, o, p, with);
  p.encryptMetadata = false;
  ComputeFileKey(nullptr, 0, o, p, without);
  EXPECT_NE(0, std::memcmp(with, without, 16));
  p.revision = 3;  // before revision 4 the flag is not hashed
  ComputeFileKey(nullptr, 0, o, p, without);
  p.encryptMetadata = true;
  ComputeFileKey(nullptr, 0, o, p, with);
  EXPECT_EQ(0, std::memcmp(with, without, 16));
}

TEST(AesPasswords, EntriesMatchTheIndependentModel) {
  for (const auto& v : kAesVectors) {
    const auto owner = Hex(v.owner), user = Hex(v.user), seedBytes = Hex(v.seed);
    AesSeed seed;
    // The bytes are laid over AesSeed as they stand, so its member order and size must match the
    // hex. The first 32 are the file key.
    std::memcpy(&seed, seedBytes.data(), sizeof seed);
    AesEntries e;
    BuildAesEntries(v.r6, owner.data(), owner.size(), user.data(), user.size(), v.permissions, v.encryptMetadata,
                    seed, e);
    EXPECT_EQ(ToHex(e.o, 48), v.o);
    EXPECT_EQ(ToHex(e.u, 48), v.u);
    EXPECT_EQ(ToHex(e.oe, 32), v.oe);
    EXPECT_EQ(ToHex(e.ue, 32), v.ue);
    EXPECT_EQ(ToHex(e.perms, 16), v.perms);
  }
}

TEST(AesPasswords, ChecksDeriveTheKeyAndReadPerms) {
  for (const auto& v : kAesVectors) {
    const AesEntries e = Entries(v);
    auto owner = Hex(v.owner);
    const auto user = Hex(v.user), seed = Hex(v.seed);
    const std::string expectedKey = ToHex(seed.data(), 32);
    if (owner.empty()) owner = user;
    uint8_t key[32];
    // -1 means that no EncryptMetadata value is stated; the check then replaces it with 1 or 0.
    int metadata = -1;
    const int asUser = CheckPasswordAes(v.r6, user.data(), user.size(), e, v.permissions, metadata,
                                        PasswordCheck::User, key);
    EXPECT_EQ(asUser, kUserAccess);
    EXPECT_EQ(ToHex(key, 32), expectedKey);
    EXPECT_EQ(metadata, v.encryptMetadata ? 1 : 0) << "taken from Perms when the dictionary does not say";
    metadata = 1;
    // The result is a bit mask. Where the owner password is also the user's, the user bit may be
    // set as well, so the owner bit is tested alone.
    EXPECT_EQ(CheckPasswordAes(v.r6, owner.data(), owner.size(), e, v.permissions, metadata, PasswordCheck::Both,
                               key) & kOwnerAccess,
              kOwnerAccess);
    EXPECT_EQ(ToHex(key, 32), expectedKey);
    EXPECT_EQ(metadata, 1) << "a stated value stays";
    const std::vector<uint8_t> wrong = {'x'};
    EXPECT_EQ(CheckPasswordAes(v.r6, wrong.data(), 1, e, v.permissions, metadata, PasswordCheck::Both, key),
              kNoAccess);
    // Perms must decrypt to this P and "adb".
    EXPECT_EQ(CheckPasswordAes(v.r6, user.data(), user.size(), e, v.permissions ^ 4, metadata, PasswordCheck::User,
                               key),
              kNoAccess);
    AesEntries altered = e;
    altered.perms[3] ^= 1;
    EXPECT_EQ(CheckPasswordAes(v.r6, user.data(), user.size(), altered, v.permissions, metadata,
                               PasswordCheck::User, key),
              kNoAccess);
  }
}

// Of the 200 bytes, the first 127 count: 127 letters open the entries and 126 do not, so the last
// counted byte matters. The chosen row must be a revision 6 one whose owner password starts with
// 127 letters O.
TEST(AesPasswords, PasswordIsCutTo127Bytes) {
  const AesVector& v = kAesVectors[2];  // owner password of 200 bytes
  ASSERT_EQ(Hex(v.owner).size(), 200u);
  const AesEntries e = Entries(v);
  const std::vector<uint8_t> cut(127, 'O'), shorter(126, 'O');
  uint8_t key[32];
  int metadata = -1;
  EXPECT_EQ(CheckPasswordAes(true, cut.data(), cut.size(), e, v.permissions, metadata, PasswordCheck::Owner, key),
            kOwnerAccess);
  EXPECT_EQ(CheckPasswordAes(true, shorter.data(), shorter.size(), e, v.permissions, metadata,
                             PasswordCheck::Owner, key),
            kNoAccess);
}

TEST(AesPasswords, GeneratedEntriesOpenAndDiffer) {
  const std::string owner = "own", user = "usr";
  AesEntries a, b;
  uint8_t keyA[32], keyB[32], key[32];
  for (bool r6 : {false, true}) {
    ASSERT_TRUE(GenerateAesEntries(r6, reinterpret_cast<const uint8_t*>(owner.data()), owner.size(),
                                   reinterpret_cast<const uint8_t*>(user.data()), user.size(), -4, true, a, keyA));
    ASSERT_TRUE(GenerateAesEntries(r6, reinterpret_cast<const uint8_t*>(owner.data()), owner.size(),
                                   reinterpret_cast<const uint8_t*>(user.data()), user.size(), -4, true, b, keyB));
    // Both calls had the same passwords and permissions, so differing keys and U entries show that
    // fresh random data went into each.
    EXPECT_NE(0, std::memcmp(keyA, keyB, 32));
    EXPECT_NE(0, std::memcmp(a.u, b.u, 48));
    int metadata = -1;
    EXPECT_EQ(CheckPasswordAes(r6, reinterpret_cast<const uint8_t*>(user.data()), user.size(), a, -4, metadata,
                               PasswordCheck::Both, key),
              kUserAccess);
    EXPECT_EQ(0, std::memcmp(key, keyA, 32));
  }
}
