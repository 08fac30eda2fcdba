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
