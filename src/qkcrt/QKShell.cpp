// The file-system and shell side of the path functions.
#include <cstring>
#include <mutex>

#include "platform/FsOs.h"
#include "qkcrt/QKPath.h"

namespace qk {

namespace {

using qk::platform::kPathSeparator;

bool IsSlash(char16_t c) { return c == u'\\' || c == u'/'; }

ShellSeam g_systemSeam;
ShellSeam* g_seam = &g_systemSeam;

ShellSeam& Seam() { return *g_seam; }

DeleteTreeHook g_deleteTreeHook = nullptr;

// Deeper trees are left alone: each level holds an open folder and its path on the stack.
constexpr int kMaxTreeDepth = 512;

// Empties the open folder dir (whose path is folder, for the keep list): every entry is entered and
// removed through the open folder that lists it, so a folder swapped for a link meanwhile leads nowhere.
void EmptyFolder(qk::platform::FsDirectory& dir, const QKString& folder, const QKStringPtrArray* keepList,
                 int depth) {
  qk::platform::FsEntry entry;
  while (dir.Next(&entry)) {
    if ((entry.name[0] == u'.' && entry.name[1] == 0) ||
        (entry.name[0] == u'.' && entry.name[1] == u'.' && entry.name[2] == 0))
      continue;
    QKString full;
    if (!full.Assign(folder.Text(), folder.length) || !full.AppendRepeated(kPathSeparator, 1) ||
        !full.Append(entry.name, -1))
      continue;
    if (keepList != nullptr && keepList->FindNoCase(full.Text(), full.length) >= 0) continue;
    if (g_deleteTreeHook != nullptr) g_deleteTreeHook(full.Text());
    const bool isFolder = (entry.attributes & qk::platform::kFileAttrDirectory) != 0;
    const bool isLink = (entry.attributes & qk::platform::kFileAttrReparsePoint) != 0;
    if (isFolder && !isLink && depth < kMaxTreeDepth) {
      qk::platform::FsDirectory child;
      if (child.OpenChild(dir, entry.name)) EmptyFolder(child, full, keepList, depth + 1);
    }
    if (isFolder)
      dir.RemoveFolderEntry(entry.name);  // a link only as itself, never what it points to
    else
      dir.DeleteEntry(entry.name);
  }
}

bool StartsWithNoCase(const char16_t* text, const char16_t* prefix) {
  for (; *prefix; ++text, ++prefix) {
    char16_t a = *text, b = *prefix;
    if (a >= u'A' && a <= u'Z') a += 32;
    if (b >= u'A' && b <= u'Z') b += 32;
    if (a != b) return false;
  }
  return true;
}

}  // namespace

// ---- The system's seam ----

bool ShellSeam::Execute(const char16_t* verb, const char16_t* file, const char16_t* argument, bool noUi) {
  return qk::platform::ShellRun(verb, file, argument, noUi);
}

bool ShellSeam::AssociatedExecutable(const char16_t* association, QKString& out) {
  return GetAssociatedExecutable(association, out);
}

HRESULT ShellSeam::OpenFolderAndSelect(const char16_t* folder, const QKStringPtrArray& items) {
  QKArray<const char16_t*> texts;
  for (const QKString* item : items)
    if (item != nullptr && !texts.Add(item->Text())) return E_OUTOFMEMORY;
  return qk::platform::ShellOpenFolderAndSelect(folder, texts.items, texts.count);
}

void* ShellSeam::BeginWaitCursor() { return qk::platform::ShellBeginWaitCursor(); }
void ShellSeam::EndWaitCursor(void* previous) { qk::platform::ShellEndWaitCursor(previous); }

ShellSeam* SetShellSeam(ShellSeam* seam) {
  ShellSeam* before = g_seam;
  g_seam = seam != nullptr ? seam : &g_systemSeam;
  return before;
}

// ---- Folders ----

bool CombinePath(const char16_t* file, const char16_t* folder, QKString& out) {
  out.Clear();
  char16_t buffer[260];
  if (!qk::platform::FsCombine(folder, file, buffer)) return false;
  return out.Assign(buffer, -1);
}

bool GetCurrentFolder(QKString& out) {
  out.Clear();
  const uint32_t needed = qk::platform::FsCurrentDirectory(nullptr, 0);
  if (needed == 0 || !out.SetLength(needed)) return false;
  const uint32_t got = qk::platform::FsCurrentDirectory(out.buffer, needed + 1);
  if (got == 0 || got > needed) {
    out.Clear();
    return false;
  }
  out.SetLength(got);
  out.SetTrailingSeparator(kPathSeparator);
  return !out.IsEmpty();
}

bool GetModulePath(void* module, QKString& out) {
  out.Clear();
  QKString name;
  for (uint32_t room = 256; room <= 32768 + 256; room += 256) {
    if (!name.SetLength(room)) return false;
    const uint32_t got = qk::platform::FsModuleFileName(module, name.buffer, room);
    if (got == 0) return false;
    if (got < room) {
      name.SetLength(got);
      char16_t canonical[260];
      if (qk::platform::FsCanonicalize(name.Text(), canonical)) return out.Assign(canonical, -1);
      out.Swap(name);
      return true;
    }
  }
  return false;
}

bool GetExecutableFolder(QKString& out) {
  if (!GetModulePath(nullptr, out)) return false;
  for (int32_t i = out.length - 1; i >= 1; --i)
    if (out.buffer[i] == kPathSeparator) {
      out.SetLength(static_cast<uint32_t>(i + 1));
      return true;
    }
  return true;
}

bool GetKnownFolder(const GUID& folderId, uint32_t flags, void* token, QKString& out) {
  out.Clear();
  QKString buffer;
  if (!buffer.SetLength(32768)) return false;
  const int got = qk::platform::ShellKnownFolder(folderId, flags, token, buffer.buffer, 32769);
  if (got < 0) return false;
  return out.Assign(buffer.Text(), got);
}

bool GetTempFolder(QKString& out) {
  static bool low = false;
  static std::once_flag once;
  std::call_once(once, [] { low = qk::platform::FsIsLowIntegrity(); });
  return GetTempFolderAt(low, out);
}

bool GetTempFolderAt(bool lowIntegrity, QKString& out) {
  out.Clear();
  if (lowIntegrity) {
    if (GetKnownFolder(qk::platform::ShellLocalAppDataLowId(), 0, nullptr, out) && out.Append(u"\\Temp\\", -1))
      return true;
    out.Clear();
    char16_t appData[260];
    if (qk::platform::ShellLocalAppData(appData)) {
      QKString path;
      if (path.Assign(appData, -1) && path.Append(u"\\Temp\\Low\\", -1) && path.length < 249) {
        out.Swap(path);
        return true;
      }
    }
    return false;
  }
  char16_t temp[261];
  const uint32_t got = qk::platform::FsTempPath(temp, 261);
  if (got == 0 || got > 260 || !out.Assign(temp, static_cast<int>(got))) return false;
  out.SetTrailingSeparator(kPathSeparator);
  return !out.IsEmpty();
}

bool GetAssociatedExecutable(const char16_t* association, QKString& out) {
  out.Clear();
  char16_t buffer[2048];
  const uint32_t got = qk::platform::ShellAssociatedExecutable(association, buffer, 2047);
  if (got == 0) return false;
  return out.Assign(buffer, static_cast<int>(got)) && !out.IsEmpty();
}

bool GetFileInfo(const char16_t* path, QKFindData* findData) {
  if (path == nullptr || !IsValidPathSyntax(path)) return false;
  uint32_t n = 0;
  while (path[n]) ++n;
  qk::platform::FsEntry entry;
  auto deliver = [&]() {
    if (findData == nullptr) return;
    findData->attributes = entry.attributes;
    findData->size = entry.size;
    findData->lastWriteTime = entry.lastWriteTime;
    std::memcpy(findData->name, entry.name, sizeof findData->name);
  };
  // A drive root: a letter, ':' and an optional backslash.
  const bool letter = (path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z');
  if (letter && path[1] == u':' && (n == 2 || (n == 3 && path[2] == u'\\'))) {
    const uint32_t attributes = qk::platform::FsGetAttributes(path);
    if (attributes == qk::platform::kInvalidAttributes) return false;
    entry = qk::platform::FsEntry{};
    entry.attributes = attributes;
    entry.name[0] = path[0];
    deliver();
    return true;
  }
  while (n > 0 && IsSlash(path[n - 1])) --n;
  if (n == 0) return false;
  QKString full;
  if (!MakeLongPath(path, static_cast<int>(n), full)) return false;
  if (qk::platform::FsFindFirst(full.Text(), &entry)) {
    deliver();
    return true;
  }
  if (path[0] == u'\\' && path[1] == u'\\') {
    QKString share;
    if (!share.Assign(path, static_cast<int>(n))) return false;
    if (qk::platform::FsShareInfo(share.Text(), &entry, findData != nullptr)) {
      deliver();
      return true;
    }
  }
  return false;
}

// ---- Shell ----

bool OpenUrl(const char16_t* text, bool viaIexplore) {
  if (text == nullptr || text[0] == 0) return false;
  QKString target;
  // An e-mail address: an at sign with no '/', ':' or '\' before it.
  const char16_t* at = text;
  while (*at && *at != u'@' && *at != u'/' && *at != u':' && *at != u'\\') ++at;
  bool ok = *at == u'@' ? target.Assign(u"mailto:", 7) && target.Append(text, -1) : target.Assign(text, -1);
  if (!ok) return false;

  ShellSeam& seam = Seam();
  void* cursor = seam.BeginWaitCursor();
  bool fragment = false;
  if (!viaIexplore && StartsWithNoCase(target.Text(), u"file:///")) {
    int32_t hash = -1;
    for (int32_t i = target.length - 1; i >= 0; --i)
      if (target.buffer[i] == u'#') {
        hash = i;
        break;
      }
    fragment = hash > 0 && hash < target.length - 1;
  }
  if (viaIexplore)
    ok = seam.Execute(u"open", u"iexplore.exe", target.Text(), fragment);
  else
    ok = seam.Execute(u"open", target.Text(), nullptr, fragment);
  if (!ok && viaIexplore) {
    ok = OpenUrl(text, false);
  } else if (!ok && fragment) {
    // The shell drops the fragment of a file URL; a browser started directly keeps it. Only an escaped
    // text is handed over.
    QKString browser, escaped;
    if (seam.AssociatedExecutable(u"http", browser) && EscapeUrl(target.Text(), escaped, kEscapeUrlBrowserMode))
      ok = seam.Execute(u"open", browser.Text(), escaped.Text(), false);
  }
  seam.EndWaitCursor(cursor);
  return ok;
}

HRESULT ShowInFolder(const char16_t* folderText, const QKStringPtrArray& items, bool itemsRelative) {
  QKString folder;
  if (folderText != nullptr) {
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    const char16_t* start = folderText;
    while (*start && blank(*start)) ++start;
    uint32_t n = 0;
    while (start[n]) ++n;
    while (n > 0 && blank(start[n - 1])) --n;
    if (!folder.Assign(start, static_cast<int>(n))) return E_OUTOFMEMORY;
  }
  if (folder.IsEmpty() && !itemsRelative && items.count > 0 && items[0] != nullptr)
    GetFolderPart(items[0]->Text(), items[0]->length, folder);
  if (folder.IsEmpty()) return E_INVALIDARG;

  QKString scheme;
  if (ClassifyPathOrUrl(folder.Text(), scheme) == kPathOrUrlUrl &&
      !(scheme.length == 3 && CompareNoCase(scheme.Text(), u"FTP", 3) == 0))
    return OpenUrl(folder.Text(), false) ? S_OK : S_FALSE;

  QKStringPtrArray full;
  for (const QKString* item : items) {
    if (item == nullptr) continue;
    if (itemsRelative) {
      QKString joined;
      if (!CombinePath(item->Text(), folder.Text(), joined)) continue;  // left out
      if (!full.AddCopy(joined.Text(), joined.length)) return E_OUTOFMEMORY;
    } else if (!full.AddCopy(item->Text(), item->length)) {
      return E_OUTOFMEMORY;
    }
  }
  return Seam().OpenFolderAndSelect(folder.Text(), full);
}

bool DeleteDirectoryTree(const char16_t* folderText, bool keepFolder, const QKStringPtrArray* keepList) {
  QKString folder;
  if (folderText == nullptr || folderText[0] == 0 || !folder.Assign(folderText, -1)) return false;
  if (IsSlash(folder.buffer[folder.length - 1])) folder.SetLength(static_cast<uint32_t>(folder.length - 1));
  if (folder.IsEmpty()) return false;
  // A link given as the folder itself is removed as a link too: what it points to lies outside the tree.
  const uint32_t attributes = qk::platform::FsGetAttributes(folder.Text());
  if (attributes != qk::platform::kInvalidAttributes && (attributes & qk::platform::kFileAttrReparsePoint))
    return keepFolder || qk::platform::FsRemoveDirectory(folder.Text());
  {
    qk::platform::FsDirectory dir;
    if (dir.Open(folder.Text())) EmptyFolder(dir, folder, keepList, 0);
  }
  return keepFolder || qk::platform::FsRemoveDirectory(folder.Text());
}

DeleteTreeHook SetDeleteTreeHook(DeleteTreeHook hook) {
  const DeleteTreeHook before = g_deleteTreeHook;
  g_deleteTreeHook = hook;
  return before;
}

}  // namespace qk
