/*
 * Checks the host's decision and formatting functions one by one, with the outside world passed
 * in: case tables hold inputs and expected results, and callbacks or small fakes replace the
 * address space, the message queue and the process exit list. ImageBuilder lays out a tiny PE
 * image in memory that CheckDllVersion then reads, first whole and later cut short or corrupted.
 * FakeSpace answers the address queries of FindAndReserveLowRange. ScriptedQueue feeds MessageLoop
 * a fixed series of results, while idle handlers and filters record the calls they get, so the
 * tests can compare call orders.
 */
#include "host/HostLogic.h"
#include "host/MessageLoop.h"
#include "host/Startup.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qk::host {
namespace {

void AsciiUpper(std::u16string& s) {
  for (char16_t& c : s) {
    if (c >= u'a' && c <= u'z') c = char16_t(c - 32);
  }
}

TEST(HostNames, PathKeyUpperCasesAndReplacesSeparators) {
  EXPECT_EQ(MakePathKey(u"D:\\Tools\\Ed.exe", AsciiUpper), u"D__TOOLS_ED.EXE");
  // Each backslash and colon gives one underscore, so the leading pair of a network path gives
  // two; the dot stays.
  EXPECT_EQ(MakePathKey(u"\\\\srv\\share:x\\a.exe", AsciiUpper), u"__SRV_SHARE_X_A.EXE");
  EXPECT_EQ(MakePathKey(u"", AsciiUpper), u"");
}

TEST(HostNames, InstalledAndPortableNames) {
  const InstanceNames installed = MakeInstanceNames(false, u"IGNORED");
  EXPECT_EQ(installed.readyEvent, u"MRD:{D4F2283E-FDE8-4D30-A8B3-DCE4BBBE621F}");
  EXPECT_EQ(installed.presenceEvent, u"MRD:{0B2E2C93-0225-4E48-ACCF-40AF84EB4139}");
  EXPECT_EQ(installed.windowClass, u"MRD:{C5309AD3-73E4-4707-B1E1-2940D8AF3B9D}");
  const InstanceNames portable = MakeInstanceNames(true, u"D__TOOLS_ED.EXE");
  EXPECT_EQ(portable.readyEvent, u"MRD:{D__TOOLS_ED.EXE}");
  // The 2_ prefix keeps this event apart from the ready event, since both are built on one path
  // key. The window class can reuse the ready name because Windows keeps window classes and kernel
  // objects in separate namespaces.
  EXPECT_EQ(portable.presenceEvent, u"MRD:{2_D__TOOLS_ED.EXE}");
  EXPECT_EQ(portable.windowClass, portable.readyEvent);
  // Two folders, two sets of names.
  EXPECT_NE(MakeInstanceNames(true, MakePathKey(u"C:\\A\\Ed.exe", AsciiUpper)).readyEvent,
            MakeInstanceNames(true, MakePathKey(u"C:\\B\\Ed.exe", AsciiUpper)).readyEvent);
}

TEST(HostHandOff, TagIsMrdUnderscoreBigEndian) {
  // M, R, D and _ are 4D, 52, 44 and 5F, with M in the highest byte.
  EXPECT_EQ(kHandOffTag, 0x4D52445Fu);
}

TEST(HostHandOff, PayloadBytes) {
  struct Case {
    std::u16string cmd, dir;
    std::vector<char16_t> expected;
  };
  // An empty command still leaves its terminator, so the directory can be found after the first
  // zero. An empty directory adds nothing, so two empty strings give one zero, not two.
  const Case cases[] = {
      {u"a.pdf", u"C:\\W\\", {u'a', u'.', u'p', u'd', u'f', 0, u'C', u':', u'\\', u'W', u'\\', 0}},
      {u"a.pdf", u"", {u'a', u'.', u'p', u'd', u'f', 0}},
      {u"", u"C:\\", {0, u'C', u':', u'\\', 0}},
      {u"", u"", {0}},
  };
  for (const Case& c : cases) {
    const auto body = BuildHandOffPayload(c.cmd, c.dir);
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, c.expected);
    // The message's byte count: 2 x (command + 1) [+ 2 x (directory + 1)].
    EXPECT_EQ(body->size() * 2, 2 * (c.cmd.size() + 1) + (c.dir.empty() ? 0 : 2 * (c.dir.size() + 1)));
  }
}

