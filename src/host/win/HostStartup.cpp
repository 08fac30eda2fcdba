#include "host/win/HostStartup.h"

#include "auxsvc/AuxTypeInfo.h"
#include "codecs/filters/ImageFilterRegistry.h"
#include "codecs/jpeg/JpegTables.h"
#include "codecs/jpx/JpxMessages.h"
#include "com/AuxServices.h"
#include "com/ErrorFacility.h"
#include "com/QKComModule.h"
#include "com/TypeInfoHolders.h"
#include "host/HostLogic.h"
#include "host/win/HostApplication.h"
#include "io/FileStreams.h"
#include "pdf/document/PdfLibraryObject.h"
#include "pdf/document/PdfTypeInfo.h"
#include "pdf/objects/PdfText.h"
#include "qkcrt/QKBitSet.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/ThreadSlots.h"
#include "settings/automation/SettingsTypeInfo.h"
#include "settings/items/DataItem.h"
#include "settings/items/NullDataItem.h"
#include "settings/items/ObjectClassRegistry.h"
#include "settings/items/SettingsGlobals.h"

#include <windows.h>

namespace qk::host::win {
namespace {

void* g_reservedRange = nullptr;

void ReleaseReservedRange() {
  if (g_reservedRange) {
    VirtualFree(g_reservedRange, 0, MEM_RELEASE);
    g_reservedRange = nullptr;
  }
}

void ReserveLowAddressRange(const TeardownRegistrar& registerTeardown) {
  static const uint64_t granularity = [] {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return static_cast<uint64_t>(info.dwAllocationGranularity);
  }();
  const uint64_t base = FindAndReserveLowRange(
      granularity,
      [](uint64_t address, RegionInfo* out) {
        MEMORY_BASIC_INFORMATION info{};
        if (!VirtualQuery(reinterpret_cast<void*>(address), &info, sizeof info)) return false;
        out->base = reinterpret_cast<uintptr_t>(info.BaseAddress);
        out->size = info.RegionSize;
        out->free = info.State == MEM_FREE;
        return true;
      },
      [](uint64_t address, uint64_t size) {
        return VirtualAlloc(reinterpret_cast<void*>(address), size, MEM_RESERVE, PAGE_READWRITE) ==
               reinterpret_cast<void*>(address);
      });
  g_reservedRange = reinterpret_cast<void*>(base);
  registerTeardown(ReleaseReservedRange);
}

// The memory manager attaches to the process's shared state on its first allocation (and
// registers its detach then, so that it runs after every later tear-down).
void AttachMemoryManager(const TeardownRegistrar&) { qk_free(qk_malloc(16)); }

// The lock lives until exit; the file streams take it only on a re-open after a read fault.
void PrepareFileReopenLock(const TeardownRegistrar&) { io::PrepareReopenLock(); }

// Empty maps, queue and lock; freed at exit after every slot taken later (values not disposed of).
void SetUpThreadSlots(const TeardownRegistrar& registerTeardown) {
  ThreadSlots::SetUp();
  registerTeardown(ThreadSlots::TearDown);
}

// Its lock, language 0 and the built-ins pending; freed after the facilities registered later are gone.
void SetUpErrorFacilityRegistry(const TeardownRegistrar& registerTeardown) {
  com::SetUpErrorFacilities();
  registerTeardown(com::TearDownErrorFacilities);
}

// Only the lock: the map is built on the first encoding.
void PreparePdfDocEncodingLock(const TeardownRegistrar&) { pdf::PdfDocEncodingReverseMap::PrepareLock(); }

void RegisterFacilities(const TeardownRegistrar& registerTeardown) {
  qk::err::RegisterStartupFacilities();
  registerTeardown([] { qk::err::UnregisterStartupFacilities(); });
}

// Its critical section, no text provider and the process's MessageLog (one reference, released at exit).
void SetUpAuxServices(const TeardownRegistrar& registerTeardown) {
  AuxServices::SetUpServices();
  registerTeardown(AuxServices::TearDownServices);
}

// The holders of the table made at these steps; their caches go with the module's termination.
void MakeAuxServicesHolders(const TeardownRegistrar&) {
  com::CreateTypeInfoHolders(com::kAuxServicesHoldersStep);
  auxsvc::CreateAuxTypeInfoHolders();
}

void MakeInterfaceHolders(const TeardownRegistrar&) {
  com::CreateTypeInfoHolders(com::kInterfaceHoldersStep);
  HostApplication::TypeInfo();
}

// The template library's, the store's and the item's.
void MakeSettingsHolders(const TeardownRegistrar&) { settings::CreateSettingsTypeInfoHolders(); }

// The filter chain's and the filter registry's interfaces, after the library object that makes both.
void MakeFilterHolders(const TeardownRegistrar&) { pdf::CreatePdfTypeInfoHolders(pdf::kFilterHoldersStep); }

// The library, security handler, encryption parameters, document, filter reader, object, filter writer,
// document lock and cipher interfaces.
void MakePdfHolders(const TeardownRegistrar&) { pdf::CreatePdfTypeInfoHolders(pdf::kPdfHoldersStep); }

// The PDF library object with the built-in filters registered, and the image filters over them.
void SetUpPdfLibrary(const TeardownRegistrar& registerTeardown) {
  pdf::PdfLibraryObject::SetUp();
  codecs::RegisterImageFilters();
  registerTeardown(pdf::PdfLibraryObject::TearDown);
}

// The COM module record already counts the objects of the steps before; the application module's
// record of the threads' message loops and its lock.
void MakeApplicationModule(const TeardownRegistrar&) {
  com::QKComModule::Instance();
  ApplicationLoops();
}

void MakeColorValueHolder(const TeardownRegistrar&) { auxsvc::CreateColorValueHolder(); }

// Disposes of the block a thread leaves in the clean-up slot when it ends.
class FreeBlockCleanup final : public ThreadSlotCleanup {
 public:
  void Dispose(uintptr_t value) override { qk_free(reinterpret_cast<void*>(value)); }
};
constinit FreeBlockCleanup g_freeBlockCleanup;
uint32_t g_cleanupSlot = ThreadSlots::kNoSlot;

void FreeCleanupSlot() {
  if (g_cleanupSlot == ThreadSlots::kNoSlot) return;
  ThreadSlots::Free(g_cleanupSlot);
  g_cleanupSlot = ThreadSlots::kNoSlot;
}

void AllocCleanupSlot(const TeardownRegistrar& registerTeardown) {
  g_cleanupSlot = ThreadSlots::Alloc(&g_freeBlockCleanup);
  registerTeardown(FreeCleanupSlot);
}

// The JPEG 2000 adapters' message receivers, reset at exit.
void PrepareJpxMessageSinks(const TeardownRegistrar& registerTeardown) {
  codecs::PrepareJpxMessageSinks();
  registerTeardown(codecs::ResetJpxMessageSinks);
}

// The JPEG decoder's colour-conversion and standard Huffman tables, before any codec runs.
void PrepareJpegTables(const TeardownRegistrar&) { codecs::PrepareJpegTables(); }

// After the processor-feature detection, which the first use of the feature word runs.
void ChoosePopCount(const TeardownRegistrar&) { qk::bitset::ActivePopCount(); }

// Registered early so that they run late: the null item and the object-class table outlive every
// other user of the settings container.
void RegisterSettingsGlobalsTeardown(const TeardownRegistrar& registerTeardown) {
  registerTeardown(settings::TearDownNullItem);
  registerTeardown(settings::TearDownObjectClasses);
}

// The calling threads' last status of item conversions.
void AllocSettingsThreadSlot(const TeardownRegistrar& registerTeardown) {
  settings::SetUpLastStatusSlot();
  registerTeardown(settings::TearDownLastStatusSlot);
}

}  // namespace

const std::vector<StartupEntry>& ProcessStartupEntries() {
  static const std::vector<StartupEntry> entries = {
      {2, "memory manager attach", AttachMemoryManager},
      {3, "file streams' re-open lock", PrepareFileReopenLock},
      {3, "thread slots", SetUpThreadSlots},
      {settings::kGlobalsTeardownStep, "settings container's globals", RegisterSettingsGlobalsTeardown},
      {5, "error-facility registry", SetUpErrorFacilityRegistry},
      {6, "PDFDocEncoding map lock", PreparePdfDocEncodingLock},
      {8, "PDF library object", SetUpPdfLibrary},
      {pdf::kFilterHoldersStep, "filter chain and registry holders", MakeFilterHolders},
      {9, "auxiliary services", SetUpAuxServices},
      {com::kAuxServicesHoldersStep, "auxiliary services' holders", MakeAuxServicesHolders},
      {11, "error facilities 5 and 20", RegisterFacilities},
      {12, "application module", MakeApplicationModule},
      {13, "ReserveLowAddressRange", ReserveLowAddressRange},
      {com::kInterfaceHoldersStep, "interface holders", MakeInterfaceHolders},
      {15, "colour value's holder", MakeColorValueHolder},
      {16, "population count", ChoosePopCount},
      {settings::kHoldersStep, "settings container's holders", MakeSettingsHolders},
      {settings::kThreadSlotStep, "settings container's thread slot", AllocSettingsThreadSlot},
      {pdf::kPdfHoldersStep, "PDF library holders", MakePdfHolders},
      {20, "clean-up thread slot", AllocCleanupSlot},
      {21, "JPEG 2000 message receivers", PrepareJpxMessageSinks},
      {22, "JPEG decoder tables", PrepareJpegTables},
  };
  return entries;
}

void* ReservedRange() { return g_reservedRange; }

uint32_t CleanupSlot() { return g_cleanupSlot; }

ApplicationMessageLoops& ApplicationLoops() {
  static ApplicationMessageLoops loops;
  return loops;
}

}  // namespace qk::host::win
