/*
 * Stores PDF names in a single 64-bit value and finds them by their bytes. A PdfName is None, a
 * small predefined atom, or a pointer to a counted string that it owns; FromBytes picks the atom
 * whenever the predefined table has the name, and Equals and Compare depend on that. FromWide
 * chooses a byte encoding and then goes through FromBytes. PdfNameRegistry numbers further names
 * at run time: lookups probe an atomic hash table without a lock, while additions take the lock
 * and publish a finished name or table with release stores. Replaced tables are kept until
 * Release, because a lookup may still be reading them.
 */
#include "pdf/objects/PdfNames.h"

#include <cstring>
#include <iterator>
#include <new>

#include "pdf/objects/PdfText.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {

namespace {

// The position in this table is the atom, so moving or inserting a line in the data changes the
// atoms behind it.
constexpr std::string_view kNames[] = {
#include "data/predefined_names.inc"
};
static_assert(std::size(kNames) == kPredefinedNameCount);
// Slot 0 is taken by a placeholder, which leaves atom 0 free to mean not found.
static_assert(kNames[0] == "{invalid}");

// These checks tie the constants used in code to their table positions: a shifted table stops the
// build instead of silently giving keys another meaning. Names are case-sensitive, so A and a are
// separate atoms.
static_assert(kNames[PdfAtoms::A] == "A");
static_assert(kNames[PdfAtoms::a] == "a");
static_assert(kNames[PdfAtoms::A85] == "A85");
static_assert(kNames[PdfAtoms::AESV2] == "AESV2");
static_assert(kNames[PdfAtoms::AESV3] == "AESV3");
static_assert(kNames[PdfAtoms::AHx] == "AHx");
static_assert(kNames[PdfAtoms::ASCII85Decode] == "ASCII85Decode");
static_assert(kNames[PdfAtoms::ASCIIHexDecode] == "ASCIIHexDecode");
static_assert(kNames[PdfAtoms::AuthEvent] == "AuthEvent");
static_assert(kNames[PdfAtoms::B] == "B");
static_assert(kNames[PdfAtoms::b] == "b");
static_assert(kNames[PdfAtoms::BitsPerComponent] == "BitsPerComponent");
static_assert(kNames[PdfAtoms::BlackIs1] == "BlackIs1");
static_assert(kNames[PdfAtoms::BrotliDecode] == "BrotliDecode");
static_assert(kNames[PdfAtoms::C] == "C");
static_assert(kNames[PdfAtoms::Catalog] == "Catalog");
static_assert(kNames[PdfAtoms::CCF] == "CCF");
static_assert(kNames[PdfAtoms::CCITTFaxDecode] == "CCITTFaxDecode");
static_assert(kNames[PdfAtoms::CF] == "CF");
static_assert(kNames[PdfAtoms::CFM] == "CFM");
static_assert(kNames[PdfAtoms::Colors] == "Colors");
static_assert(kNames[PdfAtoms::ColorTransform] == "ColorTransform");
static_assert(kNames[PdfAtoms::Columns] == "Columns");
static_assert(kNames[PdfAtoms::Contents] == "Contents");
static_assert(kNames[PdfAtoms::Count] == "Count");
static_assert(kNames[PdfAtoms::Crypt] == "Crypt");
static_assert(kNames[PdfAtoms::CryptFilter] == "CryptFilter");
static_assert(kNames[PdfAtoms::CryptFilterDecodeParms] == "CryptFilterDecodeParms");
static_assert(kNames[PdfAtoms::D] == "D");
static_assert(kNames[PdfAtoms::d] == "d");
static_assert(kNames[PdfAtoms::DamagedRowsBeforeError] == "DamagedRowsBeforeError");
static_assert(kNames[PdfAtoms::Data] == "Data");
static_assert(kNames[PdfAtoms::DCT] == "DCT");
static_assert(kNames[PdfAtoms::DCTDecode] == "DCTDecode");
static_assert(kNames[PdfAtoms::DecodeParms] == "DecodeParms");
static_assert(kNames[PdfAtoms::DL] == "DL");
static_assert(kNames[PdfAtoms::DocTimeStamp] == "DocTimeStamp");
static_assert(kNames[PdfAtoms::DocOpen] == "DocOpen");
static_assert(kNames[PdfAtoms::DP] == "DP");
static_assert(kNames[PdfAtoms::EarlyChange] == "EarlyChange");
static_assert(kNames[PdfAtoms::EFF] == "EFF");
static_assert(kNames[PdfAtoms::EFOpen] == "EFOpen");
static_assert(kNames[PdfAtoms::EncodedByteAlign] == "EncodedByteAlign");
static_assert(kNames[PdfAtoms::EncodeLosslessly] == "EncodeLosslessly");
static_assert(kNames[PdfAtoms::Encrypt] == "Encrypt");
static_assert(kNames[PdfAtoms::EncryptMetadata] == "EncryptMetadata");
static_assert(kNames[PdfAtoms::EndOfBlock] == "EndOfBlock");
static_assert(kNames[PdfAtoms::EndOfLine] == "EndOfLine");
static_assert(kNames[PdfAtoms::Extends] == "Extends");
static_assert(kNames[PdfAtoms::F] == "F");
static_assert(kNames[PdfAtoms::FDecodeParms] == "FDecodeParms");
static_assert(kNames[PdfAtoms::FFilter] == "FFilter");
static_assert(kNames[PdfAtoms::Filter] == "Filter");
static_assert(kNames[PdfAtoms::First] == "First");
static_assert(kNames[PdfAtoms::Fl] == "Fl");
static_assert(kNames[PdfAtoms::FlateDecode] == "FlateDecode");
static_assert(kNames[PdfAtoms::I] == "I");
static_assert(kNames[PdfAtoms::i] == "i");
static_assert(kNames[PdfAtoms::ID] == "ID");
static_assert(kNames[PdfAtoms::Identity] == "Identity");
static_assert(kNames[PdfAtoms::Index] == "Index");
static_assert(kNames[PdfAtoms::Info] == "Info");
static_assert(kNames[PdfAtoms::JBIG2Decode] == "JBIG2Decode");
static_assert(kNames[PdfAtoms::JBIG2Globals] == "JBIG2Globals");
static_assert(kNames[PdfAtoms::JPXDecode] == "JPXDecode");
static_assert(kNames[PdfAtoms::K] == "K");
static_assert(kNames[PdfAtoms::Kids] == "Kids");
static_assert(kNames[PdfAtoms::Length] == "Length");
static_assert(kNames[PdfAtoms::Level] == "Level");
static_assert(kNames[PdfAtoms::Linearized] == "Linearized");
static_assert(kNames[PdfAtoms::LZW] == "LZW");
static_assert(kNames[PdfAtoms::LZWDecode] == "LZWDecode");
static_assert(kNames[PdfAtoms::Metadata] == "Metadata");
static_assert(kNames[PdfAtoms::N] == "N");
static_assert(kNames[PdfAtoms::Name] == "Name");
static_assert(kNames[PdfAtoms::Names] == "Names");
static_assert(kNames[PdfAtoms::None] == "None");
static_assert(kNames[PdfAtoms::O] == "O");
static_assert(kNames[PdfAtoms::ObjStm] == "ObjStm");
static_assert(kNames[PdfAtoms::OE] == "OE");
static_assert(kNames[PdfAtoms::P] == "P");
static_assert(kNames[PdfAtoms::Page] == "Page");
static_assert(kNames[PdfAtoms::Pages] == "Pages");
static_assert(kNames[PdfAtoms::Parent] == "Parent");
static_assert(kNames[PdfAtoms::Perms] == "Perms");
static_assert(kNames[PdfAtoms::Predictor] == "Predictor");
static_assert(kNames[PdfAtoms::Prev] == "Prev");
static_assert(kNames[PdfAtoms::Quality] == "Quality");
static_assert(kNames[PdfAtoms::R] == "R");
static_assert(kNames[PdfAtoms::RL] == "RL");
static_assert(kNames[PdfAtoms::Root] == "Root");
static_assert(kNames[PdfAtoms::Rows] == "Rows");
static_assert(kNames[PdfAtoms::RunLengthDecode] == "RunLengthDecode");
static_assert(kNames[PdfAtoms::S] == "S");
static_assert(kNames[PdfAtoms::s] == "s");
static_assert(kNames[PdfAtoms::Sig] == "Sig");
static_assert(kNames[PdfAtoms::Size] == "Size");
static_assert(kNames[PdfAtoms::Standard] == "Standard");
static_assert(kNames[PdfAtoms::StdCF] == "StdCF");
static_assert(kNames[PdfAtoms::StmF] == "StmF");
static_assert(kNames[PdfAtoms::StrF] == "StrF");
static_assert(kNames[PdfAtoms::Type] == "Type");
static_assert(kNames[PdfAtoms::U] == "U");
static_assert(kNames[PdfAtoms::UE] == "UE");
static_assert(kNames[PdfAtoms::V] == "V");
static_assert(kNames[PdfAtoms::V2] == "V2");
static_assert(kNames[PdfAtoms::Version] == "Version");
static_assert(kNames[PdfAtoms::W] == "W");
static_assert(kNames[PdfAtoms::XRef] == "XRef");
static_assert(kNames[PdfAtoms::XRefStm] == "XRefStm");
static_assert(kNames[PdfAtoms::YSubsampling] == "YSubsampling");

// Length first, then the bytes as unsigned values.
int CompareKey(const char* a, int32_t alen, const char* b, int32_t blen) {
  // Length decides before content, so "Z" comes before "AA". Dictionaries are sorted and searched
  // with this order, so a change must reach both. The length test also keeps memcmp from being
  // called for empty strings.
  if (alen != blen) return alen < blen ? -1 : 1;
  const int c = alen > 0 ? std::memcmp(a, b, static_cast<size_t>(alen)) : 0;
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Open addressing over the hash, generated from the table in atom order by make_name_hash.py.
constexpr uint32_t kHashSlots = 1u << 14;
// An entry holds 16 bits of the hash in its upper half and the atom in its lower half; 0 marks a
// free slot. It has to be generated again when the name table or PdfNameHash changes.
constexpr uint32_t kHashTable[] = {
#include "data/predefined_name_hash.inc"
};
static_assert(std::size(kHashTable) == kHashSlots);
// Must be at least the length of the longest name in the table, since FindPredefinedAtom rejects
// longer input without looking.
constexpr int32_t kLongestPredefinedName = 40;

// Gives the length to use: a negative one means zero-terminated, and null bytes count as empty
// whatever length was passed.
int32_t MeasureBytes(const char* bytes, int32_t length) {
  if (length >= 0) return bytes ? length : 0;
  return bytes ? static_cast<int32_t>(std::strlen(bytes)) : 0;
}

}  // namespace

// An atom outside the table gives an empty view.
std::string_view PredefinedNameBytes(PdfAtom atom) {
  return atom < static_cast<PdfAtom>(kPredefinedNameCount) ? kNames[atom] : std::string_view();
}

// Starts at the slot given by the low 14 hash bits and moves on until it meets the name or a free
// slot. The tag comes from the top 16 bits, so it tells apart names that share a starting slot and
// spares most byte comparisons. The table needs at least one free slot, or a search for an unknown
// name would not end.
PdfAtom FindPredefinedAtom(const char* bytes, int32_t length) {
  length = MeasureBytes(bytes, length);
  if (length > kLongestPredefinedName) return 0;
  const uint64_t hash = PdfNameHash(bytes, length);
  const uint32_t tag = static_cast<uint32_t>(hash >> 48);
  // The mask wraps the probe: after slot 16383 comes slot 0.
  for (uint32_t i = static_cast<uint32_t>(hash) & (kHashSlots - 1);; i = (i + 1) & (kHashSlots - 1)) {
    const uint32_t entry = kHashTable[i];
    if (entry == 0) return 0;
    if ((entry >> 16) != tag) continue;
    const PdfAtom atom = entry & 0xFFFF;
    const std::string_view name = kNames[atom];
    // Tags can collide, so length and bytes decide.
    if (static_cast<int32_t>(name.size()) == length && std::memcmp(name.data(), bytes, name.size()) == 0)
      return atom;
  }
}

// ---- PdfName

std::string_view PdfName::Bytes() const {
  // The view borrows its bytes: for a counted string it ends when the name is cleared or assigned.
  if (IsNone()) return {};
  if (IsAtom()) return PredefinedNameBytes(static_cast<PdfAtom>(raw));
  const PdfCountedString* s = Counted();
  return std::string_view(s->Data(), static_cast<size_t>(s->length));
}

namespace {

PdfCountedString* NewCountedString(const char* bytes, int32_t length) {
  // The sum is made in 64 bits so that a length near the int32 limit cannot wrap.
  auto* s = static_cast<PdfCountedString*>(qk_malloc(int64_t(length) + kPdfCountedStringOverhead));
  if (!s) return nullptr;
  s->length = length;
  if (length > 0) std::memcpy(s->Data(), bytes, static_cast<size_t>(length));
  // The terminator is not part of the length. Names may contain zero bytes, so the length is what
  // counts.
  s->Data()[length] = 0;
  return s;
}

// The pointer itself becomes the raw value. It can be told from an atom because Windows keeps the
// lowest 64 KB of the address space unmapped, so a heap pointer lies above 0xFFFF.
uint64_t CountedRaw(PdfCountedString* s) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)); }

}  // namespace

