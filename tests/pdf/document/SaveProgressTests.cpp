// The save's progress: the total it announces for each kind of save, every unit it reports on the way
// (the offload of changed objects, the megabytes of a copied source, the objects written, the end of the
// file), never past the total and ending on it; cancelling during the offload loses nothing. Before the
// first object is written the changed objects lie in the temporary block store, the special objects have
// their roles and no holder carries a mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "PdfFileBuilder.h"
#include "SaveProgressRecorder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/document/TempBlockStore.h"
#include "support/FailAllocations.h"

namespace qk::pdf {
namespace {

using test::OpenedDocument;
using test::Contents;
using test::PdfFileBuilder;
using test::Recorder;
using test::ProgressCall;
using test::StreamObjectText;

// ---------------------------------------------------------------------------------------- StepProgress

struct StepEvent {
  int32_t event;
  uint32_t value;
  uint32_t extra;
  bool operator==(const StepEvent&) const = default;
};

struct StepLog {
  std::vector<StepEvent> events;
  uint32_t cancelAtValue = 0;  // 0: never
  static int32_t Callback(int32_t event, uint32_t value, void* user, uint32_t extra) {
    auto* log = static_cast<StepLog*>(user);
    log->events.push_back({event, value, extra});
    return event == 2 && value == log->cancelAtValue ? 0 : 1;
  }
};

TEST(StepProgress, ReportsEveryStepAndTheEndOnce) {
  struct Case {
    const char* name;
    uint32_t total, step;
    std::vector<uint32_t> advances;
    std::vector<uint32_t> reported;  // positions of the progress events
  };
  const Case cases[] = {
      {"step 1", 3, 1, {1, 1, 1, 1, 1}, {1, 2, 3}},
      // Every third unit and the end; a position on a multiple is not reported again by later advances.
      {"step 3", 10, 3, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {3, 6, 9, 10}},
      {"step 3, no-op advances", 10, 3, {3, 0, 0, 1}, {3}},
      // An advance past a threshold reports once, and one onto the end reports the end once.
      {"jumps", 10, 4, {5, 12, 1}, {5, 10}},
      {"step 0 reports nothing", 10, 0, {4, 4}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StepLog log;
    StepProgress steps;
    steps.callback = &StepLog::Callback;
    steps.userData = &log;
    steps.Start(c.total, c.step);
    for (uint32_t n : c.advances) EXPECT_EQ(steps.Advance(n), 1);
    steps.Finish(7);
    std::vector<StepEvent> expected;
    if (c.step) expected.push_back({1, c.total, 0});
    for (uint32_t at : c.reported) expected.push_back({2, at, c.total});
    if (c.step) expected.push_back({3, std::min(c.total, steps.position), 7});
    EXPECT_EQ(log.events, expected);
  }
}

TEST(StepProgress, CreationAndCancel) {
  StepProgress fresh;
  EXPECT_EQ(fresh.step, 1u);
  EXPECT_EQ(fresh.position, 0u);
  EXPECT_EQ(fresh.threshold, 0u);
  EXPECT_EQ(fresh.total, 0u);
  // Without a callback nothing moves and nothing cancels.
  fresh.Start(5, 1);
  EXPECT_EQ(fresh.Advance(3), 1);
  EXPECT_EQ(fresh.position, 0u);

  StepLog log;
  log.cancelAtValue = 2;
  StepProgress steps;
  steps.callback = &StepLog::Callback;
  steps.userData = &log;
  steps.Start(5, 1);
  EXPECT_EQ(steps.Advance(1), 1);
  EXPECT_EQ(steps.Advance(1), 0);
}

// ------------------------------------------------------------------------------------ the save's sink

// Catalog, pages, page, content (1-4), something nothing reaches (5) and, when asked, a stream of
// bigBytes bytes the catalog names (6).
std::string SourceFile(size_t bigBytes) {
  PdfFileBuilder b;
  b.Object(1, bigBytes ? "<< /Type /Catalog /Pages 2 0 R /Big 6 0 R >>" : "<< /Type /Catalog /Pages 2 0 R >>")
      .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
      .Object(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>")
      .Object(4, StreamObjectText("", "BT ET"))
      .Object(5, "(unreachable)");
  if (bigBytes) {
    std::string data(bigBytes, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    b.Object(6, StreamObjectText("", data));
  }
  b.Table("/Root 1 0 R /ID [<0A0B> <0A0B>]");
  return b.text;
}

// The catalog changes and names `created` new objects (each a dictionary with its index).
void EditCatalog(PdfDocument* doc, int created) {
  PdfObject* catalog = nullptr;
  ASSERT_EQ(doc->GetCatalog(false, &catalog), S_OK);
  PdfObjectPtr hold(catalog);
  ASSERT_TRUE(catalog->SetIntegerEntry(PdfAtoms::Count, 77));
  PdfObjectPtr list(PdfObject::NewArray(0));
  ASSERT_TRUE(list);
  for (int i = 0; i < created; ++i) {
    PdfObjectPtr o(doc->CreateIndirectObject(kPdfDictionary));
    ASSERT_TRUE(o && o->SetIntegerEntry(PdfAtoms::N, i));
    ASSERT_TRUE(list->AppendItem(o.Get()));
  }
  ASSERT_TRUE(catalog->SetEntry(list.Get(), PdfAtoms::Kids));
  catalog->MarkModified();
}

// Every object's value by number.
std::map<uint32_t, std::string> Values(OpenedDocument& d) {
  std::map<uint32_t, std::string> out;
  QKArray<uint32_t> numbers;
  EXPECT_TRUE(d.doc->ListObjectNumbers(numbers));
  for (uint32_t n : numbers) out[n] = d.Value(n);
  return out;
}

HRESULT SaveInto(PdfDocument* doc, PdfWriter& writer, const SaveOptions& options, io::IoStream* out) {
  io::IoStream* slot = out;
  return writer.Save(&slot, doc, options, nullptr);
}

TEST(SaveProgress, TotalsAndUnitsOfEachKindOfSave) {
  struct Case {
    const char* name;
    bool incremental, viaTemp, signingHook;
    size_t bigBytes;
    int created;
  };
  const Case cases[] = {
      {"full", false, false, false, 0, 0},
      {"full, created objects", false, false, false, 0, 3},
      {"full with a signing hook", false, false, true, 0, 2},
      {"full through a temporary file", false, true, false, 0, 2},
      {"incremental", true, false, false, 0, 0},
      {"incremental, created objects", true, false, false, 0, 4},
      {"incremental through a temporary file", true, true, false, 0, 1},
      // A source of several megabytes: the copy reports them, and N < M counts both in the final copy.
      {"incremental, big source", true, false, false, 0x280000, 1},
      {"incremental, big source, temporary file", true, true, true, 0x6A0000, 0},
      {"full, big source", false, false, false, 0x280000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDocument d(SourceFile(c.bigBytes));
    ASSERT_EQ(d.status, S_OK);
    EditCatalog(d.doc, c.created);
    const uint64_t n = d.doc->GetMaxObjectNumber();
    const uint64_t size = d.text.size();
    const uint64_t m = c.incremental ? (size + 0xFFFFF) / 0x100000 : 0;
    uint64_t expectedTotal = 1 + (c.signingHook ? 1 : 0) + n + m + n;
    if (c.viaTemp) expectedTotal += n < m ? n + m : n;
    // Units before the end: the offload (all N), the copy's megabytes, one per object written, the end.
    const uint64_t copyUnits = m ? size / ((size + m - 1) / m) : 0;
    const uint64_t reachable = 4 + (c.bigBytes ? 1 : 0) + static_cast<uint64_t>(c.created);
    const uint64_t written = c.incremental ? 1 + static_cast<uint64_t>(c.created) : reachable;
    const uint64_t beforeEnd = n + copyUnits + written + 1;

    Recorder recorder;
    SigningHook hook;  // no request: nothing is signed
    PdfWriter writer;
    writer.stampMode = 0;
    writer.progress = &recorder.progress;
    if (c.signingHook) writer.signingHook = &hook;
    SaveOptions options;
    options.incremental = c.incremental;
    options.viaTempFile = c.viaTemp;
    io::GrowableMemoryStream out;
    ASSERT_EQ(out.Open(), io::kOk);
    ASSERT_EQ(SaveInto(d.doc, writer, options, &out), S_OK);
    recorder.ExpectWellFormed();
    EXPECT_EQ(recorder.calls.front().total, expectedTotal);
    ASSERT_GE(recorder.calls.size(), 3u);
    const ProgressCall& last = recorder.calls[recorder.calls.size() - 2];
    EXPECT_EQ(last.done, expectedTotal);
    // The units reported up to the file's end, before the final step to the total.
    ASSERT_LT(beforeEnd, expectedTotal);
    EXPECT_EQ(recorder.calls[recorder.calls.size() - 3].done, beforeEnd);
    OpenedDocument back(Contents(out));
    EXPECT_EQ(back.status, S_OK);
  }
}

TEST(SaveProgress, CancelledAtTheStartStillEndsTheRun) {
  OpenedDocument d(SourceFile(0));
  Recorder recorder;
  recorder.cancelAtStart = true;
  PdfWriter writer;
  writer.progress = &recorder.progress;
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  EXPECT_EQ(SaveInto(d.doc, writer, SaveOptions(), &out), kSaveCancelled);
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_EQ(recorder.calls.back().phase, 3);
  EXPECT_EQ(out.GetSize(), 0);
}

TEST(SaveProgress, CancelDuringTheOffloadLosesNothing) {
  for (const bool incremental : {false, true}) {
    // Cancelled on the first unit, in the middle and on the last unit of the offload.
    for (const int cancelAt : {1, 3, 6}) {
      SCOPED_TRACE(std::string(incremental ? "incremental " : "full ") + std::to_string(cancelAt));
      OpenedDocument d(SourceFile(0));
      EditCatalog(d.doc, 5);
      const uint32_t n = d.doc->GetMaxObjectNumber();
      ASSERT_GE(n, static_cast<uint32_t>(cancelAt));
      const std::map<uint32_t, std::string> before = Values(d);
      Recorder recorder;
      recorder.cancelAtStep = cancelAt;
      PdfWriter writer;
      writer.stampMode = 0;
      writer.progress = &recorder.progress;
      SaveOptions options;
      options.incremental = incremental;
      io::GrowableMemoryStream out;
      ASSERT_EQ(out.Open(), io::kOk);
      EXPECT_EQ(SaveInto(d.doc, writer, options, &out), static_cast<HRESULT>(0x821404C7u));
      recorder.ExpectWellFormed();
      // Nothing was written: the cancel came while objects moved into the store.
      EXPECT_EQ(out.GetSize(), 0);
      EXPECT_LE(recorder.calls[recorder.calls.size() - 2].done, n);
      EXPECT_EQ(Values(d), before);

      // The same document saves afterwards, with every change.
      writer.progress = nullptr;
      io::GrowableMemoryStream again;
      ASSERT_EQ(again.Open(), io::kOk);
      ASSERT_EQ(SaveInto(d.doc, writer, options, &again), S_OK);
      OpenedDocument back(Contents(again));
      ASSERT_EQ(back.status, S_OK);
      if (incremental) {
        EXPECT_EQ(Values(back), before);
      }
      EXPECT_NE(back.Value(1).find("/Count 77"), std::string::npos);
    }
  }
}

TEST(SaveProgress, CancelOnTheOffloadsRemainderFailsTheSave) {
  // Nothing created: the offload has nothing to do and its N units come at once.
  OpenedDocument d(SourceFile(0));
  EditCatalog(d.doc, 0);
  Recorder recorder;
  recorder.cancelAtStep = 1;
  PdfWriter writer;
  writer.progress = &recorder.progress;
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  EXPECT_EQ(SaveInto(d.doc, writer, SaveOptions(), &out), kSaveCancelled);
  recorder.ExpectWellFormed();
  ASSERT_EQ(recorder.calls.size(), 3u);
  EXPECT_EQ(recorder.calls[1].done, d.doc->GetMaxObjectNumber());
}

// Runs a check on the first write of an object's text.
class WatchedStream final : public io::IoStream {
 public:
  template <class F>
  explicit WatchedStream(F onFirstObject) : onFirstObject_(onFirstObject) {
    EXPECT_EQ(inner_.Open(), io::kOk);
  }
  int64_t GetPosition() const override { return inner_.GetPosition(); }
  int64_t GetSize() const override { return inner_.GetSize(); }
  uint32_t GetAccessMode() const override { return inner_.GetAccessMode(); }
  io::Status Seek(int32_t origin, int64_t offset) override { return inner_.Seek(origin, offset); }
  io::Status Read(void* b, int64_t n, int64_t& r) override { return inner_.Read(b, n, r); }
  io::Status ReadAt(void* b, int64_t n, int32_t o, int64_t at, int64_t& r) override {
    return inner_.ReadAt(b, n, o, at, r);
  }
  io::Status Write(const void* b, int64_t n, int64_t& w) override {
    if (!seen_ && std::string(static_cast<const char*>(b), static_cast<size_t>(n)).find(" obj\n") != std::string::npos) {
      seen_ = true;
      onFirstObject_();
    }
    return inner_.Write(b, n, w);
  }
  io::Status CopyFrom(io::IoStream* s, int32_t o, int64_t at, int64_t n, int64_t& c) override {
    return inner_.CopyFrom(s, o, at, n, c);
  }
  io::Status SetSize(int64_t size) override { return inner_.SetSize(size); }
  io::Status Commit() override { return inner_.Commit(); }
  int32_t GetKind() const override { return inner_.GetKind(); }
  io::IoStream* Clone(io::Status* status) override { return inner_.Clone(status); }
  bool seen() const { return seen_; }

 private:
  io::GrowableMemoryStream inner_;
  std::function<void()> onFirstObject_;
  bool seen_ = false;
};

TEST(SaveProgress, BeforeTheFirstObjectChangesAreInTheStoreAndMarksAreClear) {
  for (const bool incremental : {false, true}) {
    SCOPED_TRACE(incremental ? "incremental" : "full");
    OpenedDocument d(SourceFile(0));
    EditCatalog(d.doc, 3);
    const uint32_t n = d.doc->GetMaxObjectNumber();
    // A mark left behind by an interrupted walk.
    PdfObjectPtr pages(d.doc->GetObject(2));
    ASSERT_TRUE(pages && pages->Holder());
    pages->Holder()->mark = 9;
    WatchedStream out([&] {
      EXPECT_EQ(d.doc->NewObjectCount(), 0u);
      // The catalog (changed) and the created objects are records of the store, in the in-memory section.
      for (uint32_t number : {1u, n - 2, n - 1, n}) {
        XrefRecord* e = FindEntryInChain(d.doc->Head(), number);
        ASSERT_TRUE(e) << number;
        EXPECT_EQ(e->section->kind, XrefSection::kInMemory) << number;
        EXPECT_GE(e->offset, kStoreHeader) << number;
        ASSERT_TRUE(e->holder) << number;
        EXPECT_FALSE(e->holder->IsModified()) << number;
      }
      EXPECT_EQ(pages->Holder()->mark, 0);
    });
    PdfWriter writer;
    writer.stampMode = 0;
    SaveOptions options;
    options.incremental = incremental;
    ASSERT_EQ(SaveInto(d.doc, writer, options, &out), S_OK);
    EXPECT_TRUE(out.seen());
  }
}

TEST(SaveProgress, ANewDocumentsCatalogHasItsRoleBeforeWriting) {
  PdfDocument* doc = PdfDocument::Create();
  ASSERT_EQ(doc->InitNew(), S_OK);
  PdfObject* catalog = nullptr;
  ASSERT_EQ(doc->GetCatalog(true, &catalog), S_OK);
  ObjectHolder* holder = catalog->Holder();
  catalog->Release();
  ASSERT_TRUE(holder);
  EXPECT_EQ(static_cast<XrefRecord*>(holder->entry)->flags & 0x0F, 0);
  uint8_t role = 0xFF;
  WatchedStream out([&] { role = static_cast<XrefRecord*>(holder->entry)->flags & 0x0F; });
  PdfWriter writer;
  writer.stampMode = 0;
  ASSERT_EQ(SaveInto(doc, writer, SaveOptions(), &out), S_OK);
  EXPECT_EQ(role, 5);  // the catalog's role
  doc->Release();
}

TEST(SaveProgress, OutOfMemoryDuringTheSaveLeavesTheDocumentWhole) {
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t i) {
      OpenedDocument d(SourceFile(0));
      EditCatalog(d.doc, 3);
      const std::map<uint32_t, std::string> before = Values(d);
      Recorder recorder;
      PdfWriter writer;
      writer.stampMode = 0;
      writer.progress = &recorder.progress;
      io::GrowableMemoryStream out;
      EXPECT_EQ(out.Open(), io::kOk);
      return qk::test::RunTrial(
          i, mode, [&] { return SaveInto(d.doc, writer, SaveOptions(), &out) == S_OK; },
          [&](bool failed, bool ok) {
            EXPECT_TRUE(ok || failed) << i;
            if (!recorder.calls.empty()) recorder.ExpectWellFormed();
            EXPECT_EQ(Values(d), before) << i;
            if (ok) return;
            // What the failed save left undone the next one does.
            writer.progress = nullptr;
            io::GrowableMemoryStream again;
            EXPECT_EQ(again.Open(), io::kOk);
            EXPECT_EQ(SaveInto(d.doc, writer, SaveOptions(), &again), S_OK) << i;
            OpenedDocument back(Contents(again));
            EXPECT_EQ(back.status, S_OK) << i;
            EXPECT_NE(back.Value(1).find("/Count 77"), std::string::npos) << i;
          });
    });
    EXPECT_GT(trials, 10);
  }
}

// A stream whose load ran out of memory is not taken for a broken object: it loads on the next touch.
TEST(SaveProgress, AStreamWhoseLoadRanOutOfMemoryLoadsLater) {
  for (AllocationFailures mode : qk::test::kFailureModes) {
    const int64_t trials = qk::test::WalkAllocationFailures([&](int64_t i) {
      OpenedDocument d(SourceFile(0));
      return qk::test::RunTrial(
          i, mode,
          [&] {
            PdfObject* o = nullptr;
            const HRESULT hr = d.doc->LoadObject(4, &o);
            if (o) o->Release();
            return hr == S_OK;
          },
          [&](bool, bool) {
            EXPECT_EQ(d.Value(4), "<< /Length 5 >> stream") << i;
            EXPECT_EQ(test::StreamData(d.doc, 4), "BT ET") << i;
          });
    });
    EXPECT_GT(trials, 0);
  }
}

}  // namespace
}  // namespace qk::pdf
