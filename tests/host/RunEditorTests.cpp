#include "HostFakes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qk::host {
namespace {

using testing::FakeInstanceOs;
using testing::FakeSession;
using testing::Narrow;

// The cast to unsigned keeps a negative result at eight digits, so 0x80040111 is logged as
// 80040111.
std::string Hex(HResult hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(hr));
  return buf;
}

// Everything both fakes do, in one journal.
struct Script {
  bool loads = true;
  bool hasGetInstance = true;
  bool hasGetText = true;
  HResult instanceHr = kS_OK;
  bool instanceMade = true;  // whether MRN_GetInstance hands out an instance (whatever its result)
  std::optional<std::u16string> coreText;
  // Lets a failing MRN_GetInstance hand out an instance all the same; it has no effect if
  // instanceMade is false.
  bool instanceOnFailure = false;
  bool portable = false;
  // An empty optional stands for a value that is absent from the registry, which is distinct from
  // a stored 0.
  std::optional<uint32_t> allowMultInst;
  std::optional<std::u16string> dataFolder = u"D:\\Data\\";
  bool fileSystem = true;
  HResult initHr = kS_OK;
  HResult saveHr = kS_OK;
  std::u16string errorText;
  std::u16string currentDirectory = u"C:\\Work\\";
  std::u16string exeFolder = u"C:\\Apps\\Mirv\\";
  void* reservedBase = reinterpret_cast<void*>(0x7FFE0000);
  // Called from inside Initialize, so a test can inspect or change the host at that moment of the
  // run.
  std::function<void(HostInstance&)> duringInit;
  // Entries from the core start with "core: "; those from the system side have no prefix.
  std::vector<std::string> journal;
  std::vector<std::string> boxes;
};

class FakeCore : public CoreSession {
 public:
  // Only a reference is kept, so the Script has to outlive the session.
  explicit FakeCore(Script& s) : s_(s) {}
  void SetReservedAddressRange(void* base, uint64_t size) override {
    char buf[64];
    std::snprintf(buf, sizeof buf, "SetReservedAddressRange %llx %llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(base)),
                  static_cast<unsigned long long>(size));
    Log(buf);
  }
  // The journal notes whether the 16 bytes arrive all zero. Code -1 then fills them with 0xA5, so
  // a later call that passes the same record on logs "kept", and one with a cleared record logs
  // "zero".
  HResult Notify(int code, std::array<uint8_t, 16>& record) override {
    Log("Notify " + std::to_string(code) + (std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0; })
                                                ? " zero"
                                                : " kept"));
    if (code == -1) record.fill(0xA5);  // the core's own use of the record
    return code == -7 ? s_.saveHr : kS_OK;
  }
  std::optional<std::u16string> GetString(int kind, int o1, int o2) override {
    Log("GetString " + std::to_string(kind) + " " + std::to_string(o1) + " " + std::to_string(o2));
    // Only kind 0 supplies the data folder. Text of another kind used by mistake would show up as
    // "ignored" in the logged paths.
    if (kind == 0) return s_.dataFolder;
    return u"ignored";
  }
  bool IsPortable() override {
    Log("IsPortable");
    return s_.portable;
  }
  bool OpenFileSystem() override {
    Log("GetService AFS");
    // The assignment is intended: the answer is also remembered for HasFileSystem, which says
    // false until this has been called.
    return fs_ = s_.fileSystem;
  }
  void OpenFile(Storage, std::u16string_view path) override { Log("OpenFile " + Narrow(path)); }
  void OpenRegistryStorage(std::u16string_view path) override { Log("OpenRegistryStorage " + Narrow(path)); }
  HResult Initialize(HostInstance& host) override {
    Log("Initialize");
    if (s_.duringInit) s_.duringInit(host);
    return s_.initHr;
  }
  bool HasFileSystem() override { return fs_; }
  std::u16string GetErrorText(HResult code) override {
    Log("GetErrorText " + Hex(code));
    return s_.errorText;
  }
  void ReleaseFiles() override { Log("ReleaseFiles"); }
  // Shutdown and Release just leave a journal entry. The fake itself is destroyed by its
  // unique_ptr, so the entries prove that the host made the calls.
  void Shutdown() override { Log("Shutdown"); }
  void Release() override { Log("Release"); }

 private:
  void Log(std::string e) { s_.journal.push_back("core: " + e); }
  Script& s_;
  bool fs_ = false;
};