// Frees an owned string and leaves None, so a second call has nothing to free. PdfName does not do
// this by itself when it goes away; PdfNameScope is there for local names.
void PdfName::Clear(PdfName& name) {
  if (name.IsCounted()) qk_free(const_cast<PdfCountedString*>(name.Counted()));
  name.raw = kNone;
}

// Makes a deep copy, so the two names can be cleared independently. Equal raw values return early,
// which also covers assigning a name to itself.
bool PdfName::Assign(PdfName& target, const PdfName& source) {
  if (&target == &source || target.raw == source.raw) return true;
  if (!source.IsCounted()) {
    Clear(target);
    target.raw = source.raw;
    return true;
  }
  const PdfCountedString* s = source.Counted();
  PdfCountedString* copy = NewCountedString(s->Data(), s->length);
  // The old value goes even when the copy failed; the target then holds raw value 0 and the result
  // is false.
  Clear(target);
  target.raw = copy ? CountedRaw(copy) : 0;
  return copy != nullptr;
}

bool PdfName::Equals(const PdfName& a, const PdfName& b) {
  if (a.raw == b.raw) return true;
  // An atom and a counted string are unequal without a look at their bytes. This holds because
  // FromBytes does not build a counted string for a predefined name.
  if (!a.IsCounted() || !b.IsCounted()) return false;
  const PdfCountedString* x = a.Counted();
  const PdfCountedString* y = b.Counted();
  return x->length == y->length && std::memcmp(x->Data(), y->Data(), static_cast<size_t>(x->length)) == 0;
}

