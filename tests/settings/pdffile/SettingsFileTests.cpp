/*
 * Saves settings stores as PDF files, loads them back and compares the stores as tree text. Small
 * helpers build a store from text or from a template, run one save or load over a memory stream,
 * and assemble PDF files by hand for input the writer would not produce. The tests then follow
 * values through the round trip, feed in crafted, cyclic, deep and oversized files, and check that
 * a failed load leaves the store as it was. The last ones watch who closes a stream and fail
 * allocations one after another in both directions.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TreeText.h"
#include "io/MemoryStreams.h"
#include "pdf/filters/FilterFactories.h"
#include "settings/items/Containers.h"
#include "settings/items/SettingsStore.h"
#include "settings/pdffile/PdfStoreDocument.h"
#include "settings/pdffile/SettingsFile.h"
#include "settings/templates/TemplateLibrary.h"
#include "support/FailAllocations.h"

namespace qk::settings {
namespace {

// The high bit is set, so the value is negative as an HRESULT and counts as a failure in the "less
// than 0" checks too.
constexpr HRESULT kFileCorrupt = static_cast<HRESULT>(0x80070570u);

// A StorePtr owns one reference and gives it back through Release instead of deleting the store.
struct StoreRelease {
  void operator()(SettingsStore* store) const {
    if (store) store->Release();
  }
};
using StorePtr = std::unique_ptr<SettingsStore, StoreRelease>;

class SettingsFileTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the built-in filters are registered by the
  // time any stream passes through /FlateDecode.
  static void SetUpTestSuite() { pdf::FilterFactories::Instance().RegisterBuiltins(); }
};

// A template-less store whose root is the tree text.
StorePtr StoreOf(const std::string& text) {
  StorePtr store(SettingsStore::CreateEmpty());
  auto node = tree::ParseTree(text);
  // The root is replaced only between LockRoot and UnlockRoot. kTypeNone leaves the type to the
  // parsed node, which has to live until CreateItem returns.
  store->LockRoot();
  store->SetRoot(CreateItem(store.get(), nullptr, nullptr, node.get(), kTypeNone));
  store->UnlockRoot();
  return store;
}

// Each item has a part in the defaults test: count is set to its own default, session is
// temporary, Type shares its name with a PDF key, and the untouched ones show what the template
// fills in. The object item has no default and does not show up in the expected text.
const char kTemplate[] = R"(<CabTemplate>
  <ItemSet id="main">
    <Item id="name" type="String" defVal="untitled"/>
    <Item id="count" type="Int" defVal="3"/>
    <Item id="session" type="Int" temp="1" defVal="-7"/>
    <Item id="size" type="Int64" defVal="5"/>
    <Item id="zoom" type="Double" defVal="1"/>
    <Item id="flag" type="Bool" defVal="0"/>
    <Item id="Type" type="Int" defVal="0"/>
    <Item id="object" type="IUnknown"/>
  </ItemSet>
  <Root id="main" type="Dictionary" itemSet="main"/>
</CabTemplate>)";

// The root item set is selected before the template reference is taken. The library is released
// once the store exists, so the store has to manage without it. The checks are EXPECT because
// gtest allows ASSERT only in functions returning void.
StorePtr TemplateStore() {
  TemplateLibrary* library = TemplateLibrary::Create();
  const std::u16string text = tree::Widen(kTemplate);
  EXPECT_EQ(library->LoadFromText(text.data(), text.size()), S_OK);
  EXPECT_EQ(library->SelectRootItemSet(u"main"), S_OK);
  StorePtr store(SettingsStore::CreateFromTemplate(library->NewTemplateRef()));
  library->Release();
  return store;
}

std::string TextOfStore(SettingsStore* store) {
  // The text is made while the root is locked, and the unlock follows on both paths, with or
  // without a root.
  DataItemT* root = store->LockRoot();
  std::string text = root != nullptr ? tree::TextOf(root) : "(no root)";
  store->UnlockRoot();
  return text;
}

std::string BytesOf(io::IoStream* stream) {
  std::string bytes(static_cast<size_t>(stream->GetSize()), '\0');
  int64_t read = 0;
  // Reads from offset 0 explicitly, because a save leaves the stream's position wherever it
  // finished.
  stream->ReadAt(bytes.data(), static_cast<int64_t>(bytes.size()), io::kSeekSet, 0, read);
  return bytes;
}

HRESULT Save(SettingsStore* store, std::string* bytes, bool skipDefaults = true) {
  io::GrowableMemoryStream stream;
  EXPECT_EQ(stream.Open(), io::kOk);
  // The bytes are handed over whatever the status, so a caller must check the result before using
  // them. Defaults are left out unless a test asks for them.
  const HRESULT hr = SaveSettingsFile(store, &stream, nullptr, 0, skipDefaults);
  *bytes = BytesOf(&stream);
  return hr;
}

HRESULT Load(SettingsStore* store, const std::string& bytes, bool copyAll = true) {
  io::MemoryStream stream;
  // The stream reads the caller's bytes in place, hence the cast, and is opened for reading only.
  // It ends with this call, so tests that look at a store after a load with copyAll false also
  // show that the items outlast it.
  EXPECT_EQ(stream.Open(const_cast<char*>(bytes.data()), static_cast<int64_t>(bytes.size()), io::kAccessRead),
            io::kOk);
  return LoadSettingsFile(store, &stream, copyAll, nullptr, 0);
}

// A PDF file with a classic cross-reference table over the numbered objects (1-based, in order).
std::string BuildPdf(const std::vector<std::string>& objects, const std::string& trailer) {
  std::string out = "%PDF-1.5\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The offset is noted before the object header is added, since a cross-reference entry must
    // point at the object number itself. Objects are numbered from 1 in the order given.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = out.size();
  // Entry 0 is the head of the free list every classic table starts with, which is why the counts
  // here and in /Size are one more than the number of objects.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char line[32];
    // An entry must be exactly 20 bytes, because readers find entry n by multiplying: 10 digits, a
    // blank, 5 digits, a blank, the letter n, then a blank and a line feed.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  // startxref gives the offset of the word xref. Nothing follows %%EOF, and the crafted cases rely
  // on that when they cut off the last 5 characters.
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " " + trailer + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF";
  return out;
}

std::string CatalogFile(const std::string& version, const std::string& data) {
  // The catalog is object 1 and the data object 2, so crafted data can refer to itself as 2 0 R
  // and to the catalog as 1 0 R.
  return BuildPdf({"<< /Type /Catalog /Version " + version + " /Data 2 0 R >>", data}, "/Root 1 0 R");
}

TEST_F(SettingsFileTest, RoundTripKeepsEveryItemType) {
  const std::string tree =
      "{a:b1,big:l5000000000,blob:x\"00ff10\",d:d0.1234567,i:i-12,list:[i1,s\"x\",[b0]],"
      "nested:{deep:{s:s\"hello\"}},s:s\"caf\xC3\xA9\",tiny:d-123456.789}";
  StorePtr store = StoreOf(tree);
  std::string bytes;
  ASSERT_EQ(Save(store.get(), &bytes, false), S_OK);
  EXPECT_EQ(bytes.rfind("%PDF-1.5", 0), 0u);
  StorePtr loaded(SettingsStore::CreateEmpty());
  // Both rounds load into the same store, so the second also shows that a load replaces the
  // earlier content.
  for (bool copyAll : {true, false}) {
    ASSERT_EQ(Load(loaded.get(), bytes, copyAll), S_OK);
    // Doubles keep every bit: the writer gives them the shortest text that reads back the same.
    EXPECT_EQ(TextOfStore(loaded.get()), TextOfStore(store.get())) << copyAll;
  }
}

// Doubles of every size come back with every bit, the extremes and subnormals too (printed with 17
// digits, the tree texts are equal only when the doubles are).
TEST_F(SettingsFileTest, DoublesOfEverySizeComeBackExactly) {
  // Whole values such as 1e19 and 2147483648, one past the 32-bit maximum, must come back as
  // doubles and not as integers. The tree text tells them apart by the leading d.
  const std::string tree =
      "{a:d9.2233720368547758e18,b:d1e19,c:d1e20,d:d1e300,e:d1.7976931348623157e308,f:d1e-7,g:d1e-30,"
      "h:d1e-300,i:d2.2250738585072014e-308,j:d4.9e-324,k:d123456789.123,l:d-1e25,m:d-4.9e-324,"
      "n:d2147483648,o:d-1.7976931348623157e308}";
  StorePtr store = StoreOf(tree);
  std::string bytes;
  ASSERT_EQ(Save(store.get(), &bytes, false), S_OK);
  StorePtr loaded(SettingsStore::CreateEmpty());
  ASSERT_EQ(Load(loaded.get(), bytes, true), S_OK);
  EXPECT_EQ(TextOfStore(loaded.get()), TextOfStore(store.get()));
}

TEST_F(SettingsFileTest, DefaultsAndTemporariesStayOutAndComeBackFromTheTemplate) {
  StorePtr store = TemplateStore();
  ASSERT_NE(store, nullptr);
  DataItemT* root = store->LockRoot();
  QKString name;
  name.Assign(u"report");
  // Type and name get values that differ from their defaults and must be saved. The count of 3
  // equals its default, and session is temporary, so even 99 stays out of the file.
  int32_t count = 3, session = 99, type = 7;
  FindPath(root, WideTextBuffer{u"name", 4})->SetString(&name, false);
  FindPath(root, WideTextBuffer{u"count", 5})->SetInt(&count);  // its default
  FindPath(root, WideTextBuffer{u"session", 7})->SetInt(&session);
  FindPath(root, WideTextBuffer{u"Type", 4})->SetInt(&type);
  store->UnlockRoot();
  std::string bytes;
  ASSERT_EQ(Save(store.get(), &bytes), S_OK);
  // Type is a predefined PDF name: stored under it and found again by the member name.
  StorePtr bare(SettingsStore::CreateEmpty());
  // A store without a template shows exactly what the file holds, here two members.
  ASSERT_EQ(Load(bare.get(), bytes), S_OK);
  EXPECT_EQ(TextOfStore(bare.get()), "{Type:i7,name:s\"report\"}");
  StorePtr fresh = TemplateStore();
  // Loading into a templated store brings the unsaved members back at their defaults, so count
  // reads 3 again although the file never mentioned it.
  ASSERT_EQ(Load(fresh.get(), bytes), S_OK);
  EXPECT_EQ(TextOfStore(fresh.get()), "{Type:i7,flag:b0,name:s\"report\",size:l5,zoom:d1,count:i3}");

}

TEST_F(SettingsFileTest, CraftedFilesAnswerAsTheFormatSays) {
  struct Case {
    const char* what;
    std::string file;
    HRESULT status;
    const char* tree;
  };
  const std::string good = CatalogFile("65536", "<< /n 5 >>");
  // The lowest version accepted is 65536; a real is compared unrounded, so 65535.9 is refused. A
  // file without /Root succeeds and empties the store. References back to an object still being
  // read are dropped, which leaves only the catalog's Version in the list. A two-element array led
  // by a known tag is a typed value, so [/I 9000000000] is an Int64; an unknown tag drops the
  // member, and [/I] alone is an ordinary array whose name is not read. A known tag with the wrong
  // kind of value gives that type's zero or empty value.
  const Case cases[] = {
      {"version 65536", good, S_OK, "{n:i5}"},
      {"version as a real", CatalogFile("150000.0", "<< /n 5 >>"), S_OK, "{n:i5}"},
      {"version as a real below", CatalogFile("65535.9", "<< /n 5 >>"), kFileCorrupt, "{old:i1}"},
      {"version 65535", CatalogFile("65535", "<< /n 5 >>"), kFileCorrupt, "{old:i1}"},
      {"version a name", CatalogFile("/High", "<< /n 5 >>"), kFileCorrupt, "{old:i1}"},
      {"no Root", BuildPdf({"<< /n 5 >>"}, ""), S_OK, "{}"},
      {"trailing line feed", good + "\n", S_OK, "{n:i5}"},
      {"trailing blanks", good + "\n\n", S_OK, "{n:i5}"},
      {"no %%EOF", good.substr(0, good.size() - 5), kFileCorrupt, "{old:i1}"},
      {"tiny", "%%EO", kFileCorrupt, "{old:i1}"},
      {"self-referencing Data", CatalogFile("65536", "<< /me 2 0 R /n 5 /l [2 0 R 1 0 R] >>"), S_OK,
       "{l:[{Version:i65536}],n:i5}"},
      {"typed arrays", CatalogFile("65536", "<< /i [/I 9000000000] /one [/I] /r 2.5 /w 7 /x [/x 1] /b [/b true] >>"),
       S_OK, "{b:b1,i:l9000000000,r:d2.5,w:i7,one:[]}"},
      {"wrong kinds read as defaults", CatalogFile("65536", "<< /d [/d /no] /i [/i (s)] /s [/s 1] >>"), S_OK,
       "{d:d0,i:i0,s:s\"\"}"},
  };
  for (const Case& c : cases) {
    // Each case starts from a store with old content, so a refused file, which must leave it
    // alone, differs from one that loads as empty. The expected texts put shorter names first, so
    // one comes after w.
    StorePtr store = StoreOf("{old:i1}");
    EXPECT_EQ(Load(store.get(), c.file), c.status) << c.what;
    EXPECT_EQ(TextOfStore(store.get()), c.tree) << c.what;
  }
  // An update appended after the first %%EOF is not read.
  const std::string update = "\n2 0 obj\n<< /n 6 >>\nendobj\nxref\n2 1\n0000000000 00000 n \ntrailer\n<< /Size 3 "
                             "/Root 1 0 R /Prev 0 >>\nstartxref\n0\n%%EOF\n";
  StorePtr store = StoreOf("{}");
  // The appended update redefines object 2 with n at 6, so reading 5 proves that the first file's
  // table was used.
  EXPECT_EQ(Load(store.get(), good + update), S_OK);
  EXPECT_EQ(TextOfStore(store.get()), "{n:i5}");
}

TEST_F(SettingsFileTest, SharedAndDeepObjectsAreReadOnceAndBounded) {
  // Each level refers to the next twice: read as a tree it would double at every step.
  std::vector<std::string> objects = {"<< /Type /Catalog /Version 65536 /Data 2 0 R >>"};
  const int chain = 40;
  // The catalog is object 1, so round k adds object k + 2 pointing at k + 3. The last round points
  // at object 42, the one with /end.
  for (int k = 0; k < chain; ++k) {
    const std::string next = std::to_string(k + 3) + " 0 R";
    objects.push_back("<< /a " + next + " /b " + next + " >>");
  }
  objects.push_back("<< /end 1 >>");
  StorePtr store = StoreOf("{}");
  EXPECT_EQ(Load(store.get(), BuildPdf(objects, "/Root 1 0 R")), S_OK);
  const std::string text = TextOfStore(store.get());
  EXPECT_NE(text.find("end:i1"), std::string::npos);
  // Expanding both references at each of the 40 levels would give 2^40 copies of the end; a text
  // this short shows that each shared object was expanded once.
  EXPECT_LT(text.size(), 1000u);
  // A chain deeper than the cap ends in an absent member instead of exhausting the stack.
  objects.assign({"<< /Type /Catalog /Version 65536 /Data 2 0 R >>"});
  // The same numbering with one reference per level, 5000 deep, and an empty dictionary as the
  // last object.
  for (int k = 0; k < 5000; ++k) objects.push_back("<< /a " + std::to_string(k + 3) + " 0 R >>");
  objects.push_back("<< >>");
  EXPECT_EQ(Load(store.get(), BuildPdf(objects, "/Root 1 0 R")), S_OK);
  const std::string deep = TextOfStore(store.get());
  size_t levels = 0;
  // Each level that was read adds one "a:" and nothing else in the text contains it, so the count
  // is the depth reached.
  for (size_t at = deep.find("a:"); at != std::string::npos; at = deep.find("a:", at + 1)) ++levels;
  EXPECT_EQ(levels, kMaxSettingsFileDepth);
}

TEST_F(SettingsFileTest, StreamDataHaveABudget) {
  // Zeros in a small Flate stream, more than one document may decode.
  std::string zeros(static_cast<size_t>(kSettingsFileStreamBudget) + 4096, '\0');
  // compressBound gives the worst case for the buffer. compress2 then sets packedSize to the real
  // length, and the resize makes /Length agree with the data.
  uLongf packedSize = compressBound(static_cast<uLong>(zeros.size()));
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                      reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uLong>(zeros.size()), 9),
            Z_OK);
  packed.resize(packedSize);
  // Gives the large buffer back before the load needs memory of its own.
  zeros.clear();
  zeros.shrink_to_fit();
  const std::string bomb = "<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" +
                           packed + "\nendstream";
  const std::string small = "<< /Length 3 >>\nstream\nabc\nendstream";
  const std::string file = BuildPdf(
      {"<< /Type /Catalog /Version 65536 /Data 2 0 R >>", "<< /bomb 3 0 R /a 4 0 R >>", bomb, small},
      "/Root 1 0 R");
  StorePtr store = StoreOf("{}");
  // Going past the budget is not an error for the load: the oversized item comes back empty and
  // the three bytes of the other stream, 616263, are still read.
  EXPECT_EQ(Load(store.get(), file), S_OK);
  EXPECT_EQ(TextOfStore(store.get()), "{a:x\"616263\",bomb:x\"\"}");
}

// What a load would leave out fails the save: stream data past the budget and items nested past the cap.
TEST_F(SettingsFileTest, SaveFailsWhatALoadWouldNotReadBack) {
  StorePtr store = StoreOf("{a:x\"00\",b:x\"00\"}");
  io::GrowableMemoryStream half;  // contents unspecified: only the size matters
  ASSERT_EQ(half.Open(kSettingsFileStreamBudget / 2), io::kOk);
  io::GrowableMemoryStream rest;
  // Neither stream is too large alone; only the two together pass the budget, so the save has to
  // count across all items.
  ASSERT_EQ(rest.Open(kSettingsFileStreamBudget / 2 + 1), io::kOk);
  DataItemT* root = store->LockRoot();
  ASSERT_NE(FindPath(root, WideTextBuffer{u"a", 1})->SetStream(&half, true), nullptr);
  ASSERT_NE(FindPath(root, WideTextBuffer{u"b", 1})->SetStream(&rest, true), nullptr);
  store->UnlockRoot();
  std::string bytes;
  EXPECT_EQ(Save(store.get(), &bytes), E_FAIL);

  // With 2 levels the text is {a:{a:{v:i7}}}. One level below the cap must survive the whole round
  // trip, and the cap itself must already fail the save, so that no file is written that a load
  // would cut short.
  for (uint32_t levels : {kMaxSettingsFileDepth - 1, kMaxSettingsFileDepth}) {
    std::string text;
    for (uint32_t i = 0; i < levels; ++i) text += "{a:";
    text += "{v:i7}";
    for (uint32_t i = 0; i < levels; ++i) text += "}";
    StorePtr deep = StoreOf(text);
    const HRESULT saved = Save(deep.get(), &bytes);
    if (levels < kMaxSettingsFileDepth) {
      // The value at the deepest level a load reads.
      ASSERT_EQ(saved, S_OK);
      StorePtr loaded(SettingsStore::CreateEmpty());
      ASSERT_EQ(Load(loaded.get(), bytes), S_OK);
      EXPECT_EQ(TextOfStore(loaded.get()), TextOfStore(deep.get()));
    } else {
      EXPECT_EQ(saved, E_FAIL);
    }
  }
}

TEST_F(SettingsFileTest, StreamItemsAreWrittenInPiecesAndReadBackWhole) {
  std::string hex;
  // Makes 20000 bytes, two hex digits each. The multiplier is odd, so every byte value occurs in
  // each run of 256, zeros included.
  for (int k = 0; k < 20000; ++k) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", (k * 7919) & 0xFF);
    hex += two;
  }
  StorePtr store = StoreOf("{blob:x\"" + hex + "\"}");
  std::string bytes;
  ASSERT_EQ(Save(store.get(), &bytes), S_OK);
  // The filter name in the file shows that the stream was stored compressed, so the load has to
  // decode it.
  EXPECT_NE(bytes.find("/FlateDecode"), std::string::npos);
  StorePtr loaded(SettingsStore::CreateEmpty());
  ASSERT_EQ(Load(loaded.get(), bytes), S_OK);
  EXPECT_EQ(TextOfStore(loaded.get()), TextOfStore(store.get()));
}

// A stream that claims more bytes than it gives.
class ShortStream final : public io::ReadOnlyStream {
 public:
  explicit ShortStream(std::string bytes, int64_t claimed) : bytes_(std::move(bytes)), claimed_(claimed) {}
  uint32_t GetAccessMode() const override { return io::kAccessRead; }
  int64_t GetSize() const override { return claimed_; }
  // The origin is ignored and the offset taken as absolute, which is enough for a reader that
  // starts at the beginning.
  io::Status Seek(int32_t, int64_t offset) override {
    at_ = offset;
    return io::kOk;
  }
  io::Status Read(void* buffer, int64_t count, int64_t& read) override {
    read = 0;
    // The end depends on the bytes held and not on the claimed size, so a reader that trusts
    // GetSize meets the end of data early.
    if (at_ >= static_cast<int64_t>(bytes_.size())) return io::kEndOfData;
    read = std::min<int64_t>(count, static_cast<int64_t>(bytes_.size()) - at_);
    std::memcpy(buffer, bytes_.data() + at_, static_cast<size_t>(read));
    at_ += read;
    return io::kOk;
  }
  int32_t GetKind() const override { return 99; }
  IoStream* Clone(io::Status*) override { return nullptr; }

 private:
  std::string bytes_;
  int64_t claimed_;
  int64_t at_ = 0;
};

TEST_F(SettingsFileTest, AStreamWriteWritesOnlyTheBytesRead) {
  PdfStoreDocument* wrapper = nullptr;
  ASSERT_EQ(PdfStoreDocument::Create(nullptr, nullptr, 0, &wrapper), S_OK);
  PdfItemAdapter* data = wrapper->GetDataSource();
  ASSERT_NE(data, nullptr);
  // The sink takes its value first, is then added to the data under a name, and is released last;
  // the member must remain after that.
  ItemSink* sink = data->AsSink()->NewSink(kTypeStream);
  ASSERT_NE(sink, nullptr);
  // Claims 20000 bytes and delivers 5. Reading the member back must give just those 5, with no
  // padding up to the claim.
  ShortStream source("abcde", 20000);
  EXPECT_TRUE(sink->WriteValue(&source));
  EXPECT_TRUE(data->AsSink()->AddMember(sink, u"s", 1));
  sink->Release();
  ItemSource* s = data->AsSource()->FindMember(u"s", 1);
  ASSERT_NE(s, nullptr);
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  EXPECT_TRUE(s->ReadStream(&out));
  EXPECT_EQ(BytesOf(&out), "abcde");
  wrapper->Destroy();
}

TEST_F(SettingsFileTest, AFailedLoadKeepsTheStoreAndABackedStoreLetsGo) {
  StorePtr store = StoreOf("{keep:i1}");
  // The text ends in %%EOF, so the marker alone is not enough to make a file acceptable.
  EXPECT_LT(Load(store.get(), "not a pdf at all %%EOF"), 0);
  EXPECT_EQ(TextOfStore(store.get()), "{keep:i1}");
  std::string bytes;
  ASSERT_EQ(Save(store.get(), &bytes), S_OK);
  // With copyAll false the store stays tied to the loaded document. The second load must release
  // the first document, and Reset the second.
  EXPECT_EQ(Load(store.get(), bytes, false), S_OK);
  EXPECT_EQ(Load(store.get(), bytes, false), S_OK);  // the first backing document goes
  EXPECT_TRUE(store->Reset());
  EXPECT_EQ(SaveSettingsFile(store.get(), nullptr, nullptr, 0, true), E_FAIL);
  EXPECT_EQ(LoadSettingsFile(store.get(), nullptr, true, nullptr, 0), E_FAIL);
  // A save with a password is answered with E_INVALIDARG, while a missing stream gives E_FAIL.
  const uint8_t password[] = {'p'};
  io::GrowableMemoryStream stream;
  ASSERT_EQ(stream.Open(), io::kOk);
  EXPECT_EQ(SaveSettingsFile(store.get(), &stream, password, 1, true), E_INVALIDARG);
}

// An output like a COM stream's (written through the save's buffer) that takes every byte but fails to
// read them back (so the save fails at its stamp, after its buffer went out); it records whether anyone
// closed it.
class RefusingOutput final : public io::IoStream {
 public:
  RefusingOutput() { EXPECT_EQ(inner_.Open(), io::kOk); }
  int64_t GetPosition() const override { return inner_.GetPosition(); }
  int64_t GetSize() const override { return inner_.GetSize(); }
  uint32_t GetAccessMode() const override { return closed ? 0 : io::kAccessReadWrite; }
  bool IsOpen() const override { return !closed; }
  io::Status Seek(int32_t origin, int64_t offset) override { return inner_.Seek(origin, offset); }
  io::Status Read(void* b, int64_t n, int64_t& r) override { return inner_.Read(b, n, r); }
  // Only this positioned read fails; Read and Write pass through to the inner stream, so the save
  // gets as far as reading its own output back.
  io::Status ReadAt(void*, int64_t, int32_t, int64_t, int64_t& r) override {
    r = 0;
    return io::kReadFailed;
  }
  io::Status Write(const void* b, int64_t n, int64_t& w) override { return inner_.Write(b, n, w); }
  io::Status CopyFrom(io::IoStream*, int32_t, int64_t, int64_t, int64_t& c) override {
    c = 0;
    return io::kWriteFailed;
  }
  io::Status SetSize(int64_t size) override { return inner_.SetSize(size); }
  io::Status Commit() override { return io::kOk; }
  // Just records the call, so the test can see it after the save has returned.
  io::Status Close() override {
    closed = true;
    return io::kOk;
  }
  int32_t GetKind() const override { return io::kStreamCom; }
  io::IoStream* Clone(io::Status* status) override {
    if (status) *status = io::kUnsupportedOperation;
    return nullptr;
  }
  bool closed = false;

 private:
  io::GrowableMemoryStream inner_;
};

// A save that fails leaves the caller's stream open: the settings file never closes a stream it was lent.
TEST_F(SettingsFileTest, AFailedSaveLeavesTheCallersStreamOpen) {
  StorePtr store = StoreOf("{a:b1,d:d0.5,s:s\"text\"}");
  RefusingOutput output;
  EXPECT_LT(SaveSettingsFile(store.get(), &output, nullptr, 0, true), 0);
  EXPECT_FALSE(output.closed);
}

TEST_F(SettingsFileTest, RunningOutOfMemoryFailsCleanly) {
  StorePtr source = StoreOf("{a:b1,big:l5000000000,blob:x\"0102\",d:d0.5,list:[i1,s\"x\"],s:s\"text\"}");
  std::string good;
  // The good file and the expected text are made before any failure is injected; the load trials
  // below reuse both.
  ASSERT_EQ(Save(source.get(), &good), S_OK);
  const std::string expected = TextOfStore(source.get());
  for (AllocationFailures mode : test::kFailureModes) {
    const int64_t saves = test::WalkAllocationFailures([&](int64_t n) {
      io::GrowableMemoryStream stream;
      EXPECT_EQ(stream.Open(), io::kOk);
      return test::RunTrial(n, mode, [&] { return SaveSettingsFile(source.get(), &stream, nullptr, 0, true) >= 0; },
                            [&](bool failed, bool ok) {
                              // Without an injected failure the save must succeed. With one it may
                              // still succeed, but then the file has to load back in full, so a
                              // save cannot report success for a damaged file.
                              if (!failed) {
                                EXPECT_TRUE(ok);
                              }
                              if (ok) {
                                StorePtr loaded(SettingsStore::CreateEmpty());
                                EXPECT_EQ(Load(loaded.get(), BytesOf(&stream)), S_OK);
                                EXPECT_EQ(TextOfStore(loaded.get()), expected);
                              }
                            });
    });
    EXPECT_GT(saves, 0);
    const int64_t loads = test::WalkAllocationFailures([&](int64_t n) {
      // Every trial gets a fresh store with old content, since a trial that succeeds replaces it.
      // Afterwards the store must hold either the whole file or exactly the old tree, never a
      // mixture.
      StorePtr store = StoreOf("{old:i1}");
      io::MemoryStream stream;
      EXPECT_EQ(stream.Open(const_cast<char*>(good.data()), static_cast<int64_t>(good.size()), io::kAccessRead),
                io::kOk);
      return test::RunTrial(n, mode, [&] { return LoadSettingsFile(store.get(), &stream, true, nullptr, 0) >= 0; },
                            [&](bool failed, bool ok) {
                              if (!failed) {
                                EXPECT_TRUE(ok);
                              }
                              // A load that answers success has read everything, stream bytes included.
                              EXPECT_EQ(TextOfStore(store.get()), ok ? expected : "{old:i1}") << "trial " << n;
                            });
    });
    EXPECT_GT(loads, 0);
  }
}

}  // namespace
}  // namespace qk::settings
