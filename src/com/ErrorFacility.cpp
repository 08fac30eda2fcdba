/*
 * Turns status codes into readable text through a registry of facilities, each an id with a name
 * and possibly a message table. A lookup tries the facility's own table, then the common one, then
 * the system's messages and those of loaded modules; FormatErrorText joins severity, facility name
 * and message into one line. Registry access goes through its critical section, and the built-in
 * facilities are entered by the first registration or own-code lookup. After teardown the registry
 * pointer is null, and lookups go straight to the system and module messages.
 */
#include "com/ErrorFacility.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "platform/ComBase.h"
#include "platform/MessageTables.h"
#include "qkcrt/QKCriticalSection.h"
#include "qkcrt/StartupObject.h"

namespace qk::com {

namespace {

const ErrorMessageEntry kCommonMessages[] = {
    {0x0000, "Ok"},
    {0x0001, "Invalid argument"},
    {0x0002, "Invalid file format"},
    {0x0003, "Unsupported file format"},
    {0x0004, "Invalid page number"},
    {0x0005, "File corrupted"},
    {0x0006, "Unsupported compression type"},
    {0x0007, "Incompatible file format"},
    {0x0008, "invalid format index"},
    {0x0009, "Unsupported operation"},
    {0x000A, "Invalid access mode"},
    {0x000B, "Invalid seek mode"},
    {0x000C, "Invalid seek pos"},
    {0x000D, "Critical failure"},
    {0x000E, "Failure"},
    {0x000F, "Component failed to initialize"},
    {0x0010, "Component is not initialized"},
    {0x0011, "Internal error"},
    {0x0012, "Unclassified error"},
    {0x0013, "Unsupported color space"},
    {0x0014, "Invalid format identifier"},
    {0x0016, "Invalid file size"},
    {0x0017, "Compression error"},
    {0x0018, "Need more input data"},
    {0x0019, "Need more output space"},
    {0x001A, "Reached End-Of-Data marker"},
    {0x001B, "End Of Data reached"},
    {0x001C, "Object is locked"},
    {0x001D, "Operation history locked"},
    {0x02BC, "Invalid structure"},
    {0x03E8, "Insufficient memory"},
    {0x03E9, "Invalid pointer"},
    {0x03EA, "Too large data was requested"},
    {0x03EB, "Buffer is too small"},
    {0x04B0, "Not implemented"},
    {0x04B2, "Unsupported value"},
    {0x04B3, "Operation is not permitted"},
    {0x05DC, "Incompatible internal format"},
    {0x04C7, "The operation was canceled by the user"},
};

// Codes from 0x1001 up are local to a facility: 0x1001 is a read error here but too many
// rectangles in the frame buffer's table, so a text is found only by facility and code together.
const ErrorMessageEntry kIoMessages[] = {
    {0x1001, "Unexpected error reading from file"},
    {0x1002, "Unexpected error writing to file"},
};

const ErrorMessageEntry kFrameBufferMessages[] = {
    {0x1001, "Too many rectangles requested"},
    {0x1002, "Rectangle intersects with another one"},
    {0x1003, "Error accessing temporary file"},
};

// Takes the bound from the array's type, so a table can gain rows without a count to update, and a
// plain pointer does not compile.
template <class T, size_t N>
constexpr uint64_t CountOf(const T (&)[N]) {
  return N;
}

struct Registry {
  QKCriticalSection cs{4000};
  std::vector<ErrorFacility> facilities;  // sorted by id
  uint32_t languageId = 0;
  bool builtinsPending = true;

  // Under cs.
  void Insert(uint32_t id, const ErrorMessageEntry* table, uint64_t count, const char* name) {
    // The loop stops at the first id not below the new one, which is both the place that keeps the
    // order and the only place an equal id can be.
    auto it = facilities.begin();
    while (it != facilities.end() && it->id < id) ++it;
    if (it != facilities.end() && it->id == id) return;  // the first registration stays
    try {
      // Table and name are kept as pointers, so they must outlive the registration. A null table
      // gets count 0, which keeps FindIn from reading through it.
      facilities.insert(it, ErrorFacility{id, table, table ? count : 0, name});
    } catch (const std::bad_alloc&) {
      // Out of memory: the facility stays unregistered and its codes read through the fallbacks.
    }
  }