int PdfName::Compare(const PdfName& other) const {
  // Rank: -1 first, atoms, then counted strings.
  const int rank = IsNone() ? 0 : IsAtom() ? 1 : 2;
  const int otherRank = other.IsNone() ? 0 : other.IsAtom() ? 1 : 2;
  if (rank != otherRank) return rank < otherRank ? -1 : 1;
  if (rank == 0) return 0;
  if (rank == 1) return raw == other.raw ? 0 : (raw < other.raw ? -1 : 1);
  const PdfCountedString* x = Counted();
  const PdfCountedString* y = other.Counted();
  return CompareKey(x->Data(), x->length, y->Data(), y->length);
}

// Turns bytes into the one form that a name has: the atom if predefined, otherwise an owned copy.
// If memory runs out, out gets raw value 0 and the result is false.
bool PdfName::FromBytes(PdfName& out, const char* bytes, int32_t length) {
  length = MeasureBytes(bytes, length);
  // The bytes may be the old name's own: the new value is made before the old one is freed.
  uint64_t raw = FindPredefinedAtom(bytes, length);
  PdfCountedString* s = nullptr;
  if (raw == 0) {
    s = NewCountedString(bytes, length);
    raw = s ? CountedRaw(s) : 0;
  }
  Clear(out);
  out.raw = raw;
  return raw != 0;
}

