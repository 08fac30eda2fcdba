// The host's Windows parts in process, checked against the system's own answers under Wine.
#include "com/AuxServices.h"
#include "com/ErrorFacility.h"
#include "host/HostLogic.h"
#include "host/win/CoreModule.h"
#include "host/win/HostApplication.h"
#include "host/win/HostStartup.h"
#include "host/win/WinText.h"
#include "pdf/document/DocumentAutomation.h"
#include "pdf/document/LibraryAutomation.h"
#include "pdf/document/PdfTypeInfo.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/security/StandardSecurityHandler.h"
#include "pdf/objects/PdfLibraryNames.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/ThreadSlots.h"
#include "settings/items/DataItem.h"
#include "settings/items/NullDataItem.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace qk::com;

namespace qk::host::win {
namespace {

// Wine shows the Unix root as drive Z:, so /a/b becomes Z:\a\b. Each char is widened on its own,
// so the path has to be plain ASCII.
std::wstring HostPath(const char* path) {
  std::wstring out = L"Z:";
  for (const char* p = path; *p; ++p) out.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  return out;
}

// Each variant is a folder under HOST_CORES that holds a module of the same file name, so a test
// picks its core by the folder alone.
std::wstring CorePath(const wchar_t* variant) {
  return HostPath(HOST_CORES) + L"\\" + variant + L"\\MirvEditCore.x64.dll";
}

TEST(HostWindows, InsertsMatchFormatMessage) {
  const std::u16string patterns[] = {kMsgTempDirExpand, kMsgTempDirType, kMsgTempDirCreate};
  // The rows cover plain text, a negative number (-2147024891 is 0x80070005), text with percent
  // signs of its own that must not be expanded again, and empty text.
  const std::pair<std::u16string, int32_t> inserts[] = {
      {u"TempDir", 4}, {u"C:\\Temp\\x y", -2147024891}, {u"%PATH%", 0}, {u"", 183}};
  for (const auto& pattern : patterns) {
    for (const auto& [text, number] : inserts) {
      const std::u16string textCopy = text;
      // With FORMAT_MESSAGE_ARGUMENT_ARRAY the inserts are read from pointer-sized elements. The
      // first holds the address of textCopy, which has to live until the call returns; the second
      // holds the number, sign-extended to that width.
      DWORD_PTR args[2] = {reinterpret_cast<DWORD_PTR>(textCopy.c_str()), static_cast<DWORD_PTR>(number)};
      wchar_t* out = nullptr;
      // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the result and store its address
      // in out, hence the cast of &out and the LocalFree below. The returned n is the length
      // without the terminator.
      const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                         FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                     W(pattern.c_str()), 0, 0, reinterpret_cast<LPWSTR>(&out), 0,
                                     reinterpret_cast<va_list*>(args));
      ASSERT_GT(n, 0u);
      EXPECT_EQ(FormatInserts(pattern, text, number), U(out, n));
      LocalFree(out);
    }
  }
}

// Maps a module file as an image without running it.
std::vector<uint8_t> MappedImage(const std::wstring& path) {
  // The image flag lays the sections out at their virtual addresses, so an RVA works as a plain
  // offset from the base.
  HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  if (!image) return {};
  // The loader marks such handles in their two low bits. Clearing them gives the real base, as
  // 0x180000002 becomes 0x180000000.
  const auto* base = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(image) & ~uintptr_t{3});
  uint32_t pe, size;
  // The value at 0x3C is the offset of the PE signature. After 4 signature bytes and 20 of file
  // header comes the optional header, where SizeOfImage sits at 56 in both PE32 and PE32+, so it
  // is read at pe + 80.
  memcpy(&pe, base + 0x3C, 4);
  memcpy(&size, base + pe + 24 + 56, 4);
  // The bytes are copied before FreeLibrary, because the mapping ends with it.
  std::vector<uint8_t> copy(base, base + size);
  FreeLibrary(image);
  return copy;
}