TEST(HostPaths, FolderAndSeparator) {
  EXPECT_EQ(FolderOfPath(u"C:\\App\\MirvEditor.exe"), u"C:\\App\\");
  // No separator means an empty folder, and an empty path stays empty below: adding a backslash
  // would turn it into the root of the current drive.
  EXPECT_EQ(FolderOfPath(u"MirvEditor.exe"), u"");
  EXPECT_EQ(WithTrailingSeparator(u"C:\\App"), u"C:\\App\\");
  EXPECT_EQ(WithTrailingSeparator(u"C:\\App\\"), u"C:\\App\\");
  EXPECT_EQ(WithTrailingSeparator(u""), u"");
}

TEST(HostIdle, OnlyFourMessagesLeaveIdleAlone) {
  const std::map<uint32_t, bool> cases = {{0x0200, false}, {0x00A0, false}, {0x000F, false}, {0x0118, false},
                                          {0x0100, true},  {0x0113, true},  {0x0201, true},  {0x004A, true},
                                          {0x0000, true},  {0x02A3, true}};
  for (const auto& [message, due] : cases) EXPECT_EQ(IdleDueAfter(message), due) << std::hex << message;
}

TEST(HostTexts, LoadMessages) {
  EXPECT_EQ(FormatWithName(kMsgUnableToLoad, kCoreFileName),
            u"Unable to load the \"MirvEditCore.x64.dll\" module.\nPlease re-install the application.");
  EXPECT_EQ(FormatWithName(kMsgNoMainRoutine, kCoreFileName),
            u"Main routine was not found in the \"MirvEditCore.x64.dll\" module. The module is invalid.\n"
            u"Please re-install the application.");
}

TEST(HostTexts, TempDirInserts) {
  EXPECT_EQ(FormatInserts(kMsgTempDirType, u"TempDir", 4),
            u"CustomizeTempDir::<lambda_2>::operator (): Invalid type for registry value 'TempDir' (4)");
  EXPECT_EQ(FormatInserts(kMsgTempDirCreate, u"Q:\\x", -5),
            u"CustomizeTempDir::<lambda_2>::operator (): SHCreateDirectory failure on 'Q:\\x' (-5)");
  // An insert that itself looks like an insert is not expanded again.
  EXPECT_EQ(FormatInserts(u"%1!s!/%2!d!", u"%2!d!", 7), u"%2!d!/7");
}

TEST(HostTexts, StartFailureAndSaveFailure) {
  EXPECT_EQ(StartFailureText(std::nullopt), u"Fatal error.\nPlease re-install the application.");
  EXPECT_EQ(StartFailureText(std::u16string()), u"Fatal error.\nPlease re-install the application.");
  EXPECT_EQ(StartFailureText(u"Core broke."), u"Core broke.\nPlease re-install the application.");
  EXPECT_EQ(SaveFailureText(u""), u"Failed to save the application settings.");
  EXPECT_EQ(SaveFailureText(u"Disk full."), u"Failed to save the application settings.\n\nDisk full.");
}

TEST(HostTexts, SaveFailureIsReportedOnlyOutsideTheExemptions) {
  struct Case {
    HResult save, init;
    bool portable, report;
  };
  // A report needs a failing save other than kE_INVALIDARG, an init of exactly kS_OK and a copy
  // that is not portable. As a save result kS_FALSE is a success code; as an init result it
  // suppresses the report.
  const Case cases[] = {
      {kE_FAIL, kS_OK, false, true},         {kE_INVALIDARG, kS_OK, false, false},
      {kE_FAIL, kS_OK, true, false},         {kE_FAIL, kS_FALSE, false, false},
      {kS_OK, kS_OK, false, false},          {kS_FALSE, kS_OK, false, false},
      {kE_OUTOFMEMORY, kS_OK, false, true},
  };
  for (const Case& c : cases) {
    int asked = 0;
    EXPECT_EQ(ShouldReportSaveFailure(c.save, c.init,
                                      [&] {
                                        // Counts the calls, so a needless question to the core
                                        // fails the test even if the final answer is right.
                                        ++asked;
                                        return c.portable;
                                      }),
              c.report)
        << std::hex << c.save << " " << c.init << " " << c.portable;
    // The core is asked only when its answer decides.
    EXPECT_EQ(asked, (c.save < 0 && c.save != kE_INVALIDARG && c.init == kS_OK) ? 1 : 0);
  }
}

