// A stand-in for the editor's core module, used to drive the host end to end.
//
// Built in several variants (version record, missing exports) from this one source. It writes
// every call the host makes to a journal file (MIRV_TESTCORE_JOURNAL) and follows a script of
// "key=value" items separated by ';' (MIRV_TESTCORE_SCRIPT):
//   portable=1            IsPortable answers true
//   instance=<hex>        MRN_GetInstance fails with this code
//   text=<text>|null      MRN_GetTextFromHRESULT's answer (default null)
//   init=<hex>            Initialize's result (default 0)
//   save=<hex>            the result of the save notification (default 0)
//   errtext=<text>        GetErrorText's answer (default empty)
//   afs=0                 no "AFS" service
//   datadir=<path>|null   the data folder (default: the module's folder + "data\")
//   actions=a+b+...       done inside Initialize: handoff, cancelsave, dispatch, names
//   window=0              no main window
//   show=1                a visible main window (closing it ends the run)
//   quit=<ms>             the main window closes itself after this time (default 300; 0 = never)
//   quitaftercopies=<n>   ... or after n hand-offs were received
//   quitfile=<path>       ... or once this file exists (checked every 50 ms)
//   answer=<n>            the answer to a hand-off (default 1)
//   hangatexit=1          unloading the module hangs for 20 s
#include <windows.h>
#include <oleauto.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#ifndef TESTCORE_BUILD
// A variant sets TESTCORE_BUILD on the command line to get another last number in DllVersion;
// without it the number is 2.
#define TESTCORE_BUILD 2
#endif

#ifndef TESTCORE_NO_VERSION
extern "C" {
// Exported as data, not as a function: looking the name up gives the address of the four numbers.
// A variant that defines TESTCORE_NO_VERSION has no such export.
__declspec(dllexport) uint32_t DllVersion[4] = {0x5A5A5A5A, 10, 7, TESTCORE_BUILD};
}
#endif

namespace {

// Set on attach, before anything uses it; the window class and the default data folder depend on
// it.
HMODULE g_module = nullptr;
// Null means "not parsed yet". Script() fills it once and nothing frees it, so DllMain can still
// read it on detach.
std::map<std::wstring, std::wstring>* g_script = nullptr;
// Owns the characters that MRN_GetTextFromHRESULT hands out, so the pointer outlives the call.
// Unused when TESTCORE_NO_GETTEXT removes that export.
[[maybe_unused]] std::wstring* g_textAnswer = nullptr;
// Counts Recorder objects not yet fully released; CoreApp is not included. AppRelease journals it,
// so a value above 0 there means that references to recorders are still held.
LONG g_liveObjects = 0;

// An unset variable, an empty one and one too long for the buffer all give an empty string: for a
// long value the call returns the needed size, which fails the n < 4096 test.
std::wstring EnvVar(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD n = GetEnvironmentVariableW(name, buffer, 4096);
  return (n > 0 && n < 4096) ? std::wstring(buffer, n) : std::wstring();
}

// Takes a printf-style wide format and cuts the line at 8191 characters. Without a journal path
// the line goes to standard output with the prefix "core: ".
void Journal(const wchar_t* format, ...) {
  const std::wstring path = EnvVar(L"MIRV_TESTCORE_JOURNAL");
  wchar_t line[8192];
  va_list args;
  va_start(args, format);
  _vsnwprintf(line, 8191, format, args);
  va_end(args);
  // _vsnwprintf writes no terminator when the text fills the buffer, so it is set here.
  line[8191] = 0;
  // UTF-8, one line per call, opened each time so that nothing is lost when the process ends.
  char utf8[3 * 8192];
  // One UTF-16 unit needs at most 3 bytes in UTF-8, so the buffer is large enough for a full line.
  // The length -1 makes n include the terminating zero, which is why n - 1 bytes are written
  // below.
  const int n = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (path.empty()) {
    if (n > 0) std::printf("core: %s\n", utf8);
    std::fflush(stdout);
    return;
  }
  // Append access alone puts each write at the current end of the file, so two processes sharing
  // one journal don't overwrite each other's lines.
  HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // A journal that can't be opened loses the line but doesn't disturb the run.
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  if (n > 1) WriteFile(file, utf8, n - 1, &written, nullptr);
  WriteFile(file, "\n", 1, &written, nullptr);
  CloseHandle(file);
}

// Parses the script on the first call and returns the same map afterwards, so later changes to the
// variable have no effect. "portable=1;quit=0" gives two entries. Spaces are kept, and for a
// repeated key the last value wins.
const std::map<std::wstring, std::wstring>& Script() {
  if (!g_script) {
    g_script = new std::map<std::wstring, std::wstring>();
    const std::wstring text = EnvVar(L"MIRV_TESTCORE_SCRIPT");
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find(L';', at);
      if (end == std::wstring::npos) end = text.size();
      const std::wstring item = text.substr(at, end - at);
      const size_t eq = item.find(L'=');
      // Splits at the first '=', so a value may contain further ones. An item without '=' is
      // dropped.
      if (eq != std::wstring::npos) (*g_script)[item.substr(0, eq)] = item.substr(eq + 1);
      // Steps over the ';'. After the last item this is one past the size, which ends the loop.
      at = end + 1;
    }
  }
  return *g_script;
}

