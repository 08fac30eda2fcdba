// The stream, serialiser and file-place members of IPdfObject on real documents.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "PdfFileBuilder.h"
#include "com/ByteBufferInterface.h"
#include "io/MemoryStreams.h"
#include "pdf/document/DocumentAutomation.h"
#include "pdf/document/PdfLibraryObject.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/StoreRecordStream.h"
#include "pdf/document/TempBlockStore.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"
#include "pdf/objects/PdfObjectAutomation.h"
#include "support/FailAllocations.h"
#include "support/FakeStreamDocument.h"
#include "support/StringStream.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// Just enough of the two caller-side interfaces the stream members use.
using TestStream = qk::test::StringStream;

// The tests keep this buffer on the stack, so AddRef and Release answer fixed numbers and nothing
// is ever deleted; it must outlive the call it is passed to. Members that the tests do not need
// answer E_NOTIMPL, so code that starts to rely on one gets a failure and not a silent success.
class TestBuffer final : public IByteBuffer {
 public:
  // The conditional binds more loosely than the ||, so either of the two interface ids yields
  // this. No reference is taken, because the count is fixed.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    *ppv = IsEqualGUID(iid, IID_IByteBuffer) || IsEqualGUID(iid, IID_IUnknown) ? this : nullptr;
    return *ppv ? S_OK : E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // The pointer leads straight into the vector, so it goes stale as soon as SetSize or Assign
  // makes the vector reallocate.
  STDMETHODIMP GetData(void** out) override {
    *out = bytes.data();
    return S_OK;
  }
  STDMETHODIMP GetSize(uint64_t* size) override {
    *size = bytes.size();
    return S_OK;
  }
  STDMETHODIMP GetCapacity(uint64_t*) override { return E_NOTIMPL; }
  // The kept part of the contents stays and any growth is filled with zeros; the second argument
  // is ignored.
  STDMETHODIMP SetSize(uint64_t size, int16_t) override {
    bytes.resize(size);
    return S_OK;
  }
  STDMETHODIMP Compact() override { return E_NOTIMPL; }
  STDMETHODIMP Clear() override { return E_NOTIMPL; }
  STDMETHODIMP Append(const void*, uint64_t) override { return E_NOTIMPL; }
  // A null or empty source succeeds and leaves the earlier bytes standing, so this call does not
  // empty a buffer; SetSize(0) does.
  STDMETHODIMP Assign(const void* data, uint64_t length) override {
    if (!data || !length) return S_OK;
    bytes.assign(static_cast<const char*>(data), static_cast<const char*>(data) + length);
    return S_OK;
  }
  STDMETHODIMP Reserve(uint64_t) override { return E_NOTIMPL; }
  STDMETHODIMP Grow(uint64_t) override { return E_NOTIMPL; }
  STDMETHODIMP ReadAt(int64_t, void*, int64_t, int64_t*) override { return E_NOTIMPL; }
  STDMETHODIMP WriteAt(int64_t, const void*, int64_t) override { return E_NOTIMPL; }

  std::string Text() const { return std::string(bytes.begin(), bytes.end()); }
  std::vector<char> bytes;
};

// A fresh document with one indirect stream object to work on. Both pointers are references owned
// by the fixture, so a test that takes a further reference must release it before the fixture
// goes.
struct NewDocument {
  NewDocument() {
    FilterFactories::Instance().RegisterBuiltins();
    doc = PdfDocument::Create();
    // An ASSERT macro returns from its function with a value the compiler rejects in a
    // constructor, so a failure here is recorded and the constructor runs on.
    EXPECT_EQ(doc->InitNew(), S_OK);
    stream = doc->CreateIndirectObject(kPdfStream);
  }
  ~NewDocument() {
    // CreateIndirectObject may have given null, and the stream goes back before the document that
    // it belongs to.
    if (stream) stream->Release();
    doc->Release();
  }
  PdfDocument* doc = nullptr;
  PdfObject* stream = nullptr;
};

// Collects what CopyDataTo writes. The filter count chooses between the bytes as they are stored
// and the bytes after decoding. A failing copy is recorded by the EXPECT and whatever had arrived
// is still returned, so the caller's own comparison usually fails as well.
std::string Decoded(IPdfObject* stream, LONG filterCount) {
  TestStream out;
  EXPECT_EQ(stream->CopyDataTo(&out, filterCount, VARIANT_FALSE), S_OK);
  return out.data;
}