// A minimal PE32+ image in image layout with an export table, for the version record.
class ImageBuilder {
 public:
  // Everything starts as zero; only the fields put here and in Export carry values. 0x3C holds the
  // offset of the PE header, 0x80. A 4-byte signature and a 20-byte file header come first there,
  // so the optional header begins at 0x80 + 24.
  explicit ImageBuilder(size_t size = 0x2000) : image_(size, 0) {
    image_[0] = 'M';
    image_[1] = 'Z';
    Put32(0x3C, 0x80);
    Put32(0x80, 0x00004550);
    Put16(0x80 + 20, 240);         // size of the optional header
    Put16(0x80 + 24, 0x20B);       // PE32+
  }
  // Exports `names` in order; each name's data is 16 bytes of fields at its own place.
  void Export(const std::vector<std::pair<std::string, std::vector<uint32_t>>>& exports, bool forwardFirst = false) {
    const uint32_t dir = 0x1000;
    const uint32_t n = uint32_t(exports.size());
    // The three tables follow the 40-byte directory directly. With one export they sit at 0x1028,
    // 0x102C and 0x1030, and the name text starts at 0x1032.
    const uint32_t functions = dir + 40, names = functions + 4 * n, ordinals = names + 4 * n;
    uint32_t text = ordinals + 2 * n;
    uint32_t data = 0x1800;
    Put32(0x80 + 24 + 112, dir);
    // An export whose address falls inside the directory's range is a forwarder. The normal size,
    // 40 + 10 * n, covers just the directory and its tables, so data at 0x1800 is outside; 0x400
    // stretches the range to 0x1400, which takes in the 0x1100 used for the first export.
    Put32(0x80 + 24 + 116, forwardFirst ? 0x400 : 40 + 10 * n);
    Put32(dir + 20, n);
    Put32(dir + 24, n);
    Put32(dir + 28, functions);
    Put32(dir + 32, names);
    Put32(dir + 36, ordinals);
    for (uint32_t i = 0; i < n; ++i) {
      // Names are written in the caller's order, not sorted, so a lookup tested here must not
      // count on alphabetical order.
      Put32(names + 4 * i, text);
      std::memcpy(&image_[text], exports[i].first.c_str(), exports[i].first.size() + 1);
      text += uint32_t(exports[i].first.size() + 1);
      Put16(ordinals + 2 * i, uint16_t(i));
      Put32(functions + 4 * i, (forwardFirst && i == 0) ? dir + 0x100 : data);
      for (size_t k = 0; k < exports[i].second.size(); ++k) Put32(data + 4 * uint32_t(k), exports[i].second[k]);
      data += 16;
    }
  }
  void Put32(size_t at, uint32_t v) { std::memcpy(&image_[at], &v, 4); }
  void Put16(size_t at, uint16_t v) { std::memcpy(&image_[at], &v, 2); }
  const std::vector<uint8_t>& Bytes() const { return image_; }
  std::vector<uint8_t>& Bytes() { return image_; }

 private:
  std::vector<uint8_t> image_;
};

TEST(HostDllVersion, RecordFieldsAtFourEightTwelve) {
  struct Case {
    std::vector<std::pair<std::string, std::vector<uint32_t>>> exports;
    DllVersionResult expected;
  };
  // The version fields are 10, 7 and 2 at offsets 4, 8 and 12. The first field is not compared, as
  // 0xDEAD shows. The second row puts the record at index 1, and the last two named rows are one
  // letter too long and one too short, so a prefix match is not enough.
  const Case cases[] = {
      {{{"DllVersion", {0xDEAD, 10, 7, 2}}}, DllVersionResult::Ok},
      {{{"MRN_GetInstance", {}}, {"DllVersion", {0, 10, 7, 2}}}, DllVersionResult::Ok},
      {{{"DllVersion", {0, 10, 7, 3}}}, DllVersionResult::Mismatch},
      {{{"DllVersion", {0, 11, 7, 2}}}, DllVersionResult::Mismatch},
      {{{"DllVersion", {10, 7, 2, 0}}}, DllVersionResult::Mismatch},  // shifted by one field
      {{{"DllVersionX", {0, 10, 7, 2}}}, DllVersionResult::Missing},
      {{{"DllVersio", {0, 10, 7, 2}}}, DllVersionResult::Missing},
      {{}, DllVersionResult::Missing},
  };
  for (const Case& c : cases) {
    ImageBuilder b;
    b.Export(c.exports);
    EXPECT_EQ(CheckDllVersion(b.Bytes().data(), b.Bytes().size()), c.expected);
  }
}

