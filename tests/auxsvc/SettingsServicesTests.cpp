// The services that meet the settings container: stores and libraries made from real template XML (read
// by the build's XML backend), the statuses of the settings methods, and the Input/Output entries of an
// operation's parameters.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auxsvc/lists/Lists.h"
#include "auxsvc/services/AuxServicesObject.h"
#include "auxsvc/services/OperationParams.h"
#include "auxsvc/services/SettingsAutomation.h"
#include "auxsvc/services/SettingsFromTemplate.h"
#include "settings/automation/AutomationInterfaces.h"
#include "settings/items/SettingsStore.h"
#include "settings/items/TreeText.h"
#include "settings/templates/TemplateLibrary.h"
#include "support/FailAllocations.h"
#include "support/StringStream.h"

namespace qk::auxsvc {
namespace {

using settings::SettingsStore;
using settings::TemplateLibrary;

// Params is the first Root, which is what a missing id selects. Input and Output are an array and
// an object in params, but a string and a number in texts, and none has neither; the parameter
// tests use these differences. The title holds the only character outside ASCII, written as the
// two UTF-8 bytes C3 A9.
const char kTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<CabTemplate>\n"
    "  <ItemSet id=\"objects\"><Item id=\"object\" type=\"IUnknown\"/></ItemSet>\n"
    "  <ItemSet id=\"params\">\n"
    "    <Item id=\"Input\" type=\"Array\" itemSet=\"objects\"/>\n"
    "    <Item id=\"Output\" type=\"IUnknown\"/>\n"
    "    <Item id=\"Title\" type=\"String\" defVal=\"Caf\xC3\xA9\"/>\n"
    "  </ItemSet>\n"
    "  <ItemSet id=\"texts\">\n"
    "    <Item id=\"Input\" type=\"String\" defVal=\"x\"/>\n"
    "    <Item id=\"Output\" type=\"Int\" defVal=\"3\"/>\n"
    "  </ItemSet>\n"
    "  <Root id=\"params\" type=\"Dictionary\" itemSet=\"params\"/>\n"
    "  <Root id=\"texts\" type=\"Dictionary\" itemSet=\"texts\"/>\n"
    "  <Root id=\"none\" type=\"Dictionary\" itemSet=\"objects\"/>\n"
    "</CabTemplate>\n";

// The template as UTF-16 text (what the text readers take when the bytes begin with '<' '?').
std::u16string Utf16Template() {
  std::u16string text;
  for (const char* p = kTemplate; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    // Decodes a two-byte sequence led by C3, which covers U+00C0 to U+00FF: for C3 A9, 0xA9 & 0x3F
    // is 0x29, and 0xC0 | 0x29 is 0xE9. The increment steps over the second byte. Any other lead
    // byte in the template would need its own case.
    if (c == 0xC3) text += static_cast<char16_t>(0xC0 | (static_cast<unsigned char>(*++p) & 0x3F));
    else text += static_cast<char16_t>(c);
  }
  return text;
}

// The text methods take their length in bytes as a LONG, for UTF-16 text too, so this is never a
// count of characters.
LONG Bytes(const std::string& s) { return static_cast<LONG>(s.size()); }

using BytesStream = qk::test::StringStream;

std::string RootText(SettingsStore* store) {
  // The text is built while the root is locked and returned as a copy, so the caller needs neither
  // the lock nor the store for it.
  std::string text = settings::tree::TextOf(store->LockRoot());
  store->UnlockRoot();
  return text;
}

TEST(SettingsFromTemplates, TextBytesAndStreamsBuildTheStore) {
  const std::string utf8(kTemplate);
  const std::u16string utf16 = Utf16Template();
  // Two bytes for each unit, in the machine's own order and with no byte order mark in front, so
  // the reader has to recognise the encoding from the first bytes.
  const std::string utf16Bytes(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {{"UTF-8 bytes", utf8}, {"UTF-16 text", utf16Bytes}};
  for (const Case& c : cases) {
    // A null id has to build the same store as params, the first Root in the template.
    for (const char16_t* id : {u"params", u"", static_cast<const char16_t*>(nullptr)}) {
      SettingsStore* store = nullptr;
      ASSERT_EQ(StoreFromTemplateText(c.bytes.data(), Bytes(c.bytes), id, &store), S_OK) << c.name;
      // The empty id is the first Root.
      EXPECT_EQ(RootText(store), "{Title:s\"Caf\xE9\"}") << c.name;  // empty entries write nothing
      store->Release();
    }
    // A fresh stream for each encoding, because reading moves the position and a used stream would
    // have nothing left to give.
    BytesStream stream(c.bytes);
    SettingsStore* store = nullptr;
    ASSERT_EQ(StoreFromTemplateStream(&stream, u"texts", &store), S_OK) << c.name;
    EXPECT_EQ(RootText(store), "{Input:s\"x\",Output:i3}") << c.name;
    store->Release();
    // The stream is a local object, so a reference kept past the call would point at a dead one.
    // One reference means the loader has let go.
    EXPECT_EQ(stream.refs, 1u);
  }
}

// Failures are told apart: a missing item set or a document that is not a template is no shortage of
// memory.
TEST(SettingsFromTemplates, BadSourcesAndIdsAreNotOutOfMemory) {
  const std::string utf8(kTemplate);
  // Seeded with a non-null value so that the null check after the first failure proves the call
  // cleared it.
  SettingsStore* store = reinterpret_cast<SettingsStore*>(1);
  EXPECT_EQ(StoreFromTemplateText(utf8.data(), Bytes(utf8), u"nosuch", &store), E_INVALIDARG);
  EXPECT_EQ(store, nullptr);
  // A null text with a length and a real text with length 0 are both argument errors, found
  // without any parsing result to report.
  EXPECT_EQ(StoreFromTemplateText(nullptr, 10, nullptr, &store), E_INVALIDARG);
  EXPECT_EQ(StoreFromTemplateText(utf8.data(), 0, nullptr, &store), E_INVALIDARG);
  // Well-formed XML whose outermost element is not CabTemplate counts as a bad argument, unlike
  // the text below, which breaks off in the middle of a tag.
  const std::string other = "<Other/>";
  EXPECT_EQ(StoreFromTemplateText(other.data(), Bytes(other), nullptr, &store), E_INVALIDARG);
  const std::string broken = "<CabTemplate><Root";
  HRESULT hr = StoreFromTemplateText(broken.data(), Bytes(broken), nullptr, &store);
  // The exact code is left open for text that cannot be parsed; what matters is that callers do
  // not mistake it for a lack of memory.
  EXPECT_TRUE(FAILED(hr) && hr != E_OUTOFMEMORY) << std::hex << hr;
  BytesStream notATemplate("plain words");
  hr = StoreFromTemplateStream(&notATemplate, nullptr, &store);
  EXPECT_TRUE(FAILED(hr) && hr != E_OUTOFMEMORY) << std::hex << hr;
  // An integer list is simply a COM object at hand that does not answer IStream, so the refusal
  // has to come from asking for the interface.
  IIntegerList* list = nullptr;
  ASSERT_EQ(CreateIntegerList(&list), S_OK);
  EXPECT_EQ(StoreFromTemplateStream(list, nullptr, &store), E_INVALIDARG);  // no IStream
  EXPECT_EQ(StoreFromTemplateStream(nullptr, nullptr, &store), E_INVALIDARG);
  EXPECT_EQ(store, nullptr);
  list->Release();
}

TEST(SettingsServices, LibrariesAreHandedOutAndTakenBack) {
  IAuxServices* s = GetAuxServices();
  const std::string utf8(kTemplate);
  IDispatch* library = nullptr;
  ASSERT_EQ(s->LoadTemplateLibraryText(utf8.data(), Bytes(utf8), &library), S_OK);
  ASSERT_NE(library, nullptr);
  IUnknown* same = nullptr;
  // Each successful query adds a reference, which is given back at once, so library keeps only the
  // one it was handed out with.
  for (const IID* iid : {&settings::IID_ITemplateLibrary, &settings::IID_ITemplateLibraryAutomation, &IID_IUnknown}) {
    ASSERT_EQ(library->QueryInterface(*iid, reinterpret_cast<void**>(&same)), S_OK);
    same->Release();
  }
  // A bare pointer: the holder that FromUnknown returns ends with this statement, so held can be
  // used only as long as library is kept. That is why library is released last.
  TemplateLibrary* held = TemplateLibrary::FromUnknown(library).get();
  ASSERT_NE(held, nullptr);
  SettingsStore* store = nullptr;
  ASSERT_EQ(StoreFromLibrary(held, u"texts", false, &store), S_OK);
  EXPECT_EQ(RootText(store), "{Input:s\"x\",Output:i3}");
  store->Release();

  // A second template through the library's own Load joins the first.
  VARIANT more;
  more.vt = VT_BSTR;
  more.bstrVal = AllocBstr(u"<CabTemplate><ItemSet id='more'><Item id='n' type='Int' defVal='7'/></ItemSet>"
                           u"<Root id='more' type='Dictionary' itemSet='more'/></CabTemplate>");
  EXPECT_EQ(static_cast<settings::ITemplateLibrary*>(library)->Load(more), S_OK);
  // The text is freed before the new item set is used, so the library cannot depend on the
  // caller's string after Load returns.
  SysFreeString(more.bstrVal);
  ASSERT_EQ(StoreFromLibrary(held, u"more", false, &store), S_OK);
  EXPECT_EQ(RootText(store), "{n:i7}");
  store->Release();
  VARIANT number;
  number.vt = VT_I4;
  number.lVal = 3;
  // Load takes a VARIANT but not every type in it: a number is refused as an argument error.
  EXPECT_EQ(static_cast<settings::ITemplateLibrary*>(library)->Load(number), E_INVALIDARG);

  // Stores from the library: an id it does not hold, an object that is no library.
  IDispatch* out = reinterpret_cast<IDispatch*>(1);
  BSTR nosuch = AllocBstr(u"nosuch");
  EXPECT_EQ(s->CreateSettingsFromTemplate(library, nosuch, &out), E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
  SysFreeString(nosuch);
  IIntegerList* list = nullptr;
  ASSERT_EQ(CreateIntegerList(&list), S_OK);
  // The integer list is no library, and the call is refused with the same status as a null library
  // or an id that is not there.
  EXPECT_EQ(s->CreateSettingsFromTemplate(list, nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(s->CreateSettingsFromTemplate(nullptr, nullptr, &out), E_INVALIDARG);
  EXPECT_EQ(s->CreateSettingsFromTemplate(library, nullptr, nullptr), E_POINTER);

  // A store from the library comes out as its automation object, which the services take back.
  BSTR texts = AllocBstr(u"texts");
  IDispatch* automation = nullptr;
  // The object that comes out is the automation object over the store, not the store itself.
  // StoreOfAutomation below finds the store behind it.
  ASSERT_EQ(s->CreateSettingsFromTemplate(library, texts, &automation), S_OK);
  SysFreeString(texts);
  IStoreAutomation* storeAutomation = nullptr;
  ASSERT_EQ(automation->QueryInterface(IID_IStoreAutomation, reinterpret_cast<void**>(&storeAutomation)), S_OK);
  SettingsStore* behind = nullptr;
  // Hands out a reference of its own, so behind is released separately from the automation object.
  ASSERT_EQ(StoreOfAutomation(automation, &behind), S_OK);
  EXPECT_EQ(RootText(behind), "{Input:s\"x\",Output:i3}");
  behind->Release();
  EXPECT_EQ(StoreOfAutomation(list, &behind), E_INVALIDARG);
  // The library object lends its library to settings code, so an item takes one of its item sets.
  EXPECT_EQ(TemplateLibrary::FromUnknown(library).get(), held);
  // An object that is no library gives null instead of a status, so callers of FromUnknown have to
  // test the pointer.
  EXPECT_EQ(TemplateLibrary::FromUnknown(list).get(), nullptr);
  IItemAutomation* root = nullptr;
  ASSERT_EQ(storeAutomation->get_RootItem(&root), S_OK);
  BSTR moreId = AllocBstr(u"more");
  // This set came from the second template, so the call also shows that sets added later can be
  // applied to a store built before.
  EXPECT_EQ(root->ApplyTemplate(library, moreId), S_OK);
  SysFreeString(moreId);
  // The item reports E_FAIL for an object that is no library, where the services report
  // E_INVALIDARG for the same mistake.
  EXPECT_EQ(root->ApplyTemplate(list, nullptr), E_FAIL);
  LONG n = 0;
  BSTR path = AllocBstr(u"n");
  EXPECT_EQ(root->GetIntAt(path, 0, &n), S_OK);
  SysFreeString(path);
  // n began at 0, so the 7 is the default value from the applied set. It is read after the refused
  // ApplyTemplate, which therefore left the root as it was.
  EXPECT_EQ(n, 7);
  root->Release();
  storeAutomation->Release();
  automation->Release();

  BytesStream stream(utf8);
  IDispatch* fromStream = nullptr;
  EXPECT_EQ(s->LoadTemplateLibrary(&stream, &fromStream), S_OK);
  EXPECT_NE(TemplateLibrary::FromUnknown(fromStream).get(), nullptr);
  fromStream->Release();
  // Loading a library from a stream also gives the stream back, just as building a store does.
  EXPECT_EQ(stream.refs, 1u);

  list->Release();
  library->Release();
}

// Slots that report a failed load as the failure it is, with no library handed out.
TEST(SettingsServices, StatusesOfTheSettingsMethods) {
  IAuxServices* s = GetAuxServices();
  const std::string bad = "not a template";
  IDispatch* out = reinterpret_cast<IDispatch*>(1);
  BytesStream badStream(bad);
  // The calls run while this table is being filled, from top to bottom, and the loop below only
  // compares. When several arguments are bad, the methods differ in what they report:
  // LoadTemplateLibraryText with null text and null out gives E_INVALIDARG, but
  // LoadTemplateLibrary with both null gives E_POINTER.
  const struct {
    const char* name;
    HRESULT hr;
    HRESULT expected;
  } cases[] = {
      {"LoadTemplateLibraryText(null text, null out)", s->LoadTemplateLibraryText(nullptr, 3, nullptr), E_INVALIDARG},
      {"LoadTemplateLibraryText(null out)", s->LoadTemplateLibraryText(bad.data(), Bytes(bad), nullptr), E_POINTER},
      {"LoadTemplateLibraryText(length 0)", s->LoadTemplateLibraryText(bad.data(), 0, &out), E_INVALIDARG},
      {"LoadTemplateLibrary(null out)", s->LoadTemplateLibrary(nullptr, nullptr), E_POINTER},
      {"LoadTemplateLibrary(null stream)", s->LoadTemplateLibrary(nullptr, &out), E_INVALIDARG},
      {"CreateSettingsFromTemplateText(null out)", s->CreateSettingsFromTemplateText(nullptr, 0, nullptr, nullptr),
       E_POINTER},
      {"CreateSettingsFromTemplateText(null text)", s->CreateSettingsFromTemplateText(nullptr, 5, nullptr, &out),
       E_INVALIDARG},
      {"CreateSettingsFromTemplateStream(null)", s->CreateSettingsFromTemplateStream(nullptr, nullptr, &out),
       E_INVALIDARG},
      {"CreateSettings(null out)", s->CreateSettings(nullptr), E_POINTER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hr, c.expected) << c.name;
  // Read once after the whole table: it shows that the refused calls which were given out left it
  // null.
  EXPECT_EQ(out, nullptr);
  HRESULT hr = s->LoadTemplateLibraryText(bad.data(), Bytes(bad), &out);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_EQ(out, nullptr);
  hr = s->LoadTemplateLibrary(&badStream, &out);
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_EQ(out, nullptr);
  // A load that fails part of the way has to release the stream as well.
  EXPECT_EQ(badStream.refs, 1u);
}

// ---- operation parameters ----

class OperationParams : public testing::Test {
 protected:
  void SetUp() override {
    // Integer lists serve as the parameter objects only because they are COM objects whose
    // reference counts can be watched; their contents play no part.
    ASSERT_EQ(CreateIntegerList(&a), S_OK);
    ASSERT_EQ(CreateIntegerList(&b), S_OK);
  }
  void TearDown() override {
    a->Release();
    b->Release();
  }
  // The root of a new store over the template's item set with this id (released with the test).
  settings::DataItemT* Root(const char16_t* id) {
    const std::string utf8(kTemplate);
    SettingsStore* store = nullptr;
    EXPECT_EQ(StoreFromTemplateText(utf8.data(), Bytes(utf8), id, &store), S_OK);
    // The root stays locked for the whole test, since the pointer returned below is used until its
    // end. On the way out the lock goes first, because Release may end the store.
    stores.emplace_back(store, [](SettingsStore* s) {
      s->UnlockRoot();
      s->Release();
    });
    return store->LockRoot();
  }
  // Reads the count without changing it: AddRef raises it by one, and Release returns what is
  // left. For a and b, 1 means that only the fixture holds the object.
  ULONG Refs(IUnknown* object) {
    object->AddRef();
    return object->Release();
  }

  IIntegerList* a = nullptr;
  IIntegerList* b = nullptr;
  // A vector, because a test may ask for more than one root and each store must outlast the
  // pointers taken from it. It is destroyed after TearDown has run.
  std::vector<std::unique_ptr<SettingsStore, void (*)(SettingsStore*)>> stores;
};

TEST_F(OperationParams, AnArrayEntryCollectsObjects) {
  settings::DataItemT* root = Root(u"params");
  LONG count = -1;
  IUnknown* got = nullptr;
  // An entry that exists but is empty counts as S_FALSE with 0, a success code. Asking for its
  // first item, however, gives kParamNotFound.
  EXPECT_EQ(GetParamEntryCount(root, &count, true), S_FALSE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(GetParamEntryItem(root, 0, &got, true), kParamNotFound);
  IUnknown* one[] = {a};
  IUnknown* other[] = {b};
  EXPECT_EQ(SetParamEntry(root, one, 1, true, true), S_OK);
  // Once the array holds something, an index past its end gives E_FAIL, not the kParamNotFound of
  // the empty entry above.
  EXPECT_EQ(GetParamEntryItem(root, 1, &got, true), E_FAIL);  // an array of one
  EXPECT_EQ(SetParamEntry(root, other, 1, true, true), S_OK);  // adds, does not replace
  EXPECT_EQ(GetParamEntryCount(root, &count, true), S_OK);
  EXPECT_EQ(count, 2);
  ASSERT_EQ(GetParamEntryItem(root, 1, &got, true), S_OK);
  // Objects keep the order in which they were added, so index 1 is the one from the second call.
  EXPECT_EQ(got, b);
  got->Release();
  EXPECT_EQ(GetParamEntryItem(root, 2, &got, true), E_FAIL);
  EXPECT_EQ(GetParamEntryItem(root, -1, &got, true), E_FAIL);
  EXPECT_EQ(GetParamEntryItem(root, 0, nullptr, true), E_INVALIDARG);
  IUnknown* nulls[] = {nullptr, nullptr};
  IUnknown* mixed[] = {nullptr, a};
  // Null objects are skipped. An array with nothing but nulls adds nothing and says so with
  // S_FALSE, while the mixed one adds a alone.
  EXPECT_EQ(SetParamEntry(root, nulls, 2, true, true), S_FALSE);
  EXPECT_EQ(SetParamEntry(root, mixed, 2, true, true), S_OK);
  // No objects with the adding flag set is a success that changes nothing, so the count is 3: a, b
  // and a again.
  EXPECT_EQ(SetParamEntry(root, nullptr, 0, true, true), S_OK);
  EXPECT_EQ(GetParamEntryCount(root, &count, true), S_OK);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(Refs(a), 3u);  // ours and two elements
  // The same call with the last flag false empties the entry. The checks below show that the array
  // gave back each reference, including both of those on a.
  EXPECT_EQ(SetParamEntry(root, nullptr, 0, true, false), S_OK);
  EXPECT_EQ(GetParamEntryCount(root, &count, true), S_FALSE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Refs(a), 1u);
  EXPECT_EQ(Refs(b), 1u);
}

TEST_F(OperationParams, AnObjectEntryHoldsOne) {
  settings::DataItemT* root = Root(u"params");
  LONG count = -1;
  IUnknown* got = nullptr;
  EXPECT_EQ(GetParamEntryCount(root, &count, false), S_FALSE);
  EXPECT_EQ(GetParamEntryItem(root, 0, &got, false), kParamNotFound);
  IUnknown* both[] = {a, b};
  IUnknown* other[] = {b};
  // The count of 2 is accepted although an object entry has room for one; b is passed over without
  // any sign in the status.
  EXPECT_EQ(SetParamEntry(root, both, 2, false, true), S_OK);  // the first only
  ASSERT_EQ(GetParamEntryItem(root, 0, &got, false), S_OK);
  EXPECT_EQ(got, a);
  got->Release();
  EXPECT_EQ(SetParamEntry(root, other, 1, false, true), S_OK);  // replaces
  ASSERT_EQ(GetParamEntryItem(root, 0, &got, false), S_OK);
  EXPECT_EQ(got, b);
  got->Release();
  // Replacing a released the entry's reference to it, so only the fixture's is left.
  EXPECT_EQ(Refs(a), 1u);
  // For an object entry an index other than 0 is an argument error, where the array entry answers
  // E_FAIL.
  EXPECT_EQ(GetParamEntryItem(root, 1, &got, false), E_INVALIDARG);
  EXPECT_EQ(GetParamEntryCount(root, &count, false), S_OK);
  EXPECT_EQ(count, 1);
  // No objects with the last flag false clears the object entry too, and its reference to b goes
  // with it.
  EXPECT_EQ(SetParamEntry(root, nullptr, 0, false, false), S_OK);
  EXPECT_EQ(GetParamEntryCount(root, &count, false), S_FALSE);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(Refs(b), 1u);
}

TEST_F(OperationParams, MissingAndOtherEntries) {
  IUnknown* one[] = {a};
  // Three ways to have no usable entry: no root at all, a root without the two names, and a root
  // where the names exist but hold a string and a number. All three must give the same answers.
  struct Case {
    const char* name;
    settings::DataItemT* root;
  } cases[] = {{"no root", nullptr}, {"no entries", Root(u"none")}, {"text and number entries", Root(u"texts")}};
  for (const Case& c : cases) {
    for (bool input : {true, false}) {
      LONG count = -1;
      IUnknown* got = reinterpret_cast<IUnknown*>(1);
      EXPECT_EQ(SetParamEntry(c.root, one, 1, input, true), E_INVALIDARG) << c.name;
      // Clearing is refused as well, so a caller cannot use it to find out whether an entry was
      // there before.
      EXPECT_EQ(SetParamEntry(c.root, nullptr, 0, input, false), E_INVALIDARG) << c.name;
      // Compare the empty entries above: an item of an empty entry is kParamNotFound, but here it
      // is E_FAIL. For the count it is the other way round, with S_FALSE for an empty entry and
      // kParamNotFound here.
      EXPECT_EQ(GetParamEntryItem(c.root, 0, &got, input), E_FAIL) << c.name;
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(GetParamEntryCount(c.root, &count, input), kParamNotFound) << c.name;
      EXPECT_EQ(count, 0);
    }
  }
  EXPECT_EQ(Refs(a), 1u);
}

// A caller's parameter source, answering IParameterSource with no store automation object behind it.
class Source final : public IParameterSource {
 public:
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    // Only these two interfaces are answered; IDispatch is refused although the class derives from
    // it. No reference is counted, because the object's life does not depend on one.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IParameterSource)) {
      *ppv = static_cast<IParameterSource*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // Fixed answers: the object lives on the test's stack, so no number of Release calls may delete
  // it.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
  STDMETHODIMP Reserved() override { return S_OK; }
  // Succeeds and hands out no store, which lets the tests below get past the check of the source
  // and reach the case of missing parameters.
  STDMETHODIMP GetParameters(IDispatch** store) override {
    *store = nullptr;
    return S_OK;
  }
};

TEST_F(OperationParams, ServicesCheckTheSource) {
  IAuxServices* s = GetAuxServices();
  Source source;
  LONG count = -1;
  IUnknown* got = nullptr;
  // The calls run as the table is filled. The object a acts as the foreign source, since it does
  // not answer IParameterSource. A null out pointer gives E_POINTER for the counts but
  // E_INVALIDARG for the items. The last three rows match what MissingAndOtherEntries gets for a
  // null root: E_INVALIDARG, E_FAIL and kParamNotFound.
  const struct {
    const char* name;
    HRESULT hr;
    HRESULT expected;
  } cases[] = {
      {"SetInput(null source)", s->SetInput(nullptr, a), E_INVALIDARG},
      {"SetInput(null object)", s->SetInput(&source, nullptr), E_INVALIDARG},
      {"SetOutput(foreign source)", s->SetOutput(a, b), E_INVALIDARG},
      {"ClearInput(null)", s->ClearInput(nullptr), E_INVALIDARG},
      {"ClearOutput(foreign)", s->ClearOutput(a), E_INVALIDARG},
      {"GetInputCount(null out)", s->GetInputCount(&source, nullptr), E_POINTER},
      {"GetOutputCount(foreign)", s->GetOutputCount(a, &count), E_INVALIDARG},
      {"GetInputItem(null out)", s->GetInputItem(&source, 0, nullptr), E_INVALIDARG},
      {"GetOutputItem(null source)", s->GetOutputItem(nullptr, 0, &got), E_INVALIDARG},
      // A source without parameters: no store, so no entry.
      {"SetInput(no store)", s->SetInput(&source, a), E_INVALIDARG},
      {"GetInputItem(no store)", s->GetInputItem(&source, 0, &got), E_FAIL},
      {"GetOutputCount(no store)", s->GetOutputCount(&source, &count), kParamNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(c.hr, c.expected) << c.name;
  // Neither the refused calls nor the ones that found no store may keep the object they were
  // given.
  EXPECT_EQ(Refs(a), 1u);
  EXPECT_EQ(Refs(b), 1u);
}

TEST(SettingsMemory, StoresAndParametersFailCleanly) {
  const std::string utf8(kTemplate);
  for (AllocationFailures mode : test::kFailureModes) {
    const int64_t stores = test::WalkAllocationFailures([&](int64_t n) {
      SettingsStore* store = nullptr;
      HRESULT hr = S_OK;
      return test::RunTrial(
          n, mode, [&] { return (hr = StoreFromTemplateText(utf8.data(), Bytes(utf8), u"texts", &store)) == S_OK; },
          [&](bool failed, bool ok) {
            if (ok) {
              // The full tree when nothing failed (with a failure inside the template compiler the store can
              // come out short of members: a matter of the settings container).
              if (!failed) {
                EXPECT_EQ(RootText(store), "{Input:s\"x\",Output:i3}");
              }
              store->Release();
            } else {
              EXPECT_EQ(store, nullptr);
              // Any failure code will do for a store, while the parameter trials below insist on
              // E_OUTOFMEMORY.
              EXPECT_TRUE(FAILED(hr));
            }
          });
    });
    EXPECT_GT(stores, 0);
    // One store serves all the trials of this mode, so each trial has to leave the entry empty for
    // the next.
    SettingsStore* store = nullptr;
    ASSERT_EQ(StoreFromTemplateText(utf8.data(), Bytes(utf8), u"params", &store), S_OK);
    IIntegerList* object = nullptr;
    ASSERT_EQ(CreateIntegerList(&object), S_OK);
    const int64_t sets = test::WalkAllocationFailures([&](int64_t n) {
      settings::DataItemT* root = store->LockRoot();
      // Emptied before the trial starts, so the count of 2 expected on success comes from this
      // trial's call alone.
      SetParamEntry(root, nullptr, 0, true, false);
      // The same object twice: the array does not merge duplicates, so success means two elements
      // and two references.
      IUnknown* objects[] = {object, object};
      HRESULT hr = S_OK;
      // The result is kept instead of returned at once, because the entry still has to be emptied
      // and the root unlocked before the walk goes on.
      const bool failed = test::RunTrial(
          n, mode, [&] { return (hr = SetParamEntry(root, objects, 2, true, true)) == S_OK; },
          [&](bool, bool ok) {
            LONG count = 0;
            GetParamEntryCount(root, &count, true);
            if (ok) {
              EXPECT_EQ(count, 2);
            } else {
              EXPECT_EQ(hr, E_OUTOFMEMORY);
            }
          });
      // Also drops whatever a failed trial may have added before it ran out of memory, so no
      // reference is carried over.
      SetParamEntry(root, nullptr, 0, true, false);
      store->UnlockRoot();
      return failed;
    });
    EXPECT_GT(sets, 0);
    object->AddRef();
    // After all the trials only the test's own reference may be left; a larger number would mean
    // that some failed call kept one.
    EXPECT_EQ(object->Release(), 1u);
    object->Release();
    store->Release();
  }
}

}  // namespace
}  // namespace qk::auxsvc
