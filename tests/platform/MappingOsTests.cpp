// Asking the processor for bytes ahead of their reads: only regions mapped at that moment are reached, and
// nothing is mapped, read or faulted, whatever the offsets and whatever became of the file or its regions.
// Views that the system refuses to map (address space ran short).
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
  // Only the region around the first view, for a file opened for reading as for a writable one; it stays
  // mapped, idle, after its view comes back (Windows keeps none).
#ifdef _WIN32
  const uint32_t aroundFirst = 0;
#else
  const uint32_t aroundFirst = 4;
#endif
  for (const bool writable : {false, true}) {
    const char* what = writable ? "writable" : "read-only";
    Opened o;
    Open(path, writable, o);
    ExpectAsked(o.mapping, 0, what);
    MapFirstView(o);
    ExpectAsked(o.mapping, aroundFirst, what);
    MappingUnmapView(o.view, 65536);
    o.view = nullptr;
    ExpectAsked(o.mapping, aroundFirst, what);
    const Mapping kept = o.mapping;
    Close(o);
    ExpectAsked(kept, 0, what);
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
// The file cut behind its region: a read of its pages faults (and answers false), a prefetch of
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
  ExpectAsked(o.mapping, 4, "cut");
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

// Refused views fail as the system's map does when address space runs out, and a refusal is used up by
// one map. Linux: a region that cannot be mapped gives way to the view alone, so one refusal still
// maps the view (its pages read as the file's), and only a refused view alone fails.
TEST(MappingRefuseViews, AViewTheSystemRefusesFailsOrIsMappedAlone) {
  TempFolder folder;
  std::string data(static_cast<size_t>(kSize), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 4099);
  const fs::path path = fs::path(folder.Text()) / "refused.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  for (const bool writable : {false, true}) {
    Opened o;
    Open(path, writable, o);
    const uint64_t maps = MappingSystemMaps();
    MappingRefuseViews(2);
    uint8_t* view = nullptr;
    const HRESULT first = MappingMapView(o.mapping, 2 * kMB, 65536, &view);
#ifdef _WIN32
    EXPECT_EQ(first, static_cast<HRESULT>(0x83FF0008u)) << writable;
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(MappingMapView(o.mapping, 2 * kMB, 65536, &view), static_cast<HRESULT>(0x83FF0008u)) << writable;
    EXPECT_EQ(MappingSystemMaps(), maps) << writable;
#else
    // The region refused, then the view alone.
    EXPECT_EQ(first, static_cast<HRESULT>(0x83FF000Cu)) << writable;
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(MappingSystemMaps(), maps) << writable;
    // The region refused, the view mapped alone.
    MappingRefuseViews(1);
    ASSERT_EQ(MappingMapView(o.mapping, 2 * kMB, 65536, &view), S_OK) << writable;
    EXPECT_EQ(MappingSystemMaps(), maps + 1) << writable;
    std::string got(65536, '\0');
    ASSERT_TRUE(MappingCopyOut(got.data(), view, got.size()));
    EXPECT_EQ(got, data.substr(2 * kMB, 65536)) << writable;
    // Mapped alone, it is in no region: a prefetch reaches none of it.
    const int64_t at[] = {2 * kMB + 10};
    EXPECT_EQ(MappingPrefetch(o.mapping, at, 1, 256), 0u) << writable;
    MappingUnmapView(view, 65536);
#endif
    // Refusals used up: views map again.
    ASSERT_EQ(MappingMapView(o.mapping, 0, 65536, &o.view), S_OK) << writable;
    std::string head(65536, '\0');
    ASSERT_TRUE(MappingCopyOut(head.data(), o.view, head.size()));
    EXPECT_EQ(head, data.substr(0, 65536)) << writable;
    Close(o);
  }
  MappingRefuseViews(0);
}

// Regions kept for a handle, counted by asking for the first byte of each 2 MB region of [0, size).
uint32_t RegionsMapped(const Mapping& mapping, int64_t size) {
  std::vector<int64_t> starts;
  for (int64_t at = 0; at < size; at += 2 * kMB) starts.push_back(at);
  return MappingPrefetch(mapping, starts.data(), static_cast<uint32_t>(starts.size()), 1);
}