TEST(ObjectAutomationStreams, DataInThroughAChainAndOutAgain) {
  NewDocument d;
  ASSERT_NE(d.stream, nullptr);
  FilterChain* chain = FilterChain::Create();
  ASSERT_EQ(chain->AddFlate(6), S_OK);
  std::string text;
  // The lines come to 28,890 bytes: 6 fixed characters in each of 3000 lines, plus 10,890 digits.
  // That is three whole 8 KB pieces and part of a fourth.
  for (int i = 0; i < 3000; ++i) text += "line " + std::to_string(i) + "\n";  // more than one 8 KB piece
  TestStream in(text);
  ASSERT_EQ(d.stream->SetData(&in, chain, nullptr, 0x1000), S_OK);  // with a chain the flag is ignored
  // The test gives up its reference before reading back, so decoding has to work from what the
  // stream itself holds.
  chain->Release();
  EXPECT_EQ(Decoded(d.stream, kDecodedBytes), text);
  const std::string stored = Decoded(d.stream, kStoredBytes);
  // The text is very repetitive, so a stored form that is no shorter would mean that the chain had
  // not been applied.
  EXPECT_LT(stored.size(), text.size());
  LONGLONG length = 0;
  EXPECT_EQ(d.stream->GetStreamLength(&length), S_OK);
  EXPECT_EQ(length, static_cast<LONGLONG>(stored.size()));
  TestBuffer all;
  ASSERT_EQ(d.stream->ReadData(&all, kDecodedBytes, VARIANT_FALSE), S_OK);
  EXPECT_EQ(all.Text(), text);

  TestBuffer from;
  from.bytes = {'a', 'b', 'c'};
  // The second store replaces the first one. If the Flate filter of the first were still applied
  // to these three bytes, the decoded read below could not give abc.
  ASSERT_EQ(d.stream->SetDataFrom(&from, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(Decoded(d.stream, kDecodedBytes), "abc");
}

TEST(ObjectAutomationStreams, RawStoreKeepsBytesAndFilterAndSetsLengthAsInt64) {
  NewDocument d;
  // The filter has to be named before the store, since the raw store takes the bytes as already
  // encoded and leaves this entry alone.
  ASSERT_EQ(d.stream->SetNameEntryW(AsOle(u"Filter"), AsOle(u"ASCIIHexDecode")), S_OK);
  TestStream in("616263>");
  ASSERT_EQ(d.stream->SetData(&in, nullptr, nullptr, 0x1000), S_OK);
  EXPECT_EQ(Decoded(d.stream, kStoredBytes), "616263>");
  EXPECT_EQ(Decoded(d.stream, kDecodedBytes), "abc");
  IPdfObject* length = nullptr;
  ASSERT_EQ(d.stream->GetEntryW(AsOle(u"Length"), &length), S_OK);
  VARIANT v;
  ASSERT_EQ(length->GetValue(&v), S_OK);
  EXPECT_EQ(v.vt, VT_I8);
  // Seven stored bytes: six hex digits and the closing mark. The decoded form has three, so a
  // length taken from the wrong side would show.
  EXPECT_EQ(v.llVal, 7);
  length->Release();
}

// Bytes of every value, so that a piece in the wrong place shows.
std::string Pattern(size_t n) {
  std::string text(n, '\0');
  // i * 7 alone repeats every 256 bytes, so two exchanged 256-byte blocks would look the same. The
  // slow term i / 251 shifts the blocks against each other: byte 0 is 0, while byte 256 is (1792 +
  // 1) & 0xFF = 1.
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return text;
}

// Gives -1 for a missing entry and also for a value that is not a 64-bit integer, so a comparison
// with the expected size checks the type at the same time.
int64_t LengthEntry(IPdfObject* stream) {
  IPdfObject* length = nullptr;
  EXPECT_EQ(stream->GetEntryW(AsOle(u"Length"), &length), S_OK);
  if (!length) return -1;
  VARIANT v;
  EXPECT_EQ(length->GetValue(&v), S_OK);
  length->Release();
  return v.vt == VT_I8 ? v.llVal : -1;
}

TEST(ObjectAutomationStreams, RawStoreLaysTheBytesInTheTemporaryBlockStore) {
  // Within a block, a block and one more, one 16 KB piece and one more, several pieces.
  for (const size_t n : {size_t{1}, size_t{256}, size_t{257}, size_t{0x4000}, size_t{0x4001}, size_t{70001}}) {
    // Each size gets its own document, so the temporary store starts empty and an earlier size
    // cannot hide a mistake. The largest, 70001, is four pieces of 16384 and a last one of 4465.
    NewDocument d;
    const std::string text = Pattern(n);
    TestStream in(text);
    in.position = 10;  // read from the start all the same
    ASSERT_EQ(d.stream->SetData(&in, nullptr, nullptr, 0x1000), S_OK) << n;
    EXPECT_EQ(Decoded(d.stream, kStoredBytes), text) << n;
    EXPECT_EQ(LengthEntry(d.stream), static_cast<int64_t>(n));
    LONGLONG length = 0;
    EXPECT_EQ(d.stream->GetStreamLength(&length), S_OK);
    EXPECT_EQ(length, static_cast<LONGLONG>(n));
    StreamBody* body = StreamBodyOf(d.stream);
    // A null store here would crash the next line, hence the ASSERT. The kind then proves that the
    // bytes went to the temporary block store, which the reads above cannot tell.
    ASSERT_NE(body->store, nullptr);
    EXPECT_EQ(body->store->GetKind(), StoreRecordStream::kKind) << n;
    TempBlockStore* store = nullptr;
    ASSERT_EQ(d.doc->GetTempStore(&store), S_OK);
    // Holds even for the one-byte case, so the store's size is no measure of the data in it.
    EXPECT_GE(store->Size(), kStoreChunk);
    // The store call has read everything it needs, and must not keep a reference to the caller's
    // stream.
    EXPECT_EQ(in.refs, 1u);
  }
}

TEST(ObjectAutomationStreams, EncodingStoreReadsTheStreamFromItsStart) {
  NewDocument d;
  const std::string text = Pattern(20000);
  TestStream in(text);
  in.position = 10;
  // Flag 0 takes the encoding path in place of the raw one. A position of 10 left by the caller
  // must not cost the first ten bytes here either.
  ASSERT_EQ(d.stream->SetData(&in, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(Decoded(d.stream, kDecodedBytes), text);
  // The stored length equals the plain length, so a null chain has compressed nothing.
  EXPECT_EQ(LengthEntry(d.stream), 20000);
}

TEST(ObjectAutomationStreams, AnEmptyRawStoreNeedsNoChain) {
  NewDocument d;
  TestStream in("");
  ASSERT_EQ(d.stream->SetData(&in, nullptr, nullptr, 0x1000), S_OK);
  EXPECT_EQ(Decoded(d.stream, kStoredBytes), "");
  // The entry must be there with the value 0; LengthEntry would give -1 if it had been left out.
  EXPECT_EQ(LengthEntry(d.stream), 0);
}

// A stream whose size says more than it delivers.
class ShortStream final : public qk::test::StringStreamMethods {
 public:
  using StringStreamMethods::StringStreamMethods;
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override { return qk::test::QueryStream(this, iid, ppv); }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // The size is raised after a successful Stat, so a failure set for the base class passes through
  // as it is. Reads still end where the real data ends.
  STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override {
    const HRESULT hr = StringStreamMethods::Stat(stat, flags);
    if (SUCCEEDED(hr)) stat->cbSize.QuadPart += missing;
    return hr;
  }
  uint64_t missing = 0;
};

TEST(ObjectAutomationStreams, RawStoreFailuresLeaveTheStreamAndFreeTheChain) {
  NewDocument d;
  TestStream first("kept");
  ASSERT_EQ(d.stream->SetData(&first, nullptr, nullptr, 0x1000), S_OK);
  TempBlockStore* store = nullptr;
  ASSERT_EQ(d.doc->GetTempStore(&store), S_OK);
  // Where the next chain starts: a failed store must give its chain back there.
  int64_t next = -1;
  // Allocating and at once freeing reveals the place the store hands out next. A chain left behind
  // by a failed store would occupy that place and push the next allocation elsewhere.
  ASSERT_EQ(store->Allocate(1, &next), S_OK);
  ASSERT_EQ(store->Free(next), S_OK);

  ShortStream shortRead(Pattern(40000));
  // The stream claims 40001 bytes and has 40000. Two pieces of 16384 arrive whole, and the third
  // asks for 7233 and gets 7232, so the failure comes after blocks were already taken.
  shortRead.missing = 1;
  ShortStream missingPiece(Pattern(100));
  // Here 16484 bytes are claimed and 100 exist, so the shortfall is a whole piece and not a single
  // byte.
  missingPiece.missing = 0x4000;
  TestStream refusing("abc");
  // Without Stat the size cannot be learned, and the stream's own error code must reach the caller
  // unchanged.
  refusing.statResult = STG_E_ACCESSDENIED;
  const struct {
    const char* name;
    IStream* in;
    HRESULT expected;
  } cases[] = {{"short last piece", &shortRead, static_cast<HRESULT>(0x82020011u)},
               {"nothing in a piece", &missingPiece, static_cast<HRESULT>(0x82020011u)},
               {"refusing Stat", &refusing, STG_E_ACCESSDENIED}};
  for (const auto& c : cases) {
    EXPECT_EQ(d.stream->SetData(c.in, nullptr, nullptr, 0x1000), c.expected) << c.name;
    // The old contents must stay readable after the failure, so a store may not give up the old
    // body before the new one is complete.
    EXPECT_EQ(Decoded(d.stream, kStoredBytes), "kept") << c.name;
    int64_t again = -1;
    ASSERT_EQ(store->Allocate(1, &again), S_OK);
    EXPECT_EQ(again, next) << c.name;
    // Freeing the probe restores the state that next was measured in; without it the following
    // case would compare against the wrong place.
    ASSERT_EQ(store->Free(again), S_OK);
  }
  // The encoding store answers the wrapper's failure too.
  EXPECT_EQ(d.stream->SetData(&refusing, nullptr, nullptr, 0), STG_E_ACCESSDENIED);
}

TEST(ObjectAutomationStreams, RawStoreWithoutADocumentIsRefused) {
  // This document is not used again. Creating it performs the set-up that a document brings with
  // it, so the refusal below is due to the stream's own owner, which is no PdfDocument.
  NewDocument install;
  pdf::test::FakeStreamDocument fake;
  PdfObject* stream = fake.AddNewStream(7);
  ASSERT_NE(stream, nullptr);
  TestStream in("abc");
  EXPECT_EQ(stream->SetData(&in, nullptr, nullptr, 0x1000), kPdfInternalError);
}

TEST(ObjectAutomationStreams, RawStoreUnderAllocationFailures) {
  const std::string text = Pattern(20000);
  // Each trial builds its document and stores the first contents outside the guarded call, so the
  // failure is aimed at the second SetData. At 20000 bytes that store needs two pieces, which
  // allows a failure after the first one.
  const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
    NewDocument d;
    TestStream first("kept");
    EXPECT_EQ(d.stream->SetData(&first, nullptr, nullptr, 0x1000), S_OK);
    TestStream in(text);
    // Declared outside both lambdas so that the check can print the status which the action left.
    // The stream must hold either the whole new text or the whole old one, with nothing in
    // between.
    HRESULT hr = S_OK;
    return qk::test::RunTrial(
        n, AllocationFailures::kOnce, [&] { return SUCCEEDED(hr = d.stream->SetData(&in, nullptr, nullptr, 0x1000)); },
        [&](bool, bool ok) { EXPECT_EQ(Decoded(d.stream, kStoredBytes), ok ? text : "kept") << n << " " << hr; });
  });
  // A walk that ran no trial at all would otherwise pass without having checked anything.
  EXPECT_GT(trials, 0);
}

TEST(ObjectAutomationStreams, SavesWriteRawStoredBytes) {
  // Both ways of saving fetch the stored bytes back from the temporary block store, so both are
  // checked by opening the result again.
  for (const uint8_t incremental : {uint8_t{0}, uint8_t{1}}) {
    pdf::test::PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 2 0 R >>")
        .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
        .Object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>")
        .Object(4, pdf::test::StreamObjectText("", "BT ET"))
        .Table("/Root 1 0 R /ID [<0A0B> <0A0B>]");
    pdf::test::OpenedDocument opened(b.text);
    ASSERT_EQ(opened.status, S_OK);
    PdfObject* contents = nullptr;
    ASSERT_EQ(opened.doc->LoadObject(4, &contents), S_OK);
    // With the 19 characters in front the contents are 319 bytes, more than one 256-byte block,
    // and the pattern includes bytes that are not text.
    const std::string text = "q 1 0 0 1 5 5 cm Q " + Pattern(300);
    TestStream in(text);
    ASSERT_EQ(contents->SetData(&in, nullptr, nullptr, 0x1000), S_OK);
    // The test's reference goes before the save, so the document itself has to keep the changed
    // object.
    contents->Release();
    PdfWriter writer;
    writer.stampMode = 0;
    SaveOptions options;
    options.incremental = incremental;
    io::GrowableMemoryStream out;
    ASSERT_EQ(out.Open(), io::kOk);
    io::IoStream* slot = &out;
    bool touched = false;
    ASSERT_EQ(writer.Save(&slot, opened.doc, options, &touched), S_OK) << int(incremental);
    const std::string saved(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
    if (incremental) {
      // An incremental save appends, so the original file must stand unchanged at the front. A
      // full save makes no such promise.
      EXPECT_EQ(saved.substr(0, b.text.size()), b.text);
    }
    pdf::test::OpenedDocument back(saved);
    ASSERT_EQ(back.status, S_OK);
    PdfObject* reread = nullptr;
    ASSERT_EQ(back.doc->LoadObject(4, &reread), S_OK);
    EXPECT_EQ(Decoded(reread, kStoredBytes), text) << int(incremental);
    reread->Release();
  }
}

TEST(ObjectAutomationStreams, AShortWriteOfTheTargetFails) {
  NewDocument d;
  TestBuffer from;
  from.bytes.assign(100, 'x');
  ASSERT_EQ(d.stream->SetDataFrom(&from, nullptr, nullptr, 0), S_OK);
  TestStream out;
  out.writeLimit = 10;
  // The target accepts 10 of the 100 bytes. Any failure code will do, but success would report a
  // truncated copy as complete.
  EXPECT_TRUE(FAILED(d.stream->CopyDataTo(&out, kDecodedBytes, VARIANT_FALSE)));
}

TEST(ObjectAutomationStreams, WriteToGivesPdfSyntax) {
  PdfObjectPtr dict(PdfObject::NewDictionary());
  ASSERT_EQ(dict->SetIntEntryW(AsOle(u"Count"), 3), S_OK);
  ASSERT_EQ(dict->SetTextEntryW(AsOle(u"T"), AsOle(u"a(b")), S_OK);
  NewDocument install;  // documents install the serialiser seam
  TestBuffer out;
  ASSERT_EQ(dict->WriteTo(&out), S_OK);
  // The lone opening parenthesis must be escaped, since an unbalanced one would keep the string
  // from ending.
  EXPECT_EQ(out.Text(), "<<\n/Count 3\n/T (a\\(b)\n>>");
}

// In a process that has made no document, an object parsed by the library writes itself: the library
// installs the serialiser. (A process of its own, since the other tests make documents.)
TEST(ObjectAutomationStreams, WriteToWithoutAnyDocument) {
  // In this style the child process starts the test program afresh and runs just this test. The
  // default style may fork the running process, which would carry over the serialiser installed by
  // earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in the child, where a failed EXPECT would not reach the parent. The result
  // therefore travels as the exit code, and the text printed to stderr must match as well.
  EXPECT_EXIT(
      {
        PdfObject* parsed = nullptr;
        const HRESULT hr = PdfLibraryObject::Instance().ParseObject(nullptr, "<< /A [1 (x)] >>", false, &parsed);
        TestBuffer out;
        const bool written = SUCCEEDED(hr) && parsed && parsed->WriteTo(&out) == S_OK;
        std::fprintf(stderr, "written %d: %s\n", written ? 1 : 0, out.Text().c_str());
        std::exit(written && out.Text() == "<<\n/A [1 (x)]\n>>" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "written 1");
}

TEST(ObjectAutomationStreams, PlaceInTheFile) {
  pdf::test::PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog >>").Object(2, "(two)").Table("/Root 1 0 R");
  pdf::test::OpenedDocument opened(b.text);
  ASSERT_EQ(opened.status, S_OK);
  PdfObject* two = opened.doc->GetObject(2);
  LONGLONG offset = 0;
  ASSERT_EQ(two->GetFileOffset(&offset), S_OK);
  // An offset left at its initial 0 would point at the file header, so the comparison also catches
  // a call that succeeds without writing its result.
  EXPECT_EQ(opened.text.compare(static_cast<size_t>(offset), 7, "2 0 obj"), 0);
  // Starts at the opposite of the expected answer, so that an unwritten result fails.
  VARIANT_BOOL in = VARIANT_TRUE;
  ASSERT_EQ(two->IsInObjectStream(&in), S_OK);
  EXPECT_EQ(in, VARIANT_FALSE);
  two->Release();
}

// ---- the document's interface

template <typename I, typename... A>
HRESULT RawDoc(I* o, int slot, A... args) {
  using Fn = HRESULT(STDMETHODCALLTYPE*)(I*, A...);
  // A COM object begins with the pointer to its method table, so a slot can be called by number
  // whatever its name. Slots 0 to 2 belong to IUnknown and the document's own begin at 3.
  void** table = *reinterpret_cast<void***>(o);
  // The function type is built from the argument types exactly as passed, with no conversion to
  // the real parameters. That is why the callers below cast each null pointer and wrap the plain
  // numbers in LONG, ULONG or USHORT.
  return reinterpret_cast<Fn>(table[slot])(o, args...);
}

// Holds one reference to the document's interface for a test. Declared after NewDocument, it is
// destroyed first and so lets go before the fixture does.
struct DocumentInterface {
  explicit DocumentInterface(PdfDocument* doc) : itf(doc->GetDocumentInterface()) {}
  ~DocumentInterface() {
    if (itf) itf->Release();
  }
  IPdfDocument* itf;
};

TEST(DocumentAutomation, SlotsAnswerNullPointersByTheTable) {
  NewDocument d;
  DocumentInterface di(d.doc);
  IPdfDocument* x = di.itf;
  ASSERT_NE(x, nullptr);
  LONG l = 0;
  using O = IPdfObject**;
  using B = VARIANT_BOOL*;
  // The expected answers are not uniform, and the table pins that down: slots 17, 18 and 22 accept
  // null and succeed, slot 24 answers E_INVALIDARG, and the other slots given null answer
  // E_POINTER. Callers may depend on each of these.
  struct Row {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT expected;
  } rows[] = {
      {"3 GetRoot", [&] { return RawDoc(x, 3, O(nullptr)); }, E_POINTER},
      {"4 HasExtensions", [&] { return RawDoc(x, 4, B(nullptr)); }, E_POINTER},
      {"5 GetVersion", [&] { return RawDoc(x, 5, O(nullptr), &l); }, E_POINTER},
      {"6 Reserved", [&] { return RawDoc(x, 6); }, E_NOTIMPL},
      {"7 GetObject", [&] { return RawDoc(x, 7, LONG(1), O(nullptr)); }, E_POINTER},
      {"8 GetNextObject", [&] { return RawDoc(x, 8, &l, O(nullptr)); }, E_POINTER},
      {"9 CreateStreamDecryptor", [&] { return RawDoc(x, 9, static_cast<IPdfObject*>(nullptr), static_cast<void*>(nullptr), static_cast<IStreamCipher**>(nullptr)); }, E_POINTER},
      {"11 CreateStringDecryptor", [&] { return RawDoc(x, 11, ULONG(1), USHORT(0), static_cast<IStringCipher**>(nullptr)); }, E_POINTER},
      {"17 IsLockedByCurrentThread", [&] { return RawDoc(x, 17, B(nullptr)); }, S_OK},
      {"18 IsOwnedByCurrentThread", [&] { return RawDoc(x, 18, B(nullptr)); }, S_OK},
      {"19 GetTrailer", [&] { return RawDoc(x, 19, O(nullptr)); }, E_POINTER},
      {"20 GetInfo", [&] { return RawDoc(x, 20, VARIANT_BOOL(0), O(nullptr)); }, E_POINTER},
      {"21 GetMaxObjectNumber", [&] { return RawDoc(x, 21, static_cast<LONG*>(nullptr)); }, E_POINTER},
      {"22 GetFileId", [&] { return RawDoc(x, 22, O(nullptr), O(nullptr)); }, S_OK},
      {"24 GetFlags", [&] { return RawDoc(x, 24, static_cast<LONG*>(nullptr)); }, E_INVALIDARG},
      {"25 GetLinearizationDict", [&] { return RawDoc(x, 25, O(nullptr)); }, E_POINTER},
  };
  for (const Row& row : rows) EXPECT_EQ(row.call(), row.expected) << row.name;
}

TEST(DocumentAutomation, NewDocumentStatesAndFileId) {
  NewDocument d;
  DocumentInterface di(d.doc);
  IPdfDocument* x = di.itf;
  IPdfObject* o = nullptr;
  // A new document has no catalog yet. The call must fail and leave the output null, so that
  // nothing is there to release.
  EXPECT_EQ(x->GetRoot(&o), kPdfNoRootOrInfo);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(x->GetObject(999, &o), E_INVALIDARG);
  // Without leave to create, a missing Info dictionary is S_FALSE and not an error. The next call
  // passes VARIANT_TRUE and makes one, which must be an indirect object.
  EXPECT_EQ(x->GetInfo(VARIANT_FALSE, &o), S_FALSE);
  ASSERT_EQ(x->GetInfo(VARIANT_TRUE, &o), S_OK);
  VARIANT_BOOL indirect = 0;
  o->IsIndirect(&indirect);
  EXPECT_EQ(indirect, VARIANT_TRUE);
  o->Release();
  // The stream made by the fixture is reachable by number and knows its document.
  LONG max = 0;
  ASSERT_EQ(x->GetMaxObjectNumber(&max), S_OK);
  LONG number = 0;
  ASSERT_EQ(d.stream->GetObjectNumber(&number), S_OK);
  ASSERT_EQ(x->GetObject(number, &o), S_OK);
  // Looking the object up by number must give the very same object and not a second one with equal
  // contents.
  EXPECT_EQ(o, static_cast<IPdfObject*>(d.stream));
  o->Release();
  IPdfDocument* owner = nullptr;
  ASSERT_EQ(d.stream->GetDocument(&owner), S_OK);
  ASSERT_NE(owner, nullptr);
  EXPECT_EQ(owner, static_cast<IPdfDocument*>(d.doc));
  owner->Release();

  // Without an ID both strings are made and equal; regenerating changes only the second.
  ASSERT_EQ(x->RegenerateFileId(VARIANT_FALSE), S_OK);
  IPdfObject* first = nullptr;
  IPdfObject* second = nullptr;
  ASSERT_EQ(x->GetFileId(&first, &second), S_OK);
  LONG n1 = 0, n2 = 0;
  const BYTE* b1 = nullptr;
  const BYTE* b2 = nullptr;
  first->GetStringData(&n1, &b1);
  second->GetStringData(&n2, &b2);
  EXPECT_EQ(n1, 16);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b1), 16), std::string(reinterpret_cast<const char*>(b2), 16));
  // The bytes belong to the string object, so they are copied before its release. The length 16 is
  // given because the ID is binary and may contain zeros.
  const std::string before(reinterpret_cast<const char*>(b1), 16);
  first->Release();
  second->Release();
  ASSERT_EQ(x->RegenerateFileId(VARIANT_TRUE), S_OK);
  ASSERT_EQ(x->GetFileId(&first, &second), S_OK);
  first->GetStringData(&n1, &b1);
  second->GetStringData(&n2, &b2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b1), 16), before);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(b2), 16), before);
  first->Release();
  second->Release();
}