// Also true for "key=" with nothing after it, which Get can't tell from a missing key when the
// fallback is empty.
bool Has(const wchar_t* key) { return Script().count(key) != 0; }
// The fallback stands in for a missing key only; "key=" gives an empty string.
std::wstring Get(const wchar_t* key, const wchar_t* fallback = L"") {
  auto it = Script().find(key);
  return it == Script().end() ? fallback : it->second;
}
// Base 0 takes the base from the prefix: "0x10" is 16, "10" is 10 and "010" is 8, so hex codes
// need their 0x. The unsigned parse keeps codes such as 0x80004005, which a signed 32-bit parse
// would clamp to 0x7FFFFFFF; the cast then makes them negative.
long GetNumber(const wchar_t* key, long fallback) {
  return Has(key) ? static_cast<long>(std::wcstoul(Get(key).c_str(), nullptr, 0)) : fallback;
}
// The added '+' at both ends make whole names match: "names+handoff" becomes "+names+handoff+",
// which contains "+names+" but not "+hand+".
bool HasAction(const wchar_t* action) {
  const std::wstring list = L"+" + Get(L"actions") + L"+";
  return list.find(L"+" + std::wstring(action) + L"+") != std::wstring::npos;
}

std::wstring Hex(const void* data, size_t n) {
  std::wstring out;
  wchar_t b[4];
  for (size_t i = 0; i < n; ++i) {
    std::swprintf(b, 4, L"%02X", static_cast<const uint8_t*>(data)[i]);
    out += b;
  }
  return out;
}

// ---- Recording objects: the service, file service, file system, files and the registry storage.

struct Recorder;
using Table = void* [32];

// A COM object laid out by hand. The caller finds the methods through the first pointer in the
// object, so vtbl must stay the first member. The name identifies the object in the journal and
// decides what QueryInterface offers.
struct Recorder {
  void** vtbl;
  LONG refs;
  std::wstring name;
};

Recorder* NewRecorder(const std::wstring& name, void** vtbl);
void** RecorderTable();
void** FileServiceTable();
void** FileSystemTable();

// {F4C199F2-0F2A-4E4A-80C9-F5B36D96F527}
const IID kIID_CoreFileService = {0xF4C199F2, 0x0F2A, 0x4E4A, {0x80, 0xC9, 0xF5, 0xB3, 0x6D, 0x96, 0xF5, 0x27}};

