// PDF names: atoms of the predefined name table, name values, the lookup index and the registry of
// names added at run time.
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "qkcrt/QKArray.h"
#include "qkcrt/QKCriticalSection.h"

namespace qk::pdf {

// 0 no name; 1..7176 predefined; 7177 + n the n-th registered name; 0xFFFFFFFF reads as 0.
using PdfAtom = uint32_t;

inline constexpr int32_t kPredefinedNameCount = 7177;
inline constexpr PdfAtom kFirstRegisteredAtom = 7177;

// Atoms of the predefined names that the code refers to (positions in the predefined table;
// checked against the table at compile time in PdfNames.cpp).
namespace PdfAtoms {
inline constexpr PdfAtom A = 41;
inline constexpr PdfAtom a = 42;
inline constexpr PdfAtom A85 = 48;
inline constexpr PdfAtom AESV2 = 242;
inline constexpr PdfAtom AESV3 = 243;
inline constexpr PdfAtom AHx = 506;
inline constexpr PdfAtom ASCII85Decode = 698;
inline constexpr PdfAtom ASCIIHexDecode = 701;
inline constexpr PdfAtom AuthEvent = 750;
inline constexpr PdfAtom B = 783;
inline constexpr PdfAtom b = 784;
inline constexpr PdfAtom BitsPerComponent = 880;
inline constexpr PdfAtom BlackIs1 = 889;
inline constexpr PdfAtom BrotliDecode = 994;
inline constexpr PdfAtom C = 1021;
inline constexpr PdfAtom Catalog = 1067;
inline constexpr PdfAtom CCF = 1080;
inline constexpr PdfAtom CCITTFaxDecode = 1085;
inline constexpr PdfAtom CF = 1111;
inline constexpr PdfAtom CFM = 1112;
inline constexpr PdfAtom Colors = 1285;
inline constexpr PdfAtom ColorTransform = 1287;
inline constexpr PdfAtom Columns = 1294;
inline constexpr PdfAtom Contents = 1345;
inline constexpr PdfAtom Count = 1408;
inline constexpr PdfAtom Crypt = 1440;
inline constexpr PdfAtom CryptFilter = 1441;
inline constexpr PdfAtom CryptFilterDecodeParms = 1442;
inline constexpr PdfAtom D = 1569;
inline constexpr PdfAtom d = 1570;
inline constexpr PdfAtom DamagedRowsBeforeError = 1617;
inline constexpr PdfAtom Data = 1628;
inline constexpr PdfAtom DCT = 1666;
inline constexpr PdfAtom DCTDecode = 1667;
inline constexpr PdfAtom DecodeParms = 1692;
inline constexpr PdfAtom DL = 1805;
inline constexpr PdfAtom DocTimeStamp = 1843;
inline constexpr PdfAtom DocOpen = 1833;
inline constexpr PdfAtom DP = 1889;
inline constexpr PdfAtom EarlyChange = 1939;
inline constexpr PdfAtom EFF = 2001;
inline constexpr PdfAtom EFOpen = 2003;
inline constexpr PdfAtom EncodedByteAlign = 2085;
inline constexpr PdfAtom EncodeLosslessly = 2086;
inline constexpr PdfAtom Encrypt = 2090;
inline constexpr PdfAtom EncryptMetadata = 2092;
inline constexpr PdfAtom EndOfBlock = 2191;
inline constexpr PdfAtom EndOfLine = 2192;
inline constexpr PdfAtom Extends = 2379;
inline constexpr PdfAtom F = 2407;
inline constexpr PdfAtom FDecodeParms = 2428;
inline constexpr PdfAtom FFilter = 2448;
inline constexpr PdfAtom Filter = 2471;
inline constexpr PdfAtom First = 2500;
inline constexpr PdfAtom Fl = 2545;
inline constexpr PdfAtom FlateDecode = 2551;
inline constexpr PdfAtom I = 3127;
inline constexpr PdfAtom i = 3128;
inline constexpr PdfAtom ID = 3152;
inline constexpr PdfAtom Identity = 3155;
inline constexpr PdfAtom Index = 3296;
inline constexpr PdfAtom Info = 3302;
inline constexpr PdfAtom JBIG2Decode = 3414;
inline constexpr PdfAtom JBIG2Globals = 3415;
inline constexpr PdfAtom JPXDecode = 3445;
inline constexpr PdfAtom K = 3457;
inline constexpr PdfAtom Kids = 3558;
inline constexpr PdfAtom Length = 3709;
inline constexpr PdfAtom Level = 3722;
inline constexpr PdfAtom Linearized = 3735;
inline constexpr PdfAtom LZW = 3826;
inline constexpr PdfAtom LZWDecode = 3827;
inline constexpr PdfAtom Metadata = 3965;
inline constexpr PdfAtom N = 4088;
inline constexpr PdfAtom Name = 4102;
inline constexpr PdfAtom Names = 4105;
inline constexpr PdfAtom None = 4237;
inline constexpr PdfAtom O = 4323;
inline constexpr PdfAtom ObjStm = 4342;
inline constexpr PdfAtom OE = 4388;
inline constexpr PdfAtom P = 4593;
inline constexpr PdfAtom Page = 4603;
inline constexpr PdfAtom Pages = 4619;
inline constexpr PdfAtom Parent = 4668;
inline constexpr PdfAtom Perms = 4763;
inline constexpr PdfAtom Predictor = 4861;
inline constexpr PdfAtom Prev = 4869;
inline constexpr PdfAtom Quality = 5017;
inline constexpr PdfAtom R = 5052;
inline constexpr PdfAtom RL = 5290;
inline constexpr PdfAtom Root = 5308;
inline constexpr PdfAtom Rows = 5318;
inline constexpr PdfAtom RunLengthDecode = 5362;
inline constexpr PdfAtom S = 5374;
inline constexpr PdfAtom s = 5375;
inline constexpr PdfAtom Sig = 5728;
inline constexpr PdfAtom Size = 5792;
inline constexpr PdfAtom Standard = 5910;
inline constexpr PdfAtom StdCF = 5924;
inline constexpr PdfAtom StmF = 5933;
inline constexpr PdfAtom StrF = 5936;
inline constexpr PdfAtom Type = 6447;
inline constexpr PdfAtom U = 6453;
inline constexpr PdfAtom UE = 6505;
inline constexpr PdfAtom V = 6688;
inline constexpr PdfAtom V2 = 6690;
inline constexpr PdfAtom Version = 6725;
inline constexpr PdfAtom W = 6784;
inline constexpr PdfAtom XRef = 6934;
inline constexpr PdfAtom XRefStm = 6935;
inline constexpr PdfAtom YSubsampling = 7050;
}  // namespace PdfAtoms

// The predefined table: atom -> bytes. Atoms at or above the table size give an empty view.
std::string_view PredefinedNameBytes(PdfAtom atom);

// Predefined atom (1..7176) of the bytes, or 0 when they are not a predefined name. "{invalid}" (entry 0)
// is never found.
PdfAtom FindPredefinedAtom(const char* bytes, int32_t length);

// Hash of name bytes for the look-up tables (the predefined one is generated with the same function by
// data/make_name_hash.py). Words are read in little-endian order.
inline uint64_t PdfNameHash(const char* bytes, int32_t length) {
  static_assert(std::endian::native == std::endian::little);
  constexpr uint64_t k0 = 0x9E3779B97F4A7C15ull, k1 = 0xBF58476D1CE4E5B9ull, k2 = 0x94D049BB133111EBull;
  auto mix = [](uint64_t h, uint64_t w) {
    h = (h ^ w) * k1;
    return h ^ (h >> 31);
  };
  auto load32 = [](const char* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return uint64_t(w);
  };
  const auto* u = reinterpret_cast<const unsigned char*>(bytes);
  uint64_t h = uint64_t(uint32_t(length)) * k0;
  int32_t i = 0;
  for (; length - i >= 8; i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes + i, 8);
    h = mix(h, w);
  }
  const int32_t rest = length - i;
  if (rest >= 4)
    h = mix(h, load32(bytes + i) | (load32(bytes + i + rest - 4) << 32));
  else if (rest > 0)
    h = mix(h, uint64_t(u[i]) | (uint64_t(u[i + rest / 2]) << 8) | (uint64_t(u[i + rest - 1]) << 16));
  h *= k2;
  return h ^ (h >> 32);
}

