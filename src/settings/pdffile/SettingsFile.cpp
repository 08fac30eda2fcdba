#include "settings/pdffile/SettingsFile.h"

#include "settings/items/ItemTypes.h"
#include "settings/items/SettingsStore.h"
#include "settings/pdffile/PdfStoreDocument.h"

namespace qk::settings {

HRESULT LoadSettingsFile(SettingsStore* store, io::IoStream* stream, bool copyAll, const uint8_t* password,
                         uint32_t passwordLength) {
  if (store == nullptr || stream == nullptr) return E_FAIL;
  PdfStoreDocument* wrapper = nullptr;
  HRESULT hr = PdfStoreDocument::Create(stream, password, passwordLength, &wrapper);
  if (hr < 0) return hr;
  hr = wrapper->GetStatus();
  if (hr < 0) {
    wrapper->Destroy();
    return hr;
  }
  // The document is locked first, the store second; the new root reads the whole file as it is made.
  store->LockRoot();
  PdfItemAdapter* data = wrapper->GetDataSource();
  DataItemT* root =
      data != nullptr ? CreateItem(store, nullptr, store->RootItemSet(), data->AsSource(), kTypeDictionary) : nullptr;
  bool keep = false;
  // Something the file holds could not be read into the new tree (or, copying, something the tree still
  // needs from the document, which goes now).
  if (root != nullptr && (wrapper->ReadFailed() || (copyAll && !root->LoadAll()))) {
    root->Destroy(kDestroyFree);
    root = nullptr;
  }
  if (root == nullptr) {
    // The old tree stays: a file that cannot be read must not cost the store its settings.
    hr = E_FAIL;
  } else {
    store->Clear();
    store->SetRoot(root);
    if (!copyAll) {
      store->SetBackingDocument(wrapper);
      keep = true;
    }
    hr = S_OK;
  }
  store->UnlockRoot();
  if (!keep) wrapper->Destroy();
  return hr;
}

HRESULT SaveSettingsFile(SettingsStore* store, io::IoStream* stream, const uint8_t* password,
                         uint32_t passwordLength, bool skipDefaults) {
  if (store == nullptr || stream == nullptr) return E_FAIL;
  if (password != nullptr && passwordLength != 0) return E_INVALIDARG;
  PdfStoreDocument* wrapper = nullptr;
  HRESULT hr = PdfStoreDocument::Create(nullptr, nullptr, 0, &wrapper);
  if (hr < 0) return hr;
  hr = wrapper->GetStatus();
  if (hr >= 0) {
    DataItemT* root = store->LockRoot();
    PdfItemAdapter* data = root != nullptr ? wrapper->GetDataSource() : nullptr;
    const bool written =
        data != nullptr && root->WriteTo(data->AsSink(), skipDefaults) && !wrapper->WriteFailed();
    store->UnlockRoot();
    hr = written ? wrapper->Save(stream, password, passwordLength) : wrapper->WriteStatus();
  }
  wrapper->Destroy();
  return hr;
}

}  // namespace qk::settings
