#include "pdf/objects/PdfNames.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "pdf/objects/PdfText.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/QKString.h"

namespace qk::pdf {

namespace {

constexpr std::string_view kNames[] = {
#include "data/predefined_names.inc"
};
static_assert(std::size(kNames) == kPredefinedNameCount);
static_assert(kNames[0] == "{invalid}");

static_assert(kNames[PdfAtoms::A] == "A");
static_assert(kNames[PdfAtoms::a] == "a");
static_assert(kNames[PdfAtoms::A85] == "A85");
static_assert(kNames[PdfAtoms::AHx] == "AHx");
static_assert(kNames[PdfAtoms::ASCII85Decode] == "ASCII85Decode");
static_assert(kNames[PdfAtoms::ASCIIHexDecode] == "ASCIIHexDecode");
static_assert(kNames[PdfAtoms::B] == "B");
static_assert(kNames[PdfAtoms::b] == "b");
static_assert(kNames[PdfAtoms::BitsPerComponent] == "BitsPerComponent");
static_assert(kNames[PdfAtoms::BlackIs1] == "BlackIs1");
static_assert(kNames[PdfAtoms::BrotliDecode] == "BrotliDecode");
static_assert(kNames[PdfAtoms::C] == "C");
static_assert(kNames[PdfAtoms::Catalog] == "Catalog");
static_assert(kNames[PdfAtoms::CCF] == "CCF");
static_assert(kNames[PdfAtoms::CCITTFaxDecode] == "CCITTFaxDecode");
static_assert(kNames[PdfAtoms::Colors] == "Colors");
static_assert(kNames[PdfAtoms::ColorTransform] == "ColorTransform");
static_assert(kNames[PdfAtoms::Columns] == "Columns");
static_assert(kNames[PdfAtoms::Count] == "Count");
static_assert(kNames[PdfAtoms::Crypt] == "Crypt");
static_assert(kNames[PdfAtoms::D] == "D");
static_assert(kNames[PdfAtoms::d] == "d");
static_assert(kNames[PdfAtoms::DamagedRowsBeforeError] == "DamagedRowsBeforeError");
static_assert(kNames[PdfAtoms::Data] == "Data");
static_assert(kNames[PdfAtoms::DCT] == "DCT");
static_assert(kNames[PdfAtoms::DCTDecode] == "DCTDecode");
static_assert(kNames[PdfAtoms::DecodeParms] == "DecodeParms");
static_assert(kNames[PdfAtoms::DL] == "DL");
static_assert(kNames[PdfAtoms::DP] == "DP");
static_assert(kNames[PdfAtoms::EarlyChange] == "EarlyChange");
static_assert(kNames[PdfAtoms::EncodedByteAlign] == "EncodedByteAlign");
static_assert(kNames[PdfAtoms::EncodeLosslessly] == "EncodeLosslessly");
static_assert(kNames[PdfAtoms::Encrypt] == "Encrypt");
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
static_assert(kNames[PdfAtoms::Names] == "Names");
static_assert(kNames[PdfAtoms::ObjStm] == "ObjStm");
static_assert(kNames[PdfAtoms::Page] == "Page");
static_assert(kNames[PdfAtoms::Pages] == "Pages");
static_assert(kNames[PdfAtoms::Parent] == "Parent");
static_assert(kNames[PdfAtoms::Predictor] == "Predictor");
static_assert(kNames[PdfAtoms::Prev] == "Prev");
static_assert(kNames[PdfAtoms::Quality] == "Quality");
static_assert(kNames[PdfAtoms::RL] == "RL");
static_assert(kNames[PdfAtoms::Root] == "Root");
static_assert(kNames[PdfAtoms::Rows] == "Rows");
static_assert(kNames[PdfAtoms::RunLengthDecode] == "RunLengthDecode");
static_assert(kNames[PdfAtoms::S] == "S");
static_assert(kNames[PdfAtoms::s] == "s");
static_assert(kNames[PdfAtoms::Size] == "Size");
static_assert(kNames[PdfAtoms::StdCF] == "StdCF");
static_assert(kNames[PdfAtoms::Type] == "Type");
static_assert(kNames[PdfAtoms::Version] == "Version");
static_assert(kNames[PdfAtoms::W] == "W");
static_assert(kNames[PdfAtoms::XRef] == "XRef");
static_assert(kNames[PdfAtoms::XRefStm] == "XRefStm");
static_assert(kNames[PdfAtoms::YSubsampling] == "YSubsampling");

// Length first, then the bytes as unsigned values.
constexpr int CompareKey(const char* a, int32_t alen, const char* b, int32_t blen) {
  if (alen != blen) return alen < blen ? -1 : 1;
  for (int32_t i = 0; i < alen; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// The index of the predefined table, sorted at compile time; a name present twice would keep the later
// atom, and the table has no duplicates (checked below).
constexpr auto kIndex = [] {
  std::array<PdfNameIndexEntry, kPredefinedNameCount> index{};
  for (int32_t i = 0; i < kPredefinedNameCount; ++i)
    index[i] = {kNames[i].data(), static_cast<int32_t>(kNames[i].size()), static_cast<uint32_t>(i)};
  std::sort(index.begin(), index.end(), [](const PdfNameIndexEntry& x, const PdfNameIndexEntry& y) {
    return CompareKey(x.name, x.length, y.name, y.length) < 0;
  });
  return index;
}();

constexpr bool IndexIsStrictlySorted() {
  for (size_t i = 1; i < kIndex.size(); ++i)
    if (CompareKey(kIndex[i - 1].name, kIndex[i - 1].length, kIndex[i].name, kIndex[i].length) >= 0)
      return false;
  return true;
}
static_assert(IndexIsStrictlySorted(), "predefined names must be unique");

int32_t MeasureBytes(const char* bytes, int32_t length) {
  if (length >= 0) return bytes ? length : 0;
  return bytes ? static_cast<int32_t>(std::strlen(bytes)) : 0;
}

}  // namespace

std::string_view PredefinedNameBytes(PdfAtom atom) {
  return atom < static_cast<PdfAtom>(kPredefinedNameCount) ? kNames[atom] : std::string_view();
}

int32_t PdfNameIndexSearch(const PdfNameIndexEntry* entries, int32_t count, const char* bytes,
                           int32_t length) {
  int32_t lo = 0;
  int32_t hi = count;  // the answer lies in [lo, hi]
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int c = CompareKey(entries[mid].name, entries[mid].length, bytes, length);
    if (c == 0) return mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -lo - 1;
}

PdfAtom FindPredefinedAtom(const char* bytes, int32_t length) {
  length = MeasureBytes(bytes, length);
  const int32_t i = PdfNameIndexSearch(kIndex.data(), kPredefinedNameCount, bytes, length);
  if (i < 0) return 0;
  const uint32_t atom = kIndex[i].atom;
  return atom >= 1 && atom <= 0xFFFF ? atom : 0;
}

// ---- PdfName

std::string_view PdfName::Bytes() const {
  if (IsNone()) return {};
  if (IsAtom()) return PredefinedNameBytes(static_cast<PdfAtom>(raw));
  const PdfCountedString* s = Counted();
  return std::string_view(s->Data(), static_cast<size_t>(s->length));
}

namespace {

PdfCountedString* NewCountedString(const char* bytes, int32_t length) {
  auto* s = static_cast<PdfCountedString*>(qk_malloc(int64_t(length) + kPdfCountedStringOverhead));
  if (!s) return nullptr;
  s->length = length;
  if (length > 0) std::memcpy(s->Data(), bytes, static_cast<size_t>(length));
  s->Data()[length] = 0;
  return s;
}

uint64_t CountedRaw(PdfCountedString* s) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s)); }

}  // namespace

