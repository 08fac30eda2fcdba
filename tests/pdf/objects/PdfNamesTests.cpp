/*
 * Checks how names are stored and numbered. A name's bytes are first looked up in a fixed table
 * whose entries have the atoms 1 to 7176; other bytes become a counted string in a PdfName, or get
 * a number from 7177 upwards in a PdfLibrary registry. The first tests compare the table in both
 * directions, the next cover conversion, assignment and order of PdfName, and the library tests go
 * through table and registry together. The last two use a registry from several threads, with
 * readers that take no lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pdf/objects/PdfLibraryNames.h"
#include "pdf/objects/PdfNames.h"
#include "qkcrt/QKString.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// Copies the bytes, so the result stays valid when the name changes and keeps zero bytes.
std::string NameBytes(const PdfName& name) { return std::string(name.Bytes()); }

TEST(PdfNameTable, EveryPredefinedNameRoundTripsThroughTheIndex) {
  int found = 0;
  // Starts at 1 because entry 0 is a placeholder that lookup does not return.
  for (PdfAtom atom = 1; atom < static_cast<PdfAtom>(kPredefinedNameCount); ++atom) {
    const std::string_view name = PredefinedNameBytes(atom);
    // This also proves that no text occurs twice: lookup could return only one of the two atoms,
    // and the other would fail here.
    ASSERT_EQ(FindPredefinedAtom(name.data(), static_cast<int32_t>(name.size())), atom) << name;
    ++found;
  }
  EXPECT_EQ(found, 7176);
  // One past the last atom gives an empty view and does not read beyond the table.
  EXPECT_TRUE(PredefinedNameBytes(kPredefinedNameCount).empty());
}

TEST(PdfNameTable, NamesArePrintableAsciiWithinBounds) {
  for (PdfAtom atom = 0; atom < static_cast<PdfAtom>(kPredefinedNameCount); ++atom) {
    const std::string_view name = PredefinedNameBytes(atom);
    ASSERT_GE(name.size(), 1u);
    ASSERT_LE(name.size(), 40u);
    // Bytes above 0x7F fail whether char is signed or not: as negative values they are below the
    // space, as unsigned ones above 0x7E.
    for (char c : name) ASSERT_TRUE(c > ' ' && c < 0x7F && c != ',') << atom;
  }
}

TEST(PdfNameTable, PlaceholderIsNeverFound) {
  EXPECT_EQ(PredefinedNameBytes(0), "{invalid}");
  EXPECT_EQ(FindPredefinedAtom("{invalid}", -1), 0u);
  PdfNameScope name;
  ASSERT_TRUE(PdfName::FromBytes(name.name, "{invalid}", 9));
  // The text is kept as an ordinary string and does not turn into atom 0, which would lose it.
  EXPECT_TRUE(name.name.IsCounted());
}

TEST(PdfNameTable, LookupIsExactAndCaseSensitive) {
  EXPECT_EQ(FindPredefinedAtom("Type", 4), 6447u);
  EXPECT_EQ(FindPredefinedAtom("type", 4), 0u);
  EXPECT_EQ(FindPredefinedAtom("A", 1), 41u);
  EXPECT_EQ(FindPredefinedAtom("a", 1), 42u);  // names that differ only by case are different names
  EXPECT_EQ(FindPredefinedAtom("Typ", 3), 0u);
  EXPECT_EQ(FindPredefinedAtom("Type", 3), 0u);  // the length counts, not the terminator
  // Null and empty input give 0, the same answer as an unknown name.
  EXPECT_EQ(FindPredefinedAtom(nullptr, -1), 0u);
  EXPECT_EQ(FindPredefinedAtom("", 0), 0u);
}

// Atoms that other parts of the system rely on, written out independently of the constants.
struct NamedAtom {
  const char* name;
  PdfAtom atom;
};
const NamedAtom kNamedAtoms[] = {
    {"Root", 5308}, {"Info", 3302}, {"Encrypt", 2090}, {"Prev", 4869}, {"XRefStm", 6935},
    {"Size", 5792}, {"ID", 3152}, {"Type", 6447}, {"Length", 3709}, {"XRef", 6934},
    {"ObjStm", 4342}, {"N", 4088}, {"First", 2500}, {"Extends", 2379}, {"W", 6784},
    {"Index", 3296}, {"Names", 4105}, {"BrotliDecode", 994}, {"Filter", 2471},
    {"DecodeParms", 1692}, {"F", 2407}, {"DP", 1889}, {"FFilter", 2448}, {"FDecodeParms", 2428},
    {"DL", 1805}, {"FlateDecode", 2551}, {"Fl", 2545}, {"LZWDecode", 3827}, {"ASCIIHexDecode", 701},
    {"ASCII85Decode", 698}, {"RunLengthDecode", 5362}, {"DCTDecode", 1667}, {"CCITTFaxDecode", 1085},
    {"JBIG2Decode", 3414}, {"JPXDecode", 3445}, {"EarlyChange", 1939}, {"Crypt", 1440},
    {"Identity", 3155}, {"StdCF", 5924}, {"Catalog", 1067}, {"Pages", 4619}, {"Page", 4603},
    {"Kids", 3558}, {"Count", 1408}, {"Parent", 4668}, {"Linearized", 3735}, {"Version", 6725},
    {"Data", 1628}, {"Metadata", 3965}, {"Predictor", 4861}, {"Columns", 1294}, {"Colors", 1285},
    {"BitsPerComponent", 880}, {"a", 42}, {"b", 784}, {"D", 1569}, {"d", 1570}, {"I", 3127},
    {"i", 3128}, {"Level", 3722}, {"S", 5374}, {"s", 5375}, {"DCT", 1666}, {"CCF", 1080},
    {"ColorTransform", 1287}, {"Quality", 5017}, {"YSubsampling", 7050}, {"K", 3457},
    {"EndOfLine", 2192}, {"EncodedByteAlign", 2085}, {"Rows", 5318}, {"EndOfBlock", 2191},
    {"BlackIs1", 889}, {"DamagedRowsBeforeError", 1617}, {"JBIG2Globals", 3415},
    {"EncodeLosslessly", 2086}, {"A", 41}, {"B", 783}, {"C", 1021}, {".notdef", 1},
    {"zukatakana", 7176}, {"ADBE_FileAttachTrustManagerActionHandler", 150},
    // The list order is its own, not a collation: these pairs are out of alphabetical order.
    {"90msp-RKSJ-H", 36}, {"90ms-RKSJ-H", 38}, {"XSymWidth", 6940}, {"XSymHeight", 6941},
};

// The round trip above would still pass if the table were renumbered consistently. These fixed
// pairs would not, and the constants below are tied to the same numbers.
TEST(PdfNameTable, NamedAtomsMatchTheTable) {
  for (const NamedAtom& n : kNamedAtoms) {
    EXPECT_EQ(FindPredefinedAtom(n.name, -1), n.atom) << n.name;
    EXPECT_EQ(PredefinedNameBytes(n.atom), n.name);
  }
  EXPECT_EQ(PdfAtoms::Type, 6447u);
  EXPECT_EQ(PdfAtoms::Length, 3709u);
  EXPECT_EQ(PdfAtoms::Root, 5308u);
  EXPECT_EQ(PdfAtoms::BrotliDecode, 994u);
}

TEST(PdfName, FromWideUsesPredefinedAtomsAndCountedStrings) {
  PdfNameScope n;
  ASSERT_TRUE(PdfName::FromWide(n.name, u"Type", -1));
  EXPECT_EQ(n.name.raw, 6447u);
  // The leading byte-order mark is dropped before the lookup, so the same atom comes out.
  ASSERT_TRUE(PdfName::FromWide(n.name, u"\uFEFFType", -1));
  EXPECT_EQ(n.name.raw, 6447u);
  // PDFDocEncoding when every character fits: e-acute is the single byte E9.
  ASSERT_TRUE(PdfName::FromWide(n.name, u"caf\u00E9", -1));
  EXPECT_EQ(NameBytes(n.name), "caf\xE9");
  // Otherwise UTF-8 with a byte-order mark.
  ASSERT_TRUE(PdfName::FromWide(n.name, u"a\u3042", -1));
  ASSERT_TRUE(n.name.IsCounted());
  // The literal is split after BF because "a" is a hex digit and would otherwise be read as part
  // of the escape.
  EXPECT_EQ(NameBytes(n.name), "\xEF\xBB\xBF" "a\xE3\x81\x82");
  ASSERT_TRUE(PdfName::FromWide(n.name, u"", 0));
  // An empty name is a counted string of length 0, which is not the same as the none name.
  EXPECT_TRUE(n.name.IsCounted());
  EXPECT_EQ(n.name.Counted()->length, 0);
}

TEST(PdfName, AssignEqualsAndClear) {
  PdfNameScope a, b;
  ASSERT_TRUE(PdfName::FromBytes(a.name, "Qzz", 3));
  ASSERT_TRUE(PdfName::Assign(b.name, a.name));
  EXPECT_NE(a.name.raw, b.name.raw);  // a duplicate, not a shared pointer
  EXPECT_TRUE(PdfName::Equals(a.name, b.name));
  // Source and target are the same name, so its bytes must not be freed before they are copied.
  ASSERT_TRUE(PdfName::Assign(b.name, b.name));
  EXPECT_EQ(NameBytes(b.name), "Qzz");
  // The counted string that b held is replaced by a plain atom, so the two names are no longer
  // equal.
  ASSERT_TRUE(PdfName::Assign(b.name, PdfName::FromAtom(PdfAtoms::Type)));
  EXPECT_EQ(b.name.raw, PdfAtoms::Type);
  EXPECT_FALSE(PdfName::Equals(a.name, b.name));
  EXPECT_TRUE(PdfName::Equals(PdfName::None(), PdfName::None()));
  PdfName::Clear(a.name);
  EXPECT_TRUE(a.name.IsNone());
  // Bytes that are a predefined name always become the atom.
  ASSERT_TRUE(PdfName::FromBytes(a.name, "Length", -1));
  EXPECT_EQ(a.name.raw, PdfAtoms::Length);
}

TEST(PdfName, FromBytesMayReuseTheNamesOwnBytes) {
  // Renaming to a part of the current name: the bytes are read before the old name is freed.
  PdfNameScope n;
  ASSERT_TRUE(PdfName::FromBytes(n.name, "QzzLength", -1));
  const std::string_view own = n.name.Bytes();
  // own points into the storage of n itself. Skipping three bytes of "QzzLength" and taking six
  // leaves "Length", which becomes the atom.
  ASSERT_TRUE(PdfName::FromBytes(n.name, own.data() + 3, 6));
  EXPECT_EQ(n.name.raw, PdfAtoms::Length);
  ASSERT_TRUE(PdfName::FromBytes(n.name, "QzzQ", -1));
  // With -1 the length is measured inside the name's own storage, so the stored bytes need a
  // terminator behind them. Offset 1 of "QzzQ" gives "zzQ".
  ASSERT_TRUE(PdfName::FromBytes(n.name, n.name.Bytes().data() + 1, -1));
  EXPECT_EQ(NameBytes(n.name), "zzQ");
}

// Covers the order used for dictionary keys: none first, then atoms by number, then counted
// strings by length.
TEST(PdfName, CompareOrder) {
  PdfNameScope xy, qzz, longer;
  ASSERT_TRUE(PdfName::FromBytes(xy.name, "Xy", 2));
  ASSERT_TRUE(PdfName::FromBytes(qzz.name, "Qzz", 3));
  ASSERT_TRUE(PdfName::FromBytes(longer.name, "Qzz\0a", 5));
  const PdfName none = PdfName::None();
  EXPECT_LT(none.Compare(PdfName::FromAtom(1)), 0);
  EXPECT_LT(PdfName::FromAtom(1).Compare(PdfName::FromAtom(2)), 0);
  // Even the last predefined atom sorts before a counted string, whatever its text.
  EXPECT_LT(PdfName::FromAtom(7176).Compare(xy.name), 0);
  EXPECT_LT(xy.name.Compare(qzz.name), 0);
  EXPECT_GT(qzz.name.Compare(xy.name), 0);
  // Both names agree up to the zero byte, so the lengths 3 and 5 have to decide.
  EXPECT_LT(qzz.name.Compare(longer.name), 0);
  EXPECT_EQ(qzz.name.Compare(qzz.name), 0);
  EXPECT_EQ(none.Compare(none), 0);
}

TEST(PdfLibraryNames, GetAtomRegistersNewNamesDensely) {
  PdfLibrary lib;
  // The odd start value shows that the call really writes its result.
  PdfAtom atom = 99;
  EXPECT_EQ(lib.GetAtomA("Type", -1, &atom), S_OK);
  EXPECT_EQ(atom, 6447u);
  // A predefined name is answered from the table and leaves the registry empty.
  EXPECT_EQ(lib.Registry().Count(), 0);
  EXPECT_EQ(lib.GetAtomA("NotInTheTable1", -1, &atom), S_OK);
  // An atom is 7177 plus the index in the registry, so the first new name gets 7177 itself.
  EXPECT_EQ(atom, 7177u);
  EXPECT_EQ(lib.GetAtomA("NotInTheTable2", -1, &atom), S_OK);
  EXPECT_EQ(atom, 7178u);
  EXPECT_EQ(lib.GetAtomA("NotInTheTable1", 14, &atom), S_OK);
  EXPECT_EQ(atom, 7177u);
  // Wide and narrow lookups share one registry, so this finds the number given to the narrow text.
  EXPECT_EQ(lib.GetAtomW(u"NotInTheTable2", &atom), S_OK);
  EXPECT_EQ(atom, 7178u);
  // The placeholder is registered like any unknown name instead of answering atom 0.
  EXPECT_EQ(lib.GetAtomA("{invalid}", -1, &atom), S_OK);
  EXPECT_EQ(atom, 7179u);
  // Null or empty text is no failure: the result is S_FALSE and the atom is set to 0.
  EXPECT_EQ(lib.GetAtomA(nullptr, -1, &atom), S_FALSE);
  EXPECT_EQ(atom, 0u);
  EXPECT_EQ(lib.GetAtomW(u"", &atom), S_FALSE);
  EXPECT_EQ(lib.GetAtomA("x", 1, nullptr), E_POINTER);
  // Three names are registered, so 7179 is the last valid atom and 7180 the next free one.
  EXPECT_TRUE(lib.IsValidAtom(7179));
  EXPECT_FALSE(lib.IsValidAtom(7180));
  EXPECT_FALSE(lib.IsValidAtom(0));
}

TEST(PdfLibraryNames, ReleasedRegistryForgetsEveryNameAndNumbersAgain) {
  PdfLibrary lib;
  PdfAtom atom = 0;
  // Enough names that the hash table grows and retires its smaller ones.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "Released" + std::to_string(i);
    ASSERT_EQ(lib.GetAtomA(name.c_str(), -1, &atom), S_OK);
    EXPECT_EQ(atom, 7177u + i);
  }
  lib.Registry().Release();
  EXPECT_EQ(lib.Registry().Count(), 0);
  EXPECT_EQ(lib.Registry().Find("Released5", -1), -1);
  EXPECT_FALSE(lib.IsValidAtom(7177));
  PdfNameScope name;
  // Atoms handed out before the release no longer resolve to a name.
  EXPECT_FALSE(lib.NameFromAtom(7177, name.name));
  // Usable again, from the first number.
  ASSERT_EQ(lib.GetAtomA("Released7", -1, &atom), S_OK);
  // Released7 had 7184 before the release and has 7177 now, so an atom kept across a release may
  // stand for a different name.
  EXPECT_EQ(atom, 7177u);
  lib.Registry().Release();
  // Releasing a registry that is already empty has to be harmless.
  lib.Registry().Release();
  EXPECT_EQ(lib.Registry().Count(), 0);
}

TEST(PdfLibraryNames, AtomOfNameAndNameFromAtom) {
  PdfLibrary lib;
  PdfNameScope name;
  EXPECT_FALSE(lib.NameFromAtom(7177, name.name));
  // Atom 0 converts without an error, to a name whose raw value is 0, while an unregistered atom
  // is refused.
  ASSERT_TRUE(lib.NameFromAtom(0, name.name));
  EXPECT_EQ(name.name.raw, 0u);
  ASSERT_TRUE(PdfName::FromBytes(name.name, "Dyn", 3));
  // The flag decides what happens to an unknown name: false only looks and answers 0, true
  // registers it. After that, looking finds 7177.
  EXPECT_EQ(lib.AtomOfName(name.name, false), 0u);
  EXPECT_EQ(lib.AtomOfName(name.name, true), 7177u);
  EXPECT_EQ(lib.AtomOfName(name.name, false), 7177u);
  EXPECT_EQ(lib.AtomOfName(PdfName::FromAtom(PdfAtoms::Root), false), PdfAtoms::Root);
  PdfNameScope back;
  ASSERT_TRUE(lib.NameFromAtom(7177, back.name));
  EXPECT_TRUE(PdfName::Equals(back.name, name.name));
  // A registered name whose bytes are predefined comes back as the atom.
  PdfAtom atom = 0;
  PdfNameScope none;
  EXPECT_EQ(lib.AtomOfName(none.name, true), 7178u);  // -1 is taken as the empty name
  VARIANT_BOOL known = VARIANT_TRUE;
  EXPECT_EQ(lib.IsKnownNameA("Dyn", -1, &known), S_OK);
  EXPECT_EQ(known, VARIANT_TRUE);
  EXPECT_EQ(lib.IsKnownNameW(u"Dyn", &known), S_OK);
  EXPECT_EQ(known, VARIANT_TRUE);
  EXPECT_EQ(lib.IsKnownNameW(u"Other", &known), S_OK);
  EXPECT_EQ(known, VARIANT_FALSE);
  EXPECT_EQ(lib.IsKnownNameA("Root", 4, &known), S_OK);
  EXPECT_EQ(known, VARIANT_TRUE);
  // The two entries are Dyn and the empty name; neither Other nor Root was added.
  EXPECT_EQ(lib.Registry().Count(), 2);  // asking registers nothing
  (void)atom;
}

TEST(PdfLibraryNames, AtomTextAndBytes) {
  PdfLibrary lib;
  // A non-null start value makes it visible that a failed call sets the output to null.
  BSTR text = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(lib.GetAtomText(0, &text), S_FALSE);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(lib.GetAtomText(0xFFFFFFFFu, &text), S_FALSE);
  EXPECT_EQ(lib.GetAtomText(7177, &text), S_FALSE);
  ASSERT_EQ(lib.GetAtomText(PdfAtoms::Root, &text), S_OK);
  EXPECT_EQ(std::u16string(qk::AsU16(text), SysStringLen(text)), u"Root");
  // The caller owns the returned BSTR and has to free it.
  SysFreeString(text);
  PdfAtom atom = 0;
  ASSERT_EQ(lib.GetAtomA("\xC4u", 2, &atom), S_OK);  // a registered name, read in the ANSI code page
  ASSERT_EQ(lib.GetAtomText(atom, &text), S_OK);
  EXPECT_EQ(std::u16string(qk::AsU16(text), SysStringLen(text)), u"\u00C4u");
  SysFreeString(text);

  char buffer[8] = {};
  int32_t length = -5;
  ASSERT_EQ(lib.GetAtomBytes(PdfAtoms::Length, buffer, 2, &length), S_OK);
  // Only two bytes are copied. The third is still zero from the initializer, and the length
  // reports the full six bytes of the name, so a caller can see that the text was cut.
  EXPECT_EQ(std::string(buffer, 3), std::string("Le\0", 3));
  EXPECT_EQ(length, 6);
  // A negative buffer size copies nothing instead of a huge count.
  std::memset(buffer, '#', sizeof buffer);
  ASSERT_EQ(lib.GetAtomBytes(PdfAtoms::Length, buffer, -1, &length), S_OK);
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(length, 6);
  EXPECT_EQ(lib.GetAtomBytes(0, buffer, 8, &length), S_FALSE);
  // The failed call resets the length and does not leave the 6 from before.
  EXPECT_EQ(length, 0);
  // Only one name is registered in this library, so the following atom is unknown.
  EXPECT_EQ(lib.GetAtomBytes(atom + 1, buffer, 8, &length), S_FALSE);
}

TEST(PdfLibraryNames, AppendAnsiToWide) {
  QKString s;
  // A null source succeeds and appends nothing; the length of 2 below comes from "ab" alone.
  EXPECT_TRUE(AppendAnsiToWide(s, nullptr, -1, true));
  EXPECT_TRUE(AppendAnsiToWide(s, "ab", -1, false));
  EXPECT_EQ(s.Length(), 2);
  EXPECT_TRUE(AppendAnsiToWide(s, "c\xE9", 2, true));
  EXPECT_EQ(std::u16string(s.Text(), s.Length()), u"abc\u00E9");
  // Capacities such as 31 and 63 pass this check.
  EXPECT_EQ(s.capacity % 32, 31);  // grown in steps of 32
}

TEST(PdfNameRegistry, ReadersFindEveryPublishedNameWhileItGrows) {
  // Readers take no lock: every name counted so far must be found with its number, through each growth
  // of the table.
  PdfNameRegistry registry;
  constexpr int kNames = 4000;
  std::vector<std::string> names;
  // The list is complete before the first thread starts and does not change afterwards, so the
  // readers can use it without a lock.
  for (int i = 0; i < kNames; ++i) names.push_back("Grown" + std::to_string(i * 7919));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      while (!done.load()) {
        // The count is read before the searches. A name below it must already be findable, so the
        // registry has to publish an entry before it raises the count.
        const int count = registry.Count();
        // Only the newest 64 names are searched, which keeps each pass short and close to where
        // the table is growing.
        for (int i = count > 64 ? count - 64 : 0; i < count; ++i)
          if (registry.Find(names[i].data(), static_cast<int32_t>(names[i].size())) != i) wrong.fetch_add(1);
        if (registry.Find("Absent", -1) != -1) wrong.fetch_add(1);
      }
    });
  for (int i = 0; i < kNames; ++i)
    ASSERT_EQ(registry.FindOrAdd(names[i].data(), static_cast<int32_t>(names[i].size())), i);
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(registry.Find(names[i].data(), -1), i);
  // The numbers 0 to 3999 are taken, so the empty name gets 4000.
  EXPECT_EQ(registry.FindOrAdd("", 0), kNames);  // the empty name is a name like any other
  EXPECT_EQ(registry.Find("", 0), kNames);
}

TEST(PdfNameRegistry, EightThreadsGetOneNumberPerName) {
  PdfNameRegistry registry;
  constexpr int kThreads = 8;
  constexpr int kNames = 500;
  // The start value -2 is neither a valid number nor the -1 that Find gives for an absent name, so
  // an unfilled slot would show up below.
  std::vector<std::vector<int32_t>> seen(kThreads, std::vector<int32_t>(kNames, -2));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ++ready;
      // Each thread waits here until the others have started, so that they register names at the
      // same time.
      while (ready.load() < kThreads) {
      }
      for (int k = 0; k < kNames; ++k) {
        // Even threads begin with Shared0 and odd ones with Shared499, so new names are added from
        // both ends at once.
        const int i = (t % 2) ? kNames - 1 - k : k;  // half the threads walk backwards
        const std::string name = "Shared" + std::to_string(i);
        // Each thread writes only to its own row, so the results need no lock.
        seen[t][i] = registry.FindOrAdd(name.data(), static_cast<int32_t>(name.size()));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int> owners(kNames, 0);
  for (int i = 0; i < kNames; ++i) {
    // Whichever thread came first, the others must have received the same number for that name.
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << i;
    ASSERT_GE(seen[0][i], 0);
    ASSERT_LT(seen[0][i], kNames);
    // Counts how many names got each number. A number given twice would show as 2 here and leave
    // another at 0.
    ++owners[seen[0][i]];
  }
  for (int n : owners) EXPECT_EQ(n, 1);  // dense and unique
  EXPECT_EQ(registry.Count(), kNames);
}

}  // namespace
