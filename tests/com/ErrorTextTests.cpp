// Texts of status codes. System texts are computed at run time from the system's own message tables
// (under Wine they differ from Windows); on Linux there are none.
#include <gtest/gtest.h>

#include <string>

#include "com/ErrorFacility.h"
#include "platform/ComBase.h"

using namespace qk;
using namespace qk::com;

namespace {

// Builds status codes, turns them into readable texts and compares these with the exact wording
// expected. The fixture registers the start-up facilities once for the whole suite, so the
// registry is shared state: a test that adds a facility, tears the registry down or sets a text
// provider puts things back before it ends. Most checks go through one helper that formats a code
// into a UTF-16 string. Where the wording belongs to the system, the expected text is read from
// its message tables at run time and given the same trimming.
std::u16string Text(uint32_t code, bool messageOnly = false) {
  QKString s;
  EXPECT_TRUE(FormatErrorText(code, s, messageOnly));
  return std::u16string(s.Text(), static_cast<size_t>(s.Length()));
}

// Widens char by char, which is right only for ASCII; the names and texts in the tables below are.
std::u16string U16(const char* s) { return std::u16string(s, s + std::char_traits<char>::length(s)); }

// The system's text of a message id, trimmed as the error texts trim it; empty when there is none.
std::u16string SystemText(uint32_t id) {
#ifdef _WIN32
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the function stores a new buffer's address through the pointer argument,
  // hence the cast of &buf. IGNORE_INSERTS leaves placeholders such as %1 as they are, since no
  // arguments are passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           nullptr, id, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Zero means no message and no buffer to free. Leaving here also keeps s.back() below from being
  // called on an empty string.
  if (!n) return u"";
  std::u16string s(reinterpret_cast<char16_t*>(buf), n);
  LocalFree(buf);
  while (s.size() > 1 && s.back() <= 32) s.pop_back();
  // Messages usually end in a line break, so trimming comes first: "Denied.\r\n" becomes "Denied."
  // and gets no second period, while "Denied" gains one.
  if (s.back() != u'.') s += u'.';
  return s;
#else
  (void)id;
  return u"";
#endif
}

class ErrorTexts : public testing::Test {
 protected:
  // Runs once before the suite's first test, not before each one, so changes to the registry carry
  // over from test to test.
  static void SetUpTestSuite() { qk::err::RegisterStartupFacilities(); }
  static void TearDownTestSuite() { qk::err::UnregisterStartupFacilities(); }
};

// One facility's expected name and messages. Each entry pairs the low part of a code with its
// text, written without the final period that the formatted text carries.
struct Table {
  uint32_t facility;
  const char* name;
  std::vector<std::pair<uint32_t, const char*>> entries;
};

TEST_F(ErrorTexts, EveryRegisteredCode) {
  const Table tables[] = {
      {0, "Common",
       {{0x0000, "Ok"}, {0x0001, "Invalid argument"}, {0x0002, "Invalid file format"},
        {0x0003, "Unsupported file format"}, {0x0004, "Invalid page number"}, {0x0005, "File corrupted"},
        {0x0006, "Unsupported compression type"}, {0x0007, "Incompatible file format"},
        {0x0008, "invalid format index"}, {0x0009, "Unsupported operation"}, {0x000A, "Invalid access mode"},
        {0x000B, "Invalid seek mode"}, {0x000C, "Invalid seek pos"}, {0x000D, "Critical failure"},
        {0x000E, "Failure"}, {0x000F, "Component failed to initialize"}, {0x0010, "Component is not initialized"},
        {0x0011, "Internal error"}, {0x0012, "Unclassified error"}, {0x0013, "Unsupported color space"},
        {0x0014, "Invalid format identifier"}, {0x0016, "Invalid file size"}, {0x0017, "Compression error"},
        {0x0018, "Need more input data"}, {0x0019, "Need more output space"},
        {0x001A, "Reached End-Of-Data marker"}, {0x001B, "End Of Data reached"}, {0x001C, "Object is locked"},
        {0x001D, "Operation history locked"}, {0x02BC, "Invalid structure"}, {0x03E8, "Insufficient memory"},
        {0x03E9, "Invalid pointer"}, {0x03EA, "Too large data was requested"}, {0x03EB, "Buffer is too small"},
        {0x04B0, "Not implemented"}, {0x04B2, "Unsupported value"}, {0x04B3, "Operation is not permitted"},
        {0x05DC, "Incompatible internal format"}, {0x04C7, "The operation was canceled by the user"}}},
      {2, "IO subsystem", {{0x1001, "Unexpected error reading from file"}, {0x1002, "Unexpected error writing to file"}}},
      {13, "Frame buffer",
       {{0x1001, "Too many rectangles requested"}, {0x1002, "Rectangle intersects with another one"},
        {0x1003, "Error accessing temporary file"}}},
      {20, "Pdf Structure Library",
       {{0x1001, "Required property is not set"}, {0x1002, "Invalid property type"},
        {0x1003, "Invalid property value"}, {0x1004, "Invalid variant type"}, {0x1005, "Invalid PS operator"},
        {0x1006, "Error parsing token"}, {0x1007, "End of data while parsing token"}, {0x1008, "Wrong password"},
        {0x1009, "Invalid object structure"}, {0x100A, "Invalid encryption dictionary"},
        {0x100B, "Invalid reference table (xref)"}, {0x100C, "Reference table (xref) not found"},
        {0x100D, "Invalid object number"}, {0x100E, "Invalid object stream (ObjStm)"},
        {0x100F, "Unknown/unsupported security handler"}, {0x1010, "Cycle object load detected"},
        {0x1011, "Cyclic referenced in XRef tables detected"}, {0x1012, "Invalid stream Filter entry"},
        {0x1013, "Invalid stream decode parameters"}, {0x1014, "Unknow stream filter"},
        {0x1015, "Incremental updates not supported for new files"},
        {0x1016, "Incremental updates not supported for recovered files"},
        {0x1017, "Incremental updates are not compatible with document security changes"},
        {0x1018, "Unsupported number value"}}},
  };
  for (const Table& t : tables) {
    for (const auto& [low, text] : t.entries) {
      uint32_t code = qk::err::MakeFailure(t.facility, low);
      // Facility 20 with low part 0x1008 must read "Error [Pdf Structure Library]: Wrong
      // password."; the message-only form below drops everything up to the colon and space.
      EXPECT_EQ(Text(code), u"Error [" + U16(t.name) + u"]: " + U16(text) + u".") << std::hex << code;
      EXPECT_EQ(Text(code, true), U16(text) + u".") << std::hex << code;
    }
  }
}

// The top two bits choose the first word: 00 Success, 01 Warning, 10 Error, 11 Failure. Bit 25
// marks an own code and the nine bits from 16 up hold the facility, so 0xC2141008 is a Failure of
// facility 0x14, which is 20. 0x82020001 keeps the IO name but takes its text from "Common", as
// the IO entries listed above start at 0x1001.
TEST_F(ErrorTexts, FacilitiesAndFallbacks) {
  struct Case {
    uint32_t code;
    const char16_t* text;
  } cases[] = {
      {0, u"Success"},
      {0x4214100B, u"Warning [Pdf Structure Library]: Invalid reference table (xref)."},
      {0xC2141008, u"Failure [Pdf Structure Library]: Wrong password."},
      {0x420D1003, u"Warning [Frame buffer]: Error accessing temporary file."},
      // Facilities without a table of their own read "Common".
      {0x820103E8, u"Error [Memory subsystem]: Insufficient memory."},
      {0x820504B0, u"Error [Codecs]: Not implemented."},
      // A facility's own table wins over "Common" for the same low bits.
      {0x82020001, u"Error [IO subsystem]: Invalid argument."},
      // Own codes that no table knows.
      {0x82149999, u"Error [Pdf Structure Library]: Unknown error: 0x82149999."},
      {0x02149999, u"Success [Pdf Structure Library]: Unknown code: 0x02149999."},
      // An unregistered own facility: named by the system rules, text from "Common".
      {0x823703E8, u"Error [System]: Insufficient memory."},
      // A Windows error without any text is reported in its reduced form.
      {0x8007FFFE, u"Error [System]: Unknown error: 0x8000FFFE."},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.code), c.text) << std::hex << c.code;
  // Code 0 has no facility part, so both forms give the same word.
  EXPECT_EQ(Text(0, true), u"Success");
  EXPECT_EQ(Text(0x82141008, true), u"Wrong password.");
}