// Shared by all recorder tables. *out is cleared before the tests, so a refused interface leaves
// null behind.
HRESULT STDMETHODCALLTYPE RecQueryInterface(Recorder* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    ++self->refs;
    *out = self;
    return S_OK;
  }
  // Only the "AFS" service offers this interface. The answer is a new recorder with its own count,
  // so the service and the file service are released separately.
  if (self->name == L"service:AFS" && IsEqualIID(iid, kIID_CoreFileService)) {
    Journal(L"QueryInterface CoreFileService");
    *out = NewRecorder(L"fileservice", FileServiceTable());
    return S_OK;
  }
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE RecAddRef(Recorder* self) { return ++self->refs; }
// The name is journaled before the delete that destroys it, and n is a local copy so that the
// count can still be returned.
ULONG STDMETHODCALLTYPE RecRelease(Recorder* self) {
  const LONG n = --self->refs;
  if (n == 0) {
    Journal(L"release %ls", self->name.c_str());
    delete self;
    --g_liveObjects;
  }
  return n;
}
// Fills the slots without a real method. It declares only the object pointer whatever the caller
// passes, which works on x64, where the caller cleans up the stack, but not with 32-bit stdcall.
HRESULT STDMETHODCALLTYPE RecStub(Recorder*) { return E_NOTIMPL; }

// Each call makes a new object whose single reference belongs to the caller.
HRESULT STDMETHODCALLTYPE GetFileSystem(Recorder*, Recorder** out) {
  Journal(L"GetFileSystem");
  *out = NewRecorder(L"filesystem", FileSystemTable());
  return S_OK;
}

// Opens nothing on disk and succeeds for every path. The journal shows the path and whether both
// extra pointers were null; the path is also kept in the name, so the release line tells which
// file was let go.
HRESULT STDMETHODCALLTYPE OpenFile(Recorder*, const wchar_t* path, void* a, void* b, Recorder** out) {
  Journal(L"OpenFile %ls extra=%ls", path ? path : L"(null)", (a || b) ? L"bad" : L"null");
  *out = NewRecorder(std::wstring(L"file:") + (path ? path : L""), RecorderTable());
  return S_OK;
}

// Gives a table the three IUnknown methods and a stub everywhere else, so that a call to an
// unimplemented slot returns E_NOTIMPL instead of jumping through null.
void FillTable(void** table) {
  table[0] = reinterpret_cast<void*>(RecQueryInterface);
  table[1] = reinterpret_cast<void*>(RecAddRef);
  table[2] = reinterpret_cast<void*>(RecRelease);
  for (int i = 3; i < 32; ++i) table[i] = reinterpret_cast<void*>(RecStub);
}
void** RecorderTable() {
  static Table table;
  // The static initializer runs the fill once, on the first call; later calls return the ready
  // table.
  static bool filled = (FillTable(table), true);
  (void)filled;
  return table;
}
void** FileServiceTable() {
  static Table table;
  // FillTable must come first in the comma expression, or its stubs would overwrite slot 7.
  static bool filled = (FillTable(table), table[7] = reinterpret_cast<void*>(GetFileSystem), true);
  (void)filled;
  return table;
}
void** FileSystemTable() {
  static Table table;
  // Same order as above: stubs first, then OpenFile in slot 19.
  static bool filled = (FillTable(table), table[19] = reinterpret_cast<void*>(OpenFile), true);
  (void)filled;
  return table;
}

// Starts with one reference, which the caller owns; RecRelease lowers the live count again.
Recorder* NewRecorder(const std::wstring& name, void** vtbl) {
  ++g_liveObjects;
  return new Recorder{vtbl, 1, name};
}

// Casts without a check, so the pointer must be null or come from NewRecorder.
const wchar_t* NameOf(void* object) {
  return object ? reinterpret_cast<Recorder*>(object)->name.c_str() : L"null";
}

// ---- The host's interface as the core sees it.