TEST(HostDllVersion, ForwardedExportCountsAsMissing) {
  ImageBuilder b;
  b.Export({{"DllVersion", {0, 10, 7, 2}}}, /*forwardFirst=*/true);
  EXPECT_EQ(CheckDllVersion(b.Bytes().data(), b.Bytes().size()), DllVersionResult::Missing);
}

TEST(HostDllVersion, DamagedImagesNeverReadOutside) {
  ImageBuilder good;
  good.Export({{"DllVersion", {0, 10, 7, 2}}});
  const auto& bytes = good.Bytes();
  // Every truncation of a valid image is answered without reading past its end (ASan watches).
  for (size_t len : {size_t(0), size_t(1), size_t(0x40), size_t(0x90), size_t(0x1000), size_t(0x1030),
                     size_t(0x1800), size_t(0x1808)}) {
    // A fresh vector of len bytes makes an overread leave the allocation. At 0x1030 the ordinal
    // table is cut off, at 0x1800 the whole record, at 0x1808 its last two fields.
    std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + len);
    EXPECT_NE(CheckDllVersion(cut.data(), cut.size()), DllVersionResult::Ok) << len;
  }
  // Huge counts and offsets in the export directory.
  ImageBuilder evil;
  evil.Export({{"DllVersion", {0, 10, 7, 2}}});
  // Offset 24 is the name count. The first entry still matches, yet a table that cannot fit in the
  // image must be given up as a whole.
  evil.Put32(0x1000 + 24, 0xFFFFFFF0);
  EXPECT_EQ(CheckDllVersion(evil.Bytes().data(), evil.Bytes().size()), DllVersionResult::Missing);
  ImageBuilder evil2;
  evil2.Export({{"DllVersion", {0, 10, 7, 2}}});
  evil2.Put32(0x1000 + 28, 0xFFFFFFF0);
  EXPECT_EQ(CheckDllVersion(evil2.Bytes().data(), evil2.Bytes().size()), DllVersionResult::Missing);
  ImageBuilder notPe;
  notPe.Bytes()[0] = 'X';
  // A bad file signature is Malformed; damage in the export data, as above, is Missing.
  EXPECT_EQ(CheckDllVersion(notPe.Bytes().data(), notPe.Bytes().size()), DllVersionResult::Malformed);
}

// Address space as a sorted list of regions.
struct FakeSpace {
  std::vector<RegionInfo> regions;
  std::vector<uint64_t> reserveTries;
  bool refuse = false;
  // Regions are half-open: an address equal to base + size belongs to the next one. Past the last
  // region the query fails.
  bool Query(uint64_t address, RegionInfo* out) const {
    for (const RegionInfo& r : regions) {
      if (address >= r.base && address < r.base + r.size) {
        *out = r;
        return true;
      }
    }
    return false;
  }
};

