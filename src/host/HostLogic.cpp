/*
 * Holds the host's rules as functions that keep no state between calls; system services come in as
 * callbacks. The version check runs from CheckDllVersion through ReadDllVersion to FindExportRva,
 * which walks the headers of a mapped module and tests ranges with ImageView before reading them.
 * The range scan at the end drives its query and reserve callbacks upward through the address
 * space.
 */
#include "host/HostLogic.h"

#include <cstring>
#include <limits>

namespace qk::host {

// "C:\App\a.exe" becomes "C__APP_A.EXE". Windows treats a backslash in an event name as a
// namespace separator, so none may remain.
std::u16string MakePathKey(std::u16string_view exePath, const std::function<void(std::u16string&)>& upperCase) {
  std::u16string key(exePath);
  if (upperCase) upperCase(key);
  for (char16_t& c : key) {
    if (c == u'\\' || c == u':') c = u'_';
  }
  return key;
}

InstanceNames MakeInstanceNames(bool portable, std::u16string_view pathKey) {
  InstanceNames names;
  if (portable) {
    names.readyEvent = u"MRD:{" + std::u16string(pathKey) + u"}";
    names.presenceEvent = u"MRD:{2_" + std::u16string(pathKey) + u"}";
    // The window class repeats the event name, so each executable path has its own set and copies
    // in different folders do not find each other.
    names.windowClass = names.readyEvent;
  } else {
    names.readyEvent = kInstalledReadyEventName;
    names.presenceEvent = kInstalledPresenceEventName;
    names.windowClass = kInstalledWindowClass;
  }
  return names;
}

std::optional<std::vector<char16_t>> BuildHandOffPayload(std::u16string_view commandLine,
                                                         std::u16string_view currentDirectory) {
  // A command line of 2 units with the directory "C:\" needs 3 + 4 = 7 units.
  const size_t units = commandLine.size() + 1 + (currentDirectory.empty() ? 0 : currentDirectory.size() + 1);
  // Dividing the limit avoids a product that could itself overflow.
  if (units > std::numeric_limits<uint32_t>::max() / sizeof(char16_t)) return std::nullopt;
  std::vector<char16_t> body;
  body.reserve(units);
  body.insert(body.end(), commandLine.begin(), commandLine.end());
  body.push_back(0);
  if (!currentDirectory.empty()) {
    body.insert(body.end(), currentDirectory.begin(), currentDirectory.end());
    body.push_back(0);
  }
  return body;
}

std::u16string WithTrailingSeparator(std::u16string_view folder) {
  std::u16string out(folder);
  if (!out.empty() && out.back() != u'\\' && out.back() != u'/') out.push_back(u'\\');
  return out;
}

std::u16string FolderOfPath(std::u16string_view path) {
  // Only a backslash counts as a separator here; a forward slash stays part of the name.
  const size_t cut = path.rfind(u'\\');
  if (cut == std::u16string_view::npos) return {};
  return std::u16string(path.substr(0, cut + 1));
}

bool IdleDueAfter(uint32_t message) {
  switch (message) {
    // These messages can arrive in a steady stream, and idle work after each of them would hardly
    // ever stop.
    case 0x0200:  // WM_MOUSEMOVE
    case 0x00A0:  // WM_NCMOUSEMOVE
    case 0x000F:  // WM_PAINT
    case 0x0118:  // system timer
      return false;
    default:
      return true;
  }
}

std::u16string FormatWithName(std::u16string_view pattern, std::u16string_view name) {
  std::u16string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Near the end compare sees a shorter piece, which simply does not match. The inserted name is
    // not scanned again, so a "%ls" inside it stays as it is.
    if (pattern.compare(i, 3, u"%ls") == 0) {
      out.append(name);
      i += 2;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

std::u16string FormatInserts(std::u16string_view pattern, std::u16string_view text, int32_t number) {
  std::u16string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 5, u"%1!s!") == 0) {
      out.append(text);
      // Together with the loop's own step this passes the five characters of the insert.
      i += 4;
    } else if (pattern.compare(i, 5, u"%2!d!") == 0) {
      const std::string digits = std::to_string(number);
      out.append(digits.begin(), digits.end());
      i += 4;
    } else {
      out.push_back(pattern[i]);
    }
  }
  return out;
}

std::u16string StartFailureText(const std::optional<std::u16string>& coreText) {
  std::u16string text = (coreText && !coreText->empty()) ? *coreText : std::u16string(kMsgFatalError);
  text += kMsgReinstallSuffix;
  return text;
}

std::u16string SaveFailureText(std::u16string_view coreText) {
  std::u16string text = kMsgSaveFailed;
  if (!coreText.empty()) {
    text += u"\n\n";
    text.append(coreText);
  }
  return text;
}

bool ShouldReportSaveFailure(HResult saveHr, HResult initHr, const std::function<bool()>& portableNow) {
  // initHr has to be exactly kS_OK, so a start that ended with kS_FALSE reports nothing either.
  return saveHr < 0 && saveHr != kE_INVALIDARG && initHr == kS_OK && !portableNow();
}

namespace {

// Bounds-checked little-endian reads from the image.
struct ImageView {
  const uint8_t* data;
  size_t size;
  // Compares with the space left instead of adding, so a huge offset or length cannot wrap: with
  // size 100, offset 98 leaves 2 and a length of 4 fails.
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
  // The caller has to test the range with Has first. memcpy is used because the offset may be
  // unaligned.
  uint32_t U32(uint64_t offset) const {
    uint32_t v;
    std::memcpy(&v, data + offset, 4);
    return v;
  }
  uint16_t U16(uint64_t offset) const {
    uint16_t v;
    std::memcpy(&v, data + offset, 2);
    return v;
  }
};

constexpr uint32_t kMaxExportNames = 1u << 20;

}  // namespace