struct HostApp {
  // The position of each member is its slot in the host's table. Reordering or inserting one makes
  // the calls below reach a different host method.
  struct Vtbl {
    HRESULT(STDMETHODCALLTYPE* QueryInterface)(HostApp*, REFIID, void**);
    ULONG(STDMETHODCALLTYPE* AddRef)(HostApp*);
    ULONG(STDMETHODCALLTYPE* Release)(HostApp*);
    HRESULT(STDMETHODCALLTYPE* GetCommandLine)(HostApp*, BSTR*);
    HRESULT(STDMETHODCALLTYPE* HandOffToRunningInstance)(HostApp*);
    HRESULT(STDMETHODCALLTYPE* SetPortable)(HostApp*, VARIANT_BOOL);
    HRESULT(STDMETHODCALLTYPE* SignalReady)(HostApp*);
    HRESULT(STDMETHODCALLTYPE* CloseInstanceEvent)(HostApp*);
    HRESULT(STDMETHODCALLTYPE* CancelSaveOnExit)(HostApp*);
    HRESULT(STDMETHODCALLTYPE* GetInstanceName)(HostApp*, BSTR*);
  }* vtbl;
};

// ---- The application instance.

struct CoreApp {
  // Must stay the first member, as in Recorder.
  void** vtbl;
  LONG refs;
  // Holds a counted reference from Initialize until Shutdown.
  HostApp* host;
  HWND window;
  // Hand-offs received so far, compared with quitaftercopies.
  int copies;
};

// Lets WindowProc reach the instance. Set by MRN_GetInstance and cleared on the last Release.
CoreApp* g_app = nullptr;
std::wstring* g_className = nullptr;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    // Posted by Initialize, so it is handled only once a message loop runs on that thread. The
    // line thus shows that the loop started, and the current folder at that time.
    case WM_APP: {
      wchar_t cwd[MAX_PATH] = {};
      GetCurrentDirectoryW(MAX_PATH, cwd);
      Journal(L"loop running cwd=%ls", cwd);
      return 0;
    }
    // Posted by the WM_COPYDATA case, so the window goes in a later turn of the loop, after the
    // hand-off has been answered.
    case WM_APP + 1:
      DestroyWindow(window);
      return 0;
    case WM_TIMER:
      // Timer 2 keeps polling for the quit file; timer 1 fires once and falls through to the code
      // below.
      if (wParam == 2) {
        if (GetFileAttributesW(Get(L"quitfile").c_str()) == INVALID_FILE_ATTRIBUTES) return 0;
        KillTimer(window, 2);
        Journal(L"quit file");
        DestroyWindow(window);
        return 0;
      }
      KillTimer(window, 1);
      Journal(L"quit timer");
      DestroyWindow(window);
      return 0;
    // Expects two zero-terminated strings in a row, command line then folder. For "ab", 0, "c", 0
    // there are 5 units: first stops at 2, second runs from 3 to 4, and dir takes 4 - 2 - 1 = 1
    // character, "c". Both scans stop at the end of the block if a zero is absent, and a block
    // with one string leaves dir empty.
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lParam);
      // Data with another tag is answered with 0 and not counted as a hand-off.
      if (cds->dwData != 0x4D52445F) {
        Journal(L"copydata wrong tag %llx", static_cast<unsigned long long>(cds->dwData));
        return 0;
      }
      const wchar_t* data = static_cast<const wchar_t*>(cds->lpData);
      const size_t units = cds->cbData / sizeof(wchar_t);
      size_t first = 0;
      while (first < units && data[first]) ++first;
      std::wstring cmd(data, first), dir;
      if (first + 1 < units) {
        size_t second = first + 1;
        while (second < units && data[second]) ++second;
        dir.assign(data + first + 1, second - first - 1);
      }
      const long answer = GetNumber(L"answer", 1);
      ++g_app->copies;
      Journal(L"copydata cmd=[%ls] dir=[%ls] bytes=%lu answer=%ld", cmd.c_str(), dir.c_str(),
              static_cast<unsigned long>(cds->cbData), answer);
      // With quitaftercopies=2 the first hand-off leaves the window open and the second one closes
      // it. The count rises whatever the answer is.
      if (Has(L"quitaftercopies") && g_app->copies >= GetNumber(L"quitaftercopies", 1)) {
        PostMessageW(window, WM_APP + 1, 0, 0);
      }
      return answer;
    }
    // Each way of closing the window ends here, and the quit message then ends the host's message
    // loop.
    case WM_DESTROY:
      Journal(L"window destroyed");
      PostQuitMessage(0);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window, &ps);
      RECT r;
      GetClientRect(window, &r);
      DrawTextW(dc, L"Test core running. Close this window to end the host.", -1, &r,
                DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(window, &ps);
      return 0;
    }
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// Takes ownership: the BSTR is freed here and must not be used afterwards. A null one is shown as
// "(null)".
std::wstring TakeBstr(BSTR text) {
  std::wstring out = text ? std::wstring(text, SysStringLen(text)) : L"(null)";
  SysFreeString(text);
  return out;
}