// A file read through one view of it whole gives up its regions: the idle ones go at once, a lent one
// when its view comes back, and that view reads on meanwhile. A later view maps a region of its own.
TEST(MappingDropRegions, IdleRegionsGoAndALentViewStaysReadable) {
  TempFolder folder;
  constexpr int64_t size = 8 * kMB;
  std::string data(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 5003);
  const fs::path path = fs::path(folder.Text()) / "whole.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  Opened o;
  ASSERT_EQ(MappedFileOpen(path.u16string().c_str(), kOpenExisting, false, kShareRead, kOpenAttributeNormal, &o.file),
            S_OK);
  ASSERT_EQ(MappingCreate(o.file, size, &o.mapping, false), S_OK);
  uint8_t* lent = nullptr;
  uint8_t* idle = nullptr;
  ASSERT_EQ(MappingMapView(o.mapping, 0, 65536, &lent), S_OK);
  ASSERT_EQ(MappingMapView(o.mapping, 4 * kMB, 65536, &idle), S_OK);
  MappingUnmapView(idle, 65536);
#ifdef _WIN32
  EXPECT_EQ(RegionsMapped(o.mapping, size), 0u);
#else
  EXPECT_EQ(RegionsMapped(o.mapping, size), 2u);
#endif
  MappingDropRegions(o.mapping);
  EXPECT_EQ(RegionsMapped(o.mapping, size), 0u);
  std::string got(65536, '\0');
  ASSERT_TRUE(MappingCopyOut(got.data(), lent, got.size()));
  EXPECT_EQ(got, data.substr(0, 65536));
  MappingUnmapView(lent, 65536);
  const uint64_t maps = MappingSystemMaps();
  ASSERT_EQ(MappingMapView(o.mapping, 4 * kMB, 65536, &o.view), S_OK);
  EXPECT_EQ(MappingSystemMaps(), maps + 1);
  ASSERT_TRUE(MappingCopyOut(got.data(), o.view, got.size()));
  EXPECT_EQ(got, data.substr(4 * kMB, 65536));
  MappingUnmapView(o.view, 65536);
  o.view = nullptr;
  Close(o);
}

// Regions left idle count in the resident memory while they stay mapped: of a reader's or a writer's
// mapping only the last two it left stay (Linux; Windows keeps no regions).
TEST(MappingRegions, AReaderOrWriterKeepsTheLastTwoRegionsItLeft) {
#ifdef _WIN32
  GTEST_SKIP() << "views are mapped as they come";
#else
  TempFolder folder;
  constexpr int64_t kRegions = 6;
  const int64_t size = kRegions * 2 * kMB;
  const fs::path path = FileOf(folder, size);
  for (const bool writable : {false, true}) {
    Opened o;
    ASSERT_EQ(MappedFileOpen(path.u16string().c_str(), kOpenExisting, writable, kShareRead | kShareWrite,
                             kOpenAttributeNormal, &o.file),
              S_OK);
    ASSERT_EQ(MappingCreate(o.file, size, &o.mapping, writable), S_OK);
    // One view in each region, front to back, each given back before the next is taken.
    for (int64_t r = 0; r < kRegions; ++r) {
      uint8_t* view = nullptr;
      ASSERT_EQ(MappingMapView(o.mapping, r * 2 * kMB, 65536, &view), S_OK) << writable << " " << r;
      if (writable) view[1] = 'w';
      MappingUnmapView(view, 65536);
    }
    for (int64_t r = 0; r < kRegions; ++r) {
      const int64_t at[] = {r * 2 * kMB + 1};
      const bool mapped = MappingPrefetch(o.mapping, at, 1, 1) == 1;
      EXPECT_EQ(mapped, r >= kRegions - 2) << "writable " << writable << ", region " << r;
    }
    Close(o);
  }
#endif
}

}  // namespace
}  // namespace qk::platform