  void EnterBuiltinsIfPending() {
    if (!builtinsPending) return;
    builtinsPending = false;
    Insert(qk::err::kFacilityIo, kIoMessages, CountOf(kIoMessages), "IO subsystem");
    // Null tables register a name only; the codes of such a facility take their texts from
    // kCommonMessages in OwnMessage.
    Insert(qk::err::kFacilityCommon, nullptr, 0, "Common");
    Insert(qk::err::kFacilityFrameBuffer, kFrameBufferMessages, CountOf(kFrameBufferMessages), "Frame buffer");
    Insert(qk::err::kFacilityMemory, nullptr, 0, "Memory subsystem");
    Insert(qk::err::kFacilityOs, nullptr, 0, "Operating system");
  }

  // The result points into the vector, where an insert or erase may move the entries, so it holds
  // only while the caller keeps cs.
  const ErrorFacility* Find(uint32_t id) const {
    for (const ErrorFacility& f : facilities)
      if (f.id == id) return &f;
    return nullptr;
  }
};

constinit StartupObject<Registry> g_registry{[] { g_registry.Destroy(); }};

// Null once torn down: codes then read as if no facility were registered.
Registry* TheRegistry() { return g_registry.Get(); }

std::atomic<TextProvider> g_textProvider{nullptr};

const char* FindIn(const ErrorMessageEntry* table, uint64_t count, uint32_t code) {
  for (uint64_t i = 0; i < count; ++i)
    if (table[i].code == code) return table[i].text;
  return nullptr;
}

// An own code's text from its facility's table, then from "Common"; copied out under the lock.
bool OwnMessage(uint32_t facility, uint32_t code, QKString& out) {
  Registry* r = TheRegistry();
  if (!r) return false;
  QKCriticalSectionLock lock(r->cs);
  r->EnterBuiltinsIfPending();
  const char* text = nullptr;
  // Only the low 16 bits select a text. For 0x8205000E in the codecs facility, which has no table,
  // the first search finds nothing and the common one gives "Failure" for 0x000E.
  if (const ErrorFacility* f = r->Find(facility)) text = FindIn(f->table, f->count, code & 0xFFFFu);
  if (!text) text = FindIn(kCommonMessages, CountOf(kCommonMessages), code & 0xFFFFu);
  if (!text) return false;
  return out.AssignFromAnsi(text) && !out.IsEmpty();
}

bool OwnFacilityName(uint32_t facility, QKString& out) {
  Registry* r = TheRegistry();
  if (!r) return false;
  QKCriticalSectionLock lock(r->cs);
  r->EnterBuiltinsIfPending();
  const ErrorFacility* f = r->Find(facility);
  if (!f || !f->name || !f->name[0]) return false;
  return out.AssignFromAnsi(f->name);
}

uint32_t LanguageId() {
  Registry* r = TheRegistry();
  if (!r) return 0;
  QKCriticalSectionLock lock(r->cs);
  return r->languageId;
}

bool AssignText(void* context, const char16_t* text, uint32_t length) {
  return static_cast<QKString*>(context)->Assign(text, static_cast<int>(length));
}

// maxChars limits the text (0: no limit).
bool SystemMessage(uint32_t id, QKString& out, uint32_t maxChars) {
  return qk::platform::SystemMessageText(id, LanguageId(), maxChars, &AssignText, &out);
}

// The facility name of the first already loaded message module with a text, or null.
const char* ModuleMessage(uint32_t id, QKString& out, uint32_t maxChars) {
  return qk::platform::ModuleMessageText(id, LanguageId(), maxChars, &AssignText, &out);
}

// An operating-system code is looked up by its low 16 bits, since the facility bits are not part
// of the system's own number; other codes go in whole.
uint32_t SystemMessageId(uint32_t facility, uint32_t code) {
  return facility == qk::err::kFacilityOs ? (code & 0xFFFFu) : code;
}

// The facility name by the rules; false only when memory runs out.
bool FacilityName(uint32_t facility, uint32_t code, QKString& out) {
  out.Clear();
  if (qk::err::IsOwnCode(code) && OwnFacilityName(facility, out)) return true;
  uint32_t id = SystemMessageId(facility, code);
  // The probe only shows whether a text exists; what matters is who supplies it, as that decides
  // the facility name.
  QKString probe;
  // A text longer than the probe buffer counts as absent.
  if (SystemMessage(id, probe, 128)) return out.Assign(u"System");
  if (const char* module = ModuleMessage(id, probe, 128)) return out.AssignFromAnsi(module);
  return out.Assign(u"System");
}

// The message text by the rules; false when there is none.
bool MessageText(uint32_t facility, uint32_t code, QKString& out) {
  out.Clear();
  // The facility test comes last, so for the operating system a text OwnMessage found is cleared
  // below and the system's wording is used.
  if (qk::err::IsOwnCode(code) && OwnMessage(facility, code, out) && facility != qk::err::kFacilityOs) return true;
  out.Clear();
  uint32_t id = SystemMessageId(facility, code);
  if (SystemMessage(id, out, 0)) return true;
  return ModuleMessage(id, out, 0) != nullptr;
}

// Returns the full length even when the buffer is null or too short, so a caller can measure
// first. "Failure" into a buffer of 4 leaves "Fai" and a terminator and returns 7.
template <class Char>
int CopyOut(const QKString& text, Char* buffer, int size) {
  if (buffer && size > 0) {
    int n = text.Length() < size - 1 ? text.Length() : size - 1;
    for (int i = 0; i < n; ++i) buffer[i] = static_cast<Char>(text.Text()[i]);
    buffer[n] = 0;
  }
  return text.Length();
}

}  // namespace

}  // namespace qk::com