// Runs the scripted actions in the order of this code, not of the script: names, dispatch,
// cancelsave, handoff. Only a hand-off that returns S_OK changes *result.
void DoActions(CoreApp* self, HostApp* host, HRESULT* result) {
  if (HasAction(L"names")) {
    BSTR cmd = nullptr, name = nullptr;
    const HRESULT h1 = host->vtbl->GetCommandLine(host, &cmd);
    const HRESULT h2 = host->vtbl->GetInstanceName(host, &name);
    Journal(L"GetCommandLine hr=%lx [%ls]", static_cast<unsigned long>(h1), TakeBstr(cmd).c_str());
    Journal(L"GetInstanceName hr=%lx [%ls]", static_cast<unsigned long>(h2), TakeBstr(name).c_str());
    // Passes null on purpose, to record how the host answers a missing out pointer.
    Journal(L"null out hr=%lx", static_cast<unsigned long>(host->vtbl->GetCommandLine(host, nullptr)));
  }
  if (HasAction(L"dispatch")) {
    IDispatch* dispatch = nullptr;
    const HRESULT hr = host->vtbl->QueryInterface(host, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
    if (FAILED(hr) || !dispatch) {
      Journal(L"dispatch hr=%lx", static_cast<unsigned long>(hr));
    } else {
      LPOLESTR names[] = {const_cast<LPOLESTR>(L"GetInstanceName")};
      DISPID id = 0;
      // The late-bound route: look up the method's id by name, then invoke it. If the lookup
      // fails, Invoke is skipped and h2 repeats its error.
      const HRESULT h1 = dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
      VARIANT result;
      VariantInit(&result);
      DISPPARAMS none{nullptr, nullptr, 0, 0};
      const HRESULT h2 = SUCCEEDED(h1) ? dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none,
                                                          &result, nullptr, nullptr)
                                       : h1;
      Journal(L"dispatch GetIDsOfNames hr=%lx Invoke hr=%lx vt=%d [%ls]", static_cast<unsigned long>(h1),
              static_cast<unsigned long>(h2), result.vt, result.vt == VT_BSTR ? result.bstrVal : L"");
      // Frees the returned string, so it has to follow the journal line that prints it.
      VariantClear(&result);
      dispatch->Release();
    }
  }
  if (HasAction(L"cancelsave")) {
    host->vtbl->CancelSaveOnExit(host);
    Journal(L"CancelSaveOnExit");
  }
  if (HasAction(L"handoff")) {
    // S_OK turns the result into S_FALSE, which matches neither S_OK branch in Initialize: no
    // window is made and no quit message is posted.
    const HRESULT hr = host->vtbl->HandOffToRunningInstance(host);
    Journal(L"HandOffToRunningInstance hr=%lx", static_cast<unsigned long>(hr));
    if (hr == S_OK) *result = S_FALSE;  // handed over: this process ends quietly
  }
  (void)self;
}

