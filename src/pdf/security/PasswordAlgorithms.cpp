/*
 * Turns passwords into file keys and into the dictionary entries that later prove them, and checks
 * passwords by repeating that work and comparing. The older scheme rests on MD5 and RC4: a file
 * key is hashed from the padded password, O and the other parameters, and U is computed from that
 * key, so an owner check first recovers the user password from O and then runs the user check. The
 * newer scheme stores a random file key wrapped under password hashes, with separate salts for
 * checking and for unwrapping. Nothing is kept between calls; callers supply the buffers, and
 * local copies of keys and padded passwords are wiped.
 */
#include "pdf/security/PasswordAlgorithms.h"

#include <cstring>

#include "crypto/Aes.h"
#include "crypto/Md5.h"
#include "crypto/Random.h"
#include "crypto/Rc4.h"
#include "crypto/Sha2.h"
#include "crypto/Wipe.h"

namespace qk::pdf {

namespace {

using crypto::SecureWipe;

// The password padding string of ISO 32000-1 7.6.3.3.
constexpr uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                  0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                  0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};
constexpr int kRehashRounds = 50;   // Algorithms 2 and 3, revision 3 and above
constexpr int kRc4Rounds = 20;      // Algorithms 3, 5 and 7, revision 3 and above

// The clamp keeps n usable as an index bound: the 16-byte key buffers and MD5 digests below are
// read and written for n bytes without further checks. A keyLength of 0 gives 5, and 40 gives 16.
size_t KeyBytes(const LegacyParams& params) {
  if (params.keyLength < kMinLegacyKeyBytes) return kMinLegacyKeyBytes;
  return params.keyLength > kMaxLegacyKeyBytes ? kMaxLegacyKeyBytes : params.keyLength;
}

// Always fills 32 bytes. A password of 3 bytes is followed by the first 29 padding bytes, an empty
// or null one gives the whole padding string, and bytes after the 32nd are ignored.
void Pad(const uint8_t* password, size_t length, uint8_t out[32]) {
  if (!password) length = 0;
  const size_t n = length < 32 ? length : 32;
  if (n) std::memcpy(out, password, n);
  std::memcpy(out + n, kPadding, 32 - n);
}

// Works in place and starts a fresh keystream on each call. RC4 only XORs that keystream into the
// data, so the same call encrypts and decrypts.
void Rc4(const uint8_t* key, size_t keyLength, uint8_t* data, size_t count) {
  crypto::Rc4Cipher rc4;
  rc4.SetKey(key, keyLength);
  rc4.Process(data, data, count);
}

// RC4 with the key's every byte XORed with round, as Algorithms 3, 5 and 7 iterate it.
void Rc4Round(const uint8_t* key, size_t n, int round, uint8_t* data, size_t count) {
  // Has room for the largest n that KeyBytes returns. Round 0 leaves the key as it is.
  uint8_t k[kMaxLegacyKeyBytes];
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(key[i] ^ round);
  Rc4(k, n, data, count);
  SecureWipe(k, sizeof k);
}

// The RC4 key of Algorithms 3 and 7 from a padded owner password.
void OwnerKey(const uint8_t padded[32], const LegacyParams& params, uint8_t key[16]) {
  const size_t n = KeyBytes(params);
  uint8_t digest[16];
  crypto::Md5Digest(digest, padded, 32);
  // Each pass hashes only the first n bytes of the previous digest but refills all 16, so the key
  // length changes the result and not just where it is cut.
  if (params.revision >= 3)
    for (int i = 0; i < kRehashRounds; ++i) crypto::Md5Digest(digest, digest, n);
  std::memcpy(key, digest, 16);
  SecureWipe(digest, sizeof digest);
}

// Runs the forward computation, password to file key to U, and compares the outcome with the
// stored U. The candidate key stays local until the comparison succeeds.
bool UserMatches(const uint8_t* password, size_t length, const uint8_t o[32], const uint8_t u[32],
                 const LegacyParams& params, uint8_t* key) {
  uint8_t candidate[kMaxLegacyKeyBytes], computed[32];
  ComputeFileKey(password, length, o, params, candidate);
  ComputeUserEntry(candidate, params, computed);
  // Revision 2 compares all of U; later revisions only the first 16 bytes (the rest is arbitrary padding).
  const size_t compare = params.revision == 2 ? 32 : 16;
  const bool match = std::memcmp(computed, u, compare) == 0;
  if (match) std::memcpy(key, candidate, KeyBytes(params));
  SecureWipe(candidate, sizeof candidate);
  return match;
}

// O is the padded user password encrypted under a key made from the owner password. Decrypting it
// with the offered password yields 32 bytes that are the user password only if the offer was
// right, which UserMatches then decides; that call also delivers the file key.
bool OwnerMatches(const uint8_t* password, size_t length, const uint8_t o[32], const uint8_t u[32],
                  const LegacyParams& params, uint8_t* key) {
  const size_t n = KeyBytes(params);
  uint8_t padded[32], okey[16], user[32];
  Pad(password, length, padded);
  OwnerKey(padded, params, okey);
  // Decrypts a copy, because UserMatches still needs the stored O as input to the file key hash.
  std::memcpy(user, o, 32);
  if (params.revision == 2) {
    Rc4(okey, n, user, 32);
  } else {
    // Undoes the 20 rounds of ComputeOwnerEntry, from 19 down to 0. Round 0 uses the unmodified
    // key, so it has to be included.
    for (int round = kRc4Rounds - 1; round >= 0; --round) Rc4Round(okey, n, round, user, 32);
  }
  // The recovered password is already padded to 32 bytes. Passing the full length makes Pad copy
  // it unchanged, so the hash sees the same bytes as when the entries were made.
  const bool match = UserMatches(user, 32, o, u, params, key);
  SecureWipe(padded, sizeof padded);
  SecureWipe(okey, sizeof okey);
  SecureWipe(user, sizeof user);
  return match;
}

}  // namespace