TEST(DocumentAutomation, EachLockQueryMakesANewTearOff) {
  NewDocument d;
  DocumentInterface di(d.doc);
  IDocumentLock* a = nullptr;
  IDocumentLock* b = nullptr;
  ASSERT_EQ(di.itf->QueryInterface(IID_IDocumentLock, reinterpret_cast<void**>(&a)), S_OK);
  ASSERT_EQ(di.itf->QueryInterface(IID_IDocumentLock, reinterpret_cast<void**>(&b)), S_OK);
  // Two tear-offs are separate objects but act on one lock: what a takes below shows in b's state
  // and in the document's own query.
  EXPECT_NE(a, b);
  LONG state = -1;
  ASSERT_EQ(a->Lock(VARIANT_TRUE), S_OK);
  ASSERT_EQ(b->GetLockState(&state), S_OK);
  EXPECT_NE(state, 0);
  VARIANT_BOOL locked = 0;
  di.itf->IsLockedByCurrentThread(&locked);
  EXPECT_EQ(locked, VARIANT_TRUE);
  ASSERT_EQ(a->Unlock(), S_OK);
  EXPECT_EQ(b->GetLockState(static_cast<LONG*>(nullptr)), E_POINTER);
  a->Release();
  b->Release();
}

// A lock attempt that cannot be had at once answers E_FAIL through the document's slots as through the
// tear-off, and a release of what the calling thread does not hold answers E_FAIL and ends nobody's hold:
// here another thread holds the lock exclusively all along.
TEST(DocumentAutomation, FailedAttemptsAndForeignReleasesAnswerFailure) {
  NewDocument d;
  DocumentInterface di(d.doc);
  IDocumentLock* tearOff = nullptr;
  ASSERT_EQ(di.itf->QueryInterface(IID_IDocumentLock, reinterpret_cast<void**>(&tearOff)), S_OK);
  struct Slots {
    const char* name;
    std::function<HRESULT()> lockShared, lockExclusive, unlockShared, unlockExclusive;
  };
  // The same four operations through the document and through the tear-off, so that both routes
  // are held to the same answers.
  const Slots cases[] = {
      {"document", [&] { return di.itf->Lock(VARIANT_FALSE); }, [&] { return di.itf->LockExclusive(VARIANT_FALSE); },
       [&] { return di.itf->Unlock(); }, [&] { return di.itf->UnlockExclusive(); }},
      {"tear-off", [&] { return tearOff->Lock(VARIANT_FALSE); }, [&] { return tearOff->LockExclusive(VARIANT_FALSE); },
       [&] { return tearOff->Unlock(); }, [&] { return tearOff->UnlockExclusive(); }},
  };
  // Orders the two threads: 1 means that the owner holds the lock, 2 that the main thread has
  // finished its attempts.
  std::atomic<int> step{0};
  std::thread owner([&] {
    EXPECT_EQ(di.itf->LockExclusive(VARIANT_TRUE), S_OK);
    step.store(1);
    while (step.load() < 2) std::this_thread::yield();
    VARIANT_BOOL owned = 0;
    di.itf->IsOwnedByCurrentThread(&owned);
    EXPECT_EQ(owned, VARIANT_TRUE);  // nobody else ended the hold
    EXPECT_EQ(di.itf->UnlockExclusive(), S_OK);
  });
  while (step.load() < 1) std::this_thread::yield();
  for (const Slots& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks in this loop are EXPECTs for a reason: an ASSERT would return while the owner
    // thread is still joinable, and destroying such a thread ends the process.
    EXPECT_EQ(c.lockExclusive(), E_FAIL);
    EXPECT_EQ(c.unlockExclusive(), E_FAIL);  // the caller's paired release
    EXPECT_EQ(c.lockShared(), E_FAIL);
    EXPECT_EQ(c.unlockShared(), E_FAIL);
    // Neither the refused attempt nor the refused release may leave a trace in the count; one
    // stray step would upset a later pairing.
    EXPECT_EQ(d.doc->AccessLock().SharedCount(), 0);
    EXPECT_EQ(c.lockShared(), E_FAIL);  // the owner's hold still stands
  }
  // Must come before the join, since the owner spins until it sees 2 and would otherwise never
  // finish.
  step.store(2);
  owner.join();
  // Free again: the slots succeed and pair.
  for (const Slots& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.lockShared(), S_OK);
    EXPECT_EQ(c.unlockShared(), S_OK);
    // One lock allows one release. The second finds nothing held by this thread and must be
    // refused, not push the count below zero.
    EXPECT_EQ(c.unlockShared(), E_FAIL);
    EXPECT_EQ(c.lockExclusive(), S_OK);
    EXPECT_EQ(c.unlockExclusive(), S_OK);
    EXPECT_EQ(c.unlockExclusive(), E_FAIL);
  }
  EXPECT_EQ(d.doc->AccessLock().SharedCount(), 0);
  tearOff->Release();
}

