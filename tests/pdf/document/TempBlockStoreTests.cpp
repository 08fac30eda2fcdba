// The temporary block store: chunk headers, chains across chunks, freeing, positions outside the data
// area, reading past a record, reuse and cutting of a named store file, records pinned by readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "io/MemoryStreams.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/document/TempBlockStore.h"

namespace qk::pdf {
namespace {

std::filesystem::path Scratch(const char* name) {
  return std::filesystem::temp_directory_path() / (std::string("qk-store-") + name);
}

// The little-endian 64-bit word at offset of a file on disk.
int64_t FileWord(const std::filesystem::path& path, int64_t offset) {
  std::ifstream f(path, std::ios::binary);
  f.seekg(offset);
  uint8_t b[8] = {};
  f.read(reinterpret_cast<char*>(b), 8);
  int64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

struct NamedStore {
  explicit NamedStore(const char* name) : path(Scratch(name)) { std::filesystem::remove(path); }
  ~NamedStore() {
    store.Close(false);
    std::filesystem::remove(path);
  }
  HRESULT Open() { return store.OpenNamed(path.u16string().c_str()); }
  std::filesystem::path path;
  TempBlockStore store;
};

TEST(TempBlockStore, NewFileHeader) {
  NamedStore s("header");
  ASSERT_EQ(s.Open(), S_OK);
  EXPECT_EQ(s.store.Size(), kStoreChunk);
  ASSERT_EQ(s.store.Flush(), S_OK);
  EXPECT_EQ(std::filesystem::file_size(s.path), static_cast<uintmax_t>(kStoreChunk));
  const int64_t expected[] = {8, 256, 8192, 8192, 992, 992, 0};
  for (int w = 0; w < 7; ++w) EXPECT_EQ(FileWord(s.path, w * 8), expected[w]) << w;
}

TEST(TempBlockStore, ChainsAcrossChunksAndFreeing) {
  NamedStore s("chains");
  ASSERT_EQ(s.Open(), S_OK);
  int64_t one = -1;
  ASSERT_EQ(s.store.Allocate(1, &one), S_OK);
  EXPECT_EQ(one, 8192);
  // 992 more blocks: 991 fill the first chunk, the last is the first data block of a second one.
  int64_t big = -1;
  ASSERT_EQ(s.store.Allocate(992 * 256, &big), S_OK);
  EXPECT_EQ(big, 8192 + 256);
  EXPECT_EQ(s.store.Size(), 2 * kStoreChunk);
  EXPECT_EQ(s.store.Offset(big, 991 * 256), kStoreChunk + 8192);
  EXPECT_EQ(s.store.Offset(big, 992 * 256), kStoreChunk + 8192 + 256);  // past the end of its last block
  // Data written across the chunk boundary read back.
  std::string data(992 * 256, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
  int64_t done = 0;
  ASSERT_EQ(s.store.Seek(big), S_OK);
  ASSERT_EQ(s.store.Write(data.data(), static_cast<int64_t>(data.size()), &done), S_OK);
  std::string back(data.size(), '\0');
  ASSERT_EQ(s.store.Seek(big), S_OK);
  ASSERT_EQ(s.store.Read(back.data(), static_cast<int64_t>(back.size()), &done), S_OK);
  EXPECT_EQ(back, data);
  ASSERT_EQ(s.store.Flush(), S_OK);
  EXPECT_EQ(FileWord(s.path, 3 * 8), kStoreChunk);        // first chunk full
  EXPECT_EQ(FileWord(s.path, 4 * 8), 0);
  EXPECT_EQ(FileWord(s.path, kStoreChunk + 4 * 8), 991);
  EXPECT_EQ(FileWord(s.path, (33 - 26) * 8), 8192 + 512);  // block 33 links to block 34
  // Block 1023 of chunk 0 links into chunk 1; chunk 1's block 32 ends the chain.
  EXPECT_EQ(FileWord(s.path, (1023 - 26) * 8), kStoreChunk + 8192);
  EXPECT_EQ(FileWord(s.path, kStoreChunk + (32 - 26) * 8), -1);

  // Freeing the chain restores both chunks' counts; the next allocation takes the lowest free block.
  ASSERT_EQ(s.store.Free(big), S_OK);
  ASSERT_EQ(s.store.Flush(), S_OK);
  EXPECT_EQ(FileWord(s.path, 4 * 8), 991);
  EXPECT_EQ(FileWord(s.path, 3 * 8), 8192 + 256);
  EXPECT_EQ(FileWord(s.path, kStoreChunk + 4 * 8), 992);
  EXPECT_EQ(FileWord(s.path, kStoreChunk + 3 * 8), kStoreChunk + 8192);
  int64_t again = -1;
  ASSERT_EQ(s.store.Allocate(300, &again), S_OK);
  EXPECT_EQ(again, 8192 + 256);
}

TEST(TempBlockStore, PositionsAndEnds) {
  TempBlockStore store;
  int64_t record = -1;
  EXPECT_EQ(store.Allocate(1, &record), kStoreNotOpen);
  ASSERT_EQ(store.CreateTemp(u"pst", u""), S_OK);
  struct Case {
    int64_t position;
    HRESULT expected;
  } cases[] = {{100, kStoreBadPosition}, {8191, kStoreBadPosition}, {kStoreChunk, kStoreBadPosition},
               {8192, S_OK}, {kStoreChunk - 1, S_OK}, {-5, kStoreShort}};
  for (const Case& c : cases) EXPECT_EQ(store.Seek(c.position), c.expected) << c.position;

  ASSERT_EQ(store.Allocate(256, &record), S_OK);
  ASSERT_EQ(store.Seek(record), S_OK);
  std::string bytes(300, 'x');
  int64_t done = 0;
  EXPECT_EQ(store.Write(bytes.data(), 300, &done), kStoreShort);
  EXPECT_EQ(done, 256);
  ASSERT_EQ(store.Seek(record), S_OK);
  EXPECT_EQ(store.Read(bytes.data(), 300, &done), kStoreEndOfData);
  EXPECT_EQ(done, 256);

  // A short record filled out with zero bytes; a stream's bytes copied in without moving the stream.
  int64_t text = -1;
  ASSERT_EQ(store.Allocate(600, &text), S_OK);
  io::MemoryStream source;
  std::string content = "0123456789abcdef";
  source.Open(content.data(), static_cast<int64_t>(content.size()), io::kAccessRead);
  ASSERT_EQ(source.Seek(io::kSeekSet, 3), io::kOk);
  ASSERT_EQ(store.Seek(text), S_OK);
  ASSERT_EQ(store.WriteFromStream(&source, io::kSeekCurrent, 2, 10), S_OK);
  EXPECT_EQ(source.GetPosition(), 3);
  ASSERT_EQ(store.Fill(0), S_OK);
  EXPECT_EQ(store.Cursor(), -1);
  std::string back(768, '?');
  ASSERT_EQ(store.Seek(text), S_OK);
  ASSERT_EQ(store.Read(back.data(), 768, &done), S_OK);
  EXPECT_EQ(back, "56789abcde" + std::string(758, '\0'));
  EXPECT_EQ(store.WriteFromStream(&source, io::kSeekSet, 10, 10), kStoreShort);  // the stream ends first
}

// Readers pin records: a chain freed while pinned goes back with its last reader, a chain the readers own
// goes back with them, one nobody freed stays; ReadAt leaves the writer's cursor alone.
TEST(TempBlockStore, PinnedChainsGoBackWithTheirLastReader) {
  NamedStore s("pins");
  ASSERT_EQ(s.Open(), S_OK);
  auto freeBlocks = [&] {
    EXPECT_EQ(s.store.Flush(), S_OK);
    return FileWord(s.path, 4 * 8);
  };
  int64_t freed = -1, owned = -1, kept = -1;
  ASSERT_EQ(s.store.Allocate(600, &freed), S_OK);  // 3 blocks
  ASSERT_EQ(s.store.Allocate(300, &owned), S_OK);  // 2 blocks
  ASSERT_EQ(s.store.Allocate(700, &kept), S_OK);   // 3 blocks
  EXPECT_EQ(freeBlocks(), kStoreDataBlocks - 8);

  ASSERT_EQ(s.store.Pin(freed), S_OK);
  ASSERT_EQ(s.store.Pin(freed), S_OK);
  ASSERT_EQ(s.store.Free(freed), S_OK);
  EXPECT_EQ(freeBlocks(), kStoreDataBlocks - 8);
  s.store.Unpin(freed, false);
  EXPECT_EQ(freeBlocks(), kStoreDataBlocks - 8);
  s.store.Unpin(freed, false);
  EXPECT_EQ(freeBlocks(), kStoreDataBlocks - 5);

  ASSERT_EQ(s.store.Pin(owned), S_OK);
  s.store.Unpin(owned, true);
  EXPECT_EQ(freeBlocks(), kStoreDataBlocks - 3);
  ASSERT_EQ(s.store.Pin(kept), S_OK);
  s.store.Unpin(kept, false);
  s.store.Unpin(kept, true);  // no longer pinned: nothing
  EXPECT_EQ(freeBlocks(), kStoreDataBlocks - 3);

  std::string text(700, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  int64_t done = 0, next = 0;
  ASSERT_EQ(s.store.Seek(kept), S_OK);
  ASSERT_EQ(s.store.Write(text.data(), 700, &done), S_OK);
  const int64_t cursor = s.store.Cursor();
  std::string back(500, '?');
  ASSERT_EQ(s.store.ReadAt(kept + 200, back.data(), 500, &done, &next), S_OK);
  EXPECT_EQ(back, text.substr(200, 500));
  EXPECT_EQ(next, cursor);
  EXPECT_EQ(s.store.Cursor(), cursor);
  back.assign(800, '?');
  EXPECT_EQ(s.store.ReadAt(kept, back.data(), 800, &done, &next), kStoreEndOfData);
  EXPECT_EQ(done, 768);
  EXPECT_EQ(s.store.ReadAt(100, back.data(), 1, &done, &next), kStoreBadPosition);

  s.store.Close(false);
  EXPECT_EQ(s.store.Pin(kept), kStoreNotOpen);
  EXPECT_EQ(s.store.ReadAt(kept, back.data(), 1, &done, &next), kStoreNotOpen);
}

TEST(TempBlockStore, NamedFileReusedOrCut) {
  NamedStore s("reuse");
  ASSERT_EQ(s.Open(), S_OK);
  int64_t record = -1;
  ASSERT_EQ(s.store.Allocate(1000, &record), S_OK);
  s.store.Close(true);
  // A well-formed file is taken over with its records.
  ASSERT_EQ(s.Open(), S_OK);
  int64_t next = -1;
  ASSERT_EQ(s.store.Allocate(1, &next), S_OK);
  EXPECT_EQ(next, record + 4 * 256);
  s.store.Close(true);
  // Any other size: cut to one fresh chunk.
  std::filesystem::resize_file(s.path, kStoreChunk + 100);
  ASSERT_EQ(s.Open(), S_OK);
  EXPECT_EQ(s.store.Size(), kStoreChunk);
  ASSERT_EQ(s.store.Allocate(1, &next), S_OK);
  EXPECT_EQ(next, 8192);
  s.store.Close(false);
  EXPECT_FALSE(std::filesystem::exists(s.path));
}

// A two-chunk store file as words: chunk 0 holds the chain 8192 -> 8448 -> 8704, chunk 1 is empty.
std::vector<int64_t> TwoChunkImage() {
  std::vector<int64_t> words(2 * kStoreChunk / 8, 0);
  for (int64_t chunk = 0; chunk < 2 * kStoreChunk; chunk += kStoreChunk) {
    int64_t* w = words.data() + chunk / 8;
    w[0] = 8, w[1] = kStoreBlock, w[2] = kStoreHeader, w[5] = kStoreDataBlocks;
  }
  words[6] = 8448, words[7] = 8704, words[8] = -1;
  return words;
}

int64_t& LinkOf(std::vector<int64_t>& words, int64_t block) {
  const int64_t chunk = block & ~(kStoreChunk - 1);
  return words[static_cast<size_t>(chunk / 8 + (block - chunk) / kStoreBlock - 26)];
}

// Sets each chunk's lowest free block and free count from its links.
void Recount(std::vector<int64_t>& words) {
  for (int64_t chunk = 0; chunk < static_cast<int64_t>(words.size()) * 8; chunk += kStoreChunk) {
    int64_t* w = words.data() + chunk / 8;
    w[3] = chunk + kStoreChunk;
    w[4] = 0;
    for (int i = 997; i >= 6; --i) {
      if (w[i] != 0) continue;
      ++w[4];
      w[3] = chunk + (i + 26) * kStoreBlock;
    }
  }
}

// A planted or damaged store file is reused only when every header word and link holds together;
// otherwise it is cut to one fresh chunk, and no word of it leads a write astray.
TEST(TempBlockStore, NamedFileReusedOnlyWhenItHoldsTogether) {
  struct Case {
    const char* what;
    void (*change)(std::vector<int64_t>&);
    bool reused;
  };
  const Case cases[] = {
      {"well-formed", [](std::vector<int64_t>&) {}, true},
      {"chain across chunks",
       [](std::vector<int64_t>& w) {
         LinkOf(w, 9216) = kStoreChunk + 8192;
         LinkOf(w, kStoreChunk + 8192) = -1;
         Recount(w);
       },
       true},
      {"lowest free block 0", [](std::vector<int64_t>& w) { w[3] = 0; }, false},
      {"lowest free block in the header", [](std::vector<int64_t>& w) { w[3] = 256; }, false},
      {"lowest free block taken", [](std::vector<int64_t>& w) { w[3] = 8192; }, false},
      {"lowest free block past the chunk", [](std::vector<int64_t>& w) { w[kStoreChunk / 8 + 3] = 3 * kStoreChunk; }, false},
      {"free count", [](std::vector<int64_t>& w) { w[4] = 990; }, false},
      {"data block count", [](std::vector<int64_t>& w) { w[5] = 991; }, false},
      {"block size", [](std::vector<int64_t>& w) { w[kStoreChunk / 8 + 1] = 512; }, false},
      {"link into the header", [](std::vector<int64_t>& w) { LinkOf(w, 8192) = 512; }, false},
      {"link past the file", [](std::vector<int64_t>& w) { LinkOf(w, 8192) = 2 * kStoreChunk + 8192; }, false},
      {"link inside a block", [](std::vector<int64_t>& w) { LinkOf(w, 8192) = 8449; }, false},
      {"negative link", [](std::vector<int64_t>& w) { LinkOf(w, 8192) = -8448; }, false},
      {"link to a free block", [](std::vector<int64_t>& w) { LinkOf(w, 8704) = 9216; }, false},
      {"two links to one block",
       [](std::vector<int64_t>& w) {
         LinkOf(w, 8960) = 8704;
         Recount(w);
       },
       false},
      {"loop of links",
       [](std::vector<int64_t>& w) {
         LinkOf(w, 9216) = 9472;
         LinkOf(w, 9472) = 9216;
         Recount(w);
       },
       false},
  };
  NamedStore s("planted");
  for (const Case& c : cases) {
    std::vector<int64_t> words = TwoChunkImage();
    Recount(words);
    c.change(words);
    {
      std::ofstream out(s.path, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 8));
    }
    std::filesystem::permissions(s.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(s.Open(), S_OK) << c.what;
    EXPECT_EQ(s.store.Size(), c.reused ? 2 * kStoreChunk : kStoreChunk) << c.what;
    // Records go where free blocks are, and are written and read back whole.
    int64_t record = -1;
    ASSERT_EQ(s.store.Allocate(3 * kStoreBlock, &record), S_OK) << c.what;
    EXPECT_EQ(record, c.reused ? 8960 : 8192) << c.what;
    const std::string data(3 * kStoreBlock, 'r');
    int64_t done = 0;
    ASSERT_EQ(s.store.Seek(record), S_OK);
    ASSERT_EQ(s.store.Write(data.data(), static_cast<int64_t>(data.size()), &done), S_OK) << c.what;
    ASSERT_EQ(s.store.Fill(0), S_OK);
    std::string back(data.size(), '\0');
    int64_t next = 0;
    ASSERT_EQ(s.store.ReadAt(record, back.data(), static_cast<int64_t>(back.size()), &done, &next), S_OK);
    EXPECT_EQ(back, data) << c.what;
    s.store.Close(false);
  }
}

#ifndef _WIN32
// The store's fixed name is opened only as a plain file of the user's own: a link planted under it, or a
// file others may read, is refused and left as it is.
TEST(TempBlockStore, NamedFileIsNoLinkAndOnlyTheUsers) {
  NamedStore s("foreign");
  const auto victim = Scratch("victim");
  {
    std::ofstream(victim, std::ios::binary | std::ios::trunc) << "precious";
  }
  std::filesystem::create_symlink(victim, s.path);
  EXPECT_TRUE(FAILED(s.Open()));
  EXPECT_TRUE(std::filesystem::is_symlink(s.path));
  EXPECT_EQ(std::filesystem::file_size(victim), 8u);
  std::filesystem::remove(s.path);
  std::filesystem::copy_file(victim, s.path);
  std::filesystem::permissions(s.path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  EXPECT_TRUE(FAILED(s.Open()));
  EXPECT_EQ(std::filesystem::file_size(s.path), 8u);
  std::filesystem::remove(victim);
}

// A document's fixed-name store in a folder that others can write to lives in a sub-folder that only the
// user can enter; in a folder of the user's own it lives there.
TEST(TempBlockStore, FixedNameStoreLivesWhereOnlyTheUserWrites) {
  const auto folder = Scratch("shared-folder");
  std::filesystem::remove_all(folder);
  for (const bool shared : {true, false}) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, shared ? std::filesystem::perms::all : std::filesystem::perms::owner_all);
    PdfDocument* doc = PdfDocument::Create();
    ASSERT_TRUE(doc->SetTempFolder(folder.u16string().c_str()));
    doc->SetTempStoreOptions(PdfDocument::kTempStoreFixedName | PdfDocument::kTempStoreKeepFile);
    TempBlockStore* store = nullptr;
    ASSERT_EQ(doc->GetTempStore(&store), S_OK) << shared;
    int64_t record = -1;
    EXPECT_EQ(store->Allocate(10, &record), S_OK);
    doc->Release();
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      if (e.path().filename() == "PdfStr5.tmp") found.push_back(e.path());
    ASSERT_EQ(found.size(), 1u) << shared;
    const auto where = found[0].parent_path();
    EXPECT_EQ(where == folder, !shared);
    const auto others = std::filesystem::perms::group_all | std::filesystem::perms::others_all;
    EXPECT_EQ(std::filesystem::status(where).permissions() & others, std::filesystem::perms::none);
    EXPECT_EQ(std::filesystem::status(found[0]).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::remove_all(folder);
  }
}

// An anonymous store's file has no name: nobody can open it, and a crash leaves nothing behind.
TEST(TempBlockStore, AnonymousFileHasNoName) {
  const auto folder = Scratch("anonymous");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  {
    TempBlockStore store;
    ASSERT_EQ(store.CreateTemp(u"pst", folder.u16string().c_str()), S_OK);
    int64_t record = -1;
    EXPECT_EQ(store.Allocate(100, &record), S_OK);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
  std::filesystem::remove_all(folder);
}
#endif

// Two documents asking for the fixed-name store in one folder: the second keeps a store of its own, so
// neither writes over the other's records.
TEST(TempBlockStore, FixedNameStoreHasOneDocumentAtATime) {
  const auto folder = Scratch("two-documents");
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  PdfDocument* docs[2] = {PdfDocument::Create(), PdfDocument::Create()};
  TempBlockStore* stores[2] = {};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(docs[i]->SetTempFolder(folder.u16string().c_str()));
    docs[i]->SetTempStoreOptions(PdfDocument::kTempStoreFixedName);
    ASSERT_EQ(docs[i]->GetTempStore(&stores[i]), S_OK) << i;
  }
  // Records written in turn, flushed, then read back after each store has moved its window to another
  // chunk, so that they come from the files.
  struct Record {
    int store;
    char fill;
    int64_t at = -1;
  } records[] = {{0, 'A'}, {1, 'B'}, {0, 'C'}, {1, 'D'}};
  for (Record& r : records) {
    TempBlockStore* store = stores[r.store];
    ASSERT_EQ(store->Allocate(1000, &r.at), S_OK);
    const std::string data(1000, r.fill);
    int64_t n = 0;
    ASSERT_EQ(store->Seek(r.at), S_OK);
    ASSERT_EQ(store->Write(data.data(), 1000, &n), S_OK);
    ASSERT_EQ(store->Flush(), S_OK);
  }
  for (TempBlockStore* store : stores) {
    int64_t elsewhere = -1;
    ASSERT_EQ(store->Allocate(300000, &elsewhere), S_OK);
  }
  for (const Record& r : records) {
    std::string back(1000, '?');
    int64_t n = 0, next = 0;
    ASSERT_EQ(stores[r.store]->ReadAt(r.at, back.data(), 1000, &n, &next), S_OK) << r.fill;
    EXPECT_EQ(back, std::string(1000, r.fill)) << r.fill;
  }
  for (PdfDocument* doc : docs) doc->Release();
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace qk::pdf

namespace qk::pdf {
namespace {

// With QK_STORE_LAYOUT_FILE set, leaves a store file there for check_store_layout.py: records that say
// "REC<n>:<length>:" followed by bytes (i * n) & 0xFF, one of them spanning two chunks, one freed.
TEST(TempBlockStore, LayoutForIndependentReader) {
  const char* out = std::getenv("QK_STORE_LAYOUT_FILE");
  if (!out) GTEST_SKIP() << "QK_STORE_LAYOUT_FILE not set";
  std::filesystem::remove(out);
  TempBlockStore store;
  ASSERT_EQ(store.OpenNamed(std::filesystem::path(out).u16string().c_str()), S_OK);
  const int64_t lengths[] = {16, 300, 900 * 256, 5000, 256, 200 * 256};
  int64_t freed = -1;
  for (int n = 0; n < 6; ++n) {
    std::string text = "REC" + std::to_string(n) + ":" + std::to_string(lengths[n]) + ":";
    for (size_t i = text.size(); i < static_cast<size_t>(lengths[n]); ++i) text += static_cast<char>((i * n) & 0xFF);
    int64_t record = -1, done = 0;
    ASSERT_EQ(store.Allocate(lengths[n], &record), S_OK);
    ASSERT_EQ(store.Seek(record), S_OK);
    ASSERT_EQ(store.Write(text.data(), static_cast<int64_t>(text.size()), &done), S_OK);
    ASSERT_EQ(store.Fill(0), S_OK);
    if (n == 3) freed = record;
  }
  ASSERT_EQ(store.Free(freed), S_OK);
  store.Close(true);
}

}  // namespace
}  // namespace qk::pdf