void PdfName::Clear(PdfName& name) {
  if (name.IsCounted()) qk_free(const_cast<PdfCountedString*>(name.Counted()));
  name.raw = kNone;
}

bool PdfName::Assign(PdfName& target, const PdfName& source) {
  if (&target == &source || target.raw == source.raw) return true;
  if (!source.IsCounted()) {
    Clear(target);
    target.raw = source.raw;
    return true;
  }
  const PdfCountedString* s = source.Counted();
  PdfCountedString* copy = NewCountedString(s->Data(), s->length);
  Clear(target);
  target.raw = copy ? CountedRaw(copy) : 0;
  return copy != nullptr;
}

bool PdfName::Equals(const PdfName& a, const PdfName& b) {
  if (a.raw == b.raw) return true;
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
  if (PdfDocEncodingReverseMap::Encode(text, count, nullptr)) {
    uint8_t head[3];
    const int headCount = count < 3 ? count : 3;
    PdfDocEncodingReverseMap::Encode(text, headCount, head);
    if (!StartsLikeByteOrderMark(head, headCount)) {
      auto* bytes = static_cast<uint8_t*>(qk_malloc(count));
      if (!bytes) {
        Clear(out);
        out.raw = 0;
        return false;
      }
      PdfDocEncodingReverseMap::Encode(text, count, bytes);
      const bool ok = FromBytes(out, reinterpret_cast<const char*>(bytes), count);
      qk_free(bytes);
      return ok;
    }
  }
  // UTF-8 after a mark. A reader drops one more U+FEFF, or takes U+FFFE for swapped bytes, at the front of
  // the decoded text, so text starting with either gets a second mark that the reader drops.
  const int marks = text[0] == 0xFEFF || text[0] == 0xFFFE ? 2 : 1;
  const int needed = Utf16ToUtf8(text, count, static_cast<char*>(nullptr), 0, false);
  if (needed < 0) return FromBytes(out, "", 0);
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

PdfNameRegistry::~PdfNameRegistry() {
  for (uint32_t i = 0; i < names_.count; ++i) qk_free(names_.items[i].bytes);
}

int32_t PdfNameRegistry::Find(const char* bytes, int32_t length) {
  length = MeasureBytes(bytes, length);
  QKCriticalSectionLock hold(lock_);
  const int32_t i = index_.Find(bytes, length);
  return i < 0 ? -1 : static_cast<int32_t>(index_.At(static_cast<uint32_t>(i)).atom);
}

int32_t PdfNameRegistry::FindOrAdd(const char* bytes, int32_t length) {
  length = MeasureBytes(bytes, length);
  QKCriticalSectionLock hold(lock_);
  const int32_t i = index_.Find(bytes, length);
  if (i >= 0) return static_cast<int32_t>(index_.At(static_cast<uint32_t>(i)).atom);
  // Registered atoms are 7177 + n and must stay 32-bit.
  if (names_.count >= static_cast<uint32_t>(INT32_MAX) - kFirstRegisteredAtom) return -1;
  auto* copy = static_cast<char*>(qk_malloc(int64_t(length) + 1));
  if (!copy) return -1;
  if (length > 0) std::memcpy(copy, bytes, static_cast<size_t>(length));
  copy[length] = 0;
  const auto n = static_cast<int32_t>(names_.count);
  if (!names_.Add(Entry{copy, length})) {
    qk_free(copy);
    return -1;
  }
  const PdfNameIndexEntry entry{length ? copy : nullptr, length, static_cast<uint32_t>(n)};
  if (!index_.InsertAt(static_cast<uint32_t>(-i - 1), entry)) {
    --names_.count;
    qk_free(copy);
    return -1;
  }
  return n;
}

int32_t PdfNameRegistry::Count() {
  QKCriticalSectionLock hold(lock_);
  return static_cast<int32_t>(names_.count);
}

}  // namespace qk::pdf