// The document answers its interface itself: one identity however it is reached, and the lock tear-offs
// keep it alive.
TEST(DocumentAutomation, TheDocumentIsItsOwnInterface) {
  NewDocument d;
  IPdfDocument* viaObject = nullptr;
  ASSERT_EQ(d.stream->GetDocument(&viaObject), S_OK);
  IPdfDocument* viaQuery = nullptr;
  ASSERT_EQ(d.doc->QueryInterface(IID_IPdfDocument, reinterpret_cast<void**>(&viaQuery)), S_OK);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(viaObject->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  EXPECT_EQ(viaObject, static_cast<IPdfDocument*>(d.doc));
  EXPECT_EQ(viaQuery, viaObject);
  EXPECT_EQ(unknown, static_cast<IUnknown*>(viaObject));
  // The document can be found from a bare IUnknown, while an object of another kind, here the
  // stream, yields null.
  EXPECT_EQ(PdfDocument::DocumentBehind(unknown).get(), d.doc);
  EXPECT_EQ(PdfDocument::DocumentBehind(d.stream).get(), nullptr);
  unknown->Release();
  viaQuery->Release();
  viaObject->Release();
  // The last reference the caller holds may be a lock tear-off's.
  PdfDocument* doc = PdfDocument::Create();
  ASSERT_NE(doc, nullptr);
  IDocumentLock* lock = nullptr;
  ASSERT_EQ(doc->QueryInterface(IID_IDocumentLock, reinterpret_cast<void**>(&lock)), S_OK);
  // One reference remains after the caller's own is gone: the tear-off's. The lock query below
  // therefore still reaches a live document.
  EXPECT_EQ(doc->Release(), 1u);
  LONG state = -1;
  EXPECT_EQ(lock->GetLockState(&state), S_OK);
  EXPECT_EQ(state, 0);
  EXPECT_EQ(lock->Release(), 0u);
}

}  // namespace

