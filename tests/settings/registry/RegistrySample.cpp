// Writes a settings tree into HKCU or loads one from there, for outside tools to check the registry:
//   write <path> <tree text>   full save; prints the result code
//   update <path> <tree text>  loads the key, applies the tree over it, saves incrementally
//   load <path>                prints the loaded tree, with "!" when a container was stale
#include <cstdio>
#include <cstring>
#include <string>

#include "settings/items/TreeText.h"
#include "settings/registry/RegistryForm.h"

using namespace qk::settings;
namespace platform = qk::platform;

namespace {

platform::RegHandle User() { return platform::RegRootKey(platform::RegRoot::kCurrentUser); }

std::string StaleMarks(DataItemT* item) {
  return (item->GetFlags() & kFlagStale) ? "!" : "";
}

tree::ItemPtr LoadKey(const std::u16string& path, HRESULT* hr) {
  tree::ItemPtr root(CreateItem(nullptr, nullptr, nullptr, nullptr, kTypeDictionary));
  platform::RegHandle key = nullptr;
  *hr = E_FAIL;
  if (platform::KeyOpen(User(), path.c_str(), platform::kRegRead, &key) == 0) {
    *hr = LoadFromRegistry(root.get(), key);
    platform::KeyClose(key);
  }
  return root;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::u16string path = tree::Widen(argv[2]);
  HRESULT hr = E_FAIL;
  if (command == "write" && argc > 3) {
    tree::ItemPtr item = tree::Load(argv[3]);
    hr = SaveToRegistryPath(item.get(), User(), path.c_str(), false, false);
  } else if (command == "update" && argc > 3) {
    tree::ItemPtr root = LoadKey(path, &hr);
    tree::ItemPtr change = tree::Load(argv[3]);
    root->SetDictionary(change->GetDictionary(), false);
    platform::RegHandle key = nullptr;
    bool created = false;
    platform::KeyCreate(User(), path.c_str(), platform::kRegRead | platform::kRegWrite, nullptr, &key, &created);
    hr = SaveToRegistryKey(root.get(), key, true, true);
    platform::KeyClose(key);
  } else if (command == "load") {
    tree::ItemPtr root = LoadKey(path, &hr);
    if (SUCCEEDED(hr)) std::printf("%s%s\n", tree::TextOf(root.get()).c_str(), StaleMarks(root.get()).c_str());
  } else {
    return 2;
  }
  std::printf("hr=%08lx\n", static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  return 0;
}