HRESULT STDMETHODCALLTYPE AppQueryInterface(CoreApp* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (IsEqualIID(iid, IID_IUnknown)) {
    ++self->refs;
    *out = self;
    return S_OK;
  }
  return E_NOINTERFACE;
}
ULONG STDMETHODCALLTYPE AppAddRef(CoreApp* self) { return ++self->refs; }
// Journals the count at every release, and the number of live recorders just before the instance
// goes.
ULONG STDMETHODCALLTYPE AppRelease(CoreApp* self) {
  const LONG n = --self->refs;
  Journal(L"Release refs=%ld", static_cast<long>(n));
  if (n == 0) {
    Journal(L"destroyed live=%ld", static_cast<long>(g_liveObjects));
    delete self;
    g_app = nullptr;
  }
  return n;
}

// The record must hold 16 bytes when it is not null. It is journaled before being changed, so the
// line shows what the host passed in.
HRESULT STDMETHODCALLTYPE Notify(CoreApp*, int code, uint8_t* record, void* p1, short zero, void* a, void* b, void* c,
                                 void* d) {
  const bool argsOk = record && !p1 && zero == 0 && !a && !b && !c && !d;
  Journal(L"Notify %d record=%ls args=%ls", code, record ? Hex(record, 16).c_str() : L"null", argsOk ? L"ok" : L"bad");
  // Fills the record with C0, C1 ... CF, a pattern that is easy to recognise if the host passes
  // the same record to a later call.
  if (code == -1 && record) {
    for (int i = 0; i < 16; ++i) record[i] = static_cast<uint8_t>(0xC0 + i);
  }
  if (code == -7) return static_cast<HRESULT>(GetNumber(L"save", 0));
  return S_OK;
}

HRESULT STDMETHODCALLTYPE OpenRegistryStorage(CoreApp*, const wchar_t* path, void** out) {
  Journal(L"OpenRegistryStorage %ls", path ? path : L"(null)");
  *out = NewRecorder(std::wstring(L"registry:") + (path ? path : L""), RecorderTable());
  return S_OK;
}

// Journals the arguments, runs the scripted actions, then creates the main window that keeps the
// host's loop alive. settings, history and thumbs must be null or recorders made here, since
// NameOf reads their names.
HRESULT STDMETHODCALLTYPE Initialize(CoreApp* self, HostApp* host, void* second, void* settings, void* history,
                                     void* thumbs, int zero, void* last) {
  Journal(L"Initialize host=%ls second=%ls settings=%ls history=%ls thumbs=%ls zero=%d last=%ls",
          host ? L"set" : L"null", second ? L"bad" : L"null", NameOf(settings), NameOf(history), NameOf(thumbs), zero,
          last ? L"bad" : L"null");
  Journal(L"env TEMP=%ls TMP=%ls", EnvVar(L"TEMP").c_str(), EnvVar(L"TMP").c_str());
  HRESULT result = static_cast<HRESULT>(GetNumber(L"init", 0));
  if (host) {
    // The pointer is kept beyond this call, so it needs its own reference; Shutdown gives it back.
    host->vtbl->AddRef(host);
    self->host = host;
  }
  if (host) DoActions(self, host, &result);
  // Any result other than S_OK, such as init=1 or a completed hand-off, skips both the window and
  // the quit message.
  if (result == S_OK && Get(L"window", L"1") != L"0") {
    // The main window's class: fixed for an installed copy, the instance name for a portable one.
    BSTR name = nullptr;
    if (Get(L"portable") == L"1" && host) host->vtbl->GetInstanceName(host, &name);
    g_className = new std::wstring(name ? std::wstring(name) : L"MRD:{C5309AD3-73E4-4707-B1E1-2940D8AF3B9D}");
    SysFreeString(name);
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = g_module;
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = g_className->c_str();
    RegisterClassW(&wc);
    const bool show = Get(L"show") == L"1";
    self->window = CreateWindowExW(0, g_className->c_str(), L"Mirovane Editor test core",
                                   show ? WS_OVERLAPPEDWINDOW | WS_VISIBLE : WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                   CW_USEDEFAULT, 480, 200, nullptr, nullptr, g_module, nullptr);
    Journal(L"window class=%ls created=%ls", g_className->c_str(), self->window ? L"yes" : L"no");
    // A hidden window closes after 300 ms by default so that a run ends by itself; a visible one
    // waits for the user. An explicit quit value overrides both, and 0 sets no timer.
    const long quit = GetNumber(L"quit", show ? 0 : 300);
    if (self->window) {
      if (quit > 0) SetTimer(self->window, 1, static_cast<UINT>(quit), nullptr);
      if (Has(L"quitfile")) SetTimer(self->window, 2, 50, nullptr);
      PostMessageW(self->window, WM_APP, 0, 0);
    } else {
      // With no window there would be no WM_DESTROY to end the loop, so the quit message is posted
      // directly; window=0 does the same below.
      PostQuitMessage(0);
    }
  } else if (result == S_OK) {
    PostQuitMessage(0);
  }
  Journal(L"Initialize returns %lx", static_cast<unsigned long>(result));
  return result;
}