TEST(HostReservedRange, FindsFirstFreeSixteenMegabytesBelowFourGigabytes) {
  const uint64_t g = 0x10000;
  struct Case {
    std::vector<RegionInfo> regions;
    uint64_t expected;
  };
  // The scan begins at 0x10000, since 0 is the answer for nothing found. In the second row the 15
  // MB hole is too small and the next free region starts at 0xF51234, which rounds up to 0xF60000.
  // In the third the free region is 16 MB long, but from 0x10000 on just 0xFF8000 bytes are left.
  // The last row ends at exactly 4 GB, so that limit is inclusive.
  const Case cases[] = {
      // Free from the start.
      {{{0, 0x100000000ull, true}}, g},
      // Busy up to 0x50000, then a free 15 MB hole, busy, then free.
      {{{0, 0x50000, false}, {0x50000, 0xF00000, true}, {0xF50000, 0x1234, false},
        {0xF51234, 0x100000000ull - 0xF51234, true}},
       0xF60000},
      // A free region that started below the address but has not 16 MB left from it.
      {{{0, 0x8000, false}, {0x8000, 0x1000000, true}, {0x1008000, 0x100000000ull - 0x1008000, false}}, 0},
      // Nothing free below 4 GB.
      {{{0, 0x100000000ull, false}, {0x100000000ull, 0x100000000ull, true}}, 0},
      // The last range that still ends at 4 GB exactly.
      {{{0, 0xFF000000ull, false}, {0xFF000000ull, 0x1000000, true}}, 0xFF000000ull},
  };
  for (const Case& c : cases) {
    FakeSpace space{c.regions, {}};
    const uint64_t base = FindAndReserveLowRange(
        g, [&](uint64_t a, RegionInfo* r) { return space.Query(a, r); },
        [&](uint64_t a, uint64_t size) {
          EXPECT_EQ(size, 0x1000000u);
          space.reserveTries.push_back(a);
          return true;
        });
    EXPECT_EQ(base, c.expected);
    EXPECT_EQ(base % g, 0u);
    if (base) {
      EXPECT_LE(base + 0x1000000, 0x100000000ull);
    }
  }
}

TEST(HostReservedRange, FailedQueryOrReservationFallsThrough) {
  const uint64_t g = 0x10000;
  FakeSpace space{{{0, 0x100000000ull, true}}, {}};
  EXPECT_EQ(FindAndReserveLowRange(g, [](uint64_t, RegionInfo*) { return false; },
                                   [](uint64_t, uint64_t) { return true; }),
            0u);
  // A reservation that fails moves on to the next region; a single huge region gives up.
  int tries = 0;
  EXPECT_EQ(FindAndReserveLowRange(g, [&](uint64_t a, RegionInfo* r) { return space.Query(a, r); },
                                   [&](uint64_t, uint64_t) { return ++tries > 1; }),
            0u);
  // The callback would accept a second try. There is none, because the next address after the
  // single region is already 4 GB.
  EXPECT_EQ(tries, 1);
  // A query that answers a region ending before the address stops the scan instead of looping.
  EXPECT_EQ(FindAndReserveLowRange(g,
                                   [](uint64_t, RegionInfo* r) {
                                     *r = {0, 0x100, false};
                                     return true;
                                   },
                                   [](uint64_t, uint64_t) { return true; }),
            0u);
  // A region reaching the top of the address space: rounding its end must not wrap to a low
  // address and start the scan over (the second query would answer a free range there).
  int queries = 0;
  EXPECT_EQ(FindAndReserveLowRange(g,
                                   [&](uint64_t a, RegionInfo* r) {
                                     ++queries;
                                     *r = queries == 1 ? RegionInfo{a, ~uint64_t{0} - a, false}
                                                       : RegionInfo{a, 0x1000000, true};
                                     // Bounds a scan that starts over, so the test would fail and
                                     // not hang.
                                     return queries < 100;
                                   },
                                   [](uint64_t, uint64_t) { return true; }),
            0u);
  EXPECT_EQ(queries, 1);
}

struct ScriptedQueue : MessageQueue {
  std::vector<int> results;        // what Next returns, in order
  std::vector<uint32_t> ids;       // id of each message taken
  std::vector<bool> pending;       // what HasMessage answers, in order (then false)
  std::vector<std::string> log;
  size_t next = 0, peek = 0;
  uint32_t current = 0;
  bool HasMessage() override {
    const bool r = peek < pending.size() ? pending[peek] : false;
    ++peek;
    log.push_back(r ? "peek:msg" : "peek:none");
    return r;
  }
  int Next() override {
    // Throws when the script runs out, so a loop that reads on after the 0 for quit fails loudly.
    const int r = results.at(next);
    current = next < ids.size() ? ids[next] : 0;
    ++next;
    log.push_back("next:" + std::to_string(r));
    return r;
  }
  uint32_t CurrentId() override { return current; }
  // Only the id stands behind this pointer, not a whole message; filters here must read it as a
  // uint32_t.
  const void* Current() override { return &current; }
  void TranslateAndDispatch() override { log.push_back("dispatch:" + std::to_string(current)); }
};

