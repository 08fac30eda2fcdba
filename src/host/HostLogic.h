// Pure decision helpers of the host: names, hand-off payload, message texts, idle rule,
// version record, address-range scan. No operating-system calls here.
#pragma once

#include "host/HostText.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qk::host {

// Executable path made into a name fragment: upper-cased (by the caller's routine), every
// backslash and colon replaced by an underscore.
std::u16string MakePathKey(std::u16string_view exePath, const std::function<void(std::u16string&)>& upperCase);

struct InstanceNames {
  std::u16string readyEvent;
  std::u16string presenceEvent;
  std::u16string windowClass;
};
InstanceNames MakeInstanceNames(bool portable, std::u16string_view pathKey);

// The WM_COPYDATA body: command line and its zero, then the current directory and its zero
// when there is one. Returns nothing when the body would not fit the message's 32-bit size.
std::optional<std::vector<char16_t>> BuildHandOffPayload(std::u16string_view commandLine,
                                                         std::u16string_view currentDirectory);

// Folder with a trailing backslash (an empty folder stays empty).
std::u16string WithTrailingSeparator(std::u16string_view folder);
// Full path cut after its last backslash (the backslash kept); empty when there is none.
std::u16string FolderOfPath(std::u16string_view path);

// Whether idle processing becomes due again after this message.
bool IdleDueAfter(uint32_t message);

// Replaces "%ls" by the argument (the host's own load messages).
std::u16string FormatWithName(std::u16string_view pattern, std::u16string_view name);
// The two inserts of the temporary-folder messages: "%1!s!" text and "%2!d!" signed number.
std::u16string FormatInserts(std::u16string_view pattern, std::u16string_view text, int32_t number);

// Text of the failure box at start-up: the core's text for the code when it has one, else "Fatal error.".
std::u16string StartFailureText(const std::optional<std::u16string>& coreText);
// Text of the save-failure box.
std::u16string SaveFailureText(std::u16string_view coreText);
// Whether a failed save at exit is reported; the portable state is asked for only when it decides.
bool ShouldReportSaveFailure(HResult saveHr, HResult initHr, const std::function<bool()>& portableNow);

// Version record of a module, read from its image layout (sections at their virtual addresses).
enum class DllVersionResult { Ok, Mismatch, Missing, Malformed };
struct DllVersionFields {
  uint32_t major = 0, minor = 0, build = 0;
};
DllVersionResult ReadDllVersion(const uint8_t* image, size_t imageSize, DllVersionFields* out);
DllVersionResult CheckDllVersion(const uint8_t* image, size_t imageSize);
// Address of a named export inside the image (RVA), or 0; forwarded exports count as absent.
uint32_t FindExportRva(const uint8_t* image, size_t imageSize, std::string_view name);

// One region as the address-space query reports it.
struct RegionInfo {
  uint64_t base = 0;
  uint64_t size = 0;
  bool free = false;
};
using QueryRegionFn = std::function<bool(uint64_t address, RegionInfo* out)>;
using ReserveFn = std::function<bool(uint64_t address, uint64_t size)>;
// First 16 MB range below 4 GB that can be reserved, scanning up from the allocation granularity; 0 for none.
uint64_t FindAndReserveLowRange(uint64_t granularity, const QueryRegionFn& query, const ReserveFn& reserve);

}  // namespace qk::host