TEST(HostWindows, VersionRecordOfRealModules) {
  struct Case {
    const wchar_t* variant;
    DllVersionResult result;
    uint32_t build;
  };
  // The build number alone decides between good and v1073: both are 10.7, but build 3 is a
  // Mismatch where build 2 is Ok.
  const Case cases[] = {{L"good", DllVersionResult::Ok, 2},
                        {L"v1073", DllVersionResult::Mismatch, 3},
                        {L"nover", DllVersionResult::Missing, 0},
                        {L"noinstance", DllVersionResult::Ok, 2}};
  for (const Case& c : cases) {
    const auto image = MappedImage(CorePath(c.variant));
    ASSERT_FALSE(image.empty());
    DllVersionFields fields;
    EXPECT_EQ(ReadDllVersion(image.data(), image.size(), &fields), c.result);
    // A Mismatch must still fill in the fields, so they are compared for it too; a Missing record
    // has none to compare.
    if (c.result != DllVersionResult::Missing) {
      EXPECT_EQ(fields.major, 10u);
      EXPECT_EQ(fields.minor, 7u);
      EXPECT_EQ(fields.build, c.build);
    }
    // The export table agrees with the loader's own look-up of a data export.
    HMODULE data = LoadLibraryExW(CorePath(c.variant).c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    ASSERT_NE(data, nullptr);
    // DONT_RESOLVE_DLL_REFERENCES maps the module without calling its entry point or loading its
    // imports, yet GetProcAddress still searches its export table.
    const bool loaderHas = GetProcAddress(data, "DllVersion") != nullptr;
    FreeLibrary(data);
    EXPECT_EQ(FindExportRva(image.data(), image.size(), "DllVersion") != 0, loaderHas);
  }
}

TEST(HostWindows, RefusedModuleIsNeverLoaded) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring journal = std::wstring(temp) + L"host_win_tests_journal.txt";
  // A journal left by an earlier run would make the check for its absence fail.
  DeleteFileW(journal.c_str());
  // The test cores take the journal's path from this variable, so it is set before the first load.
  SetEnvironmentVariableW(L"MIRV_TESTCORE_JOURNAL", journal.c_str());
  for (const wchar_t* variant : {L"v1073", L"nover"}) {
    const std::wstring path = CorePath(variant);
    // Clearing the last error shows that ERROR_REVISION_MISMATCH comes from this call and not from
    // the previous round.
    SetLastError(0);
    EXPECT_EQ(LoadCoreModule(std::u16string(reinterpret_cast<const char16_t*>(path.c_str()))), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_REVISION_MISMATCH));
    // A null handle for the full path means the refused module was not left behind in the process.
    EXPECT_EQ(GetModuleHandleW(path.c_str()), nullptr);
  }
  // This has to be checked before the good core is loaded below, since that one is allowed to run
  // and may write the journal.
  EXPECT_EQ(GetFileAttributesW(journal.c_str()), INVALID_FILE_ATTRIBUTES) << "a refused core ran code";
  EXPECT_EQ(LoadCoreModule(u"Z:\\no\\such\\MirvEditCore.x64.dll"), nullptr);

  const std::wstring good = CorePath(L"good");
  HMODULE module = LoadCoreModule(std::u16string(reinterpret_cast<const char16_t*>(good.c_str())));
  ASSERT_NE(module, nullptr);
  EXPECT_NE(GetProcAddress(module, "MRN_GetInstance"), nullptr);
  FreeLibrary(module);
  SetEnvironmentVariableW(L"MIRV_TESTCORE_JOURNAL", nullptr);
  DeleteFileW(journal.c_str());
}