namespace {

// A value the container may not take is a wrong argument, not a lack of memory: another document's
// object, copied or not, and a direct object that already sits in a container, stored as it is.
TEST(DocumentAutomation, ValuesAContainerMayNotTakeAreWrongArguments) {
  // Both documents are declared before the object pointers, so the pointers are released first.
  NewDocument here;
  NewDocument there;
  PdfObjectPtr dictionary(here.doc->CreateIndirectObject(kPdfDictionary));
  PdfObjectPtr array(here.doc->CreateIndirectObject(kPdfArray));
  PdfObjectPtr foreign(there.doc->CreateIndirectObject(kPdfArray));
  PdfObjectPtr held(PdfObject::NewArray(0));
  PdfObjectPtr holder(PdfObject::NewDictionary());
  // Stored as it is and not copied, so held itself now sits in a container, as the cases called
  // held elsewhere need.
  ASSERT_EQ(holder->SetEntryW(AsOle(u"Held"), held.Get(), VARIANT_FALSE), S_OK);
  // Gives the array an item 0, so the replacement case is refused for its value and not for its
  // index.
  ASSERT_EQ(array->InsertInt(1, 0), S_OK);
  struct Case {
    const char* what;
    std::function<HRESULT()> store;
    HRESULT status;
  } cases[] = {
      {"entry from another document", [&] { return dictionary->SetEntryW(AsOle(u"A"), foreign.Get(), 0); },
       E_INVALIDARG},
      {"entry copied from another document",
       [&] { return dictionary->SetEntryW(AsOle(u"A"), foreign.Get(), VARIANT_TRUE); }, E_INVALIDARG},
      {"item from another document", [&] { return array->InsertItem(foreign.Get(), 0, 0); }, E_INVALIDARG},
      {"item copied from another document", [&] { return array->InsertItem(foreign.Get(), 0, VARIANT_TRUE); },
       E_INVALIDARG},
      {"replacement from another document", [&] { return array->SetItem(0, foreign.Get(), 0); }, E_INVALIDARG},
      {"entry held elsewhere", [&] { return dictionary->SetEntryW(AsOle(u"A"), held.Get(), 0); }, E_INVALIDARG},
      {"item held elsewhere", [&] { return array->InsertItem(held.Get(), 0, 0); }, E_INVALIDARG},
      {"entry held elsewhere, copied", [&] { return dictionary->SetEntryW(AsOle(u"A"), held.Get(), VARIANT_TRUE); },
       S_OK},
      {"item held elsewhere, copied", [&] { return array->InsertItem(held.Get(), 0, VARIANT_TRUE); }, S_OK},
  };
  // A copy helps with an object held elsewhere, because the copy has no container yet. It does not
  // help with another document's object, which is refused either way.
  for (const Case& c : cases) EXPECT_EQ(c.store(), c.status) << c.what;
}

// An object that answers the library's private object query with a new object whose one reference goes
// with the answer: the store uses that object while the reference lasts, and the container keeps it.
class IdentityImpostor final : public IUnknown {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    *ppv = nullptr;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPdfObject)) {
      AddRef();
      *ppv = this;
      return S_OK;
    }
    // Each query makes a new array and hands over its single reference. A caller that let go of
    // the answer before it had finished would be using a destroyed object.
    if (IsEqualGUID(iid, PdfObject::kOwnClassId)) {
      *ppv = PdfObject::NewArray(0);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs); }
  // Counts without deleting, as the object lives on the stack; the test reads the count at the
  // end.
  STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(--refs); }

  long refs = 1;
};

