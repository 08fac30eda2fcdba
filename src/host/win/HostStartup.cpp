#include "host/win/HostStartup.h"

#include "auxsvc/AuxTypeInfo.h"
#include "codecs/filters/ImageFilterRegistry.h"
#include "codecs/jpeg/JpegTables.h"
#include "codecs/jpx/JpxMessages.h"
#include "com/AuxServices.h"
#include "com/ErrorFacility.h"
#include "com/TypeInfoHolders.h"
#include "host/HostLogic.h"
#include "host/win/HostApplication.h"
#include "pdf/document/PdfTypeInfo.h"
#include "pdf/filters/FilterFactories.h"
#include "qkcrt/QKBitSet.h"
#include "qkcrt/QKMemory.h"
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
  settings::CreateSettingsTypeInfoHolders();
  HostApplication::TypeInfo();
}

// The library, document, object and document-lock interfaces.
void MakePdfHolders(const TeardownRegistrar&) { pdf::CreatePdfTypeInfoHolders(); }

// The PDF library object's place: until that object exists, its table of stream-filter factories with
// the built-in filters registered, and the image filters over them.
void RegisterPdfFilters(const TeardownRegistrar& registerTeardown) {
  pdf::FilterFactories::Instance().RegisterBuiltins();
  codecs::RegisterImageFilters();
  registerTeardown([] { pdf::FilterFactories::Instance().ReleaseAll(); });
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
      {settings::kGlobalsTeardownStep, "settings container's globals", RegisterSettingsGlobalsTeardown},
      {8, "PDF library filter factories", RegisterPdfFilters},
      {9, "auxiliary services", SetUpAuxServices},
      {com::kAuxServicesHoldersStep, "auxiliary services' holders", MakeAuxServicesHolders},
      {11, "error facilities 5 and 20", RegisterFacilities},
      {13, "ReserveLowAddressRange", ReserveLowAddressRange},
      {com::kInterfaceHoldersStep, "interface holders", MakeInterfaceHolders},
      {16, "population count", ChoosePopCount},
      {settings::kThreadSlotStep, "settings container's thread slot", AllocSettingsThreadSlot},
      {pdf::kPdfHoldersStep, "PDF library holders", MakePdfHolders},
      {21, "JPEG 2000 message receivers", PrepareJpxMessageSinks},
      {22, "JPEG decoder tables", PrepareJpegTables},
  };
  return entries;
}

void* ReservedRange() { return g_reservedRange; }

}  // namespace qk::host::win