// The path is DOS header, PE header, optional header, first data directory, export directory and
// its three tables. RVAs serve directly as offsets because the sections lie at their virtual
// addresses.
uint32_t FindExportRva(const uint8_t* image, size_t imageSize, std::string_view name) {
  if (image == nullptr) return 0;
  const ImageView v{image, imageSize};
  if (!v.Has(0, 0x40) || v.U16(0) != 0x5A4D) return 0;  // "MZ"
  const uint32_t pe = v.U32(0x3C);
  if (!v.Has(pe, 24) || v.U32(pe) != 0x00004550) return 0;  // "PE\0\0"
  const uint16_t optionalSize = v.U16(pe + 20);
  const uint64_t opt = uint64_t(pe) + 24;
  if (!v.Has(opt, 2)) return 0;
  const uint16_t magic = v.U16(opt);
  uint64_t dirOffset;
  if (magic == 0x20B) dirOffset = opt + 112;       // PE32+
  else if (magic == 0x10B) dirOffset = opt + 96;   // PE32
  else return 0;
  // The directory entry has to lie within the declared optional header, which takes at least 120
  // bytes for PE32+ and 104 for PE32.
  if (dirOffset + 8 > opt + optionalSize || !v.Has(dirOffset, 8)) return 0;
  const uint32_t exportRva = v.U32(dirOffset);
  const uint32_t exportSize = v.U32(dirOffset + 4);
  if (exportRva == 0 || !v.Has(exportRva, 40)) return 0;
  const uint32_t functionCount = v.U32(exportRva + 20);
  const uint32_t nameCount = v.U32(exportRva + 24);
  const uint32_t functions = v.U32(exportRva + 28);
  const uint32_t names = v.U32(exportRva + 32);
  const uint32_t ordinals = v.U32(exportRva + 36);
  if (nameCount > kMaxExportNames || functionCount > kMaxExportNames) return 0;
  if (!v.Has(names, uint64_t(nameCount) * 4) || !v.Has(ordinals, uint64_t(nameCount) * 2) ||
      !v.Has(functions, uint64_t(functionCount) * 4)) {
    return 0;
  }
  for (uint32_t i = 0; i < nameCount; ++i) {
    const uint32_t nameRva = v.U32(names + uint64_t(i) * 4);
    // The extra byte is the closing zero, tested below so that a longer name with the same
    // beginning does not match. An entry reaching past the image is skipped, not treated as an
    // error.
    if (!v.Has(nameRva, name.size() + 1)) continue;
    if (std::memcmp(image + nameRva, name.data(), name.size()) != 0 || image[nameRva + name.size()] != 0) continue;
    // Entry i of the ordinal table belongs to name i and holds the index into the function table.
    const uint16_t index = v.U16(ordinals + uint64_t(i) * 2);
    if (index >= functionCount) return 0;
    const uint32_t rva = v.U32(functions + uint64_t(index) * 4);
    // An address inside the export directory is a forwarder text, not data of this module.
    if (rva >= exportRva && uint64_t(rva) < uint64_t(exportRva) + exportSize) return 0;
    return rva;
  }
  return 0;
}

DllVersionResult ReadDllVersion(const uint8_t* image, size_t imageSize, DllVersionFields* out) {
  const ImageView v{image, imageSize};
  // Tested here as well because FindExportRva returns 0 both for a bad image and for an absent
  // export. Damage it finds beyond the DOS header therefore comes out as Missing.
  if (image == nullptr || !v.Has(0, 0x40) || v.U16(0) != 0x5A4D) return DllVersionResult::Malformed;
  const uint32_t rva = FindExportRva(image, imageSize, kExportDllVersion);
  if (rva == 0) return DllVersionResult::Missing;
  if (!v.Has(rva, 16)) return DllVersionResult::Malformed;
  DllVersionFields f{v.U32(rva + 4), v.U32(rva + 8), v.U32(rva + 12)};
  // Filled on a mismatch too, so the caller can show the version found.
  if (out) *out = f;
  const bool match = f.major == kCoreVersionMajor && f.minor == kCoreVersionMinor && f.build == kCoreVersionBuild;
  return match ? DllVersionResult::Ok : DllVersionResult::Mismatch;
}

DllVersionResult CheckDllVersion(const uint8_t* image, size_t imageSize) {
  return ReadDllVersion(image, imageSize, nullptr);
}

uint64_t FindAndReserveLowRange(uint64_t granularity, const QueryRegionFn& query, const ReserveFn& reserve) {
  // Zero would break the rounding division below.
  if (granularity == 0) return 0;
  uint64_t address = granularity;
  while (address + kReservedRangeSize <= kReservedRangeLimit) {
    RegionInfo region;
    if (!query(address, &region)) return 0;
    const uint64_t end = region.base + region.size;
    if (end <= address) return 0;  // a query that does not move forward would loop for ever
    // Measured from the address itself: the region may have started below it.
    if (region.free && end - address >= kReservedRangeSize && reserve(address, kReservedRangeSize)) return address;
    if (end > kReservedRangeLimit) return 0;  // past the 4 GB line (and rounding it could wrap)
    // Rounds up to the next multiple: with a granularity of 0x10000, an end of 0x13000 continues
    // at 0x20000.
    address = (end + granularity - 1) / granularity * granularity;
  }
  return 0;
}

}  // namespace qk::host