// Prefers PDFDocEncoding, one byte per character, and falls back to UTF-8 behind a byte order mark
// when a character has no such code. A negative length means zero-terminated, and one leading
// U+FEFF is dropped as a mark of the input.
bool PdfName::FromWide(PdfName& out, const char16_t* text, int64_t length) {
  if (!text) length = 0;
  if (length < 0) length = static_cast<int64_t>(std::char_traits<char16_t>::length(text));
  if (length > 0 && text[0] == 0xFEFF) {
    ++text;
    --length;
  }
  if (length == 0) return FromBytes(out, "", 0);
  // Three UTF-8 bytes per unit plus two marks must fit a 32-bit length.
  if (length > (INT32_MAX - 6) / 3) {
    Clear(out);
    out.raw = 0;
    return false;
  }
  const int count = static_cast<int>(length);
  // Without an output buffer, Encode just tells whether the whole text can be encoded.
  if (PdfDocEncodingReverseMap::Encode(text, count, nullptr)) {
    uint8_t head[3];
    const int headCount = count < 3 ? count : 3;
    PdfDocEncodingReverseMap::Encode(text, headCount, head);
    // Text such as U+00FE U+00FF encodes to FE FF, which a reader would take for a UTF-16 mark.
    // Such text goes on to the UTF-8 branch. Three bytes are enough to decide, so this is tested
    // before memory is allocated.
    if (!StartsLikeByteOrderMark(head, headCount)) {
      auto* bytes = static_cast<uint8_t*>(qk_malloc(count));
      if (!bytes) {
        Clear(out);
        out.raw = 0;
        return false;
      }
      PdfDocEncodingReverseMap::Encode(text, count, bytes);
      const bool ok = FromBytes(out, reinterpret_cast<const char*>(bytes), count);
      // FromBytes has made its own copy or found an atom, so the work buffer can go.
      qk_free(bytes);
      return ok;
    }
  }
  // UTF-8 after a mark. A reader drops one more U+FEFF, or takes U+FFFE for swapped bytes, at the front of
  // the decoded text, so text starting with either gets a second mark that the reader drops.
  const int marks = text[0] == 0xFEFF || text[0] == 0xFFFE ? 2 : 1;
  // The call without a buffer measures the output; the second call below fills exactly that much.
  const int needed = Utf16ToUtf8(text, count, static_cast<char*>(nullptr), 0, false);
  if (needed < 0) return FromBytes(out, "", 0);
  // A single U+03A9 needs 3 + 2 = 5 bytes. If U+FEFF and A remain after the first mark was
  // dropped, needed is 4 and the total is 6 + 4 = 10.
  const int total = 3 * marks + needed;
  auto* bytes = static_cast<char*>(qk_malloc(total));
  if (!bytes) {
    Clear(out);
    out.raw = 0;
    return false;
  }
  for (int m = 0; m < marks; ++m) std::memcpy(bytes + 3 * m, "\xEF\xBB\xBF", 3);
  const int written = Utf16ToUtf8(text, count, bytes + 3 * marks, static_cast<uint32_t>(needed), false);
  const bool ok = FromBytes(out, bytes, 3 * marks + (written > 0 ? written : 0));
  qk_free(bytes);
  return ok;
}

