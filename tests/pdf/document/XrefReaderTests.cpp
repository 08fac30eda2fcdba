// The section readers run on their own over small files: classic tables and cross-reference streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pdf/document/DocumentInternal.h"
#include "pdf/document/PdfFileBuilder.h"
#include "pdf/document/repair/XrefRows.h"

namespace qk::pdf {
namespace {


struct ReadResult {
  HRESULT status = E_FAIL;
  uint32_t damage = 0;
  uint32_t structure = 0;
  std::string entries;  // "n:type/offset/generation" per entry, run by run ("|" between runs)
  bool hasTrailer = false;
  bool rowsUnread = false;
};

std::string RowText(uint32_t number, uint32_t type, int64_t offset, uint32_t generation) {
  return std::to_string(number) + ":" + std::to_string(type) + "/" + std::to_string(offset) + "/" +
         std::to_string(generation);
}

std::string Describe(XrefSection* s) {
  std::string out;
  for (uint32_t r = 0; r < s->runs.count; ++r) {
    if (r) out += "|";
    for (uint32_t i = 0; i < s->runs[r]->entries.count; ++i) {
      XrefRecord* e = s->runs[r]->entries[i];
      if (i) out += " ";
      out += RowText(e->Number(), e->type, e->offset, e->generation);
    }
  }
  return out;
}

std::string Describe(const XrefRows* rows) {
  std::string out;
  for (const XrefRow& e : rows->rows) {
    if (!out.empty()) out += " ";
    out += RowText(e.number, e.type, e.offset, e.generation);
  }
  return out;
}

bool HasTrailer(const XrefSection* s) { return s->trailer != nullptr; }
bool HasTrailer(const XrefRows* rows) { return rows->trailerRead; }

// A document over text, with the header at headerOffset.
struct SourceDocument {
  io::MemoryStream stream;
  PdfDocument* doc = nullptr;
  SourceDocument(const std::string& text, int64_t headerOffset) {
    FilterFactories::Instance().RegisterBuiltins();
    stream.Open(const_cast<char*>(text.data()), static_cast<int64_t>(text.size()), io::kAccessRead);
    doc = PdfDocument::Create();
    doc->AttachSource(&stream, headerOffset);
  }
  ~SourceDocument() { doc->Release(); }
};

// A reading of text by read(document, &product), for either form of what a reader makes.
template <class Product, class Read>
ReadResult ReadWith(const std::string& text, int64_t headerOffset, Read read) {
  SourceDocument source(text, headerOffset);
  Product* product = nullptr;
  ReadResult r;
  r.status = read(source.doc, &product);
  r.damage = source.doc->DamageFlags();
  r.structure = source.doc->StructureFlags();
  if (product) {
    r.entries = Describe(product);
    r.hasTrailer = HasTrailer(product);
    r.rowsUnread = product->rowsUnread;
    Product::Destroy(product);
  }
  return r;
}

// Reads the section at offset of text (the header offset as given), and checks that the repair scan's
// compact reading agrees: the same status, damage, structure, trailer and rows (in number order, one per
// number), from the table reader (which hands over to the stream reader at an object header) and, as the
// scan reads a stream, from its object number.
ReadResult ReadAt(const std::string& text, int64_t offset, int64_t headerOffset = 0) {
  const ReadResult r = ReadWith<XrefSection>(
      text, headerOffset, [&](PdfDocument* doc, XrefSection** out) { return ReadXrefTableSection(doc, offset, out); });
  std::string flat = r.entries;
  std::replace(flat.begin(), flat.end(), '|', ' ');
  const bool atNumber = offset >= 0 && offset < static_cast<int64_t>(text.size()) &&
                        text[static_cast<size_t>(offset)] >= '0' && text[static_cast<size_t>(offset)] <= '9';
  for (const bool asStream : {false, true}) {
    if (asStream && !atNumber) continue;
    SCOPED_TRACE(asStream ? "compact, from the stream reader" : "compact, from the table reader");
    const ReadResult compact = ReadWith<XrefRows>(text, headerOffset, [&](PdfDocument* doc, XrefRows** out) {
      return asStream ? ReadXrefStreamRows(doc, offset, out) : ReadXrefTableRows(doc, offset, out);
    });
    EXPECT_EQ(compact.status, r.status);
    EXPECT_EQ(compact.damage, r.damage);
    EXPECT_EQ(compact.structure, r.structure);
    EXPECT_EQ(compact.entries, flat);
    EXPECT_EQ(compact.hasTrailer, r.hasTrailer);
    EXPECT_EQ(compact.rowsUnread, r.rowsUnread);
  }
  return r;
}

TEST(XrefTableReader, ReadsRowsAsTokens) {
  struct Case {
    const char* name;
    std::string text;
    HRESULT status;
    uint32_t damage;
    const char* entries;
  };
  const std::string rows = "0000000000 65535 f\n0000000017 00000 n\n0000000081 00000 n\n";
  const std::vector<Case> cases = {
      {"line ends", "xref\n0 3\n" + rows + "trailer\n<< /Size 3 >>", S_OK, 0, "0:0/0/65535 1:1/17/0 2:1/81/0"},
      {"spaces", "xref 0 3 0000000000 65535 f 0000000017 00000 n 0000000081 00000 n trailer << /Size 3 >>", S_OK, 0,
       "0:0/0/65535 1:1/17/0 2:1/81/0"},
      {"CR LF rows", "xref\r\n1 2\r\n0000000017 00000 n\r\n0000000081 00000 n\r\ntrailer\r\n<< >>", S_OK, 0,
       "1:1/17/0 2:1/81/0"},
      {"missing generation", "xref\n1 1\n0000000017 n\ntrailer << >>", S_OK, kDamageXrefDamaged, "1:1/17/0"},
      {"generation out of range", "xref\n1 1\n0000000017 70000 n\ntrailer << >>", S_OK, kDamageXrefInconsistent,
       "1:1/17/0"},
      {"extra number", "xref\n1 1\n0000000099 0000000017 00000 n\ntrailer << >>", S_OK, kDamageXrefDamaged,
       "1:1/17/0"},
      // A table of no rows is a legal section (a trailer-only update, a hybrid update's table): whether rows
      // were lost (NUL bytes in their place read as white space) the chain tells, not the reader.
      {"no subsection", "xref\ntrailer\n<< /Size 1 >>", S_OK, 0, ""},
      {"NUL rows", "xref\n" + std::string(40, '\0') + "trailer\n<< /Size 1 >>", S_OK, 0, ""},
      {"subsections of no rows", "xref\n0 0\n5 0\ntrailer\n<< /Size 1 >>", S_OK, 0, ""},
      {"trailer not a dictionary", "xref\n1 1\n0000000017 00000 n\ntrailer\n[1 2]",
       kPdfXrefInvalidWarning, kDamageTrailerIncomplete | kDamageXrefDamaged, "1:1/17/0"},
      // Of two rows for one number the later is the object's.
      {"two subsections, later wins", "xref\n3 1\n0000000010 00000 n\n3 1\n0000000020 00000 n\ntrailer << >>", S_OK,
       0, "3:1/20/0"},
      {"overlapping subsections, later wins",
       "xref\n2 2\n0000000010 00000 n\n0000000011 00000 n\n3 2\n0000000000 00001 f\n0000000030 00000 n\n"
       "1 1\n0000000040 00000 n\ntrailer << >>",
       S_OK, 0, "1:1/40/0 2:1/10/0 3:0/0/1 4:1/30/0"},
      {"cut short", "xref\n1 3\n0000000017 00000 n\n", kPdfXrefInvalidWarning, kDamageXrefDamaged, "1:1/17/0"},
      {"nothing read", "xref\n1 3\n", kPdfXrefInvalid, kDamageXrefDamaged, ""},
      {"count beyond the numbers", "xref\n2147483600 100\n", kPdfXrefInvalid, kDamageXrefDamaged, ""},
      {"not a table", "trailer << >>", kPdfXrefNotFound, kDamageXrefNotFound, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = ReadAt(c.text, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.damage, c.damage);
    EXPECT_EQ(r.entries, c.entries);
    if (SUCCEEDED(c.status) && c.status != kPdfXrefInvalidWarning) {
      EXPECT_TRUE(r.hasTrailer);
    }
  }
}

TEST(XrefTableReader, LongTablesOfMixedRowFormsReadAsTokens) {
  // Thousands of rows (more than one block of the plain-row reading), with rows of other forms, comments
  // and line ends of every kind among the plain ones, in a seeded order.
  struct Form {
    const char* format;  // offset, generation, type
  };
  const Form forms[] = {{"%010u %05u %c\n"},  {"%010u %05u %c\r\n"},   {"%010u %05u %c \n"},  {"%010u %05u %c \r"},
                        {"%u %u %c\n"},        {"%% note\n%010u %05u %c\n"}, {"%010u  %05u %c\n"}, {"%010u %05u %c\n\n"}};
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    uint32_t state = seed;
    const auto next = [&]() { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
    const uint32_t count = 2500 + next() % 1000;
    std::string text = "xref\n5 " + std::to_string(count) + "\n";
    std::string expected;
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t r = next();
      const bool plain = r % 4 != 0;
      const Form& form = forms[plain ? r % 4 : 4 + (r >> 4) % 4];
      const bool free = (r >> 8) % 9 == 0;
      const uint32_t offset = free ? 0 : 100 + i * 37 + (r >> 10) % 7;
      const uint32_t generation = free ? 65535 : (r >> 6) % 3;
      char row[64];
      std::snprintf(row, sizeof row, form.format, offset, generation, free ? 'f' : 'n');
      text += row;
      if (i) expected += " ";
      expected += std::to_string(5 + i) + ":" + (free ? "0" : "1") + "/" + std::to_string(offset) + "/" +
                  std::to_string(generation);
    }
    text += "trailer\n<< /Size " + std::to_string(5 + count) + " >>";
    const ReadResult r = ReadAt(text, 0);
    EXPECT_EQ(r.status, S_OK);
    EXPECT_EQ(r.damage, 0u);
    EXPECT_TRUE(r.hasTrailer);
    EXPECT_EQ(r.entries, expected);
  }
}

TEST(XrefTableReader, AddsTheHeaderOffsetToInUseRows) {
  const ReadResult r = ReadAt("JUNKxref\n1 1\n0000000017 00000 n\ntrailer << >>", 4, 4);
  EXPECT_EQ(r.status, S_OK);
  EXPECT_EQ(r.entries, "1:1/21/0");
  EXPECT_EQ(r.structure, kStructureClassicTable);
}

TEST(XrefTableReader, AClaimedCountReservesOnlyWhatRowsFill) {
  // Two rows under a count of two billion: the run holds two entries and a capped reserve.
  const std::string text = "xref\n0 2000000000\n0000000000 65535 f\n0000000017 00000 n\ntrailer << >>";
  SourceDocument source(text, 0);
  XrefSection* section = nullptr;
  ReadXrefTableSection(source.doc, 0, &section);
  ASSERT_NE(section, nullptr);
  ASSERT_EQ(section->runs.count, 1u);
  EXPECT_EQ(section->runs[0]->entries.count, 2u);
  EXPECT_LE(section->runs[0]->entries.capacity, XrefSection::kMaxRunReserve);
  XrefSection::Destroy(section);
  XrefRows* rows = nullptr;
  ReadXrefTableRows(source.doc, 0, &rows);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->rows.count, 2u);
  EXPECT_LE(rows->rows.capacity, XrefSection::kMaxRunReserve);
  XrefRows::Destroy(rows);
}

// A cross-reference stream object at offset 0 with raw (unfiltered) rows.
std::string XrefStream(int number, const std::string& dict, const std::string& rows) {
  return std::to_string(number) + " 0 obj\n<< /Type /XRef " + dict + " /Length " + std::to_string(rows.size()) +
         " >>\nstream\n" + rows + "\nendstream\nendobj\n";
}
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(XrefStreamReader, DecodesRowsByTheirWidths) {
  struct Case {
    const char* name;
    std::string text;
    HRESULT status;
    uint32_t damage;
    uint32_t structure;
    const char* entries;
  };
  const std::vector<Case> cases = {
      {"compressed entry", XrefStream(5, "/Size 6 /W [1 2 1] /Index [4 2]", Bytes({2, 0, 5, 3, 1, 0, 0, 0})), S_OK, 0,
       0x12, "4:2/5/3 5:1/0/0"},
      {"W 0 3 0: in use, generation 0", XrefStream(1, "/Size 3 /W [0 3 0]", Bytes({0, 0, 0, 0, 1, 2, 1, 0, 0})),
       S_OK, 0, 0x2, "0:1/0/0 1:1/258/0 2:1/65536/0"},
      // Rows left unread are damage: the repair's scan checks what the section lists.
      {"type 3 stops, earlier rows stay", XrefStream(1, "/Size 3 /W [1 1 1]", Bytes({1, 9, 0, 3, 0, 0, 1, 0, 0})),
       kPdfXrefInvalidWarning, kDamageXrefDamaged, 0x2, "0:1/9/0"},
      {"Index pairs make runs", XrefStream(10, "/Size 11 /W [1 1 1] /Index [5 2 10 1]",
                                           Bytes({1, 1, 0, 1, 2, 0, 1, 0, 0})),
       S_OK, 0, 0x2, "5:1/1/0 6:1/2/0|10:1/0/0"},
      {"Index pairs overlapping: later wins", XrefStream(10, "/Size 11 /W [1 1 1] /Index [5 2 6 1 10 1]",
                                                            Bytes({1, 1, 0, 1, 2, 0, 0, 0, 1, 1, 0, 0})),
       S_OK, 0, 0x2, "5:1/1/0 6:0/0/1|10:1/0/0"},
      {"own number missing", XrefStream(9, "/Size 2 /W [1 1 1]", Bytes({0, 0, 255, 1, 7, 0})), S_OK,
       kDamageXrefInconsistent, 0x2, "0:0/0/65535 1:1/7/0"},
      {"rows zeroed: itself listed free", XrefStream(1, "/Size 2 /W [1 1 1]", Bytes({0, 0, 0, 0, 0, 0})), S_OK,
       kDamageXrefDamaged, 0x2, "0:0/0/0 1:0/0/0"},
      {"index 255 is real", XrefStream(2, "/Size 3 /W [1 1 1] /Index [1 2]", Bytes({2, 7, 255, 1, 0, 255})), S_OK,
       0, 0x12, "1:2/7/255 2:1/0/255"},
      {"eight-byte fields read whole", XrefStream(1, "/Size 2 /W [1 8 2] /Index [1 1]",
                                                 Bytes({1, 0, 0, 0, 0, 0, 0, 1, 2, 0, 0})),
       S_OK, 0, 0x2, "1:1/258/0"},
      {"generation beyond 16 bits", XrefStream(1, "/Size 2 /W [1 1 3] /Index [1 1]", Bytes({1, 0, 1, 0, 0})), S_OK,
       kDamageXrefDamaged, 0x2, "1:1/0/65535"},
      {"short data", XrefStream(1, "/Size 4 /W [1 1 1]", Bytes({1, 0, 0, 1})), kPdfXrefInvalidWarning,
       kDamageXrefDamaged, 0x2, "0:1/0/0"},
      {"width above 8", XrefStream(1, "/Size 2 /W [1 9 1]", Bytes({1})), kPdfXrefInvalid, 0, 0x2, ""},
      {"W of two items", XrefStream(1, "/Size 2 /W [1 2]", Bytes({1})), kPdfXrefInvalid, 0, 0x2, ""},
      {"odd Index", XrefStream(1, "/Size 2 /W [1 1 1] /Index [1]", Bytes({1})), kPdfXrefInvalid, 0, 0x2, ""},
      {"Index overflowing", XrefStream(1, "/Size 2 /W [1 1 1] /Index [2147483000 1000]", Bytes({1})),
       kPdfXrefInvalid, 0, 0x2, ""},
      {"Size missing", XrefStream(1, "/W [1 1 1]", Bytes({1})), kPdfXrefInvalid, 0, 0x2, ""},
      {"not XRef", "1 0 obj\n<< /Type /Page /Size 1 /W [1 1 1] /Length 0 >>\nstream\n\nendstream\n", kPdfXrefInvalid,
       0, 0, ""},
      {"Length not direct", "1 0 obj\n<< /Type /XRef /Size 1 /W [1 1 1] /Length 3 0 R >>\nstream\n\nendstream\n",
       kPdfInvalidObjectStructure, kDamageXrefDamaged, 0, ""},
      {"object number 0", "0 0 obj\n<< >>\nstream\n", kPdfXrefNotFound, kDamageXrefNotFound, 0, ""},
      // The stream's header is a header as the loader reads one: a generation that is no number, or is
      // negative, makes none.
      {"generation not a number", "1 x obj\n<< /Type /XRef /Size 1 /W [1 1 1] /Length 0 >>\nstream\n\nendstream\n",
       kPdfXrefNotFound, kDamageXrefNotFound, 0, ""},
      {"generation negative", "1 -1 obj\n<< /Type /XRef /Size 1 /W [1 1 1] /Length 0 >>\nstream\n\nendstream\n",
       kPdfXrefNotFound, kDamageXrefNotFound, 0, ""},
      {"keyword lost", "1 0\n<< /Type /XRef /Size 1 /W [1 1 1] /Length 0 >>\nstream\n\nendstream\n",
       kPdfXrefNotFound, kDamageXrefNotFound, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = ReadAt(c.text, 0);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.damage, c.damage);
    EXPECT_EQ(r.structure, c.structure);
    EXPECT_EQ(r.entries, c.entries);
  }
}

TEST(XrefStreamReader, HugeClaimsReadOnlyTheRowsThere) {
  // Two billion claimed rows, three present: three entries, a capped reserve, a warning.
  const std::string text = XrefStream(1, "/Size 2147483647 /W [1 1 1] /Index [0 2147483646]",
                                      Bytes({0, 0, 255, 1, 0, 0, 1, 5, 0}));
  const ReadResult r = ReadAt(text, 0);
  EXPECT_EQ(r.status, kPdfXrefInvalidWarning);
  EXPECT_EQ(r.entries, "0:0/0/65535 1:1/0/0 2:1/5/0");
}

TEST(XrefStreamReader, FlateWithPredictorRows) {
  // W [1 2 1] rows through Flate with the PNG Up predictor (columns 4), as writers make them.
  // Rows (1, 0, 0), (1, 16, 0), (2, 1, 0) as Up-predicted lines.
  const std::string raw = Bytes({2, 1, 0, 0, 0, 2, 0, 0, 16, 0, 2, 1, 0, 241, 0});
  // Deflate with stored blocks (no compression) so the test needs no encoder.
  std::string z = Bytes({0x78, 0x01, 0x01, static_cast<int>(raw.size()), 0, static_cast<int>(~raw.size() & 0xFF), 0xFF});
  z += raw;
  uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = (b << 16) | a;
  z += Bytes({static_cast<int>(adler >> 24), static_cast<int>((adler >> 16) & 0xFF),
              static_cast<int>((adler >> 8) & 0xFF), static_cast<int>(adler & 0xFF)});
  const std::string text = XrefStream(
      2, "/Size 3 /W [1 2 1] /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >>", z);
  const ReadResult r = ReadAt(text, 0);
  EXPECT_EQ(r.status, S_OK);
  EXPECT_EQ(r.entries, "0:1/0/0 1:1/16/0 2:2/1/0");
  EXPECT_EQ(r.structure, 0x12u);
}

TEST(XrefStreamReader, TableReaderHandsOverAtAnObjectHeader) {
  const std::string text = "%PDF-1.5\n" + XrefStream(12, "/Size 13 /W [1 1 1] /Index [12 1]", Bytes({1, 9, 0}));
  const ReadResult r = ReadAt(text, 9);
  EXPECT_EQ(r.status, S_OK);
  EXPECT_EQ(r.entries, "12:1/9/0");
}

// Seeded damaged sections of every look: the scan's compact reading agrees with the section's (ReadAt
// checks each), whatever the damage does to the rows, the subsections and the trailer.
TEST(XrefCompactRows, ReadDamagedSectionsAsTheSectionReaderDoes) {
  uint32_t state = 7;
  const auto next = [&]() { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7FFF; };
  const std::string noise = " \n\r0123456789nf%<>/x";
  for (uint32_t round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    // A table of a few subsections, which may overlap or repeat numbers.
    std::string text = "xref\n";
    for (uint32_t sub = next() % 4; sub-- > 0;) {
      const uint32_t first = next() % 20;
      const uint32_t count = next() % 12;
      text += std::to_string(first) + " " + std::to_string(count) + "\n";
      for (uint32_t i = 0; i < count; ++i) {
        const uint32_t r = next();
        char row[40];
        std::snprintf(row, sizeof row, "%010u %05u %c\r\n", r % 5 ? 100 + next() % 900 : 0, r % 7 ? 0 : r % 3,
                      r % 5 ? 'n' : 'f');
        text += row;
      }
    }
    text += "trailer\n<< /Size 40 >>\n";
    for (uint32_t cuts = next() % 4; cuts-- > 0 && !text.empty();) {
      const size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, noise[next() % noise.size()]); break;
        default: text[at] = noise[next() % noise.size()]; break;
      }
    }
    ReadAt(text, 0);
  }
  for (uint32_t round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    // A stream of raw rows of random widths and Index, its rows random, some types out of range, some cut.
    const uint32_t w[3] = {next() % 3, 1 + next() % 3, next() % 3};
    std::string index;
    uint32_t rows = 0;
    for (uint32_t pairs = next() % 3; pairs-- > 0;) {
      const uint32_t first = next() % 10, count = 1 + next() % 6;
      index += std::to_string(first) + " " + std::to_string(count) + " ";
      rows += count;
    }
    const uint32_t number = 1 + next() % 12;
    if (index.empty()) rows = 12;
    std::string data;
    for (uint32_t i = 0; i < rows; ++i) {
      const uint32_t type = next() % 11 ? next() % 3 : 3;
      for (uint32_t k = 0; k < w[0]; ++k) data += static_cast<char>(k + 1 == w[0] ? type : 0);
      for (uint32_t k = 0; k < w[1] + w[2]; ++k) data += static_cast<char>(next() % 4 ? next() % 8 : 0xFF);
    }
    if (next() % 5 == 0) data.resize(next() % (data.size() + 1));
    const std::string dict = "/Size 12 /W [" + std::to_string(w[0]) + " " + std::to_string(w[1]) + " " +
                             std::to_string(w[2]) + "]" + (index.empty() ? "" : " /Index [" + index + "]");
    ReadAt(XrefStream(static_cast<int>(number), dict, data), 0);
  }
}

}  // namespace
}  // namespace qk::pdf