class FakeRunOs : public RunOs {
 public:
  explicit FakeRunOs(Script& s) : s_(s) {}
  void RegisterRestart(std::u16string_view cmd) override { Log("RegisterRestart " + Narrow(cmd)); }
  void AddMessageLoop() override { Log("AddMessageLoop"); }
  void RemoveMessageLoop() override { Log("RemoveMessageLoop"); }
  std::u16string ExecutableFolder() override { return s_.exeFolder; }
  bool LoadCore(std::u16string_view path) override {
    Log("LoadCore " + Narrow(path));
    return s_.loads;
  }
  bool CoreHasExport(const char* name) override {
    const std::string n = name;
    // Export queries are not logged, and a name other than these two is reported as not there.
    return n == "MRN_GetInstance" ? s_.hasGetInstance : n == "MRN_GetTextFromHRESULT" ? s_.hasGetText : false;
  }
  HResult CreateCoreInstance(std::unique_ptr<CoreSession>* session) override {
    Log("MRN_GetInstance");
    // An instance is made for any non-negative result, S_FALSE included, or for a failure when
    // instanceOnFailure is set. Otherwise *session is left untouched, even though the result may
    // be S_OK.
    if (s_.instanceMade && (s_.instanceHr >= 0 || s_.instanceOnFailure)) *session = std::make_unique<FakeCore>(s_);
    return s_.instanceHr;
  }
  std::optional<std::u16string> CoreTextFor(HResult code) override {
    Log("MRN_GetTextFromHRESULT " + Hex(code));
    return s_.coreText;
  }
  std::optional<uint32_t> ReadAllowMultInst() override {
    Log("ReadAllowMultInst");
    return s_.allowMultInst;
  }
  void* ReservedRangeBase() override { return s_.reservedBase; }
  std::u16string CurrentDirectory() override { return s_.currentDirectory; }
  // Compares ASCII letters without regard to case. The lengths must agree, so a trailing backslash
  // on one side alone makes the folders differ.
  bool SameFolder(std::u16string_view a, std::u16string_view b) override {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      auto up = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; };
      if (up(a[i]) != up(b[i])) return false;
    }
    return true;
  }
  void ChangeCurrentDirectory(std::u16string_view f) override { Log("SetCurrentDirectory " + Narrow(f)); }
  void RunMessageLoop() override { Log("RunMessageLoop"); }
  void ShowError(std::u16string_view text) override {
    // The journal marks only when a box appeared; its text goes to boxes, so that tests can
    // compare the two separately.
    Log("box");
    s_.boxes.push_back(Narrow(text));
  }

 private:
  void Log(std::string e) { s_.journal.push_back(e); }
  Script& s_;
};

struct RunOutcome {
  int exitCode;
  std::vector<std::string> journal;
  std::vector<std::string> boxes;
  std::vector<std::string> instanceLog;
};

// The Script is taken by value, so the caller's own journal stays empty and the results are read
// from the outcome. References captured by duringInit still reach the caller's variables.
RunOutcome RunHost(Script s, std::u16string cmd = u"") {
  FakeSession session;
  FakeInstanceOs ios(session);
  int code;
  {
    HostInstance host(ios, cmd);
    FakeRunOs os(s);
    code = RunEditor(os, host);
  }
  // The host and the fake system are gone by now, so the instance log also holds whatever their
  // destruction caused.
  return {code, s.journal, s.boxes, ios.log};
}

// Compares whole entries, so a negative check passes if the logged text differs in a single
// character.
bool Has(const std::vector<std::string>& v, const std::string& e) { return std::find(v.begin(), v.end(), e) != v.end(); }