TEST_F(ErrorTexts, SystemCodesUseTheSystemsOwnTexts) {
  // Facility 511 never reads "Common" (0x0002 there is "Invalid file format").
  std::u16string t2 = SystemText(2);
  // An own code is reported whole when no text is found, unlike 0x80070005 below, whose facility 7
  // is dropped to give 0x80000005.
  EXPECT_EQ(Text(0x83FF0002), u"Error [Operating system]: " + (t2.empty() ? u"Unknown error: 0x83FF0002." : t2));
  std::u16string t5 = SystemText(5);
  EXPECT_EQ(Text(0x80070005), u"Error [System]: " + (t5.empty() ? u"Unknown error: 0x80000005." : t5));
  std::u16string t1 = SystemText(1);
  // The top bits of 1 are 00, so it reads "Success", and the fallback says "Unknown code" instead
  // of "Unknown error".
  EXPECT_EQ(Text(1), u"Success [System]: " + (t1.empty() ? u"Unknown code: 0x00000001." : t1));
#ifdef _WIN32
  // Makes sure that on Windows the comparisons above ran against real system texts and not the
  // fallbacks.
  EXPECT_FALSE(t2.empty());
  EXPECT_FALSE(t5.empty());
#endif
}

#ifdef _WIN32
// Codes that only an already loaded module describes take its text and its facility name.
TEST_F(ErrorTexts, LoadedMessageModulesAreAsked) {
  HMODULE wininet = LoadLibraryW(L"wininet.dll");
  ASSERT_NE(wininet, nullptr);
  // 12002 is 0x2EE2, the low 16 bits of the code 0x80072EE2 checked below.
  const uint32_t id = 12002;  // a time-out of the internet functions
  std::u16string system = SystemText(id);
  std::u16string module;
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                           wininet, id, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n) {
    module.assign(reinterpret_cast<char16_t*>(buf), n);
    LocalFree(buf);
    while (module.size() > 1 && module.back() <= 32) module.pop_back();
    if (module.back() != u'.') module += u'.';
  }
  // The system's table comes first, then the loaded module, then the fallback. The facility name
  // follows the source of the text, so "WinINet" appears only when the module alone knows the id.
  std::u16string name = !system.empty() ? u"System" : !module.empty() ? u"WinINet" : u"System";
  std::u16string text = !system.empty() ? system : !module.empty() ? module : u"Unknown error: 0x80002EE2.";
  EXPECT_EQ(Text(0x80072EE2), u"Error [" + name + u"]: " + text);
  // Must come after the call to Text, which can find the module's messages only while it is
  // loaded.
  FreeLibrary(wininet);
}
#endif

