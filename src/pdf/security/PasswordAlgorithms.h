// The standard security handler's password algorithms: checking a password, deriving the file key and making
// the O, U, OE, UE and Perms entries of an Encrypt dictionary. Revisions 2 to 4 follow ISO 32000-1 7.6.3
// (Algorithms 2 to 7), revision 6 ISO 32000-2 (Algorithms 2.A, 2.B, 8 to 13), and revision 5 the same steps
// with plain SHA-256 in place of Algorithm 2.B.
//
// Nothing here fails: a mismatch is a result of 0. Keys are written only when a password passes, so a failed
// check never overwrites a good key. Entry values come from a parsed dictionary and may be hostile; every
// buffer has a fixed size (shorter dictionary strings are zero-padded by the caller).
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::pdf {

// Results of a password check (bits for revisions 5 and 6, where a password may be both).
inline constexpr int kNoAccess = 0;
inline constexpr int kUserAccess = 1;
inline constexpr int kOwnerAccess = 2;

// Which check a caller wants.
enum class PasswordCheck { Both = 0, User = 1, Owner = 2 };

inline constexpr size_t kLegacyEntrySize = 32;   // O and U of revisions 2 to 4
inline constexpr size_t kMinLegacyKeyBytes = 5;  // 40 bits
inline constexpr size_t kMaxLegacyKeyBytes = 16;
inline constexpr size_t kMaxAesPassword = 127;   // revisions 5 and 6 use at most this many password bytes
inline constexpr size_t kAesKeyBytes = 32;

// What revisions 2 to 4 hash besides the password.
struct LegacyParams {
  const uint8_t* id = nullptr;  // first element of the trailer's ID; may be empty
  size_t idLength = 0;
  int32_t permissions = 0;      // P, hashed as four bytes, least significant first
  int revision = 2;             // 2, 3 or 4 (any other value is treated as 3 or above)
  size_t keyLength = 5;         // n in bytes; clamped to 5..16
  bool encryptMetadata = true;  // false adds FF FF FF FF to the key hash for revision 4 and above
};

// Algorithm 2: the file key (keyLength bytes) for a user password.
void ComputeFileKey(const uint8_t* password, size_t length, const uint8_t o[kLegacyEntrySize],
                    const LegacyParams& params, uint8_t* key);
// Algorithms 4 (revision 2) and 5 (3 and 4): U from the file key.
void ComputeUserEntry(const uint8_t* key, const LegacyParams& params, uint8_t u[kLegacyEntrySize]);
// Algorithm 3: O, then the file key and U for the user password under that O. An empty owner password is
// replaced by the user password, so that a file with only a user password does not open as owner without one.
void ComputeOwnerEntry(const uint8_t* owner, size_t ownerLength, const uint8_t* user, size_t userLength,
                       const LegacyParams& params, uint8_t o[kLegacyEntrySize], uint8_t u[kLegacyEntrySize],
                       uint8_t* key);
// Algorithms 6 and 7. Both: owner first, then user. On success key (keyLength bytes) holds the file key.
int CheckPasswordLegacy(const uint8_t* password, size_t length, const uint8_t o[kLegacyEntrySize],
                        const uint8_t u[kLegacyEntrySize], const LegacyParams& params, PasswordCheck check,
                        uint8_t* key);

// The entries of a revision 5 or 6 dictionary.
struct AesEntries {
  uint8_t o[48];      // hash, validation salt, key salt
  uint8_t u[48];
  uint8_t oe[32];     // the file key under the owner's intermediate key
  uint8_t ue[32];
  uint8_t perms[16];  // P, FF x4, 'T'/'F', "adb", 4 random bytes; AES-256-ECB under the file key
};

// Algorithm 2.B (revision 6), or SHA-256 when r6 is false: hash of password (cut to 127 bytes), an 8-byte
// salt and, for owner hashes, the 48 bytes of U.
void HashAesPassword(bool r6, const uint8_t* password, size_t length, const uint8_t salt[8], const uint8_t* u48,
                     uint8_t out[32]);

// Algorithms 2.A and 13. On success fileKey holds the key; encryptMetadata, when -1 (not stated), takes the
// value Perms records. Result bits: kOwnerAccess, kUserAccess (both for PasswordCheck::Both when both pass).
int CheckPasswordAes(bool r6, const uint8_t* password, size_t length, const AesEntries& entries,
                     int32_t permissions, int& encryptMetadata, PasswordCheck check, uint8_t fileKey[kAesKeyBytes]);

// Random material that a new revision 5 or 6 encryption consumes.
struct AesSeed {
  uint8_t fileKey[kAesKeyBytes];
  uint8_t userSalts[16];   // validation, key
  uint8_t ownerSalts[16];
  uint8_t permsFill[4];
};

// Algorithms 8 to 10 from the given seed; GenerateAesEntries draws the seed from the OS random source. An empty
// owner password is replaced by the user password.
void BuildAesEntries(bool r6, const uint8_t* owner, size_t ownerLength, const uint8_t* user, size_t userLength,
                     int32_t permissions, bool encryptMetadata, const AesSeed& seed, AesEntries& entries);
// False when the OS gives no random bytes.
bool GenerateAesEntries(bool r6, const uint8_t* owner, size_t ownerLength, const uint8_t* user, size_t userLength,
                        int32_t permissions, bool encryptMetadata, AesEntries& entries,
                        uint8_t fileKey[kAesKeyBytes]);

}  // namespace qk::pdf