// The counted string of a name outside the predefined table: {length, bytes, 0}, from qk_malloc.
// The bytes follow the length in the same block, addressed through the block (not through a member
// array that they would outgrow).
struct PdfCountedString {
  int32_t length;
  char* Data() { return reinterpret_cast<char*>(this) + sizeof(int32_t); }
  const char* Data() const { return reinterpret_cast<const char*>(this) + sizeof(int32_t); }
};
inline constexpr int64_t kPdfCountedStringOverhead = 8;  // the length, the terminator and padding

// A name value: -1 none, 1..0xFFFF a predefined atom, any larger value an owning pointer to a
// PdfCountedString. 0 reads as atom 0. A plain value: the owner frees it with Clear.
struct PdfName {
  static constexpr uint64_t kNone = ~uint64_t(0);
  uint64_t raw = kNone;

  static PdfName None() { return PdfName{}; }
  // A predefined atom as a name; any other atom gives 0 (a registered atom has no bytes in the table, and
  // one above 0xFFFF would read as a counted-string pointer).
  static PdfName FromAtom(PdfAtom atom) { return PdfName{atom < PdfAtom(kPredefinedNameCount) ? atom : 0}; }

  bool IsNone() const { return raw == kNone; }
  bool IsAtom() const { return raw <= 0xFFFF; }
  bool IsCounted() const { return raw > 0xFFFF && raw != kNone; }
  // A name with bytes to write: -1, a predefined atom or a counted string (not 0 and not an atom beyond
  // the table, which have none). Only these are stored as keys and values.
  bool IsStorable() const { return IsNone() || IsCounted() || (raw >= 1 && raw < uint64_t(kPredefinedNameCount)); }
  PdfAtom Atom() const { return IsAtom() ? static_cast<PdfAtom>(raw) : 0; }
  const PdfCountedString* Counted() const {
    return IsCounted() ? reinterpret_cast<const PdfCountedString*>(static_cast<uintptr_t>(raw)) : nullptr;
  }
  // The name's bytes: the predefined table's, the counted string's, or nothing for -1.
  std::string_view Bytes() const;