namespace qk::err {

const com::ErrorMessageEntry kPdfMessages[] = {
    {0x1001, "Required property is not set"},
    {0x1002, "Invalid property type"},
    {0x1003, "Invalid property value"},
    {0x1004, "Invalid variant type"},
    {0x1005, "Invalid PS operator"},
    {0x1006, "Error parsing token"},
    {0x1007, "End of data while parsing token"},
    {0x1008, "Wrong password"},
    {0x1009, "Invalid object structure"},
    {0x100A, "Invalid encryption dictionary"},
    {0x100B, "Invalid reference table (xref)"},
    {0x100C, "Reference table (xref) not found"},
    {0x100D, "Invalid object number"},
    {0x100E, "Invalid object stream (ObjStm)"},
    {0x100F, "Unknown/unsupported security handler"},
    {0x1010, "Cycle object load detected"},
    {0x1011, "Cyclic referenced in XRef tables detected"},
    {0x1012, "Invalid stream Filter entry"},
    {0x1013, "Invalid stream decode parameters"},
    {0x1014, "Unknow stream filter"},
    {0x1015, "Incremental updates not supported for new files"},
    {0x1016, "Incremental updates not supported for recovered files"},
    {0x1017, "Incremental updates are not compatible with document security changes"},
    {0x1018, "Unsupported number value"},
};
const uint64_t kPdfMessageCount = com::CountOf(kPdfMessages);

// Needs a live registry: without one, RegisterErrorFacility returns having done nothing.
void RegisterStartupFacilities() {
  com::RegisterErrorFacility(kFacilityCodecs, nullptr, 0, "Codecs");
  com::RegisterErrorFacility(kFacilityPdf, kPdfMessages, kPdfMessageCount, "Pdf Structure Library");
}

void UnregisterStartupFacilities() {
  com::UnregisterErrorFacility(kFacilityPdf);
  com::UnregisterErrorFacility(kFacilityCodecs);
}

}  // namespace qk::err