void ComputeFileKey(const uint8_t* password, size_t length, const uint8_t o[kLegacyEntrySize],
                    const LegacyParams& params, uint8_t* key) {
  const size_t n = KeyBytes(params);
  uint8_t padded[32], p[4], digest[16];
  Pad(password, length, padded);
  // The cast to unsigned makes the shift well defined for negative values, which are usual here:
  // -4 becomes FC FF FF FF.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(params.permissions) >> (8 * i));
  crypto::Md5Hash md5;
  // The order of the updates is part of the algorithm: password, O, P, ID, then the metadata
  // marker. O must therefore be final before a file key can be computed.
  md5.Update(padded, 32);
  md5.Update(o, 32);
  md5.Update(p, 4);
  if (params.id && params.idLength) md5.Update(params.id, params.idLength);
  if (params.revision >= 4 && !params.encryptMetadata) {
    static constexpr uint8_t kNoMetadata[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    md5.Update(kNoMetadata, 4);
  }
  std::memcpy(digest, md5.Final(), 16);
  if (params.revision >= 3)
    for (int i = 0; i < kRehashRounds; ++i) crypto::Md5Digest(digest, digest, n);
  // Writes n bytes, not 16, so the caller's buffer needs only the clamped key length.
  std::memcpy(key, digest, n);
  SecureWipe(padded, sizeof padded);
  SecureWipe(digest, sizeof digest);
}

void ComputeUserEntry(const uint8_t* key, const LegacyParams& params, uint8_t u[kLegacyEntrySize]) {
  const size_t n = KeyBytes(params);
  // Revision 2 encrypts the padding string itself, so U depends on the key alone. The later branch
  // hashes the ID in as well, which gives files with the same key but different IDs different U
  // values.
  if (params.revision == 2) {
    std::memcpy(u, kPadding, 32);
    Rc4(key, n, u, 32);
    return;
  }
  crypto::Md5Hash md5;
  md5.Update(kPadding, 32);
  if (params.id && params.idLength) md5.Update(params.id, params.idLength);
  std::memcpy(u, md5.Final(), 16);
  for (int round = 0; round < kRc4Rounds; ++round) Rc4Round(key, n, round, u, 16);
  // Fills the half that UserMatches does not compare for these revisions, so that the entry has a
  // defined value in full.
  std::memcpy(u + 16, kPadding, 16);
}

void ComputeOwnerEntry(const uint8_t* owner, size_t ownerLength, const uint8_t* user, size_t userLength,
                       const LegacyParams& params, uint8_t o[kLegacyEntrySize], uint8_t u[kLegacyEntrySize],
                       uint8_t* key) {
  if (!owner || ownerLength == 0) {
    owner = user;
    ownerLength = userLength;
  }
  const size_t n = KeyBytes(params);
  uint8_t padded[32], okey[16];
  Pad(owner, ownerLength, padded);
  OwnerKey(padded, params, okey);
  // Uses o as the working buffer: the padded user password is placed there and then encrypted in
  // place under the owner key.
  Pad(user, userLength, o);
  if (params.revision == 2) {
    Rc4(okey, n, o, 32);
  } else {
    for (int round = 0; round < kRc4Rounds; ++round) Rc4Round(okey, n, round, o, 32);
  }
  // The order is fixed: the file key hashes the finished O, and U is computed from that file key.
  ComputeFileKey(user, userLength, o, params, key);
  ComputeUserEntry(key, params, u);
  SecureWipe(padded, sizeof padded);
  SecureWipe(okey, sizeof okey);
}

int CheckPasswordLegacy(const uint8_t* password, size_t length, const uint8_t o[kLegacyEntrySize],
                        const uint8_t u[kLegacyEntrySize], const LegacyParams& params, PasswordCheck check,
                        uint8_t* key) {
  // Returns a single level, not a combination of bits: with Both, a password that passes as owner
  // is reported as kOwnerAccess and the user check is not run.
  if (check != PasswordCheck::User && OwnerMatches(password, length, o, u, params, key)) return kOwnerAccess;
  if (check != PasswordCheck::Owner && UserMatches(password, length, o, u, params, key)) return kUserAccess;
  return kNoAccess;
}

void HashAesPassword(bool r6, const uint8_t* password, size_t length, const uint8_t salt[8], const uint8_t* u48,
                     uint8_t out[32]) {
  if (!password) length = 0;
  if (length > kMaxAesPassword) length = kMaxAesPassword;
  const size_t uLength = u48 ? 48 : 0;
  crypto::Sha256Hash sha256;
  sha256.Update(password, length);
  sha256.Update(salt, 8);
  if (u48) sha256.Update(u48, 48);
  // Sized for SHA-512, the longest digest a round can leave here; the first SHA-256 fills only 32
  // bytes.
  uint8_t k[64];
  sha256.Final(k);
  if (!r6) {
    std::memcpy(out, k, 32);
    SecureWipe(k, sizeof k);
    return;
  }
  // Algorithm 2.B: K1 = 64 copies of (password, K, U); E = AES-128-CBC(K1) under K; the sum of E's first 16
  // bytes mod 3 picks SHA-256/384/512 for the next K. At most 64 x (127 + 64 + 48) bytes.
  static constexpr size_t kCopies = 64;
  static constexpr size_t kMaxBuffer = kCopies * (kMaxAesPassword + 64 + 48);
  uint8_t buffer[kMaxBuffer];
  crypto::Sha384Hash sha384;
  crypto::Sha512Hash sha512;
  crypto::ShaHash* const hashes[3] = {&sha256, &sha384, &sha512};
  crypto::AesContext aes;
  size_t kLength = 32;
  for (int round = 1;; ++round) {
    // The unit follows the size of the last digest (32, 48 or 64 bytes), so it may change from
    // round to round. A 6-byte password without U starts with 6 + 32 = 38 bytes, which makes 2432
    // bytes or 152 AES blocks.
    const size_t unit = length + kLength + uLength;
    for (size_t c = 0; c < kCopies; ++c) {
      uint8_t* at = buffer + c * unit;
      if (length) std::memcpy(at, password, length);
      std::memcpy(at + length, k, kLength);
      if (u48) std::memcpy(at + length + kLength, u48, 48);
    }
    const size_t total = kCopies * unit;  // a multiple of 16: unit x 64
    // The first 16 bytes of K are the AES key and the next 16 the IV. K must stay untouched until
    // the encryption is done; only then does the new digest replace it.
    aes.ExpandKey(k, 128);
    aes.SetIv(k + 16);
    aes.CbcEncrypt(buffer, buffer, total / 16);
    unsigned sum = 0;
    // Adding the bytes gives the same remainder as reading them as one big number, since 256 mod 3
    // is 1. For the bytes 01 02, the number 258 and the sum 3 both leave 0.
    for (int i = 0; i < 16; ++i) sum += buffer[i];
    crypto::ShaHash& next = *hashes[sum % 3];
    // The three hash objects are reused across rounds, and sha256 has already been finalized once
    // above, so each use starts with a reset.
    next.Init();
    next.Update(buffer, total);
    next.Final(k);
    kLength = next.DigestSize();
    const uint8_t last = buffer[total - 1];
    // Rounds count from 1, and at least 64 are run. Round 64 ends the loop if the last byte is at
    // most 32; a last byte of 255 would need round 287, so the loop cannot run longer than that.
    if (round >= 64 && last <= round - 32) break;
  }
  // Only the first 32 bytes are the result, even when the last digest had 48 or 64.
  std::memcpy(out, k, 32);
  SecureWipe(k, sizeof k);
  SecureWipe(buffer, sizeof buffer);
}

namespace {

// The file key from an intermediate key and OE or UE: AES-256-CBC, zero IV, two blocks, no padding.
void UnwrapKey(const uint8_t intermediate[32], const uint8_t wrapped[32], uint8_t key[32]) {
  crypto::AesContext aes;
  aes.ExpandKey(intermediate, 256);
  std::memset(aes.iv, 0, 16);
  aes.CbcDecrypt(wrapped, key, 2);
}

// Inverse of UnwrapKey. The key is exactly two AES blocks, so no padding is needed and the wrapped
// form has the same size.
void WrapKey(const uint8_t intermediate[32], const uint8_t key[32], uint8_t wrapped[32]) {
  crypto::AesContext aes;
  aes.ExpandKey(intermediate, 256);
  std::memset(aes.iv, 0, 16);
  aes.CbcEncrypt(key, wrapped, 2);
}

// Algorithm 13: Perms under the file key must hold P and "adb"; 'T' or 'F' tells whether metadata is encrypted.
bool PermsMatch(const uint8_t key[32], const uint8_t perms[16], int32_t permissions, int& encryptMetadata) {
  crypto::AesContext aes;
  aes.ExpandKey(key, 256);
  uint8_t plain[16];
  aes.EcbDecrypt(perms, plain, 1);
  bool ok = plain[9] == 'a' && plain[10] == 'd' && plain[11] == 'b' && (plain[8] == 'T' || plain[8] == 'F');
  for (int i = 0; i < 4; ++i)
    ok = ok && plain[i] == static_cast<uint8_t>(static_cast<uint32_t>(permissions) >> (8 * i));
  // Only an unstated value is filled in, and only after the whole block has checked; a 0 or 1 from
  // the caller is kept.
  if (ok && encryptMetadata == -1) encryptMetadata = plain[8] == 'T' ? 1 : 0;
  SecureWipe(plain, sizeof plain);
  return ok;
}

// Each 48-byte entry holds the hash at 0, the validation salt at 32 and the key salt at 40. The
// first hash only proves the password; a second one with the key salt gives the intermediate key
// that unwraps OE or UE. The key is left unwritten on a mismatch.
bool AesMatches(bool r6, bool owner, const uint8_t* password, size_t length, const AesEntries& e, uint8_t key[32]) {
  const uint8_t* entry = owner ? e.o : e.u;
  // Owner hashes also cover the 48 bytes of U, which ties O to this particular U; user hashes do
  // without.
  const uint8_t* u48 = owner ? e.u : nullptr;
  uint8_t hash[32];
  HashAesPassword(r6, password, length, entry + 32, u48, hash);
  const bool match = std::memcmp(hash, entry, 32) == 0;
  if (match) {
    HashAesPassword(r6, password, length, entry + 40, u48, hash);
    UnwrapKey(hash, owner ? e.oe : e.ue, key);
  }
  SecureWipe(hash, sizeof hash);
  return match;
}

}  // namespace

int CheckPasswordAes(bool r6, const uint8_t* password, size_t length, const AesEntries& entries,
                     int32_t permissions, int& encryptMetadata, PasswordCheck check, uint8_t fileKey[kAesKeyBytes]) {
  uint8_t ownerKey[32], userKey[32];
  int result = kNoAccess;
  // Works on a copy, so a failed check leaves the caller's value as it was.
  int metadata = encryptMetadata;
  // AesMatches has to come first: it fills ownerKey only on a match, and the short circuit keeps
  // PermsMatch from reading an unset key. The user check below relies on the same order.
  if (check != PasswordCheck::User && AesMatches(r6, true, password, length, entries, ownerKey) &&
      PermsMatch(ownerKey, entries.perms, permissions, metadata))
    result |= kOwnerAccess;
  if (check != PasswordCheck::Owner && AesMatches(r6, false, password, length, entries, userKey) &&
      PermsMatch(userKey, entries.perms, permissions, metadata))
    result |= kUserAccess;
  if (result) {
    // The result bits tell which local key was filled. When both passed (result 3), the owner's
    // copy is taken.
    std::memcpy(fileKey, (result & kOwnerAccess) ? ownerKey : userKey, kAesKeyBytes);
    encryptMetadata = metadata;
  }
  SecureWipe(ownerKey, sizeof ownerKey);
  SecureWipe(userKey, sizeof userKey);
  return result;
}

void BuildAesEntries(bool r6, const uint8_t* owner, size_t ownerLength, const uint8_t* user, size_t userLength,
                     int32_t permissions, bool encryptMetadata, const AesSeed& seed, AesEntries& e) {
  if (!user) userLength = 0;
  if (!owner || ownerLength == 0) {
    owner = user;
    ownerLength = userLength;
  }
  uint8_t hash[32];
  // Algorithm 8: U and UE.
  HashAesPassword(r6, user, userLength, seed.userSalts, nullptr, hash);
  std::memcpy(e.u, hash, 32);
  // Copies both 8-byte salts at once, validation then key, to offsets 32 and 40 where AesMatches
  // reads them.
  std::memcpy(e.u + 32, seed.userSalts, 16);
  HashAesPassword(r6, user, userLength, seed.userSalts + 8, nullptr, hash);
  WrapKey(hash, seed.fileKey, e.ue);
  // Algorithm 9: O and OE, hashed together with the complete U.
  HashAesPassword(r6, owner, ownerLength, seed.ownerSalts, e.u, hash);
  // U must be complete, salts included, before O is hashed, because both owner hashes take the 48
  // bytes of e.u.
  std::memcpy(e.o, hash, 32);
  std::memcpy(e.o + 32, seed.ownerSalts, 16);
  HashAesPassword(r6, owner, ownerLength, seed.ownerSalts + 8, e.u, hash);
  WrapKey(hash, seed.fileKey, e.oe);
  SecureWipe(hash, sizeof hash);
  // Algorithm 10: Perms.
  uint8_t perms[16];
  for (int i = 0; i < 4; ++i) perms[i] = static_cast<uint8_t>(static_cast<uint32_t>(permissions) >> (8 * i));
  // Bytes 4 to 7 extend the 32-bit P to 64 bits with ones. PermsMatch compares neither them nor
  // the random fill at 12 to 15.
  std::memset(perms + 4, 0xFF, 4);
  perms[8] = encryptMetadata ? 'T' : 'F';
  perms[9] = 'a';
  perms[10] = 'd';
  perms[11] = 'b';
  std::memcpy(perms + 12, seed.permsFill, 4);
  crypto::AesContext aes;
  aes.ExpandKey(seed.fileKey, 256);
  aes.EcbEncrypt(perms, e.perms, 1);
  SecureWipe(perms, sizeof perms);
}

bool GenerateAesEntries(bool r6, const uint8_t* owner, size_t ownerLength, const uint8_t* user, size_t userLength,
                        int32_t permissions, bool encryptMetadata, AesEntries& entries,
                        uint8_t fileKey[kAesKeyBytes]) {
  AesSeed seed;
  // Fills the struct as raw bytes, which works because it consists solely of byte arrays: 32 + 16
  // + 16 + 4 = 68 bytes. On failure the outputs have not been touched.
  if (!crypto::RandomBytes(&seed, sizeof seed)) return false;
  BuildAesEntries(r6, owner, ownerLength, user, userLength, permissions, encryptMetadata, seed, entries);
  std::memcpy(fileKey, seed.fileKey, kAesKeyBytes);
  SecureWipe(&seed, sizeof seed);
  return true;
}

}  // namespace qk::pdf