struct CountingIdle : IdleHandler {
  std::vector<int>* calls;
  int busyPasses;
  explicit CountingIdle(std::vector<int>* c, int busy) : calls(c), busyPasses(busy) {}
  bool OnIdle(int count) override {
    calls->push_back(count);
    return busyPasses-- > 0;
  }
};

TEST(HostMessageLoop, IdleResumesAfterAnyMessageButTheFourQuietOnes) {
  // Messages: WM_MOUSEMOVE (quiet), WM_KEYDOWN (re-arms), then quit.
  ScriptedQueue q;
  q.results = {1, 1, 0};
  q.ids = {0x0200, 0x0100, 0};
  std::vector<int> idleCalls;
  CountingIdle idle(&idleCalls, 5);  // claims more work on every pass
  MessageLoop loop;
  loop.AddIdleHandler(&idle);
  loop.Run(q);
  // Start-up: one pass with count 0, however busy the handler says it is. After the mouse
  // move: none. After the key: one pass, again with count 0.
  EXPECT_EQ(idleCalls, (std::vector<int>{0, 0}));
  EXPECT_EQ(q.next, 3u);
}

struct TakingFilter : MessageFilter {
  TakingFilter(std::vector<std::string>* l, std::string n, uint32_t t) : log(l), name(std::move(n)), takes(t) {}
  std::vector<std::string>* log;
  std::string name;
  uint32_t takes;
  bool PreTranslate(const void* m) override {
    log->push_back("filter:" + name);
    return *static_cast<const uint32_t*>(m) == takes;
  }
};

TEST(HostMessageLoop, FiltersNewestFirstAndTakenMessagesAreNotDispatched) {
  ScriptedQueue q;
  // The -1 is an error result: it is neither filtered nor dispatched, and the loop goes on. 0x0100
  // is refused by both filters and dispatched as 256; 0x0101 is taken by older, so next:0 follows
  // with no dispatch.
  q.results = {1, -1, 1, 0};
  q.ids = {0x0100, 0, 0x0101, 0};
  q.pending = {true, true, true, true};
  MessageLoop loop;
  TakingFilter older(&q.log, "older", 0x0101);
  TakingFilter newer(&q.log, "newer", 0x9999);
  loop.AddFilter(&older);
  loop.AddFilter(&newer);
  loop.Run(q);
  std::vector<std::string> calls;
  for (const auto& e : q.log) {
    if (e.rfind("peek", 0) != 0) calls.push_back(e);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"next:1", "filter:newer", "filter:older", "dispatch:256", "next:-1",
                                             "next:1", "filter:newer", "filter:older", "next:0"}));
}

// Teardowns are plain function pointers and cannot capture, so they reach the log through this
// global. It points at a local of the test and must be set before RunStartupTable runs.
std::vector<std::string>* g_startupLog;
void InitA(const TeardownRegistrar& reg) {
  g_startupLog->push_back("init A");
  reg([] { g_startupLog->push_back("down A"); });
}
void InitB(const TeardownRegistrar&) { g_startupLog->push_back("init B"); }
void InitC(const TeardownRegistrar& reg) {
  g_startupLog->push_back("init C");
  reg([] { g_startupLog->push_back("down C"); });
}

TEST(HostStartup, RunsByPositionAndTearsDownInReverse) {
  std::vector<std::string> log;
  g_startupLog = &log;
  std::vector<void (*)()> exitList;
  // Positions 13, 2 and 5 are listed out of order and with gaps, and must run as 2, 5, 13. InitB
  // registers no teardown, so the exit list holds two functions.
  RunStartupTable({{13, "C", InitC}, {2, "A", InitA}, {5, "B", InitB}},
                  [&](void (*fn)()) { exitList.push_back(fn); });
  // Walks the list backwards, as atexit does, which is what turns the order of registration into a
  // reverse teardown.
  for (auto it = exitList.rbegin(); it != exitList.rend(); ++it) (*it)();
  EXPECT_EQ(log, (std::vector<std::string>{"init A", "init B", "init C", "down C", "down A"}));
}

}  // namespace
}  // namespace qk::host
