// A document's objects driven by the system's JScript engine through their IDispatch tear-offs: the
// script reads and changes values, dictionary entries, array items and stream data by name, and the
// test saves the result (where QK_SCRIPT_SAVED names a file, for the checks by qpdf on the build side).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "PdfFileBuilder.h"
#include "io/MemoryStreams.h"
#include "pdf/document/PdfWriter.h"
#include "pdf/objects/PdfObjectAutomation.h"
#include "support/ScriptHost.h"

using namespace qk;
using namespace qk::pdf;

namespace {

// Bytes a script hands to SetData or receives from CopyDataTo: an IStream that scripts can hold (an
// IDispatch without members).
class ScriptBytes final : public IDispatch, public IStream {
 public:
  explicit ScriptBytes(std::string bytes = {}) : data(std::move(bytes)) {}
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IDispatch)) *ppv = static_cast<IDispatch*>(this);
    else if (IsEqualGUID(iid, IID_IStream) || IsEqualGUID(iid, IID_ISequentialStream)) *ppv = static_cast<IStream*>(this);
    else *ppv = nullptr;
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
  STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return DISP_E_MEMBERNOTFOUND;
  }
  STDMETHODIMP Read(void* pv, ULONG cb, ULONG* read) override {
    const size_t n = std::min<size_t>(cb, data.size() - position);
    std::memcpy(pv, data.data() + position, n);
    position += n;
    if (read) *read = static_cast<ULONG>(n);
    return S_OK;
  }
  STDMETHODIMP Write(const void* pv, ULONG cb, ULONG* written) override {
    data.append(static_cast<const char*>(pv), cb);
    if (written) *written = cb;
    return S_OK;
  }
  STDMETHODIMP Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* at) override {
    position = static_cast<size_t>(origin == STREAM_SEEK_END ? data.size() + move.QuadPart : move.QuadPart);
    if (at) at->QuadPart = position;
    return S_OK;
  }
  STDMETHODIMP SetSize(ULARGE_INTEGER) override { return E_NOTIMPL; }
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG*, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Clone(IStream**) override { return E_NOTIMPL; }

  std::string data;
  size_t position = 0;
};

std::string SourceFile() {
  test::PdfFileBuilder b;
  b.Object(1, "<< /Type /Catalog /Pages 2 0 R /Nums [1 2 3] >>")
      .Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
      .Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R >>")
      .Object(4, test::StreamObjectText("", "BT ET"))
      .Object(5, "<< /Title (Draft) /Pages 9 >>")
      .Table("/Root 1 0 R /Info 5 0 R /ID [<0A0B> <0A0B>]");
  return b.text;
}

class PdfObjectScript : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override {
    host.Stop();
    CoUninitialize();
  }
  qk::test::ScriptHost host;
};

TEST_F(PdfObjectScript, ScriptEditsAndSavesADocument) {
  test::OpenedDocument opened(SourceFile());
  ASSERT_EQ(opened.status, S_OK);
  PdfObject* trailer = opened.doc->GetTrailer();
  ASSERT_NE(trailer, nullptr);
  ScriptBytes newContent("0 0 m 100 100 l S\n");
  ScriptBytes oldContent;
  host.Start(L"JScript", {{L"trailer", static_cast<IPdfObject*>(trailer)},
                          {L"newContent", static_cast<IDispatch*>(&newContent)},
                          {L"oldContent", static_cast<IDispatch*>(&oldContent)}});
  const std::wstring result = host.Run(
      L"var root = trailer.GetEntryW('Root');\n"
      L"var info = trailer.GetEntryW('Info');\n"
      L"var seen = info.GetEntryTextW('Title', '') + '|' + info.GetIntEntryW('Pages', 0) + '|' + root.GetCount();\n"
      L"info.SetTextEntryW('Title', 'Edited by script \\u00e9');\n"
      L"info.SetRealEntryW('Version', 1.25, 2);\n"
      L"root.SetBoolEntryW('Scripted', true);\n"
      L"root.SetNameEntryW('PageMode', 'UseOutlines');\n"
      L"var nums = root.GetEntryW('Nums');\n"
      L"nums.SetItemInt(1, 42);\n"
      L"nums.InsertTextW('four', 100);\n"
      L"nums.RemoveItems(0, 1);\n"
      L"var types = nums.GetItemType(0) + ',' + nums.GetItemType(2);\n"
      L"var page = root.GetEntryW('Pages').GetEntryW('Kids').GetItem(0);\n"
      L"var contents = page.GetEntryW('Contents');\n"
      L"contents.CopyDataTo(oldContent, -2, false);\n"
      L"var before = contents.GetStreamLength();\n"
      L"contents.SetData(newContent, null, null, 0);\n"
      L"var keys = '';\n"
      L"for (var e = new Enumerator(info); !e.atEnd(); e.moveNext()) keys += e.item().GetType() + ';';\n",
      L"seen + '|' + types + '|' + before + '|' + contents.GetStreamLength() + '|' + keys");
  EXPECT_TRUE(host.site.errors.empty()) << (host.site.errors.empty() ? L"" : host.site.errors.front());
  // Title was Draft, Pages 9, the catalog had 3 entries; items 42 (integer) and "four" (string); the
  // content stream's old length 5 and new 18; Info's values by storage order: Pages, Title, Version.
  EXPECT_EQ(result, L"Draft|9|3|1,5|5|18|1;5;2;");
  EXPECT_EQ(oldContent.data, "BT ET");
  trailer->Release();
  host.Stop();

  PdfWriter writer;
  io::GrowableMemoryStream out;
  ASSERT_EQ(out.Open(), io::kOk);
  io::IoStream* slot = &out;
  bool touched = false;
  ASSERT_EQ(writer.Save(&slot, opened.doc, SaveOptions(), &touched), S_OK);
  const std::string saved(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<size_t>(out.GetSize()));
  test::OpenedDocument back(saved);
  ASSERT_EQ(back.status, S_OK);
  EXPECT_NE(saved.find("/Scripted true"), std::string::npos);
  if (const char* path = std::getenv("QK_SCRIPT_SAVED")) std::ofstream(path, std::ios::binary) << saved;
}

}  // namespace