// ---- PdfNameRegistry

PdfNameRegistry::PdfNameRegistry() : lock_(4000) {}

PdfNameRegistry::~PdfNameRegistry() { Release(); }

// Frees the names, the current table and the retired ones. Lookups do not take the lock, so the
// caller must make sure that none is running. Atoms handed out before lose their meaning.
void PdfNameRegistry::Release() {
  QKCriticalSectionLock hold(lock_);
  count_.store(0, std::memory_order_release);
  qk_free(table_.exchange(nullptr, std::memory_order_acq_rel));
  for (uint32_t i = 0; i < names_.count; ++i) qk_free(names_.items[i]);
  for (uint32_t i = 0; i < retired_.count; ++i) qk_free(retired_.items[i]);
  names_.Clear();
  retired_.Clear();
}

// Puts the header and its slots into one block, so a single qk_free releases both. slotCount must
// be a power of two, because the mask is slotCount - 1: 32 slots give mask 31.
PdfNameRegistry::Table* PdfNameRegistry::NewTable(uint32_t slotCount) {
  auto* block = static_cast<char*>(qk_malloc(int64_t(sizeof(Table)) + int64_t(slotCount) * sizeof(std::atomic<Name*>)));
  if (!block) return nullptr;
  auto* table = new (block) Table{slotCount - 1, reinterpret_cast<std::atomic<Name*>*>(block + sizeof(Table))};
  for (uint32_t i = 0; i < slotCount; ++i) new (&table->slots[i]) std::atomic<Name*>(nullptr);
  return table;
}