TEST_F(ErrorTexts, RegistrationKeepsTheFirstAndCanBeUndone) {
  // Static, so the entries outlive their registration however the registry keeps them.
  static const ErrorMessageEntry mine[] = {{0x0042, "Mine"}};
  static const ErrorMessageEntry other[] = {{0x0042, "Other"}};
  RegisterErrorFacility(300, mine, 1, "Test facility");
  // The second registration of 300 changes neither name nor message. 300 is 0x12C, which together
  // with bits 31 and 25 gives the 0x832C of the codes below.
  RegisterErrorFacility(300, other, 1, "Other facility");
  EXPECT_EQ(Text(0x812C0042), u"Error [System]: Unknown error: 0x812C0042.");  // bit 25 clear: not own
  EXPECT_EQ(Text(0x832C0042), u"Error [Test facility]: Mine.");
  // One call is enough although 300 was registered twice, and it leaves the shared registry clean
  // for later tests.
  UnregisterErrorFacility(300);
  EXPECT_EQ(Text(0x832C0042, true), u"Unknown error: 0x832C0042.");
}

// The start-up table makes the registry before the first facility registers and frees it after the last
// has gone; without it, codes read as if no facility were registered, and registrations are ignored.
TEST_F(ErrorTexts, TornDownRegistryKnowsNoFacilityUntilMadeAgain) {
  ASSERT_TRUE(SetUpErrorFacilities());
  EXPECT_TRUE(ErrorFacilitiesLive());
  EXPECT_EQ(Text(0x82141008), u"Error [Pdf Structure Library]: Wrong password.");
  qk::err::UnregisterStartupFacilities();
  TearDownErrorFacilities();
  EXPECT_FALSE(ErrorFacilitiesLive());
  static const ErrorMessageEntry mine[] = {{0x0042, "Mine"}};
  RegisterErrorFacility(300, mine, 1, "Test facility");
  for (const uint32_t code : {0x82141008u, 0x82021001u, 0x832C0042u}) {
    const std::u16string text = Text(code);
    // Only the absence of the names is checked, so the test does not depend on what else the text
    // says.
    EXPECT_EQ(text.find(u"Pdf Structure Library"), std::u16string::npos);
    EXPECT_EQ(text.find(u"IO subsystem"), std::u16string::npos);
    EXPECT_EQ(text.find(u"Test facility"), std::u16string::npos);
  }
  // The registry was already reported as not live above, so this covers a repeated tear-down
  // before it is made again.
  TearDownErrorFacilities();
  // Made again: the built-ins are pending once more and registrations count.
  ASSERT_TRUE(SetUpErrorFacilities());
  // Read before the start-up registration is repeated, which shows that this facility comes with
  // the registry itself.
  EXPECT_EQ(Text(0x82021001), u"Error [IO subsystem]: Unexpected error reading from file.");
  // Also restores what the suite's other tests and its final unregistration expect.
  qk::err::RegisterStartupFacilities();
  EXPECT_EQ(Text(0x82141008), u"Error [Pdf Structure Library]: Wrong password.");
}

