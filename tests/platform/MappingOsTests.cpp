// Asking the processor for bytes ahead of their reads: only regions mapped at that moment are reached, and
// nothing is mapped, read or faulted, whatever the offsets and whatever became of the file or its regions.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "platform/MappingOs.h"
#include "support/TempFolder.h"

namespace qk::platform {
namespace {

namespace fs = std::filesystem;
using qk::test::TempFolder;

constexpr int64_t kMB = 0x100000;
// Longer than the 2 MB regions views of a writable mapping are windows into.
constexpr int64_t kSize = 3 * kMB + 123;

fs::path FileOf(const TempFolder& folder, int64_t size) {
  const fs::path path = fs::path(folder.Text()) / "ahead.bin";
  std::ofstream out(path, std::ios::binary);
  const std::string data(static_cast<size_t>(size), 'x');
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

struct Opened {
  FileHandle file = kNoFile;
  Mapping mapping;
  uint8_t* view = nullptr;
};

void Open(const fs::path& path, bool writable, Opened& o) {
  ASSERT_EQ(MappedFileOpen(path.u16string().c_str(), kOpenExisting, writable, kShareRead | kShareWrite,
                           kOpenAttributeNormal, &o.file),
            S_OK);
  ASSERT_EQ(MappingCreate(o.file, kSize, &o.mapping, writable), S_OK);
}

void MapFirstView(Opened& o) { ASSERT_EQ(MappingMapView(o.mapping, 0, 65536, &o.view), S_OK); }

void Close(Opened& o) {
  if (o.view) MappingUnmapView(o.view, 65536);
  o.view = nullptr;
  MappingClose(&o.mapping);
  MappedFileClose(o.file, nullptr, false);
  o.file = kNoFile;
}

const int64_t kInside[] = {0, 1, 65535, 2 * kMB - 1, 2 * kMB, kSize - 1};
const int64_t kOutside[] = {-1, -kSize, kSize, kSize + 4096, INT64_MAX, INT64_MIN};

// How many offsets of each list were asked for, with counts from one byte to more than the file, and
// that none of it mapped anything.
void ExpectAsked(const Mapping& mapping, uint32_t inside, const char* what) {
  const uint64_t maps = MappingSystemMaps();
  for (const int64_t count : {int64_t{1}, int64_t{256}, INT64_MAX}) {
    EXPECT_EQ(MappingPrefetch(mapping, kInside, static_cast<uint32_t>(std::size(kInside)), count), inside)
        << what << ", count " << count;
    EXPECT_EQ(MappingPrefetch(mapping, kOutside, static_cast<uint32_t>(std::size(kOutside)), count), 0u)
        << what << ", count " << count;
  }
  EXPECT_EQ(MappingPrefetch(mapping, kInside, 0, 256), 0u) << what;
  EXPECT_EQ(MappingPrefetch(mapping, kInside, static_cast<uint32_t>(std::size(kInside)), 0), 0u) << what;
  EXPECT_EQ(MappingPrefetch(mapping, kInside, static_cast<uint32_t>(std::size(kInside)), -1), 0u) << what;
  EXPECT_EQ(MappingSystemMaps(), maps) << what;
}

TEST(MappingPrefetch, ReachesOnlyRegionsMappedNow) {
  TempFolder folder;
  const fs::path path = FileOf(folder, kSize);
  const uint32_t all = static_cast<uint32_t>(std::size(kInside));
  {
    // A file opened for reading is mapped whole at its first view, and stays so until it closes.
    Opened o;
    Open(path, false, o);
    ExpectAsked(o.mapping, 0, "read-only, nothing mapped yet");
    MapFirstView(o);
    ExpectAsked(o.mapping, all, "read-only, a view lent");
    MappingUnmapView(o.view, 65536);
    o.view = nullptr;
    ExpectAsked(o.mapping, all, "read-only, its view back");
    const Mapping kept = o.mapping;
    Close(o);
    ExpectAsked(kept, 0, "read-only, closed");
  }
  {
    // A writable file: only the region around its view (Windows keeps none).
    Opened o;
    Open(path, true, o);
    ExpectAsked(o.mapping, 0, "writable, nothing mapped yet");
    MapFirstView(o);
#ifdef _WIN32
    ExpectAsked(o.mapping, 0, "writable, a view lent");
#else
    ExpectAsked(o.mapping, 4, "writable, a view lent");
#endif
    const Mapping kept = o.mapping;
    Close(o);
    ExpectAsked(kept, 0, "writable, closed");
  }
  // Another handle on the same file meets none of the first one's regions.
  Opened a, b;
  Open(path, false, a);
  Open(path, false, b);
  MapFirstView(a);
  ExpectAsked(b.mapping, 0, "another handle");
  Close(a);
  Close(b);
}

#ifndef _WIN32
// The file cut behind its whole region: a read of its pages faults (and answers false), a prefetch of
// them must not.
TEST(MappingPrefetch, AFileCutBehindItsRegionRaisesNoFault) {
  TempFolder folder;
  const fs::path path = FileOf(folder, kSize);
  Opened o;
  Open(path, false, o);
  MapFirstView(o);
  fs::resize_file(path, 0);
  uint8_t byte = 0;
  EXPECT_FALSE(MappingCopyOut(&byte, o.view, 1));
  ExpectAsked(o.mapping, static_cast<uint32_t>(std::size(kInside)), "cut");
  fs::resize_file(path, kSize);
  Close(o);
}
#endif

// One thread opens, maps and closes the file over and over while others ask for its bytes through
// whatever mapping was current a moment ago: a region going away meanwhile is never reached.
TEST(MappingPrefetch, ThreadsAskWhileRegionsComeAndGo) {
  TempFolder folder;
  const fs::path path = FileOf(folder, kSize);
  std::mutex lock;
  Mapping current;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> asked{0};
  auto ask = [&] {
    while (!done.load()) {
      Mapping seen;
      {
        std::lock_guard<std::mutex> hold(lock);
        seen = current;
      }
      asked += MappingPrefetch(seen, kInside, static_cast<uint32_t>(std::size(kInside)), 256);
    }
  };
  std::thread askers[] = {std::thread(ask), std::thread(ask)};
  for (int round = 0; round < 300; ++round) {
    Opened o;
    Open(path, round % 3 == 2, o);
    MapFirstView(o);
    {
      std::lock_guard<std::mutex> hold(lock);
      current = o.mapping;
    }
    std::this_thread::yield();
    Close(o);
  }
  done = true;
  for (std::thread& t : askers) t.join();
  SUCCEED() << asked.load() << " offsets asked for";
}

}  // namespace
}  // namespace qk::platform