// For writers that hold the lock, or for a table not yet published. It does not look for
// duplicates and needs a free slot to end.
void PdfNameRegistry::Insert(Table* table, Name* name) {
  uint32_t i = static_cast<uint32_t>(name->hash) & table->mask;
  while (table->slots[i].load(std::memory_order_relaxed)) i = (i + 1) & table->mask;
  // The release store pairs with the acquire load in FindIn: a reader that sees the pointer also
  // sees the finished name behind it.
  table->slots[i].store(name, std::memory_order_release);
}

// Runs without the lock. It ends at the first empty slot, which exists because FindOrAdd keeps
// tables at most half full. A null table means that nothing has been registered yet.
int32_t PdfNameRegistry::FindIn(const Table* table, uint64_t hash, const char* bytes, int32_t length) const {
  if (!table) return -1;
  for (uint32_t i = static_cast<uint32_t>(hash) & table->mask;; i = (i + 1) & table->mask) {
    const Name* name = table->slots[i].load(std::memory_order_acquire);
    if (!name) return -1;
    // The full 64-bit hash and the length are compared first; the bytes settle the rare remaining
    // case.
    if (name->hash == hash && name->length == length &&
        (length == 0 || std::memcmp(name->Bytes(), bytes, static_cast<size_t>(length)) == 0))
      return name->number;
  }
}

// A name that another thread is adding at this moment may still be reported as missing.
int32_t PdfNameRegistry::Find(const char* bytes, int32_t length) {
  length = MeasureBytes(bytes, length);
  return FindIn(table_.load(std::memory_order_acquire), PdfNameHash(bytes, length), bytes, length);
}

// Known names return without taking the lock. A new one gets the next number, which is its index
// in names_; numbers are not reused before Release, so atoms stay valid until then.
int32_t PdfNameRegistry::FindOrAdd(const char* bytes, int32_t length) {
  length = MeasureBytes(bytes, length);
  const uint64_t hash = PdfNameHash(bytes, length);
  int32_t n = FindIn(table_.load(std::memory_order_acquire), hash, bytes, length);
  if (n >= 0) return n;
  QKCriticalSectionLock hold(lock_);
  Table* table = table_.load(std::memory_order_relaxed);
  // The second search is needed because another thread may have added the name between the first
  // search and the lock. Without it, one name could get two numbers.
  n = FindIn(table, hash, bytes, length);
  if (n >= 0) return n;
  // Registered atoms are 7177 + n and must stay 32-bit.
  if (names_.count >= static_cast<uint32_t>(INT32_MAX) - kFirstRegisteredAtom) return -1;
  n = static_cast<int32_t>(names_.count);
  // The name's bytes and a terminator follow the header in the same block.
  auto* name = static_cast<Name*>(qk_malloc(int64_t(sizeof(Name)) + length + 1));
  if (!name) return -1;
  *name = Name{hash, length, n};
  char* copy = reinterpret_cast<char*>(name) + sizeof(Name);
  if (length > 0) std::memcpy(copy, bytes, static_cast<size_t>(length));
  copy[length] = 0;
  if (!names_.Add(name)) {
    qk_free(name);
    return -1;
  }
  // At most half full: a larger table gets every name, is published, and the old one is kept for readers
  // that may still be probing it.
  if (!table || (names_.count) * 2 > table->mask + 1) {
    const uint32_t slots = table ? 2 * (table->mask + 1) : kFirstTableSlots;
    Table* larger = NewTable(slots);
    // The old table must be in retired_ before the larger one replaces it, or it could not be
    // freed later. On failure the new name is taken out again and the old table stays in use.
    if (!larger || (table && !retired_.Add(table))) {
      qk_free(larger);
      --names_.count;
      qk_free(name);
      return -1;
    }
    // Leaves out the last name, the new one, which is inserted below in both cases. Readers cannot
    // see this table until the store that follows.
    for (uint32_t i = 0; i + 1 < names_.count; ++i) Insert(larger, names_.items[i]);
    table_.store(larger, std::memory_order_release);
    table = larger;
  }
  Insert(table, name);
  // Raised last, so the count does not cover a name that lookups cannot find yet.
  count_.store(n + 1, std::memory_order_release);
  return n;
}

}  // namespace qk::pdf