TEST(DocumentAutomation, AnObjectFoundByItsIdentityIsHeldWhileItIsUsed) {
  IdentityImpostor impostor;
  // The impostor has just the three IUnknown slots behind this pointer. The containers must
  // therefore ask for the library's own object first and call nothing else on the value.
  auto* value = reinterpret_cast<IPdfObject*>(static_cast<IUnknown*>(&impostor));
  PdfObjectPtr dictionary(PdfObject::NewDictionary());
  PdfObjectPtr array(PdfObject::NewArray(0));
  ASSERT_EQ(dictionary->SetEntryW(AsOle(u"K"), value, 0), S_OK);
  ASSERT_EQ(array->InsertItem(value, 0, 0), S_OK);
  // The copying path has to hold the answered object too, for as long as it takes to copy it.
  ASSERT_EQ(array->SetItem(0, value, VARIANT_TRUE), S_OK);
  LONG type = 0;
  ASSERT_EQ(dictionary->GetEntryTypeW(AsOle(u"K"), &type), S_OK);
  // The type comes from the array that the query handed out, which shows that the container kept
  // that one and not the impostor.
  EXPECT_EQ(type, kPdfArray);
  array->GetItemType(0, &type);  // answers S_FALSE whatever the item
  EXPECT_EQ(type, kPdfArray);
  // Back at the starting count: each reference taken on the impostor during the three stores was
  // returned.
  EXPECT_EQ(impostor.refs, 1);
}

}  // namespace
