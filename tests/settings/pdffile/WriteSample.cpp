// Writes a settings file from a fixed tree ("write out.pdf"), or loads one and prints its status and
// tree ("load in.pdf"): the outside checks of the file format drive it.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "TreeText.h"
#include "io/MemoryStreams.h"
#include "pdf/filters/FilterFactories.h"
#include "settings/items/SettingsStore.h"
#include "settings/pdffile/SettingsFile.h"

using namespace qk;
using namespace qk::settings;

// Any mode other than "write" loads, so a mistyped mode tries to read the named file. In load mode
// the exit code stays 0 even when the load fails, so a caller must look at the printed status. In
// write mode the code is 1 unless the save gave S_OK.
int main(int argc, char** argv) {
  if (argc != 3) return 2;
  pdf::FilterFactories::Instance().RegisterBuiltins();
  const std::string mode = argv[1];
  SettingsStore* store = SettingsStore::CreateEmpty();
  int rc = 0;
  if (mode == "write") {
    std::string hex;
    // The blob is 20000 bytes that run through all 256 values, because 7919 is odd: k = 1 gives
    // 0x1eef and so "ef", k = 2 gives "de". The largest product, 158372081, still fits an int.
    for (int k = 0; k < 20000; ++k) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", (k * 7919) & 0xFF);
      hex += two;
    }
    auto node = tree::ParseTree("{big:l5000000000,blob:x\"" + hex +
                                "\",d:d0.1234567,flag:b1,list:[i1,s\"two\"],name:s\"caf\",n:i-12}");
    store->LockRoot();
    store->SetRoot(CreateItem(store, nullptr, nullptr, node.get(), kTypeNone));
    store->UnlockRoot();
    io::GrowableMemoryStream out;
    out.Open();
    const HRESULT hr = SaveSettingsFile(store, &out, nullptr, 0, true);
    // The stream is written out even after a failed save; the exit code is what tells.
    std::ofstream(argv[2], std::ios::binary)
        .write(reinterpret_cast<const char*>(out.GetBuffer()), static_cast<std::streamsize>(out.GetSize()));
    rc = hr == S_OK ? 0 : 1;
  } else {
    std::ifstream in(argv[2], std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    io::MemoryStream stream;
    stream.Open(bytes.data(), static_cast<int64_t>(bytes.size()), io::kAccessRead);
    const HRESULT hr = LoadSettingsFile(store, &stream, true, nullptr, 0);
    std::printf("%08X %s\n", static_cast<unsigned>(hr), tree::TextOf(store->LockRoot()).c_str());
    store->UnlockRoot();
  }
  store->Release();
  return rc;
}