TEST(HostRunEditor, GoodCoreCallSequence) {
  const RunOutcome o = RunHost({});
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(o.boxes.empty());
  // The first Notify finds a cleared record, and -2 gets the same one after the core has written
  // to it, hence "kept". By -7 the record is zero again. Core shutdown follows the removal of the
  // message loop.
  const std::vector<std::string> expected = {
      "RegisterRestart /Recover",
      "AddMessageLoop",
      "LoadCore C:\\Apps\\Mirv\\MirvEditCore.x64.dll",
      "MRN_GetInstance",
      "core: SetReservedAddressRange 7ffe0000 1000000",
      "core: Notify -1 zero",
      "core: GetString 11 0 -1",
      "core: IsPortable",
      "ReadAllowMultInst",
      "core: Notify -2 kept",
      "core: GetString 0 -1 -1",
      "core: GetService AFS",
      "core: OpenFile D:\\Data\\History.dat",
      "core: OpenFile D:\\Data\\HistoryThumbs.dat",
      "core: OpenRegistryStorage HKCU\\Software\\Zorvane Software\\MirvEditor\\3.0\\Settings",
      "core: Initialize",
      "SetCurrentDirectory C:\\Apps\\Mirv\\",
      "RunMessageLoop",
      "core: Notify -7 zero",
      "core: ReleaseFiles",
      "RemoveMessageLoop",
      "core: Shutdown",
      "core: Release",
  };
  // The whole list is compared, so an extra call fails the test just like a missing or misplaced
  // one.
  EXPECT_EQ(o.journal, expected);
  // The ready event is signalled before the loop and closed after the save.
  EXPECT_TRUE(Has(o.instanceLog, "set MRD:{D4F2283E-FDE8-4D30-A8B3-DCE4BBBE621F}"));
  EXPECT_TRUE(Has(o.instanceLog, "close MRD:{D4F2283E-FDE8-4D30-A8B3-DCE4BBBE621F}"));
}

TEST(HostRunEditor, PortableCoreUsesSettingsFileAndSkipsRegistry) {
  Script s;
  s.portable = true;
  s.allowMultInst = 0;  // the registry is not read for a portable copy
  const RunOutcome o = RunHost(s);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(Has(o.journal, "core: OpenFile D:\\Data\\Settings.dat"));
  EXPECT_FALSE(Has(o.journal, "ReadAllowMultInst"));
  EXPECT_FALSE(Has(o.journal, "core: OpenRegistryStorage HKCU\\Software\\Zorvane Software\\MirvEditor\\3.0\\Settings"));
  // A portable copy's event name carries the path of its executable in place of the fixed GUID:
  // C:\APPS\MIRV becomes C__APPS_MIRV.
  EXPECT_TRUE(Has(o.instanceLog, "create MRD:{2_C__APPS_MIRV_MIRVEDITOR.EXE}"));
}

TEST(HostRunEditor, NullDataFolderLeavesBareFileNames) {
  Script s;
  // No data folder counts as an empty prefix, so the files are still opened, under their names
  // alone.
  s.dataFolder.reset();
  const RunOutcome o = RunHost(s);
  EXPECT_TRUE(Has(o.journal, "core: OpenFile History.dat"));
  EXPECT_TRUE(Has(o.journal, "core: OpenFile HistoryThumbs.dat"));
}

TEST(HostRunEditor, CurrentDirectoryMatchingExeFolderIsLeftAlone) {
  Script s;
  // Differs from the executable's folder in letter case alone, which SameFolder ignores, so there
  // is nothing to change.
  s.currentDirectory = u"c:\\apps\\MIRV\\";
  const RunOutcome o = RunHost(s);
  EXPECT_FALSE(Has(o.journal, "SetCurrentDirectory C:\\Apps\\Mirv\\"));
  EXPECT_TRUE(Has(o.journal, "RunMessageLoop"));
}

TEST(HostRunEditor, LoadFailures) {
  struct Case {
    bool loads, getInstance, getText;
    std::string box;
  };
  // The rows follow the order of the checks: the load, then MRN_GetInstance, then
  // MRN_GetTextFromHRESULT. With both exports absent, the box is the one for the main routine.
  const Case cases[] = {
      {false, true, true, "Unable to load the \"MirvEditCore.x64.dll\" module.\nPlease re-install the application."},
      {true, false, true,
       "Main routine was not found in the \"MirvEditCore.x64.dll\" module. The module is invalid.\n"
       "Please re-install the application."},
      {true, false, false,
       "Main routine was not found in the \"MirvEditCore.x64.dll\" module. The module is invalid.\n"
       "Please re-install the application."},
      {true, true, false, "The main module is invalid.\nPlease re-install the application."},
  };
  for (const Case& c : cases) {
    Script s;
    s.loads = c.loads;
    s.hasGetInstance = c.getInstance;
    s.hasGetText = c.getText;
    const RunOutcome o = RunHost(s);
    EXPECT_EQ(o.exitCode, -1);
    EXPECT_EQ(o.boxes, std::vector<std::string>{c.box});
    EXPECT_FALSE(Has(o.journal, "MRN_GetInstance"));
    // No session exists yet, so removing the message loop is the last step and no core shutdown
    // follows it.
    EXPECT_EQ(o.journal.back(), "RemoveMessageLoop");
  }
}

