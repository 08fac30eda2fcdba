// The file-system and shell side of the path functions.
#include <cstring>
#include <mutex>

#include "platform/FsOs.h"
#include "platform/Registry.h"
#include "qkcrt/QKPath.h"

namespace qk {

namespace {

using qk::platform::kPathSeparator;

bool IsPathSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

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
  while (n > 0 && IsPathSeparator(path[n - 1])) --n;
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

bool ShowInFolderTarget(const char16_t* folderText, const QKStringPtrArray& items, bool itemsRelative,
                        QKString& folder) {
  folder.Clear();
  if (folderText != nullptr) {
    auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
    const char16_t* start = folderText;
    while (*start && blank(*start)) ++start;
    uint32_t n = 0;
    while (start[n]) ++n;
    while (n > 0 && blank(start[n - 1])) --n;
    if (!folder.Assign(start, static_cast<int>(n))) return false;
  }
  if (folder.IsEmpty() && !itemsRelative && items.count > 0 && items[0] != nullptr)
    GetFolderPart(items[0]->Text(), items[0]->length, folder);
  return true;
}

HRESULT ShowInFolder(const char16_t* folderText, const QKStringPtrArray& items, bool itemsRelative) {
  QKString folder;
  if (!ShowInFolderTarget(folderText, items, itemsRelative, folder)) return E_OUTOFMEMORY;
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

// ---- What the shell may open for an outside caller ----

namespace {

// The documents the shell may open: types their usual programs show for reading, with no macros or
// embedded programs to run. Anything else the shell might run, install, mount or follow (the kinds of
// that grow with every release), so a name is refused unless its type is listed here.
constexpr const char16_t* kOpenableDocumentExtensions[] = {
    u"pdf", u"fdf", u"xfdf", u"txt", u"csv", u"htm", u"html", u"png", u"jpg", u"jpeg", u"gif", u"bmp", u"tif",
    u"tiff", u"webp", u"docx", u"xlsx", u"pptx", u"odt", u"ods", u"odp", u"mp3", u"mp4", u"wav"};

// The system's list when PATHEXT is not set.
constexpr const char16_t* kDefaultPathExt = u".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC";

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

bool EqualsNoCase(const char16_t* a, uint32_t n, const char16_t* b) {
  uint32_t i = 0;
  for (; i < n && b[i]; ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return i == n && b[i] == 0;
}

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Whether ext (without its dot) is a listed document type that pathExt does not name as a program's.
bool IsOpenableDocument(const char16_t* ext, uint32_t n, const char16_t* pathExt) {
  bool listed = false;
  for (const char16_t* type : kOpenableDocumentExtensions) listed = listed || EqualsNoCase(ext, n, type);
  if (!listed) return false;
  for (const char16_t* p = pathExt; *p;) {
    const char16_t* end = p;
    while (*end && *end != u';') ++end;
    const char16_t* item = *p == u'.' ? p + 1 : p;
    if (end > item && static_cast<uint32_t>(end - item) == n) {
      uint32_t i = 0;
      while (i < n && AsciiLower(item[i]) == AsciiLower(ext[i])) ++i;
      if (i == n) return false;
    }
    p = *end ? end + 1 : end;
  }
  return true;
}

// An absolute drive path (with '\' or '/'): a document or a folder, or refused.
OpenTarget ClassifyDrivePath(const char16_t* path, uint32_t n, const char16_t* pathExt, FolderTest isFolder) {
  if (n < 3 || !IsLetter(path[0]) || path[1] != u':' || !IsPathSeparator(path[2])) return OpenTarget::kRefused;
  for (uint32_t i = 2; i < n; ++i) {
    const char16_t c = path[i];
    // Streams, wildcards and what cannot stand in a file name.
    if (c == u':' || c == u'*' || c == u'?' || c == u'"' || c == u'<' || c == u'>' || c == u'|')
      return OpenTarget::kRefused;
  }
  uint32_t end = n;
  const bool trailingSeparator = IsPathSeparator(path[end - 1]);
  while (end > 3 && IsPathSeparator(path[end - 1])) --end;
  // The name the file system will use: trailing dots and blanks are dropped.
  while (end > 3 && (path[end - 1] == u'.' || path[end - 1] == u' ')) --end;
  uint32_t start = end;
  while (start > 0 && !IsPathSeparator(path[start - 1])) --start;
  uint32_t dot = end;
  for (uint32_t i = end; i > start; --i)
    if (path[i - 1] == u'.') {
      dot = i - 1;
      break;
    }
  // The shell takes ".exe" for a name of type exe, so such a name is typed too (and no document).
  const bool typed = dot < end;
  if (typed && dot > start && IsOpenableDocument(path + dot + 1, end - dot - 1, pathExt)) return OpenTarget::kDocument;
  // Any other name is opened only as a folder: one that ends with a separator, when it has no type,
  // or else one the file system says is a folder.
  if (!typed && (trailingSeparator || end <= 3)) return OpenTarget::kFolder;
  QKString copy;
  if (!copy.Assign(path, static_cast<int>(n))) return OpenTarget::kRefused;
  return isFolder != nullptr && isFolder(copy.Text()) ? OpenTarget::kFolder : OpenTarget::kRefused;
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// The header fields a mail program takes as text only. Others may name local files to attach ("attach",
// "attachment" and the forms some programs add), so an address with any other field is refused.
constexpr const char16_t* kMailHeaderNames[] = {u"to",       u"cc",       u"bcc",      u"subject",  u"body",
                                                u"in-reply-to", u"reply-to", u"keywords", u"comments", u"references"};

bool IsMailSeparator(char16_t c) { return c == u'?' || c == u'&' || c == u'#'; }

// Decodes %XX escapes in place until none is left: some programs decode twice. Bytes of UTF-8 sequences
// stay single units; no field name is made of them.
void DecodeEscapesFully(QKString& text) {
  char16_t* p = text.buffer;
  int32_t length = text.length;
  for (bool changed = true; changed;) {
    changed = false;
    int32_t out = 0;
    for (int32_t i = 0; i < length; ++i) {
      char16_t c = p[i];
      const int high = c == u'%' && i + 2 < length ? HexValue(p[i + 1]) : -1;
      const int low = high >= 0 ? HexValue(p[i + 2]) : -1;
      if (low >= 0) {
        c = static_cast<char16_t>(high * 16 + low);
        i += 2;
        changed = true;
      }
      p[out++] = c;
    }
    length = out;
  }
  text.length = length;
  if (p) p[length] = 0;
}

// Calls take(name, length) for the name of every field with a value ("name=value") in the text after its
// addresses, the fields split at every '?', '&' or '#'; stops at the first refusal.
template <typename Take>
bool EveryFieldName(const char16_t* p, int32_t length, Take take) {
  int32_t i = 0;
  while (i < length && !IsMailSeparator(p[i])) ++i;  // the addresses
  while (i < length) {
    const int32_t start = ++i;
    while (i < length && !IsMailSeparator(p[i])) ++i;
    int32_t equals = start;
    while (equals < i && p[equals] != u'=') ++equals;
    if (equals == i) continue;  // no value: nothing to take
    if (!take(p + start, equals - start)) return false;
  }
  return true;
}

// Whether a mail address (the text after "mailto:") names only harmless header fields. The fields are split
// as written, as the mail URL form has them, and each name is read with its escapes decoded. A program that
// decodes the whole address before splitting it would find fields inside values (an escaped "&attach=" in a
// body): the decoded text may hold any field but one that attaches files.
bool IsHarmlessMailAddress(const char16_t* text, uint32_t n) {
  const bool listed = EveryFieldName(text, static_cast<int32_t>(n), [](const char16_t* name, int32_t length) {
    QKString decoded;
    if (!decoded.Assign(name, length)) return false;
    DecodeEscapesFully(decoded);
    for (const char16_t* known : kMailHeaderNames)
      if (EqualsNoCase(decoded.buffer, static_cast<uint32_t>(decoded.length), known)) return true;
    return false;
  });
  if (!listed) return false;
  QKString decoded;
  if (!decoded.Assign(text, static_cast<int>(n))) return false;
  DecodeEscapesFully(decoded);
  return EveryFieldName(decoded.buffer, decoded.length, [](const char16_t* name, int32_t length) {
    while (length > 0 && (*name == u' ' || *name == u'\t')) ++name, --length;
    constexpr char16_t kAttach[] = u"attach";
    constexpr int32_t kAttachLength = 6;
    return length < kAttachLength || !EqualsNoCase(name, kAttachLength, kAttach);
  });
}

bool IsFolderOnDisk(const char16_t* path) {
  QKFindData data;
  return GetFileInfo(path, &data) && (data.attributes & qk::platform::kFileAttrDirectory) != 0;
}

}  // namespace

OpenTarget ClassifyOpenTarget(const char16_t* text, const char16_t* pathExt, FolderTest isFolder) {
  if (text == nullptr || text[0] == 0) return OpenTarget::kRefused;
  if (pathExt == nullptr || pathExt[0] == 0) pathExt = kDefaultPathExt;
  uint32_t n = 0;
  for (; text[n]; ++n)
    if (text[n] < 0x20 || text[n] == 0x7F) return OpenTarget::kRefused;
  if (text[0] == u' ' || text[n - 1] == u' ') return OpenTarget::kRefused;
  // An e-mail address, as OpenUrl reads it: an at sign with no '/', ':' or '\' before it.
  uint32_t at = 0;
  while (at < n && text[at] != u'@' && text[at] != u'/' && text[at] != u':' && text[at] != u'\\') ++at;
  if (at < n && text[at] == u'@')
    return at > 0 && IsHarmlessMailAddress(text, n) ? OpenTarget::kMail : OpenTarget::kRefused;
  // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  uint32_t colon = 0;
  if (IsLetter(text[0])) {
    colon = 1;
    while (colon < n && (IsLetter(text[colon]) || (text[colon] >= u'0' && text[colon] <= u'9') ||
                         text[colon] == u'+' || text[colon] == u'-' || text[colon] == u'.'))
      ++colon;
    if (colon >= n || text[colon] != u':') colon = 0;
  }
  if (colon == 1) return ClassifyDrivePath(text, n, pathExt, isFolder);  // a drive letter
  if (colon == 0) return OpenTarget::kRefused;                           // relative, UNC or device path
  const char16_t* rest = text + colon + 1;
  const uint32_t restLength = n - colon - 1;
  if (EqualsNoCase(text, colon, u"http") || EqualsNoCase(text, colon, u"https") ||
      EqualsNoCase(text, colon, u"ftp")) {
    const bool host = restLength > 2 && rest[0] == u'/' && rest[1] == u'/' && !IsPathSeparator(rest[2]);
    return host ? OpenTarget::kWebUrl : OpenTarget::kRefused;
  }
  if (EqualsNoCase(text, colon, u"mailto"))
    return restLength > 0 && IsHarmlessMailAddress(rest, restLength) ? OpenTarget::kMail : OpenTarget::kRefused;
  if (!EqualsNoCase(text, colon, u"file")) return OpenTarget::kRefused;
  // A file URL of a drive path: "file:///X:/..."; a host in it would be a UNC path.
  if (restLength < 3 || rest[0] != u'/' || rest[1] != u'/' || rest[2] != u'/') return OpenTarget::kRefused;
  QKString path;
  for (uint32_t i = 3; i < restLength && rest[i] != u'#'; ++i) {
    char16_t c = rest[i];
    if (c == u'?') return OpenTarget::kRefused;
    if (c == u'%') {
      const int high = i + 2 < restLength ? HexValue(rest[i + 1]) : -1;
      const int low = high >= 0 ? HexValue(rest[i + 2]) : -1;
      if (low < 0) return OpenTarget::kRefused;
      const int byte = high * 16 + low;
      if (byte < 0x20 || byte == 0x7F) return OpenTarget::kRefused;
      // Escaped ASCII is what the shell reads; other bytes are parts of names and stay escaped.
      if (byte < 0x80) {
        c = static_cast<char16_t>(byte);
        i += 2;
      }
    }
    if (!path.AppendRepeated(c, 1)) return OpenTarget::kRefused;
  }
  return ClassifyDrivePath(path.Text(), static_cast<uint32_t>(path.length), pathExt, isFolder);
}

bool IsOpenableTarget(const char16_t* text) {
  char16_t pathExt[1024];
  const bool set = qk::platform::ReadEnvironment(u"PATHEXT", pathExt, 1024);
  return ClassifyOpenTarget(text, set ? pathExt : nullptr, &IsFolderOnDisk) != OpenTarget::kRefused;
}

bool DeleteDirectoryTree(const char16_t* folderText, bool keepFolder, const QKStringPtrArray* keepList) {
  QKString folder;
  if (folderText == nullptr || folderText[0] == 0 || !folder.Assign(folderText, -1)) return false;
  if (IsPathSeparator(folder.buffer[folder.length - 1])) folder.SetLength(static_cast<uint32_t>(folder.length - 1));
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
