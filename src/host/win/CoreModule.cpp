/*
 * Loads the core only after its version record passed a check on a mapping that runs no code, then
 * talks to its instance by slot number. A session collects the service, file and settings pointers
 * through the Open methods, passes the storages on in Initialize and drops the pointers there or
 * in ReleaseFiles. The instance itself is given up only by Release; the destructor does not cover
 * it.
 */
#include "host/win/CoreModule.h"

#include "host/HostLogic.h"
#include "host/win/WinText.h"

#include <cstring>

namespace qk::host::win {

namespace {

// Method positions in the core's tables.
enum Slot : int {
  // Zero-based positions that must match the core's layout exactly; slot 2 is Release in every COM
  // object. kGetFileSystem belongs to the file service and kOpenFile to the file system, the
  // remaining ones to the instance.
  kRelease = 2,
  kNotify = 6,
  kOpenRegistryStorage = 8,
  kInitialize = 9,
  kShutdown = 11,
  kGetService = 28,
  kGetString = 39,
  kIsPortable = 41,
  kGetErrorText = 51,
  kSetReservedAddressRange = 127,
  kGetFileSystem = 7,
  kOpenFile = 19,
};

// {F4C199F2-0F2A-4E4A-80C9-F5B36D96F527}
constexpr IID kIID_CoreFileService = {0xF4C199F2, 0x0F2A, 0x4E4A, {0x80, 0xC9, 0xF5, 0xB3, 0x6D, 0x96, 0xF5, 0x27}};

// The function type is built from the argument types as passed, so each argument must already have
// the exact type the method expects. That is why callers cast null pointers and short values: a
// bare nullptr would be passed as its own type.
template <class R, class... Args>
R Call(IUnknown* object, int slot, Args... args) {
  void** table = *reinterpret_cast<void***>(object);
  return reinterpret_cast<R(STDMETHODCALLTYPE*)(IUnknown*, Args...)>(table[slot])(object, args...);
}

// Clears the caller's pointer, so a second release of the same member does nothing.
void ReleaseAndClear(IUnknown*& object) {
  if (object) {
    Call<ULONG>(object, kRelease);
    object = nullptr;
  }
}

// Takes over the string and frees it. The stored length is used, so embedded nulls survive; a null
// BSTR gives an empty text.
std::u16string TakeBstr(BSTR text) {
  std::u16string out = text ? U(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return out;
}

// Size of the mapped image, read from its header; 0 when the header is not a PE header.
size_t MappedImageSize(const uint8_t* base) {
  uint32_t peOffset;
  std::memcpy(&peOffset, base + 0x3C, 4);
  // SizeOfImage lies 24 + 56 bytes past the start of the PE header and is 4 bytes long. The
  // largest accepted offset is 4096 - 84 = 4012, so the read ends at or before byte 4096, within
  // the first page.
  if (base[0] != 'M' || base[1] != 'Z' || peOffset > 0x1000 - 24 - 60) return 0;
  uint32_t sizeOfImage;
  std::memcpy(&sizeOfImage, base + peOffset + 24 + 56, 4);
  // Every page the header claims must belong to this one mapping.
  for (uintptr_t at = reinterpret_cast<uintptr_t>(base); at < reinterpret_cast<uintptr_t>(base) + sizeOfImage;) {
    MEMORY_BASIC_INFORMATION info{};
    if (!VirtualQuery(reinterpret_cast<void*>(at), &info, sizeof info) || info.AllocationBase != base ||
        info.State != MEM_COMMIT) {
      return 0;
    }
    at = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
  }
  return sizeOfImage;
}

}  // namespace

HMODULE LoadCoreModule(const std::u16string& path) {
  // Held open with read sharing only: nobody can replace the file between check and load.
  HANDLE file = CreateFileW(W(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  HMODULE module = nullptr;
  HMODULE image = LoadLibraryExW(W(path), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE | LOAD_LIBRARY_AS_DATAFILE);
  if (image) {
    // The loader marks handles of data mappings in their two lowest bits; clearing them gives the
    // base address.
    const auto* base = reinterpret_cast<const uint8_t*>(reinterpret_cast<uintptr_t>(image) & ~uintptr_t{3});
    const size_t size = MappedImageSize(base);
    const bool accepted = size != 0 && CheckDllVersion(base, size) == DllVersionResult::Ok;
    FreeLibrary(image);
    if (accepted) {
      module = LoadLibraryExW(W(path), nullptr, 0);
    } else {
      SetLastError(ERROR_REVISION_MISMATCH);
    }
  }
  // CloseHandle may change the last error, so the code is saved and put back for the caller.
  const DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  return module;
}

WinCoreSession::~WinCoreSession() {
  ReleaseFiles();
  ReleaseAndClear(settings_);
  ReleaseAndClear(fileService_);
  ReleaseAndClear(service_);
}

void WinCoreSession::SetReservedAddressRange(void* base, uint64_t size) {
  Call<HRESULT>(instance_, kSetReservedAddressRange, base, static_cast<size_t>(size));
}

HResult WinCoreSession::Notify(int code, std::array<uint8_t, 16>& record) {
  return Call<HRESULT>(instance_, kNotify, code, static_cast<void*>(record.data()), static_cast<void*>(nullptr),
                       static_cast<short>(0), static_cast<void*>(nullptr), static_cast<void*>(nullptr),
                       static_cast<void*>(nullptr), static_cast<void*>(nullptr));
}

std::optional<std::u16string> WinCoreSession::GetString(int kind, int option1, int option2) {
  BSTR text = nullptr;
  Call<HRESULT>(instance_, kGetString, kind, option1, option2, &text);
  if (!text) return std::nullopt;
  return TakeBstr(text);
}

bool WinCoreSession::IsPortable() {
  VARIANT_BOOL portable = VARIANT_FALSE;
  Call<HRESULT>(instance_, kIsPortable, &portable);
  return portable != 0;
}

bool WinCoreSession::OpenFileSystem() {
  // Each link is used only when the core supplied it.
  Call<HRESULT>(instance_, kGetService, W(kFileServiceName), &service_);
  if (service_) service_->QueryInterface(kIID_CoreFileService, reinterpret_cast<void**>(&fileService_));
  if (fileService_) Call<HRESULT>(fileService_, kGetFileSystem, &fileSystem_);
  return fileSystem_ != nullptr;
}

void WinCoreSession::OpenFile(Storage slot, std::u16string_view path) {
  if (!fileSystem_) return;
  IUnknown** target = slot == Storage::History ? &history_ : slot == Storage::Thumbnails ? &thumbnails_ : &settings_;
  // The core writes a new pointer into the slot, so the old one must be released first.
  ReleaseAndClear(*target);
  const std::u16string p(path);
  Call<HRESULT>(fileSystem_, kOpenFile, W(p), static_cast<void*>(nullptr), static_cast<void*>(nullptr), target);
}

void WinCoreSession::OpenRegistryStorage(std::u16string_view path) {
  ReleaseAndClear(settings_);
  const std::u16string p(path);
  Call<HRESULT>(instance_, kOpenRegistryStorage, W(p), &settings_);
}

HResult WinCoreSession::Initialize(HostInstance&) {
  // The core gets the COM interface stored at construction; the HostInstance argument is not used.
  const HRESULT hr = Call<HRESULT>(instance_, kInitialize, host_, static_cast<void*>(nullptr), settings_, history_,
                                   thumbnails_, 0, static_cast<void*>(nullptr));
  ReleaseAndClear(settings_);
  ReleaseAndClear(fileService_);
  ReleaseAndClear(service_);
  return hr;
}

std::u16string WinCoreSession::GetErrorText(HResult code) {
  BSTR text = nullptr;
  Call<HRESULT>(instance_, kGetErrorText, static_cast<HRESULT>(code), 0, &text);
  return TakeBstr(text);
}

// Also makes HasFileSystem answer false from here on.
void WinCoreSession::ReleaseFiles() {
  ReleaseAndClear(fileSystem_);
  ReleaseAndClear(history_);
  ReleaseAndClear(thumbnails_);
}

void WinCoreSession::Shutdown() { Call<HRESULT>(instance_, kShutdown, 0); }

void WinCoreSession::Release() { ReleaseAndClear(instance_); }

}  // namespace qk::host::win