TEST_F(ErrorTexts, NamesAndMessagesIntoBuffers) {
  EXPECT_EQ(GetFacilityName(20, 0x82141008, nullptr, 0), 21);
  char16_t small[4];
  // The result is the full length, 21 without the terminator, even when the buffer is too short;
  // four places hold "Pdf" and the terminator.
  EXPECT_EQ(GetFacilityName(20, 0x82141008, small, 4), 21);
  EXPECT_EQ(std::u16string(small), u"Pdf");
  char narrow[64];
  EXPECT_EQ(GetFacilityNameA(13, 0x820D1001, narrow, 64), 12);
  EXPECT_STREQ(narrow, "Frame buffer");
  char16_t msg[64];
  // The raw message has no final period, so "Wrong password" counts 14. An unknown code gives 0,
  // as the last check shows.
  EXPECT_EQ(GetErrorMessageText(20, 0x82141008, msg, 64), 14);
  EXPECT_EQ(std::u16string(msg), u"Wrong password");
  EXPECT_EQ(GetErrorMessageText(20, 0x82149999, nullptr, 0), 0);
}

TEST_F(ErrorTexts, TextsByIdAreEmptyWithoutAProvider) {
  QKString s;
  // Old content makes the check meaningful: the call has to clear the string, not just leave it
  // alone.
  s.Assign(u"old");
  GetTextById(5, s);
  EXPECT_TRUE(s.IsEmpty());
  SetTextProvider([](uint32_t id, QKString& out) { return out.Format(u"text %u", id); });
  GetTextById(5, s);
  EXPECT_EQ(std::u16string(s.Text()), u"text 5");
  // Id 0 gives an empty text even with a provider set, which would otherwise have produced "text
  // 0".
  GetTextById(0, s);
  EXPECT_TRUE(s.IsEmpty());
  // Removes the provider so that it does not stay in place for later tests.
  SetTextProvider(nullptr);
}

}  // namespace
