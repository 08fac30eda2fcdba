// What the registry seam answers alike on every system: the names of the hives.
#include <string_view>

#include "platform/Registry.h"

namespace qk::platform {

bool RegRootFromName(const char16_t* name, size_t length, RegRoot* root) {
  static const struct {
    std::u16string_view name;
    RegRoot root;
  } kRoots[] = {
      {u"HKEY_CLASSES_ROOT", RegRoot::kClassesRoot}, {u"HKCR", RegRoot::kClassesRoot},
      {u"HKEY_CURRENT_USER", RegRoot::kCurrentUser}, {u"HKCU", RegRoot::kCurrentUser},
      {u"HKEY_LOCAL_MACHINE", RegRoot::kLocalMachine}, {u"HKLM", RegRoot::kLocalMachine},
  };
  for (const auto& row : kRoots) {
    // Comparing lengths first means the name needs no terminator, and a longer text such as
    // HKCU\Software does not match by its beginning.
    if (row.name.size() != length) continue;
    size_t i = 0;
    for (; i < length; ++i) {
      char16_t c = name[i];
      // The table is in capitals, so raising a to z is enough: hkcu compares as HKCU.
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
      if (c != row.name[i]) break;
    }
    if (i == length) {
      *root = row.root;
      return true;
    }
  }
  // *root is left untouched here.
  return false;
}

}  // namespace qk::platform