namespace qk::com {

bool SetUpErrorFacilities() { return g_registry.Make(); }

void TearDownErrorFacilities() { g_registry.Destroy(); }

bool ErrorFacilitiesLive() { return g_registry.IsLive(); }

void RegisterErrorFacility(uint32_t id, const ErrorMessageEntry* table, uint64_t count, const char* name) {
  Registry* r = TheRegistry();
  if (!r) return;
  QKCriticalSectionLock lock(r->cs);
  // Built-ins go in first because the first registration of an id stays; otherwise a caller could
  // take one of their ids.
  r->EnterBuiltinsIfPending();
  r->Insert(id, table, count, name);
}

void UnregisterErrorFacility(uint32_t id) {
  Registry* r = TheRegistry();
  if (!r) return;
  QKCriticalSectionLock lock(r->cs);
  for (auto it = r->facilities.begin(); it != r->facilities.end(); ++it) {
    if (it->id == id) {
      r->facilities.erase(it);
      return;
    }
  }
}

// The text grows in a local string and is swapped in at the end, so a failure midway leaves out
// empty rather than half written.
bool FormatErrorText(uint32_t code, QKString& out, bool messageOnly) {
  out.Clear();
  if (code == 0) return out.Assign(u"Success");

  uint32_t reported = code;
  uint32_t facility = qk::err::FacilityOf(code);
  if ((code >> 16) == 0x8007u) {
    // A Windows error as HRESULT: reported as 0x8000xxxx, its text is that of error xxxx.
    reported = code & ~0x000F0000u;
    facility = 0;
  }
  // 0x80070005 arrives here with reported 0x80000005, so 5 is looked up; any other code is
  // unchanged and goes in whole.
  uint32_t lookup = reported == code ? code : (code & 0xFFFFu);

  QKString text;
  if (!messageOnly) {
    // The top two bits of the code choose the severity: 0x8205000E gives 2, "Error", and
    // 0x4205000E gives 1, "Warning".
    static const char16_t* const kSeverity[] = {u"Success", u"Warning", u"Error", u"Failure"};
    QKString name;
    bool haveName = FacilityName(facility, lookup, name) && !name.IsEmpty();
    if (!text.Append(kSeverity[reported >> 30]) || !text.Append(u" [") ||
        !text.Append(haveName ? name.Text() : u"Unknown") || !text.Append(u"]: "))
      return false;
  }

  QKString message;
  // A code without a text still succeeds: its number in hex stands in for the message, after any
  // prefix already built.
  if (!MessageText(facility, lookup, message) || message.IsEmpty()) {
    QKString unknown;
    bool failure = (reported & 0x80000000u) != 0;
    if (!unknown.Format(failure ? u"Unknown error: 0x%08X." : u"Unknown code: 0x%08X.", reported) ||
        !text.AppendString(unknown))
      return false;
    out.Swap(text);
    return true;
  }

  // Trailing blanks and line ends go; the first character always stays.
  int32_t n = message.Length();
  while (n > 1 && message.Text()[n - 1] <= 32) --n;
  if (!text.Append(message.Text(), n)) return false;
  // message was not empty and n is at least 1, so text has a last character to test; a full stop
  // is added only where none is there.
  if (text.Text()[text.Length() - 1] != u'.' && !text.Append(u".")) return false;
  out.Swap(text);
  return true;
}

int GetFacilityName(uint32_t facility, uint32_t code, char16_t* buffer, int size) {
  QKString name;
  if (!FacilityName(facility, code, name)) name.Clear();
  return CopyOut(name, buffer, size);
}

// Length and cut are counted in chars of the narrowed text, which can differ from the UTF-16
// length that GetFacilityName reports.
int GetFacilityNameA(uint32_t facility, uint32_t code, char* buffer, int size) {
  QKString name;
  if (!FacilityName(facility, code, name)) name.Clear();
  QKStringA narrow;
  if (!narrow.AssignFromWide(name.Text(), name.Length())) narrow.Clear();
  if (buffer && size > 0) {
    int n = narrow.Length() < size - 1 ? narrow.Length() : size - 1;
    std::memcpy(buffer, narrow.Text(), static_cast<size_t>(n));
    buffer[n] = 0;
  }
  return narrow.Length();
}

int GetErrorMessageText(uint32_t facility, uint32_t code, char16_t* buffer, int size) {
  QKString text;
  if (!MessageText(facility, code, text)) text.Clear();
  return CopyOut(text, buffer, size);
}

void SetTextProvider(TextProvider provider) { g_textProvider.store(provider); }

void GetTextById(uint32_t id, QKString& out) {
  out.Clear();
  // One load serves both the test and the call, so a provider replaced in between cannot turn into
  // a null call. Id 0 is never asked for, and a provider that returns false has any partial text
  // cleared.
  TextProvider provider = g_textProvider.load();
  if (provider && id != 0 && !provider(id, out)) out.Clear();
}

}  // namespace qk::com