TEST(HostWindows, HostApplicationInterfaces) {
  HostApplication* host = QKCreate<HostApplication>(u"");
  ASSERT_NE(host, nullptr);
  IHostApplication* app = nullptr;
  ASSERT_EQ(host->QueryInterface(IID_IHostApplication, reinterpret_cast<void**>(&app)), S_OK);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(host->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // COM identity: a query for IUnknown must give the same address whichever interface of the
  // object is asked.
  EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(app));
  unknown->Release();

  EXPECT_EQ(app->GetCommandLine(nullptr), E_POINTER);
  EXPECT_EQ(app->GetInstanceName(nullptr), E_POINTER);
  BSTR text = nullptr;
  ASSERT_EQ(app->GetCommandLine(&text), S_OK);
  ASSERT_NE(text, nullptr);  // an empty command line is still an allocated text
  EXPECT_EQ(SysStringLen(text), 0u);
  SysFreeString(text);

  // Portable: the names come from this executable's path; the ready event is really there.
  ASSERT_EQ(app->SetPortable(VARIANT_TRUE), S_OK);
  // The portable flag is set before the name is read, because the name depends on it.
  ASSERT_EQ(app->GetInstanceName(&text), S_OK);
  const std::wstring name(text, SysStringLen(text));
  SysFreeString(text);
  EXPECT_EQ(name.rfind(L"MRD:{", 0), 0u);
  // A second handle is opened by name, as another process would do. The zero timeout makes each
  // wait a mere poll: WAIT_TIMEOUT means the event exists but is not signalled yet.
  HANDLE opened = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  EXPECT_NE(opened, nullptr);
  EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  app->SignalReady();
  EXPECT_EQ(WaitForSingleObject(opened, 0), static_cast<DWORD>(WAIT_OBJECT_0));
  // No other instance: the hand-off answers at once.
  const DWORD start = GetTickCount();
  EXPECT_EQ(app->HandOffToRunningInstance(), S_FALSE);
  // Unsigned subtraction gives the right interval even if the tick count wraps between the two
  // reads.
  EXPECT_LT(GetTickCount() - start, 900u);
  app->CloseInstanceEvent();
  // A named event lives until its last handle is closed, so the host's handle and this one must
  // both be gone before opening it by name can fail.
  CloseHandle(opened);
  EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, name.c_str()), nullptr);

  // IDispatch as a tear-off, through the type library embedded in this executable.
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(app->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
  struct NameCase {
    const wchar_t* name;
    HRESULT hr;
    DISPID id;
  };
  // Names match without regard to case. The ids are a contract with late-bound callers: 7 and 6
  // are passed to Invoke directly below.
  const NameCase names[] = {{L"GetCommandLine", S_OK, 1},   {L"getcommandline", S_OK, 1},
                            {L"CancelSaveOnExit", S_OK, 6}, {L"GetInstanceName", S_OK, 7},
                            {L"NoSuchMember", DISP_E_UNKNOWNNAME, -1}};
  for (const NameCase& c : names) {
    LPOLESTR n[] = {const_cast<LPOLESTR>(c.name)};
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, n, 1, LOCALE_USER_DEFAULT, &id), c.hr);
    if (c.hr == S_OK) {
      EXPECT_EQ(id, c.id);
    }
  }
  VARIANT result;
  // VariantInit sets VT_EMPTY, so VariantClear is valid even if Invoke stores no result.
  VariantInit(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  EXPECT_EQ(dispatch->Invoke(7, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_BSTR);
  if (result.vt == VT_BSTR) {
    // The late-bound call gives the same name as the direct one, although the event has been
    // closed in between.
    EXPECT_EQ(std::wstring(result.bstrVal), name);
  }
  VariantClear(&result);
  EXPECT_TRUE(host->Instance().SaveOnExit());
  // This member has no result to give, so the result pointer may be null. Its effect is read from
  // the instance, where SaveOnExit turns from true to false.
  EXPECT_EQ(dispatch->Invoke(6, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
            S_OK);
  EXPECT_FALSE(host->Instance().SaveOnExit());
  dispatch->Release();
  app->Release();
  // The tear-off and the app reference are already released, so this drops the one from QKCreate
  // and the count reaches 0.
  EXPECT_EQ(host->Release(), 0u);
}

// The order dependencies of the process's own table.
TEST(HostWindows, StartupTableKeepsItsOrderDependencies) {
  std::vector<StartupEntry> entries = ProcessStartupEntries();
  // Entries may share a position, as the file streams' lock and the thread slots do at 3. A stable
  // sort keeps their table order, where a plain sort could swap them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StartupEntry& a, const StartupEntry& b) { return a.position < b.position; });
  std::vector<std::string> order;
  for (const StartupEntry& e : entries) order.push_back(e.name);
  const std::vector<std::string> expected = {
      "memory manager attach",        // before everything that allocates, and the processor features
      "file streams' re-open lock",
      "thread slots",                 // before the first slot is taken
      "settings container's globals",  // their tear-down runs after every later one
      "error-facility registry",      // its lock before the first facility registers
      "PDFDocEncoding map lock",
      "PDF library object",
      "filter chain and registry holders",  // after the library object, which makes both kinds
      "auxiliary services",           // its MessageLog before the holders of the services' classes
      "auxiliary services' holders",
      "error facilities 5 and 20",
      "application module",
      "ReserveLowAddressRange",
      "interface holders",
      "colour value's holder",
      "population count",             // after the processor features
      "settings container's holders",
      "settings container's thread slot",
      "PDF library holders",
      "clean-up thread slot",
      "JPEG 2000 message receivers",
      "JPEG decoder tables",          // before any codec runs
  };
  EXPECT_EQ(order, expected);
  for (size_t i = 1; i < entries.size(); ++i) EXPECT_LE(entries[i - 1].position, entries[i].position) << i;
  // The filter holders have the same position 8 as the library object, so nothing but their place
  // in the table puts them after it.
  const std::vector<std::pair<std::string, int>> positions = {
      {"file streams' re-open lock", 3}, {"thread slots", 3},          {"error-facility registry", 5},
      {"PDFDocEncoding map lock", 6},    {"PDF library object", 8},    {"application module", 12},
      {"colour value's holder", 15},     {"clean-up thread slot", 20},   {"auxiliary services' holders", 10},
      {"interface holders", 14},         {"settings container's holders", 17}, {"PDF library holders", 19},
      {"filter chain and registry holders", 8},
  };
  for (const auto& [name, position] : positions) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const StartupEntry& e) { return name == e.name; });
    // The assertion stops the test before the end iterator is dereferenced.
    ASSERT_NE(it, entries.end()) << name;
    EXPECT_EQ(it->position, position) << name;
  }
  // The PDF library's holders, by the step that makes them, in their order.
  const std::vector<std::pair<int, std::vector<const IID*>>> holders = {
      {pdf::kFilterHoldersStep, {&IID_IFilterChain, &IID_IFilterRegistry}},
      {pdf::kPdfHoldersStep,
       {&IID_IPdfLibrary, &IID_ISecurityHandler, &IID_IUnknown, &IID_IPdfDocument, &IID_IFilterReader,
        &IID_IPdfObject, &IID_IFilterWriter, &IID_IDocumentLock, &IID_IStringCipher, &IID_IStreamCipher}},
  };
  for (const auto& [step, iids] : holders) {
    const std::vector<const IID*> made = pdf::PdfHolderInterfaces(step);
    // Equal sizes are required first, so the loop below cannot index past the end of made.
    ASSERT_EQ(made.size(), iids.size()) << step;
    for (size_t i = 0; i < iids.size(); ++i) EXPECT_TRUE(IsEqualGUID(*made[i], *iids[i])) << step << " " << i;
  }
  // These are the positions given above for the same two holder entries, so the table and the step
  // constants have to change together.
  EXPECT_EQ(pdf::kFilterHoldersStep, 8);
  EXPECT_EQ(pdf::kPdfHoldersStep, 19);
}