TEST(HostRunEditor, UnknownExecutableFolderLoadsNothing) {
  Script s;
  // With no folder to build a full path from, the host must not try the bare module name, which
  // the system would look for along its own search path. The user sees the same box as for a
  // failed load.
  s.exeFolder.clear();
  const RunOutcome o = RunHost(s);
  EXPECT_EQ(o.exitCode, -1);
  EXPECT_EQ(o.boxes, std::vector<std::string>{"Unable to load the \"MirvEditCore.x64.dll\" module.\n"
                                              "Please re-install the application."});
  // rfind with position 0 tests for a prefix: it returns 0 only if the entry starts with
  // "LoadCore".
  for (const auto& e : o.journal) EXPECT_NE(e.rfind("LoadCore", 0), 0u) << e;
}

TEST(HostRunEditor, InstanceCreationFailure) {
  struct Case {
    std::optional<std::u16string> text;
    std::string box;
  };
  // An empty text and no text at all both fall back to "Fatal error.", and the advice to
  // re-install is added in each case.
  const Case cases[] = {
      {u"No licence.", "No licence.\nPlease re-install the application."},
      {u"", "Fatal error.\nPlease re-install the application."},
      {std::nullopt, "Fatal error.\nPlease re-install the application."},
  };
  for (const Case& c : cases) {
    Script s;
    s.instanceHr = static_cast<HResult>(0x80040111);
    s.coreText = c.text;
    const RunOutcome o = RunHost(s);
    EXPECT_EQ(o.exitCode, -1);
    EXPECT_EQ(o.boxes, std::vector<std::string>{c.box});
    EXPECT_TRUE(Has(o.journal, "MRN_GetTextFromHRESULT 80040111"));
    // The failing call handed out no instance, so there is nothing to shut down.
    EXPECT_FALSE(Has(o.journal, "core: Shutdown"));
  }
}

TEST(HostRunEditor, SuccessWithoutInstanceIsAFailureNotACrash) {
  Script s;
  // MRN_GetInstance now returns S_OK but leaves the session empty, so the host has to check the
  // pointer as well as the result.
  s.instanceMade = false;
  const RunOutcome o = RunHost(s);
  EXPECT_EQ(o.exitCode, -1);
  EXPECT_EQ(o.boxes, std::vector<std::string>{"Fatal error.\nPlease re-install the application."});
  // The code is the host's own: the core is not asked for a text of it.
  EXPECT_FALSE(Has(o.journal, "MRN_GetTextFromHRESULT 80004003"));
}

TEST(HostRunEditor, InstanceHandedOutWithAFailureIsOnlyReleased) {
  Script s;
  // A session that comes with a failure is never notified or initialised, but it is owned all the
  // same: both Shutdown and Release must still be called.
  s.instanceHr = kE_FAIL;
  s.instanceOnFailure = true;
  const RunOutcome o = RunHost(s);
  EXPECT_EQ(o.exitCode, -1);
  EXPECT_FALSE(Has(o.journal, "core: Notify -1 zero"));
  EXPECT_FALSE(Has(o.journal, "core: Initialize"));
  EXPECT_TRUE(Has(o.journal, "core: Shutdown"));
  EXPECT_TRUE(Has(o.journal, "core: Release"));
}

TEST(HostRunEditor, InitializeFailureReportsAndStillShutsDown) {
  Script s;
  // A failure here comes after the files are opened and the presence event exists, so both the
  // core and the event need closing, while the loop and the save are skipped.
  s.initHr = kE_OUTOFMEMORY;
  s.coreText = u"Out of memory.";
  const RunOutcome o = RunHost(s);
  EXPECT_EQ(o.exitCode, -1);
  EXPECT_EQ(o.boxes, std::vector<std::string>{"Out of memory.\nPlease re-install the application."});
  EXPECT_FALSE(Has(o.journal, "RunMessageLoop"));
  EXPECT_FALSE(Has(o.journal, "core: Notify -7 zero"));
  EXPECT_TRUE(Has(o.journal, "core: Shutdown"));
  EXPECT_TRUE(Has(o.journal, "core: Release"));
  EXPECT_TRUE(Has(o.instanceLog, "close MRD:{D4F2283E-FDE8-4D30-A8B3-DCE4BBBE621F}"));
}