// Clearing host makes a second call harmless: it only writes its journal line.
HRESULT STDMETHODCALLTYPE Shutdown(CoreApp* self, int zero) {
  Journal(L"Shutdown %d", zero);
  if (self->host) {
    self->host->vtbl->Release(self->host);
    self->host = nullptr;
  }
  return S_OK;
}

// Only the exact name "AFS" is known, and afs=0 withdraws it to drive the host's path for a
// missing service.
HRESULT STDMETHODCALLTYPE GetService(CoreApp*, const wchar_t* name, void** out) {
  Journal(L"GetService %ls", name ? name : L"(null)");
  *out = nullptr;
  if (name && std::wstring(name) == L"AFS" && Get(L"afs") != L"0") {
    *out = NewRecorder(L"service:AFS", RecorderTable());
    return S_OK;
  }
  return E_NOINTERFACE;
}

// Kind 0 is the data folder and every other kind answers "3.0". The caller owns the returned BSTR.
HRESULT STDMETHODCALLTYPE GetString(CoreApp*, int kind, int o1, int o2, BSTR* out) {
  Journal(L"GetString %d %d %d", kind, o1, o2);
  if (kind != 0) {
    *out = SysAllocString(L"3.0");
    return S_OK;
  }
  std::wstring folder = Get(L"datadir");
  if (folder == L"null") {
    *out = nullptr;
    return S_OK;
  }
  if (folder.empty()) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(g_module, path, MAX_PATH);
    folder = path;
    // Keeps the path up to and including the last backslash: for "C:\t\core.dll" rfind gives 4,
    // five characters remain, and the result is "C:\t\data\".
    folder = folder.substr(0, folder.rfind(L'\\') + 1) + L"data\\";
  }
  *out = SysAllocString(folder.c_str());
  return S_OK;
}