// One entry of the table once run, with the tear-downs it registered.
struct StartedEntry {
  std::string name;
  // Kept in the order of registration, so the tear-down walks the list backwards.
  std::vector<void (*)()> teardowns;
};

// Runs the table entry by entry, in its order.
std::vector<StartedEntry> StartEntryByEntry() {
  std::vector<StartupEntry> entries = ProcessStartupEntries();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const StartupEntry& a, const StartupEntry& b) { return a.position < b.position; });
  std::vector<StartedEntry> started;
  for (const StartupEntry& e : entries) {
    // The entry is added before it runs, so that started.back() inside the callback is the entry
    // now running.
    started.push_back({e.name, {}});
    // Running a table of one entry at a time shows which entry registered which function. The
    // functions are collected here and called later by the test.
    RunStartupTable({e}, [&](void (*fn)()) { started.back().teardowns.push_back(fn); });
  }
  return started;
}

// The facility is cut out of the full code first: MakeFailure(5, 1) gives facility 5, which reads
// "Codecs" while that facility is registered.
std::string FacilityNameOf(uint32_t code) {
  char name[64];
  GetFacilityNameA(qk::err::FacilityOf(code), code, name, sizeof name);
  return name;
}

TEST(HostWindows, StartupEntriesAndTheirTearDown) {
  std::vector<StartedEntry> started = StartEntryByEntry();
  // The auxiliary services hold the process's MessageLog with one reference.
  AuxServices::ProcessServices& services = AuxServices::Services();
  ASSERT_NE(services.messageLog, nullptr);
  EXPECT_TRUE(services.lock.IsCreated());
  EXPECT_EQ(services.textProvider, nullptr);
  // AddRef answering 2 proves that there was one reference before it. The Release restores that
  // count, so the tear-down still drops the last one.
  EXPECT_EQ(services.messageLog->AddRef(), 2u);
  EXPECT_EQ(services.messageLog->Release(), 1u);
  const auto base = reinterpret_cast<uintptr_t>(ReservedRange());
  ASSERT_NE(base, 0u);
  // Windows starts reservations on 64 KB boundaries, which is 0x10000. The 16 MB range must also
  // end at or below 4 GB, so the highest base accepted is 0xFF000000.
  EXPECT_EQ(base % 0x10000, 0u);
  EXPECT_LE(base + 0x1000000, 0x100000000ull);
  MEMORY_BASIC_INFORMATION info{};
  ASSERT_TRUE(VirtualQuery(ReservedRange(), &info, sizeof info));
  // MEM_RESERVE means that the range takes up address space with no memory committed to it.
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_RESERVE));
  EXPECT_GE(info.RegionSize, 0x1000000u);
  // The first text after start-up knows the built-ins and the two facilities registered at start-up.
  const std::pair<uint32_t, const char*> facilities[] = {
      {qk::err::MakeFailure(0, 1), "Common"},           {qk::err::MakeFailure(1, 1), "Memory subsystem"},
      {qk::err::MakeFailure(2, 0x1001), "IO subsystem"}, {qk::err::MakeFailure(5, 1), "Codecs"},
      {qk::err::MakeFailure(13, 0x1001), "Frame buffer"}, {qk::err::MakeFailure(20, 1), "Pdf Structure Library"},
      {qk::err::FromWindowsError(5), "Operating system"},
  };
  for (const auto& [code, name] : facilities) EXPECT_EQ(FacilityNameOf(code), name) << std::hex << code;
  EXPECT_TRUE(ErrorFacilitiesLive());
  IFilterReader* reader = nullptr;
  ASSERT_EQ(pdf::FilterFactories::Instance().CreateDecoder(pdf::PdfAtoms::Fl, &reader), S_OK);
  reader->Release();
  // The reference is used again after the library object's tear-down, when the registry must be
  // empty but still answer calls.
  pdf::PdfNameRegistry& names = pdf::PdfLibrary::Instance().Registry();
  ASSERT_GE(names.FindOrAdd("QkStartupOnlyName", -1), 0);
  EXPECT_GE(names.Count(), 1);
  // The settings container's last-status slot works from here on.
  qk::settings::SetLastStatus(7);
  EXPECT_EQ(qk::settings::GetLastStatus(), 7u);
  // The clean-up slot holds a block of this thread.
  const uint32_t cleanupSlot = CleanupSlot();
  ASSERT_NE(cleanupSlot, ThreadSlots::kNoSlot);
  // A non-zero value in the slot gives the tear-down something to clear; the check below expects
  // to read 0 afterwards.
  ASSERT_TRUE(ThreadSlots::Set(cleanupSlot, reinterpret_cast<uintptr_t>(qk_malloc(32))));
  // ReservedRange() returns null once torn down, so the address is kept here to ask the system
  // about it later.
  void* range = ReservedRange();

  // Tear-down in reverse order; after each entry's, what it made is gone.
  const std::vector<std::pair<std::string, std::function<void()>>> released = {
      {"clean-up thread slot",
       [&] {
         EXPECT_EQ(CleanupSlot(), ThreadSlots::kNoSlot);
         EXPECT_EQ(ThreadSlots::Get(cleanupSlot), 0u);
         // The freed index is the next one handed out.
         const uint32_t again = ThreadSlots::Alloc(nullptr);
         EXPECT_EQ(again, cleanupSlot);
         // The probe slot is given back, so that the tear-downs still to come find the slots as
         // they were.
         ThreadSlots::Free(again);
       }},
      {"settings container's thread slot", [] { EXPECT_EQ(qk::settings::GetLastStatus(), 0u); }},
      {"ReserveLowAddressRange",
       [&] {
         EXPECT_EQ(ReservedRange(), nullptr);
         ASSERT_TRUE(VirtualQuery(range, &info, sizeof info));
         // MEM_FREE shows that the reservation itself was given back and the address range can be
         // used again.
         EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
       }},
      {"error facilities 5 and 20",
       [] {
         EXPECT_NE(FacilityNameOf(qk::err::MakeFailure(20, 1)), "Pdf Structure Library");
         EXPECT_NE(FacilityNameOf(qk::err::MakeFailure(5, 1)), "Codecs");
         // Facility 2 is built in, so it keeps its name here and loses it only when the registry
         // itself is torn down.
         EXPECT_EQ(FacilityNameOf(qk::err::MakeFailure(2, 0x1001)), "IO subsystem");
       }},
      {"auxiliary services",
       [&] {
         EXPECT_EQ(services.messageLog, nullptr);
         EXPECT_FALSE(services.lock.IsCreated());
       }},
      {"PDF library object",
       [&] {
         // The same call returned S_OK after start-up. Now the lookup finds no factory and reports
         // an unknown filter.
         EXPECT_EQ(pdf::FilterFactories::Instance().CreateDecoder(pdf::PdfAtoms::Fl, &reader),
                   pdf::kUnknownStreamFilter);
         EXPECT_EQ(names.Count(), 0);
         EXPECT_EQ(names.Find("QkStartupOnlyName", -1), -1);
       }},
      {"error-facility registry",
       [] {
         EXPECT_FALSE(ErrorFacilitiesLive());
         EXPECT_NE(FacilityNameOf(qk::err::MakeFailure(2, 0x1001)), "IO subsystem");
       }},
      {"settings container's globals", [] { EXPECT_EQ(qk::settings::NullItemSlot().load(), nullptr); }},
      {"thread slots", [] { EXPECT_EQ(ThreadSlots::Alloc(nullptr), ThreadSlots::kNoSlot); }},
  };
  // Checks are matched to entries by name, so a renamed entry would silently skip its check.
  // Comparing this count with the size of the list catches that.
  size_t checked = 0;
  for (auto it = started.rbegin(); it != started.rend(); ++it) {
    // The function registered last runs first, within an entry as well as across entries, as with
    // atexit.
    for (auto fn = it->teardowns.rbegin(); fn != it->teardowns.rend(); ++fn) (*fn)();
    for (const auto& [name, check] : released) {
      if (name != it->name) continue;
      SCOPED_TRACE(name);
      check();
      ++checked;
    }
  }
  EXPECT_EQ(checked, released.size());

  // The table runs again after its tear-down, as in a second start of the same process image.
  started = StartEntryByEntry();
  EXPECT_EQ(FacilityNameOf(qk::err::MakeFailure(20, 1)), "Pdf Structure Library");
  // Alloc returned kNoSlot after the tear-down, so a real index here shows that the slot table was
  // made anew.
  EXPECT_NE(ThreadSlots::Alloc(nullptr), ThreadSlots::kNoSlot);
  ASSERT_EQ(pdf::FilterFactories::Instance().CreateDecoder(pdf::PdfAtoms::Fl, &reader), S_OK);
  reader->Release();
  // The value differs from the 7 of the first run, so a leftover could not pass for a working
  // slot.
  qk::settings::SetLastStatus(9);
  EXPECT_EQ(qk::settings::GetLastStatus(), 9u);
}

}  // namespace
}  // namespace qk::host::win