TEST(HostRunEditor, InitializeSFalseSkipsLoopButSaves) {
  Script s;
  // S_FALSE means a successful start with nothing to run: exit code 0, no loop and no ready
  // signal, though the settings are still saved.
  s.initHr = kS_FALSE;
  s.saveHr = kE_FAIL;  // and a failed save is not reported after S_FALSE
  const RunOutcome o = RunHost(s);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_TRUE(o.boxes.empty());
  EXPECT_FALSE(Has(o.journal, "RunMessageLoop"));
  EXPECT_FALSE(Has(o.journal, "SetCurrentDirectory C:\\Apps\\Mirv\\"));
  EXPECT_TRUE(Has(o.journal, "core: Notify -7 zero"));
  EXPECT_FALSE(Has(o.instanceLog, "set MRD:{D4F2283E-FDE8-4D30-A8B3-DCE4BBBE621F}"));
}

TEST(HostRunEditor, SaveFailureBoxAndItsExemptions) {
  struct Case {
    HResult save;
    bool portable;
    std::u16string errorText;
    std::vector<std::string> boxes;
  };
  // The core's text follows a blank line, and an empty text drops that blank line too.
  // E_INVALIDARG and a portable copy fail silently, while S_FALSE is no failure at all. The exit
  // code stays 0 in every row.
  const Case cases[] = {
      {kE_FAIL, false, u"Disk full.", {"Failed to save the application settings.\n\nDisk full."}},
      {kE_FAIL, false, u"", {"Failed to save the application settings."}},
      {kE_INVALIDARG, false, u"x", {}},
      {kE_FAIL, true, u"x", {}},
      {kS_FALSE, false, u"x", {}},
  };
  for (const Case& c : cases) {
    Script s;
    s.saveHr = c.save;
    s.portable = c.portable;
    s.errorText = c.errorText;
    const RunOutcome o = RunHost(s);
    EXPECT_EQ(o.exitCode, 0);
    EXPECT_EQ(o.boxes, c.boxes);
  }
}

TEST(HostRunEditor, HandOffDuringInitializeSkipsTheSave) {
  Script s;
  // S_FALSE alone would still save, as the test above shows, so the absent Notify -7 is due to
  // CancelSaveOnExit.
  s.initHr = kS_FALSE;
  s.duringInit = [](HostInstance& host) { host.CancelSaveOnExit(); };
  const RunOutcome o = RunHost(s);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_FALSE(Has(o.journal, "core: Notify -7 zero"));
}

TEST(HostRunEditor, MissingFileServiceIsNeverCalledThrough) {
  Script s;
  s.fileSystem = false;
  // Portable settings would come from a file too, so without the file service no storage is left
  // to open. The core must still be initialised.
  s.portable = true;
  const RunOutcome o = RunHost(s);
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_FALSE(Has(o.journal, "core: OpenFile D:\\Data\\History.dat"));
  EXPECT_FALSE(Has(o.journal, "core: Notify -7 zero"));  // no file system: no save
  EXPECT_TRUE(Has(o.journal, "core: Initialize"));
}

TEST(HostRunEditor, NoReservedRangeStillTellsTheCore) {
  Script s;
  // The size is still passed in full, with a base of 0 to say that no range was reserved.
  s.reservedBase = nullptr;
  const RunOutcome o = RunHost(s);
  EXPECT_TRUE(Has(o.journal, "core: SetReservedAddressRange 0 1000000"));
}

TEST(HostRunEditor, AllowMultInstFromRegistry) {
  // Any non-zero value allows several instances, so 7 counts like 1, and an absent value counts
  // like 0.
  for (auto [value, allow] : {std::pair<std::optional<uint32_t>, bool>{1u, true}, {0u, false}, {std::nullopt, false},
                              {7u, true}}) {
    Script s;
    s.allowMultInst = value;
    bool seen = false;
    // The flag is read inside Initialize, when the registry value has already been applied to the
    // host.
    s.duringInit = [&](HostInstance& host) { seen = host.AllowMultiple(); };
    RunHost(s);
    EXPECT_EQ(seen, allow);
  }
}

