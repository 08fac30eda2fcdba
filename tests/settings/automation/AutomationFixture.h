// A store built from a small template, its automation wrapper and root peer, and VARIANT and BSTR
// helpers for the automation tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "io/ComStreams.h"
#include "io/MemoryStreams.h"
#include "pdf/filters/FilterFactories.h"
#include "settings/automation/AutomationValues.h"
#include "settings/automation/ItemAutomation.h"
#include "settings/automation/StoreAutomation.h"
#include "settings/items/Containers.h"
#include "settings/templates/TemplateLibrary.h"
#include "support/ScopedBstr.h"

namespace qk::settings::test {

inline const char16_t kTemplate[] = uR"(<CabTemplate>
  <ItemSet id="recent"><Item id="file" type="String" defVal="untitled"/></ItemSet>
  <ItemSet id="app">
    <Item id="name" type="String" defVal="none"/>
    <Item id="count" type="Int" defVal="3"/>
    <Item id="flag" type="Bool" defVal="0"/>
    <Item id="ratio" type="Double" defVal="0.5"/>
    <Item id="big" type="Int64" defVal="7"/>
    <Item id="blob" type="Stream"/>
    <Item id="thing" type="IUnknown"/>
    <Item id="files" type="Array" itemSet="recent"/>
    <Item id="list" type="Array"/>
    <Item id="window.left" type="Int" defVal="10"/>
    <Item id="extra" type="Dictionary"/>
    <Item id="session" type="Int" temp="1" defVal="-7"/>
  </ItemSet>
  <ItemSet id="other"><Item id="only" type="Int" defVal="1"/></ItemSet>
  <Root id="app" type="Dictionary" itemSet="app"/>
  <Root id="other" type="Dictionary" itemSet="other"/>
</CabTemplate>)";

using ::qk::test::Bstr;
using ::qk::test::Text;

// A plain wide text where the methods take one (a path, a registry path).
inline BSTR W(const char16_t* text) { return const_cast<BSTR>(AsOle(text)); }

inline VARIANT VEmpty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}
inline VARIANT VNull() {
  VARIANT v = VEmpty();
  v.vt = VT_NULL;
  return v;
}
inline VARIANT VI4(LONG value) {
  VARIANT v = VEmpty();
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}
inline VARIANT VR8(double value) {
  VARIANT v = VEmpty();
  v.vt = VT_R8;
  v.dblVal = value;
  return v;
}
// Borrows the BSTR.
inline VARIANT VStr(const Bstr& text) {
  VARIANT v = VEmpty();
  v.vt = VT_BSTR;
  v.bstrVal = text.b;
  return v;
}

// An IStream over an in-memory stream holding the bytes (the system's memory stream on Windows
// would serve the same).
inline IStream* MemoryComStream(const std::string& bytes) {
  io::GrowableMemoryStream memory;
  EXPECT_FALSE(io::Failed(memory.Open()));
  int64_t written = 0;
  if (!bytes.empty()) {
    EXPECT_FALSE(io::Failed(memory.Write(bytes.data(), static_cast<int64_t>(bytes.size()), written)));
  }
  return io::ComStreamAdapter::Create(&memory);
}

inline std::string ReadAll(IUnknown* unknown) {
  IStream* stream = nullptr;
  if (unknown == nullptr || FAILED(unknown->QueryInterface(IID_IStream, reinterpret_cast<void**>(&stream))))
    return "(no stream)";
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  stream->Seek(zero, STREAM_SEEK_SET, nullptr);
  std::string out;
  char buffer[64];
  ULONG got = 0;
  while (SUCCEEDED(stream->Read(buffer, sizeof buffer, &got)) && got > 0) out.append(buffer, got);
  stream->Release();
  return out;
}

class AutomationTest : public testing::Test {
 protected:
  void SetUp() override {
    SetUpLastStatusSlot();
    // Settings files compress their streams; the host registers the filters at start-up.
    pdf::FilterFactories::Instance().RegisterBuiltins();
    library = TemplateLibrary::Create();
    ASSERT_NE(library, nullptr);
    library->AddRef();
    ASSERT_EQ(library->LoadFromText(kTemplate, std::char_traits<char16_t>::length(kTemplate)), S_OK);
    ASSERT_EQ(library->SelectRootItemSet(u"app"), S_OK);
    SettingsStore* made = SettingsStore::CreateFromTemplate(library->NewTemplateRef());
    ASSERT_NE(made, nullptr);
    store = made;
    wrapper = StoreAutomation::Create(store);
    ASSERT_NE(wrapper, nullptr);
    store->Release();  // the wrapper keeps the store
    ASSERT_EQ(wrapper->get_RootItem(&root), S_OK);
    // "extra" and "list" take any member or element: their templates are taken off.
    DataItemT* tree = store->LockRoot();
    for (const char16_t* name : {u"extra", u"list"})
      ASSERT_TRUE(FindPath(tree, WideTextBuffer{name, static_cast<uint32_t>(std::char_traits<char16_t>::length(name))})
                      ->SetTemplate(nullptr));
    store->UnlockRoot();
    extra = Member(root, u"extra");
  }
  void TearDown() override {
    if (extra) extra->Release();
    if (root) root->Release();
    if (wrapper) wrapper->Release();
    if (library) library->Release();
  }

  // The member's peer (S_OK or S_FALSE expected by the caller).
  IItemAutomation* Member(IItemAutomation* item, const char16_t* path, HRESULT expected = S_OK) {
    Bstr key(path);
    IItemAutomation* out = nullptr;
    EXPECT_EQ(item->get_Member(VStr(key), &out), expected) << std::string(path, path + std::char_traits<char16_t>::length(path));
    return out;
  }
  LONG IntAt(const char16_t* path, LONG fallback = -999) {
    LONG v = 0;
    EXPECT_EQ(root->GetIntAt(W(path), fallback, &v), S_OK);
    return v;
  }

  TemplateLibrary* library = nullptr;
  SettingsStore* store = nullptr;
  IStoreAutomation* wrapper = nullptr;
  IItemAutomation* root = nullptr;
  IItemAutomation* extra = nullptr;
};

}  // namespace qk::settings::test
