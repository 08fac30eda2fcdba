// Loading objects on first touch: offsets, streams with their Length checked, object streams, cycles.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pdf/document/PdfFileBuilder.h"
#include "pdf/filters/StreamObjects.h"

namespace qk::pdf {
namespace {

using test::OpenedDocument;
using test::PdfFileBuilder;
using test::StreamObjectText;

// A catalog (1), then the given objects from 2 on, one table.
std::string FileWith(const std::vector<std::string>& objects) {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog >>");
  for (size_t i = 0; i < objects.size(); ++i) b.Object(static_cast<int>(i + 2), objects[i]);
  b.Table("/Root 1 0 R");
  return b.text;
}

std::string StoredBytes(PdfObject* stream, bool decode) {
  IFilterReader* reader = nullptr;
  if (FAILED(OpenRewoundStreamReader(stream, &reader, 0, decode ? kDecodedBytes : kStoredBytes))) return "<error>";
  std::string out;
  char buf[256];
  for (;;) {
    uint32_t got = 0;
    HRESULT hr = reader->Read(buf, sizeof buf, &got);
    if (FAILED(hr)) break;
    out.append(buf, got);
  }
  reader->Release();
  return out;
}

TEST(DocumentLoad, StreamLengthIsCheckedAndCorrected) {
  struct Case {
    const char* name;
    std::string object;
    int64_t length;       // the stream's length after loading
    uint8_t entryState;   // the entry's load state after loading
    uint32_t damage;
  };
  const std::string data(120, 'x');
  const Case cases[] = {
      {"right", "<< /Length 120 >>\nstream\n" + data + "\nendstream", 120, kEntryLoaded, 0},
      // As qpdf recovers it: the line end before "endstream" counts.
      {"too short", "<< /Length 100 >>\nstream\n" + data + "\r\nendstream", 122, kEntryCorrected,
       kDamageObjectRepaired},
      {"too long", "<< /Length 5000 >>\nstream\n" + data + "\nendstream", 121, kEntryCorrected,
       kDamageObjectRepaired},
      {"missing", "<< >>\nstream\r\n" + data + "\nendstream", 121, kEntryCorrected, kDamageObjectRepaired},
      {"its own object", "<< /Length 2 0 R >>\nstream\n" + data + "\nendstream", 121, kEntryCorrected,
       kDamageObjectRepaired},
      {"not followed by endobj", "<< /Length 120 >>\nstream\n" + data + "\nendstream\n(x)", 120, kEntryLoaded,
       kDamageObjectRepaired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = FileWith({c.object, "(next)"});
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    PdfObject* s = nullptr;
    ASSERT_EQ(d.doc->LoadObject(2, &s), S_OK);
    ASSERT_EQ(s->Type(), kPdfStream);
    StreamBody* body = StreamBodyOf(s);
    EXPECT_EQ(body->length, c.length);
    EXPECT_EQ(body->dictionary->FindEntry(PdfAtoms::Length)->Int64Value(), c.length);
    EXPECT_EQ(body->offset, static_cast<int64_t>(text.find("xxx")));
    EXPECT_EQ(static_cast<XrefRecord*>(s->Holder()->entry)->flags & 0x30, c.entryState);
    EXPECT_EQ(d.doc->DamageFlags(), c.damage);
    EXPECT_EQ(StoredBytes(s, false).substr(0, 120), data);
    s->Release();
    EXPECT_EQ(d.Value(3), "(next)");
  }
}

TEST(DocumentLoad, TolerantObjectSyntax) {
  // "endobj" straight after the header: null, repaired.
  {
    OpenedDocument d(FileWith({""}));
    ASSERT_EQ(d.status, S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(d.Value(2, &hr), "null");
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(d.doc->DamageFlags(), kDamageObjectRepaired);
  }
  // A missing "endobj" right before the next object's header: loads, corrected.
  {
    std::string text = FileWith({"(two)", "(three)"});
    text.replace(text.find("(two)\nendobj"), 12, "(two)\n      ");
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    PdfObject* two = nullptr;
    ASSERT_EQ(d.doc->LoadObject(2, &two), S_OK);
    EXPECT_EQ(test::ValueText(two), "(two)");
    EXPECT_EQ(static_cast<XrefRecord*>(two->Holder()->entry)->flags & 0x30, kEntryCorrected);
    two->Release();
    EXPECT_EQ(d.Value(3), "(three)");
    EXPECT_EQ(d.doc->DamageFlags(), kDamageObjectRepaired);
  }
  // Another object at the offset: null, the entry failed, and a later touch fails at once.
  {
    std::string text = FileWith({"(two)", "(three)"});
    text[text.find("2 0 obj")] = '7';
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    HRESULT hr = S_OK;
    EXPECT_EQ(d.Value(2, &hr), "null");
    EXPECT_EQ(hr, kPdfInvalidObjectStructure);
    EXPECT_EQ(d.doc->DamageFlags(), kDamageObjectOffsetWrong);
    EXPECT_EQ(static_cast<XrefRecord*>(d.doc->Head()->FindEntry(2))->flags & 0x30, kEntryLoadFailed);
    EXPECT_EQ(d.Value(3), "(three)");
  }
}

// A value nested deeper than the parser holds is refused with an error, never read cut to the limit:
// through a sound table the load of that object fails, and a repair scan takes no value for it either;
// objects around it read as they stand, and a value at the limit reads whole both ways.
TEST(DocumentLoad, NestingPastTheLimitIsRefusedNotCut) {
  struct Case {
    int levels;
    bool whole;
  };
  for (const Case c : {Case{1024, true}, Case{1025, false}, Case{10000, false}}) {
    for (const bool tableLost : {false, true}) {
      SCOPED_TRACE(std::to_string(c.levels) + (tableLost ? " levels, table lost" : " levels"));
      PdfFileBuilder b("%PDF-1.4\n");
      b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Deep 3 0 R /After 4 0 R >>")
          .Object(2, "<< /Type /Pages /Kids [] /Count 0 >>")
          .Object(3, std::string(static_cast<size_t>(c.levels), '[') + "7" + std::string(static_cast<size_t>(c.levels), ']'))
          .Object(4, "(after)")
          .Table("/Root 1 0 R");
      std::string text = b.text;
      if (tableLost) text.replace(text.find("startxref\n") + 10, std::to_string(b.LastXref()).size(), "0");
      OpenedDocument d(text);
      ASSERT_EQ(d.status, S_OK);
      HRESULT status = E_FAIL;
      const std::string deep = d.Value(3, &status);
      if (c.whole) {
        EXPECT_EQ(status, S_OK);
        EXPECT_EQ(deep, std::string(static_cast<size_t>(c.levels), '[') + "7" + std::string(static_cast<size_t>(c.levels), ']'));
      } else {
        // Never a value of fewer levels.
        EXPECT_EQ(deep.find('7'), std::string::npos) << deep.substr(0, 40);
        if (!tableLost) {
          EXPECT_EQ(status, kPdfInvalidObjectStructure);
        }
      }
      EXPECT_EQ(d.Value(4), "(after)");
      EXPECT_EQ(d.Value(2), "<< /Count 0 /Kids [] /Type /Pages >>");
    }
  }
}

// Objects loaded one after another read as each one reads alone in a document of its own, whatever was
// loaded before it: a huge string, a value refused for its depth, a composite left open, a stream.
TEST(DocumentLoad, EachObjectReadsAsAloneWhateverWasLoadedBefore) {
  const std::vector<std::string> objects = {
      "(" + std::string(100000, 's') + ")",
      std::string(1100, '[') + "1" + std::string(1100, ']'),
      "<< /A [1 2 (open",
      "<< /Type /Page /Rotate 90 /Box [0 0 1.5 2] >>",
      "<< /Length 5 >>\nstream\nhello\nendstream",
      "/Name#20Escaped",
      "[<414243> (x) -12 3.25 true null 9 0 R]",
      "<< /Open [1 2",
      "12345678901234567890",
      "(" + std::string(70000, 'q') + ")",
      "(short)",
  };
  const std::string file = FileWith(objects);
  std::vector<std::string> alone(objects.size());
  std::vector<HRESULT> aloneStatus(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    OpenedDocument d(file);
    ASSERT_EQ(d.status, S_OK);
    alone[i] = d.Value(static_cast<uint32_t>(i + 2), &aloneStatus[i]);
  }
  std::mt19937 rng(1217);
  for (int round = 0; round < 20; ++round) {
    std::vector<size_t> order(objects.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    OpenedDocument d(file);
    ASSERT_EQ(d.status, S_OK);
    for (const size_t i : order) {
      HRESULT hr = E_FAIL;
      EXPECT_EQ(d.Value(static_cast<uint32_t>(i + 2), &hr), alone[i]) << "object " << i + 2 << ", round " << round;
      EXPECT_EQ(hr, aloneStatus[i]) << "object " << i + 2 << ", round " << round;
    }
  }
}

TEST(DocumentLoad, OffsetIntoWhiteSpaceBeforeTheObject) {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog >>");
  std::string text = b.text + "  ";
  const size_t two = text.size();
  text += "2 0 obj\n(two)\nendobj\n";
  const size_t xref = text.size();
  char rows[128];
  std::snprintf(rows, sizeof rows, "xref\n0 3\n0000000000 65535 f \n%010zu 00000 n \n%010zu 00000 n \n",
                b.text.find("1 0 obj"), two - 2);
  text += rows + std::string("trailer << /Size 3 /Root 1 0 R >>\nstartxref\n") + std::to_string(xref) + "\n%%EOF\n";
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  EXPECT_EQ(d.Value(2), "(two)");
  EXPECT_EQ(d.doc->DamageFlags(), 0u);
}

// A row whose generation differs from the header at its offset (its number and place agree): the object
// keeps the generation it was written with.
TEST(DocumentLoad, GenerationOfTheHeaderOverAWrongRow) {
  for (const char* generation : {"00007", "65535", "00001"}) {
    SCOPED_TRACE(generation);
    PdfFileBuilder b;
    b.Object(1, "<< /Type /Catalog /Pages 3 0 R /X 2 0 R >>")
        .Object(2, "(two)")
        .Object(3, "<< /Type /Pages /Kids [] /Count 0 >>")
        .Table("/Root 1 0 R");
    std::string text = b.text;
    char row[32];
    std::snprintf(row, sizeof row, "%010zu 00000 n", b.text.find("2 0 obj"));
    text.replace(text.find(row) + 11, 5, generation);
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    EXPECT_EQ(d.Value(2), "(two)");
    XrefRecord* e = FindEntryInChain(d.doc->Head(), 2);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->generation, 0);
  }
}

TEST(DocumentLoad, LengthsThatReferToEachOtherEndInASearch) {
  // 2's Length is 3 and 3's Length is 2: loading 2 loads 3, whose Length load meets 2 loading.
  const std::string text = FileWith({"<< /Length 3 0 R >>\nstream\nabc\nendstream", "<< /Length 2 0 R >>\nstream\nxy\nendstream"});
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  PdfObject* two = nullptr;
  ASSERT_EQ(d.doc->LoadObject(2, &two), S_OK);
  EXPECT_EQ(StreamBodyOf(two)->length, 4);  // searched: "abc\n"
  PdfObject* three = nullptr;
  ASSERT_EQ(d.doc->LoadObject(3, &three), S_OK);
  EXPECT_EQ(StreamBodyOf(three)->length, 3);
  two->Release();
  three->Release();
}

// Object streams: members 10, 11, 12 in stream 5 (the table lists them as compressed).
std::string ObjectStreamFile(const std::string& pairs, const std::string& values, bool redefine11 = false) {
  std::string text = "%PDF-1.5\n";
  std::vector<std::pair<int, size_t>> plain;
  plain.push_back({1, text.size()});
  text += "1 0 obj << /Type /Catalog /Items [10 0 R 11 0 R 12 0 R] >> endobj\n";
  plain.push_back({5, text.size()});
  text += "5 0 obj " +
          StreamObjectText("/Type /ObjStm /N 3 /First " + std::to_string(pairs.size()), pairs + values) +
          " endobj\n";
  auto row = [](int type, size_t f2, int f3) {
    return std::string{static_cast<char>(type), static_cast<char>(f2 >> 8), static_cast<char>(f2 & 0xFF),
                       static_cast<char>(f3)};
  };
  std::string rows = row(0, 0, 255) + row(1, plain[0].second, 0);
  for (int n = 2; n <= 4; ++n) rows += row(0, 0, 0);
  rows += row(1, plain[1].second, 0);
  for (int n = 6; n <= 9; ++n) rows += row(0, 0, 0);
  for (int i = 0; i < 3; ++i) rows += row(2, 5, i);
  const size_t xrefAt = text.size();
  rows += row(1, xrefAt, 0);
  text += "13 0 obj " + StreamObjectText("/Type /XRef /Size 14 /W [1 2 1] /Root 1 0 R", rows) + " endobj\n";
  text += "startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
  if (redefine11) {
    PdfFileBuilder update(text);
    update.Object(11, "(newer eleven)");
    // A classic update over the stream section.
    const size_t at = update.text.size();
    update.text += "xref\n11 1\n";
    char r[32];
    std::snprintf(r, sizeof r, "%010zu 00000 n \n", static_cast<size_t>(update.Offset(11)));
    update.text += r;
    update.text += "trailer << /Size 14 /Root 1 0 R /Prev " + std::to_string(xrefAt) + " >>\nstartxref\n" +
                   std::to_string(at) + "\n%%EOF\n";
    return update.text;
  }
  return text;
}

TEST(DocumentLoad, ObjectStreamMembers) {
  const std::string pairs = "10 0 11 4 12 8 ";
  const std::string values = "(a) (bb)[12]";
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "whole stream" : "one member");
    OpenedDocument d(ObjectStreamFile(pairs, values));
    ASSERT_EQ(d.status, S_OK);
    d.doc->SetWholeObjectStreams(whole);
    EXPECT_EQ(d.Value(11), "(bb)");
    PdfObject* ten = d.doc->GetObject(10);
    // Unpacking the whole stream loads every member at the first touch.
    EXPECT_EQ(ten->IsNotLoaded(), !whole);
    ten->Release();
    EXPECT_EQ(d.Value(12), "[12]");
    EXPECT_EQ(d.Value(10), "(a)");
    EXPECT_EQ(d.doc->DamageFlags(), 0u);
  }
}

TEST(DocumentLoad, ObjectStreamFaults) {
  struct Case {
    const char* name;
    std::string file;
    uint32_t number;
    const char* value;
    HRESULT status;
    const char* twelve;  // member 12 when touched afterwards
  };
  const Case cases[] = {
      // 11 sits before 10 in the stream: each member is read at its own offset.
      {"offsets not ascending", ObjectStreamFile("10 4 11 0 12 8 ", "(a) (bb)[12]"), 11, "(a)", S_OK, "[12]"},
      // 11 points past the data: only 11 is lost.
      {"one offset past the end", ObjectStreamFile("10 0 11 99 12 8 ", "(a) (bb)[12]"), 11, "null",
       kPdfInvalidObjectStructure, "[12]"},
      {"member not listed", ObjectStreamFile("10 0 99 4 12 8 ", "(a) (bb)[12]"), 11, "null", kPdfInvalidObjectNumber,
       "[12]"},
      // The pairs end at the bad offset: 12 is never reached.
      {"offset not a number", ObjectStreamFile("10 0 11 /x 12 8 ", "(a) (bb)[12]"), 11, "null",
       kPdfInvalidObjectStream, "null"},
      {"redefined later: the newer value", ObjectStreamFile("10 0 11 4 12 8 ", "(a) (bb)[12]", true), 11,
       "(newer eleven)", S_OK, "[12]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenedDocument d(c.file);
    ASSERT_EQ(d.status, S_OK);
    HRESULT hr = E_FAIL;
    EXPECT_EQ(d.Value(c.number, &hr), c.value);
    EXPECT_EQ(hr, c.status);
    EXPECT_EQ(d.Value(12), c.twelve);
  }
  // After the newer definition was loaded, unpacking the stream leaves it alone.
  OpenedDocument d(ObjectStreamFile("10 0 11 4 12 8 ", "(a) (bb)[12]", true));
  EXPECT_EQ(d.Value(10), "(a)");
  EXPECT_EQ(d.Value(11), "(newer eleven)");
}

// Pairs in any order of offsets: every member is read at its offset, by itself or with the whole stream,
// whichever member is touched first; a number listed twice keeps its first listing.
TEST(DocumentLoad, ObjectStreamMembersInAnyOrder) {
  struct Case {
    const char* name;
    const char* pairs;
    std::string values;
    const char* ten;
    const char* eleven;
    const char* twelve;
  };
  const Case cases[] = {
      {"descending", "10 8 11 4 12 0 ", "(a) (bb)[12]", "[12]", "(bb)", "(a)"},
      {"middle first", "10 4 11 0 12 8 ", "(a) (bb)[12]", "(bb)", "(a)", "[12]"},
      {"two members at one offset", "10 4 11 4 12 0 ", "(a) (bb)[12]", "(bb)", "(bb)", "(a)"},
      {"listed twice: the first listing", "10 8 10 0 12 4 ", "(a) (bb)[12]", "[12]", "null", "(bb)"},
      {"far apart in a long stream", "10 9000 11 0 12 4500 ",
       "(a)" + std::string(4497, ' ') + "(bb)" + std::string(4496, ' ') + "[12]", "[12]", "(a)", "(bb)"},
  };
  for (const Case& c : cases) {
    for (bool whole : {true, false}) {
      for (uint32_t firstTouch : {10u, 11u, 12u}) {
        SCOPED_TRACE(std::string(c.name) + (whole ? ", whole stream" : ", one member") + ", first touch " +
                     std::to_string(firstTouch));
        OpenedDocument d(ObjectStreamFile(c.pairs, c.values));
        ASSERT_EQ(d.status, S_OK);
        d.doc->SetWholeObjectStreams(whole);
        const char* expected[] = {c.ten, c.eleven, c.twelve};
        EXPECT_EQ(d.Value(firstTouch), expected[firstTouch - 10]);
        EXPECT_EQ(d.Value(10), c.ten);
        EXPECT_EQ(d.Value(11), c.eleven);
        EXPECT_EQ(d.Value(12), c.twelve);
      }
    }
  }
}

// The catalog and page tree live in object stream 1, listed with offsets out of order; object 5 is the
// cross-reference stream.
TEST(DocumentLoad, CatalogInAnObjectStreamListedOutOfOrder) {
  const std::string values = "<< /Font << >> >>\n<< /Type /Catalog /Pages 3 0 R >>\n<< /Type /Pages /Count 0 >>";
  const std::string pairs = "4 0 3 " + std::to_string(values.rfind("<<")) + " 2 18 ";
  std::string text = "%PDF-1.5\n";
  const size_t streamAt = text.size();
  text += "1 0 obj " + StreamObjectText("/Type /ObjStm /N 3 /First " + std::to_string(pairs.size()), pairs + values) +
          " endobj\n";
  auto row = [](int type, size_t f2, int f3) {
    return std::string{static_cast<char>(type), static_cast<char>(f2 >> 8), static_cast<char>(f2 & 0xFF),
                       static_cast<char>(f3)};
  };
  const size_t xrefAt = text.size();
  const std::string rows = row(0, 0, 255) + row(1, streamAt, 0) + row(2, 1, 2) + row(2, 1, 1) + row(2, 1, 0) +
                           row(1, xrefAt, 0);
  text += "5 0 obj " + StreamObjectText("/Type /XRef /Size 6 /W [1 2 1] /Root 2 0 R", rows) + " endobj\n";
  text += "startxref\n" + std::to_string(xrefAt) + "\n%%EOF\n";
  for (bool whole : {true, false}) {
    OpenedDocument d(text);
    d.doc->SetWholeObjectStreams(whole);
    ASSERT_EQ(d.status, S_OK);
    PdfObject* catalog = nullptr;
    ASSERT_EQ(d.doc->GetCatalog(false, &catalog), S_OK);
    EXPECT_NE(test::ValueText(catalog).find("/Type /Catalog"), std::string::npos) << test::ValueText(catalog);
    catalog->Release();
    EXPECT_EQ(d.Value(3), "<< /Count 0 /Type /Pages >>");
    EXPECT_EQ(d.Value(4), "<< /Font << >> >>");
    EXPECT_EQ(d.doc->DamageFlags(), 0u);
  }
}

TEST(DocumentLoad, ObjectStreamInsideItselfIsACycle) {
  // The table says object 5 (the object stream) is itself compressed in stream 5.
  std::string text = ObjectStreamFile("10 0 11 4 12 8 ", "(a) (bb)[12]");
  const size_t rows = text.find("stream\n", text.find("13 0 obj")) + 7;
  text[rows + 5 * 4] = 2;
  text[rows + 5 * 4 + 1] = 0;
  text[rows + 5 * 4 + 2] = 5;
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  HRESULT hr = S_OK;
  EXPECT_EQ(d.Value(10, &hr), "null");
  EXPECT_EQ(hr, kPdfCycleLoad);
}

TEST(DocumentLoad, DecodedStreamData) {
  const std::string text = FileWith({StreamObjectText("/Filter /ASCIIHexDecode", "68656C6C6F>")});
  OpenedDocument d(text);
  ASSERT_EQ(d.status, S_OK);
  PdfObject* s = nullptr;
  ASSERT_EQ(d.doc->LoadObject(2, &s), S_OK);
  EXPECT_EQ(StoredBytes(s, true), "hello");
  EXPECT_EQ(StoredBytes(s, false), "68656C6C6F>");
  s->Release();
}

// Many threads touch the objects of one document at once; each object loads once and every thread
// sees the same values.
TEST(DocumentConcurrency, ParallelLoads) {
  PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog >>");
  for (int n = 2; n < 200; ++n) b.Object(n, "<< /N " + std::to_string(n) + " /Next " + std::to_string(n + 1) + " 0 R >>");
  b.Table("/Root 1 0 R");
  for (const std::string& text : {b.text, ObjectStreamFile("10 0 11 4 12 8 ", "(a) (bb)[12]")}) {
    OpenedDocument d(text);
    ASSERT_EQ(d.status, S_OK);
    QKArray<uint32_t> numbers;
    ASSERT_TRUE(d.doc->ListObjectNumbers(numbers));
    std::vector<std::string> first(d.doc->GetMaxObjectNumber() + 1);
    for (uint32_t n : numbers) first[n] = "";
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    std::vector<std::vector<std::string>> seen(4, std::vector<std::string>(first.size()));
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        d.doc->LockAccess();
        for (uint32_t i = 0; i < numbers.count; ++i) {
          const uint32_t n = numbers[(i * 7 + t * 13) % numbers.count];
          PdfObject* o = d.doc->GetObject(n);
          seen[t][n] = test::ValueText(o);
          o->Release();
        }
        d.doc->UnlockAccess();
      });
    }
    for (auto& th : threads) th.join();
    for (uint32_t n : numbers)
      for (int t = 1; t < 4; ++t)
        if (seen[t][n] != seen[0][n]) ++mismatches;
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(d.doc->DamageFlags(), 0u);
  }
}