TEST(HostRunEditor, SecondInstanceIsNotAnnounced) {
  FakeSession session;
  FakeInstanceOs firstOs(session);
  // This instance holds its presence event in the shared session until the test ends. RunHost
  // would give the second one a session of its own, so RunEditor is called directly.
  HostInstance first(firstOs, u"");
  first.SetPortable(false);
  first.CreatePresenceEvent();

  Script s;
  FakeInstanceOs ios(session);
  HostInstance host(ios, u"");
  FakeRunOs os(s);
  EXPECT_EQ(RunEditor(os, host), 0);
  // Code -2 is sent in the normal run, where no other instance exists; finding the first one's
  // event must suppress it.
  EXPECT_FALSE(Has(s.journal, "core: Notify -2 kept"));
}

}  // namespace
}  // namespace qk::host

namespace qk::host {
namespace {

struct FakeTempDir : TempDirOs {
  bool readable = true;
  uint32_t type = 1;
  std::u16string value;
  std::optional<std::u16string> expanded;
  uint32_t expandError = 0;
  int createResult = 0;
  std::vector<std::string> log;
  // The outputs are written only on success, so a caller that ignored the result would be left
  // with its own values.
  bool ReadTempDir(uint32_t* t, std::u16string* data) override {
    if (!readable) return false;
    *t = type;
    *data = value;
    return true;
  }
  // The error code is stored even when expansion succeeds, so it may be used only when no text
  // comes back.
  std::optional<std::u16string> Expand(std::u16string_view text, uint32_t* error) override {
    log.push_back("expand " + testing::Narrow(text));
    *error = expandError;
    return expanded;
  }
  int CreateDirectoryTree(std::u16string_view path) override {
    log.push_back("create " + testing::Narrow(path));
    return createResult;
  }
  void SetEnvironment(std::u16string_view name, std::u16string_view v) override {
    log.push_back("env " + testing::Narrow(name) + "=" + testing::Narrow(v));
  }
  void ShowError(std::u16string_view text) override { log.push_back("box " + testing::Narrow(text)); }
};

TEST(HostTempDir, TypesExpansionAndDirectoryResults) {
  const std::string prefix = "box CustomizeTempDir::<lambda_2>::operator (): ";
  struct Case {
    bool readable;
    uint32_t type;
    std::optional<std::u16string> expanded;
    int createResult;
    std::vector<std::string> log;
  };
  // Type 1 is used as it stands, percent signs included, and type 2 is expanded first; other types
  // are refused. Results 80 and 183 from creating the folder count as success like 0, while 3
  // stops before the variables are set.
  const Case cases[] = {
      {false, 1, std::nullopt, 0, {}},
      {true, 1, std::nullopt, 0, {"create %X%\\t", "env TEMP=%X%\\t", "env TMP=%X%\\t"}},
      {true, 1, std::nullopt, 80, {"create %X%\\t", "env TEMP=%X%\\t", "env TMP=%X%\\t"}},
      {true, 1, std::nullopt, 183, {"create %X%\\t", "env TEMP=%X%\\t", "env TMP=%X%\\t"}},
      {true, 1, std::nullopt, 3, {"create %X%\\t", prefix + "SHCreateDirectory failure on '%X%\\t' (3)"}},
      {true, 2, u"C:\\x\\t", 0, {"expand %X%\\t", "create C:\\x\\t", "env TEMP=C:\\x\\t", "env TMP=C:\\x\\t"}},
      {true, 2, std::nullopt, 0, {"expand %X%\\t", prefix + "Unable to expand string '%X%\\t' (203)"}},
      {true, 4, std::nullopt, 0, {prefix + "Invalid type for registry value 'TempDir' (4)"}},
      {true, 7, std::nullopt, 0, {prefix + "Invalid type for registry value 'TempDir' (7)"}},
  };
  for (const Case& c : cases) {
    FakeTempDir os;
    os.readable = c.readable;
    os.type = c.type;
    os.value = u"%X%\\t";
    os.expanded = c.expanded;
    // Set for every row, but 203 may appear only in the message for the row whose expansion gives
    // nothing.
    os.expandError = 203;
    os.createResult = c.createResult;
    CustomizeTempDir(os);
    // Comparing the full log also proves that no variable is set after an error, and that TEMP and
    // TMP receive the same path.
    EXPECT_EQ(os.log, c.log) << c.type << " " << c.createResult;
  }
}

}  // namespace
}  // namespace qk::host