HRESULT STDMETHODCALLTYPE IsPortable(CoreApp*, VARIANT_BOOL* out) {
  Journal(L"IsPortable");
  *out = Get(L"portable") == L"1" ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

// Without errtext the answer is an empty BSTR, not null.
HRESULT STDMETHODCALLTYPE GetErrorText(CoreApp*, HRESULT code, int zero, BSTR* out) {
  Journal(L"GetErrorText %lx %d", static_cast<unsigned long>(code), zero);
  *out = SysAllocString(Get(L"errtext").c_str());
  return S_OK;
}

// Checks the range without using it and returns S_OK either way; the findings are only in the
// journal line.
HRESULT STDMETHODCALLTYPE SetReservedAddressRange(CoreApp*, void* base, size_t size) {
  MEMORY_BASIC_INFORMATION info{};
  bool reserved = false;
  if (base && VirtualQuery(base, &info, sizeof info)) {
    // True when base starts an allocation that is reserved but not committed, with at least
    // 0x1000000 bytes (16 MB) in one piece. That minimum is fixed and doesn't follow the size
    // argument.
    reserved = info.State == MEM_RESERVE && info.AllocationBase == base && info.BaseAddress == base &&
               info.RegionSize >= 0x1000000;
  }
  const auto b = reinterpret_cast<uintptr_t>(base);
  // aligned tests for a multiple of 64 KB. below4g looks at the end of the range: base 0x10000000
  // with size 0x1000000 ends at 0x11000000 and gives 1; an end of exactly 4 GB still counts.
  Journal(L"SetReservedAddressRange base=%llx size=%llx aligned=%d below4g=%d reserved=%d",
          static_cast<unsigned long long>(b), static_cast<unsigned long long>(size), (b & 0xFFFF) == 0 ? 1 : 0,
          (b + size) <= 0x100000000ull ? 1 : 0, reserved ? 1 : 0);
  return S_OK;
}

// Each N yields a separate function, which is how the journal can name the slot that was called.
template <int N>
HRESULT STDMETHODCALLTYPE Unexpected(CoreApp*) {
  Journal(L"unexpected slot %d", N);
  return E_NOTIMPL;
}

template <int... N>
void FillUnexpected(void** table, std::integer_sequence<int, N...>) {
  ((table[N] = reinterpret_cast<void*>(Unexpected<N>)), ...);
}

// Every slot first gets its Unexpected function, then the known methods replace theirs; the other
// order would wipe them out. The indexes are the layout the host calls by, so they must not shift.
[[maybe_unused]] void** AppTable() {
  static void* table[128];
  static bool filled = [] {
    FillUnexpected(table, std::make_integer_sequence<int, 128>());
    table[0] = reinterpret_cast<void*>(AppQueryInterface);
    table[1] = reinterpret_cast<void*>(AppAddRef);
    table[2] = reinterpret_cast<void*>(AppRelease);
    table[6] = reinterpret_cast<void*>(Notify);
    table[8] = reinterpret_cast<void*>(OpenRegistryStorage);
    table[9] = reinterpret_cast<void*>(Initialize);
    table[11] = reinterpret_cast<void*>(Shutdown);
    table[28] = reinterpret_cast<void*>(GetService);
    table[39] = reinterpret_cast<void*>(GetString);
    table[41] = reinterpret_cast<void*>(IsPortable);
    table[51] = reinterpret_cast<void*>(GetErrorText);
    table[127] = reinterpret_cast<void*>(SetReservedAddressRange);
    return true;
  }();
  (void)filled;
  return table;
}

}  // namespace

#ifndef TESTCORE_NO_GETINSTANCE
// Each call makes a new instance with one reference for the caller and points g_app at it. With a
// scripted failure no instance is made and *out is null.
extern "C" __declspec(dllexport) HRESULT MRN_GetInstance(void** out) {
  Journal(L"MRN_GetInstance");
  if (Has(L"instance")) {
    *out = nullptr;
    return static_cast<HRESULT>(GetNumber(L"instance", 0));
  }
  g_app = new CoreApp{AppTable(), 1, nullptr, nullptr, 0};
  *out = g_app;
  return S_OK;
}
#endif

#ifndef TESTCORE_NO_GETTEXT
// The module keeps ownership of the text, and the next call that returns a text may invalidate the
// earlier pointer. "text=" gives an empty string, while a missing key gives null.
extern "C" __declspec(dllexport) const wchar_t* MRN_GetTextFromHRESULT(HRESULT code, int zero) {
  Journal(L"MRN_GetTextFromHRESULT %lx %d", static_cast<unsigned long>(code), zero);
  const std::wstring text = Get(L"text", L"null");
  if (text == L"null") return nullptr;
  if (!g_textAnswer) g_textAnswer = new std::wstring();
  *g_textAnswer = text;
  return g_textAnswer->c_str();
}
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_module = instance;
    Journal(L"DllMain attach");
  } else if (reason == DLL_PROCESS_DETACH) {
    // Written before the sleep, so the line is in the journal even if the host is killed while it
    // hangs.
    Journal(L"DllMain detach");
    if (Get(L"hangatexit") == L"1") Sleep(20000);  // a shut-down that never completes
  }
  return TRUE;
}