// Loading a member of an object stream reads the stream, whose reader holds the access lock shared. The
// loading thread must never wait for the access lock inside the critical section: a thread holding the
// lock exclusively that then needs the critical section would wait for it, and it for that thread.
// Cases: the member touched by a thread holding nothing, and by a thread already inside the critical
// section (which must not wait for the writer at all).
TEST(DocumentConcurrency, ObjectStreamLoadNeverWaitsForTheAccessLockInsideTheCriticalSection) {
  using namespace std::chrono_literals;
  auto waitFor = [](const std::atomic<bool>& flag) {
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!flag.load()) {
      if (std::chrono::steady_clock::now() > limit) {
        std::fprintf(stderr, "deadlock: the load or the writer never finished\n");
        std::_Exit(1);
      }
      std::this_thread::sleep_for(1ms);
    }
  };
  for (const bool insideCritical : {false, true}) {
    SCOPED_TRACE(insideCritical ? "loader inside the critical section" : "loader holding nothing");
    OpenedDocument d(ObjectStreamFile("10 0 11 4 12 8 ", "(a) (bb)[12]"));
    ASSERT_EQ(d.status, S_OK);
    std::atomic<bool> writerIn{false}, loaderStarted{false}, loaded{false}, writerDone{false};
    std::thread writer([&] {
      d.doc->AccessLock().LockExclusive(true);  // as a save or a new Info dictionary does
      writerIn.store(true);
      waitFor(loaderStarted);
      if (insideCritical) {
        waitFor(loaded);  // the loader cannot wait for this hold
      } else {
        std::this_thread::sleep_for(50ms);  // the loader is on its way to the member
      }
      PdfObject* trailer = d.doc->GetTrailer();  // needs the critical section
      if (trailer) trailer->Release();
      d.doc->AccessLock().UnlockExclusive();
      writerDone.store(true);
    });
    waitFor(writerIn);
    std::string value;
    std::thread loader([&] {
      if (insideCritical) d.doc->EnterCriticalSection();
      loaderStarted.store(true);
      value = d.Value(11);
      if (insideCritical) d.doc->LeaveCriticalSection();
      loaded.store(true);
    });
    waitFor(loaded);
    waitFor(writerDone);
    writer.join();
    loader.join();
    EXPECT_EQ(value, "(bb)");
    EXPECT_EQ(d.doc->AccessLock().SharedCount(), 0);
    EXPECT_EQ(d.doc->DamageFlags(), 0u);
  }
}

}  // namespace
}  // namespace qk::pdf