  static void Clear(PdfName& name);
  // Copies source into target (a counted string is duplicated); false when that fails (target is then 0).
  static bool Assign(PdfName& target, const PdfName& source);
  static bool Equals(const PdfName& a, const PdfName& b);
  // -1 first, atoms ascending, then counted strings by length and bytes.
  int Compare(const PdfName& other) const;
  // The predefined atom of the bytes, or a counted-string copy. False when memory runs out (the name is
  // then 0). The old value is freed first.
  static bool FromBytes(PdfName& out, const char* bytes, int32_t length);
  // Text to name: PDFDocEncoding bytes when every character has one, else UTF-8 with a byte-order mark.
  static bool FromWide(PdfName& out, const char16_t* text, int64_t length);
};

// Frees the name when it leaves the scope.
class PdfNameScope {
 public:
  PdfNameScope() = default;
  ~PdfNameScope() { PdfName::Clear(name); }
  PdfNameScope(const PdfNameScope&) = delete;
  PdfNameScope& operator=(const PdfNameScope&) = delete;
  PdfName name;
};

// Names registered at run time; numbers are dense from 0 and never reused. Look-ups of registered names
// take no lock: the hash table and its entries are published with release order and never change once
// published; a grown table replaces the old one, which stays readable until the registry ends.
class PdfNameRegistry {
 public:
  PdfNameRegistry();
  ~PdfNameRegistry();
  PdfNameRegistry(const PdfNameRegistry&) = delete;
  PdfNameRegistry& operator=(const PdfNameRegistry&) = delete;

  // Registration number of the bytes, or -1.
  int32_t Find(const char* bytes, int32_t length);
  // Registration number, registering the bytes first when absent; -1 when memory runs out.
  int32_t FindOrAdd(const char* bytes, int32_t length);
  int32_t Count() const { return count_.load(std::memory_order_acquire); }
  // Frees every registered name and the hash tables; numbering starts again from 0. Only where no other
  // thread can be looking names up (at exit).
  void Release();
  // Calls f(bytes, length) under the lock for registered name n; false when n is not in use.
  template <typename F>
  bool WithName(uint32_t n, F&& f) {
    QKCriticalSectionLock hold(lock_);
    if (n >= names_.count) return false;
    f(names_.items[n]->Bytes(), static_cast<int64_t>(names_.items[n]->length));
    return true;
  }

 private:
  // One block: this header, then the bytes and a zero.
  struct Name {
    uint64_t hash;   // PdfNameHash of the bytes
    int32_t length;  // bytes, without the zero
    int32_t number;  // registration number, 0 up
    const char* Bytes() const { return reinterpret_cast<const char*>(this) + sizeof(Name); }
  };
  static constexpr uint32_t kFirstTableSlots = 64;
  struct Table {
    uint32_t mask;  // slot count - 1 (a power of two)
    std::atomic<Name*>* slots;  // mask + 1 of them, in the same block after the header
  };
  int32_t FindIn(const Table* table, uint64_t hash, const char* bytes, int32_t length) const;
  static Table* NewTable(uint32_t slotCount);
  static void Insert(Table* table, Name* name);

  QKCriticalSection lock_;
  std::atomic<Table*> table_{nullptr};
  std::atomic<int32_t> count_{0};
  QKArray<Name*> names_;     // by number; changed under the lock
  QKArray<Table*> retired_;  // tables replaced by larger ones
};

}  // namespace qk::pdf
