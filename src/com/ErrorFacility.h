// Status codes and their texts.
//
// A code is 32 bits: severity in bits 30-31 ("Success", "Warning", "Error", "Failure"), bit 25 on
// the system's own codes, the facility in bits 16-24 and the code within the facility in bits 0-15.
// Own failures read 0x82000000 + (facility << 16) + code. Windows errors travel in facility 511
// (0x83FF0000 | error). Facilities register a name and a message table; every other code takes its
// text from the operating system's message tables.
#pragma once

#include <cstdint>

#include "qkcrt/QKString.h"

namespace qk::com {

#pragma pack(push, 4)
struct ErrorMessageEntry {
  uint32_t code;     // the low 16 bits of the codes it describes
  const char* text;  // 8-bit, ANSI code page
};
#pragma pack(pop)
static_assert(sizeof(ErrorMessageEntry) == 12, "message tables are packed 12-byte entries");

struct ErrorFacility {
  uint32_t id;
  const ErrorMessageEntry* table;
  uint64_t count;
  const char* name;
};

}  // namespace qk::com

namespace qk::err {

inline constexpr uint32_t kOwnCodeBit = 0x02000000u;
inline constexpr uint32_t kFacilityCommon = 0;
inline constexpr uint32_t kFacilityMemory = 1;
inline constexpr uint32_t kFacilityIo = 2;
inline constexpr uint32_t kFacilityCodecs = 5;
inline constexpr uint32_t kFacilityFrameBuffer = 13;
inline constexpr uint32_t kFacilityPdf = 20;
inline constexpr uint32_t kFacilityOs = 511;

constexpr uint32_t FacilityOf(uint32_t code) { return (code >> 16) & 0x1FFu; }
constexpr bool IsOwnCode(uint32_t code) { return (code & kOwnCodeBit) != 0; }
// The system's own failure code of a facility.
constexpr uint32_t MakeFailure(uint32_t facility, uint32_t code) {
  return 0x82000000u | (facility << 16) | (code & 0xFFFFu);
}
// The warning form keeps facility and code and sets the severity bits to 01.
constexpr uint32_t ToWarning(uint32_t code) { return (code & 0x3FFFFFFFu) | 0x40000000u; }
// A Windows error number as the system's own code.
constexpr uint32_t FromWindowsError(uint32_t error) { return 0x83FF0000u | (error & 0xFFFFu); }

// The tables registered at start-up beside the built-ins.
extern const com::ErrorMessageEntry kPdfMessages[];
extern const uint64_t kPdfMessageCount;
// "Codecs" (no table of its own) and "Pdf Structure Library".
void RegisterStartupFacilities();
void UnregisterStartupFacilities();

}  // namespace qk::err

namespace qk::com {

// The registry: its lock, language 0 and the built-ins still to be entered. Made on first use when
// SetUp never ran; after TearDown (lock deleted, array freed) registrations are ignored and every code
// reads as if no facility were registered, until the next SetUp.
bool SetUpErrorFacilities();
void TearDownErrorFacilities();
bool ErrorFacilitiesLive();

// Enters the built-in facilities first when that is still pending; keeps an existing registration.
void RegisterErrorFacility(uint32_t id, const ErrorMessageEntry* table, uint64_t count, const char* name);
void UnregisterErrorFacility(uint32_t id);

// The text of a code: "<Severity> [<Facility>]: <message>." or, with messageOnly, the message alone.
// False only when memory runs out (the output is then empty).
bool FormatErrorText(uint32_t code, QKString& out, bool messageOnly);

// The name of a code's facility (f is bits 16-24 of the code). Writes at most size - 1 characters and a
// terminator when a buffer is given; returns the name's full length in characters.
int GetFacilityName(uint32_t facility, uint32_t code, char16_t* buffer, int size);
int GetFacilityNameA(uint32_t facility, uint32_t code, char* buffer, int size);
// The message text of a code, by the same buffer rule; 0 when there is none.
int GetErrorMessageText(uint32_t facility, uint32_t code, char16_t* buffer, int size);

// Texts by string id come from a process-wide text provider; with none installed the text is empty.
using TextProvider = bool (*)(uint32_t id, QKString& out);
void SetTextProvider(TextProvider provider);
void GetTextById(uint32_t id, QKString& out);

}  // namespace qk::com
