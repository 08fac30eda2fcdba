// The host executable end to end under Wine, with the test core in its variants.
// Every scenario runs in a folder of its own (executable, core, Portable.dat, journals).
#include "harness/HostHarness.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <sstream>

using hostharness::HostProcess;

namespace {

// The exit code -1, as it reads in an unsigned DWORD. Refused cores, failed starts and the
// watchdog all end the host with it.
constexpr DWORD kExitFailure = 0xFFFFFFFF;
// Longer than the longest `quit=` time in the scripts (25000), so a scripted host ends by itself
// before a wait for it gives up.
constexpr DWORD kRunTimeout = 30000;
const wchar_t kCaption[] = L"Mirovane Editor";
const wchar_t kProductKey[] = L"Software\\Zorvane Software\\MirvEditor\\3.0";
const wchar_t kSettingsKey[] = L"SOFTWARE\\Zorvane Software\\MirvEditor\\3.0\\Settings";
// The same key as `kSettingsKey` under the user root, but spelled as the core journals it. Journal
// lines are compared by exact case, so the spelling matters here, while the registry itself
// ignores case.
const wchar_t kRegistryStorage[] = L"HKCU\\Software\\Zorvane Software\\MirvEditor\\3.0\\Settings";

// Splits at line feeds and drops them. A final line feed adds no empty entry, so "a\nb\n" gives
// two lines, and an empty text gives none.
std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> lines;
  std::wstringstream in(text);
  std::wstring line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The length -1 makes the first call count the terminator too: "abc" yields n = 4 and a string of
// 3 characters. An empty text yields n = 1 and needs no second call. Tests pass both sides of a
// comparison through this so that a failure prints readable text.
std::string Narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  return out;
}

// Removes a registry value when the scenario ends.
class RegistryValue {
 public:
  // Writes nothing yet; a setter does that. The key and name are kept as pointers, so they must
  // outlive the object, as the constants and literals passed here do.
  RegistryValue(HKEY root, const wchar_t* key, const wchar_t* name) : root_(root), key_(key), name_(name) {}
  // Deletes the value whether or not a setter ran, and also when an ASSERT leaves the test early.
  // A value that stood there before the test is not restored.
  ~RegistryValue() { RegDeleteKeyValueW(root_, key_, name_); }
  bool SetString(const std::wstring& value, DWORD type = REG_SZ) {
    // The size is in bytes and includes the terminator, as the registry expects for string types:
    // "ab" is stored as 6 bytes. The call creates the key when it does not exist yet.
    return RegSetKeyValueW(root_, key_, name_, type, value.c_str(),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  bool SetDword(DWORD value) {
    return RegSetKeyValueW(root_, key_, name_, REG_DWORD, &value, sizeof value) == ERROR_SUCCESS;
  }

 private:
  HKEY root_;
  const wchar_t* key_;
  const wchar_t* name_;
};

// Shared steps of the scenarios. A test builds a folder with MakeCopy, steers the test core
// through a script in the environment, lets the host run to its end, and then checks three
// results: the exit code, the message boxes, and the journal the core wrote. Pairs of instances
// use the free functions further down instead of Run, because the first host must still be running
// while the second one starts.
class HostEndToEnd : public ::testing::Test {
 protected:
  // A folder holding the executable and a core variant; `portableDat` written when given.
  std::wstring MakeCopy(const std::wstring& name, const wchar_t* variant, const char* portableDat = nullptr) {
    // CreateDirectoryW makes one level at a time, so root, test folder and copy are created in
    // turn. The results are ignored because the folders may exist from an earlier run.
    const std::wstring base = hostharness::FromHostPath(HOST_E2E_ROOT);
    CreateDirectoryW(base.c_str(), nullptr);
    const std::string testName = TestName();
    // Widens character by character, which is enough for test names made of ASCII identifiers.
    const std::wstring test = base + L"\\" + std::wstring(testName.begin(), testName.end());
    CreateDirectoryW(test.c_str(), nullptr);
    const std::wstring dir = test + L"\\" + name;
    CreateDirectoryW(dir.c_str(), nullptr);
    // FALSE lets the copy replace a file left by an earlier run, so the executable and the core
    // are the current ones.
    EXPECT_TRUE(CopyFileW(hostharness::FromHostPath(HOST_EXE).c_str(), (dir + L"\\MirvEditor.exe").c_str(), FALSE));
    EXPECT_TRUE(CopyFileW((hostharness::FromHostPath(HOST_CORES) + L"\\" + variant + L"\\MirvEditCore.x64.dll").c_str(),
                          (dir + L"\\MirvEditCore.x64.dll").c_str(), FALSE));
    // Deleted even when no text is given: a null `portableDat` must mean that the file is absent,
    // also in a reused folder.
    DeleteFileW((dir + L"\\Portable.dat").c_str());
    if (portableDat) {
      EXPECT_TRUE(hostharness::WriteUtf8File(dir + L"\\Portable.dat", portableDat));
    }
    // Old journals go too, or their lines could satisfy the checks of this run.
    for (const wchar_t* journal : {L"\\journal.txt", L"\\journal2.txt"}) DeleteFileW((dir + journal).c_str());
    return dir;
  }

  static std::string TestName() { return ::testing::UnitTest::GetInstance()->current_test_info()->name(); }

  static bool Start(HostProcess& process, const std::wstring& dir, const std::wstring& script,
                    const std::wstring& journal = L"journal.txt", const std::wstring& arguments = L"",
                    const std::wstring& workDir = L"", const std::map<std::wstring, std::wstring>& extraEnv = {}) {
    // The caller's variables go in first and the two core variables are assigned afterwards, so a
    // scenario cannot replace the journal path or the script by way of `extraEnv`.
    std::map<std::wstring, std::wstring> env = extraEnv;
    env[L"MIRV_TESTCORE_JOURNAL"] = dir + L"\\" + journal;
    env[L"MIRV_TESTCORE_SCRIPT"] = script;
    return process.Start(dir + L"\\MirvEditor.exe", arguments, workDir.empty() ? dir : workDir, env);
  }

  // Runs one host to its end.
  struct Result {
    DWORD exitCode;
    std::vector<hostharness::Box> boxes;
    std::vector<std::wstring> journal;
  };
  // Blocks until the host has ended and only then collects the results, because the core journals
  // up to its unloading. The checks are EXPECT, since ASSERT cannot be used in a function that
  // returns a value; after a failed start the caller still gets a Result and goes on to its own
  // checks.
  static Result Run(const std::wstring& dir, const std::wstring& script, const std::wstring& arguments = L"",
                    const std::wstring& workDir = L"", const std::map<std::wstring, std::wstring>& extraEnv = {}) {
    HostProcess process;
    EXPECT_TRUE(Start(process, dir, script, L"journal.txt", arguments, workDir, extraEnv));
    EXPECT_TRUE(process.Wait(kRunTimeout)) << "the host did not end";
    return {process.ExitCode(), process.Boxes(), Lines(hostharness::ReadUtf8File(dir + L"\\journal.txt"))};
  }

  static bool WaitForLine(const std::wstring& journalPath, const std::wstring& prefix, HostProcess& process) {
    for (int i = 0; i < 500; ++i) {
      for (const auto& line : Lines(hostharness::ReadUtf8File(journalPath))) {
        if (line.rfind(prefix, 0) == 0) return true;
      }
      process.Pump(20);
    }
    return false;
  }
};

// Finds the first line at or after `from` that starts with `prefix`; rfind with position 0 can
// match only at the start of the line. Returns -1 when there is none, so a caller that uses the
// result as an index must test it first.
int IndexOf(const std::vector<std::wstring>& journal, const std::wstring& prefix, int from = 0) {
  for (int i = from; i < static_cast<int>(journal.size()); ++i) {
    if (journal[i].rfind(prefix, 0) == 0) return i;
  }
  return -1;
}

// Counts by prefix as well, so a short prefix such as "OpenFile" takes in every line of that kind,
// whatever path follows.
int CountOf(const std::vector<std::wstring>& journal, const std::wstring& prefix) {
  return static_cast<int>(std::count_if(journal.begin(), journal.end(),
                                        [&](const std::wstring& l) { return l.rfind(prefix, 0) == 0; }));
}

// Each expected line (a prefix) appears, in this order.
void ExpectInOrder(const std::vector<std::wstring>& journal, const std::vector<std::wstring>& expected) {
  int at = 0;
  for (const auto& e : expected) {
    const int found = IndexOf(journal, e, at);
    EXPECT_GE(found, 0) << "missing or out of order: " << Narrow(e);
    // After a miss the position stays, so the later expectations are still looked for from the
    // last match and one missing line does not fail them all.
    if (found >= 0) at = found + 1;
  }
}

std::string Dump(const std::vector<std::wstring>& journal) {
  std::string out;
  for (const auto& l : journal) out += "  " + Narrow(l) + "\n";
  return out;
}

// Builds the key that a portable copy uses in its instance name: upper case, with each backslash
// and colon turned into an underscore. "C:\app\MirvEditor.exe" becomes "C__APP_MIRVEDITOR.EXE".
std::wstring UpperKey(std::wstring path) {
  CharUpperBuffW(path.data(), static_cast<DWORD>(path.size()));
  for (auto& c : path) {
    if (c == L'\\' || c == L':') c = L'_';
  }
  return path;
}

// The reference run of an installed copy: no portable setting in the script and no Portable.dat.
// The settings come from the registry, the other two stores from files under `data`.
TEST_F(HostEndToEnd, GoodCoreInstalledCallSequence) {
  const std::wstring dir = MakeCopy(L"app", L"good");
  const std::wstring data = dir + L"\\data\\";
  // Started from another folder: the host moves to its own.
  const Result r = Run(dir, L"", L"", hostharness::FromHostPath(HOST_E2E_ROOT));
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_TRUE(r.boxes.empty());
  // The order carries the ownership rules. The registry storage and the file service are released
  // before the loop runs, while the two files stay held until after Notify -7. Entries such as
  // "SetReservedAddressRange base=" stop before the part that varies between runs.
  ExpectInOrder(r.journal, {
                               L"DllMain attach",
                               L"MRN_GetInstance",
                               L"SetReservedAddressRange base=",
                               L"Notify -1 record=00000000000000000000000000000000 args=ok",
                               L"GetString 11 0 -1",
                               L"IsPortable",
                               L"Notify -2 record=C0C1C2C3C4C5C6C7C8C9CACBCCCDCECF args=ok",
                               L"GetString 0 -1 -1",
                               L"GetService AFS",
                               L"QueryInterface CoreFileService",
                               L"GetFileSystem",
                               L"OpenFile " + data + L"History.dat extra=null",
                               L"OpenFile " + data + L"HistoryThumbs.dat extra=null",
                               std::wstring(L"OpenRegistryStorage ") + kRegistryStorage,
                               std::wstring(L"Initialize host=set second=null settings=registry:") + kRegistryStorage +
                                   L" history=file:" + data + L"History.dat thumbs=file:" + data +
                                   L"HistoryThumbs.dat zero=0 last=null",
                               L"window class=MRD:{C5309AD3-73E4-4707-B1E1-2940D8AF3B9D} created=yes",
                               L"Initialize returns 0",
                               std::wstring(L"release registry:") + kRegistryStorage,
                               L"release fileservice",
                               L"release service:AFS",
                               L"loop running cwd=" + dir,
                               L"quit timer",
                               L"Notify -7 record=00000000000000000000000000000000 args=ok",
                               L"release filesystem",
                               L"release file:" + data + L"History.dat",
                               L"release file:" + data + L"HistoryThumbs.dat",
                               L"Shutdown 0",
                               L"Release refs=0",
                               L"destroyed live=0",
                           });
  // ExpectInOrder accepts extra lines, so these counts close the gap: no unexpected slot was
  // called, and the two files above were the only ones opened.
  EXPECT_EQ(CountOf(r.journal, L"unexpected slot"), 0) << Dump(r.journal);
  EXPECT_EQ(CountOf(r.journal, L"OpenFile"), 2);
}

TEST_F(HostEndToEnd, ReservedRangeIsAlignedBelowFourGigabytesAndReserved) {
  const std::wstring dir = MakeCopy(L"app", L"good", "[Editor]\r\nAllowMultInst=1\r\n");
  const Result r = Run(dir, L"portable=1");
  const int at = IndexOf(r.journal, L"SetReservedAddressRange");
  // ASSERT, because -1 would be used as an index just below.
  ASSERT_GE(at, 0) << Dump(r.journal);
  EXPECT_NE(r.journal[at].find(L"size=1000000 aligned=1 below4g=1 reserved=1"), std::wstring::npos)
      << Narrow(r.journal[at]);
  // The trailing space limits the match to a base of exactly zero; a base that merely begins with
  // 0 does not count.
  EXPECT_EQ(r.journal[at].find(L"base=0 "), std::wstring::npos);
}

// The portable counterpart of the sequence above: Settings.dat is opened as a third file and takes
// the place of the registry storage.
TEST_F(HostEndToEnd, GoodCorePortableUsesSettingsFileAndPathNames) {
  const std::wstring dir = MakeCopy(L"app", L"good", "[Editor]\r\nAllowMultInst=1\r\n");
  const std::wstring data = dir + L"\\data\\";
  const Result r = Run(dir, L"portable=1;actions=names+dispatch", L"two words.pdf");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_TRUE(r.boxes.empty());
  const std::wstring name = L"MRD:{" + UpperKey(dir + L"\\MirvEditor.exe") + L"}";
  // The command line arrives as it was given, without added quotes. The instance name holds the
  // path of the executable and serves as window class too. 80004003 is E_POINTER, the answer to a
  // null out pointer, and vt=8 is VT_BSTR, so Invoke returns the same name as a string.
  ExpectInOrder(r.journal, {
                               L"IsPortable",
                               L"Notify -2 ",
                               L"OpenFile " + data + L"History.dat",
                               L"OpenFile " + data + L"HistoryThumbs.dat",
                               L"OpenFile " + data + L"Settings.dat",
                               L"Initialize host=set second=null settings=file:" + data + L"Settings.dat",
                               L"GetCommandLine hr=0 [two words.pdf]",
                               L"GetInstanceName hr=0 [" + name + L"]",
                               L"null out hr=80004003",
                               // IDispatch through the tear-off and the type library in the executable.
                               L"dispatch GetIDsOfNames hr=0 Invoke hr=0 vt=8 [" + name + L"]",
                               L"window class=" + name + L" created=yes",
                               L"release file:" + data + L"Settings.dat",
                               L"loop running",
                               L"Notify -7 ",
                               L"destroyed live=0",
                           });
  EXPECT_EQ(CountOf(r.journal, L"OpenRegistryStorage"), 0) << Dump(r.journal);
}

// Four cores that the host must turn down, each with one box and exit code -1. They differ in how
// far loading gets before the refusal.
TEST_F(HostEndToEnd, RefusedCoresShowTheirMessage) {
  struct Case {
    const wchar_t* variant;
    const wchar_t* text;
    bool codeRuns;  // whether any code of the core may run
  };
  const Case cases[] = {
      {L"v1073", L"Unable to load the \"MirvEditCore.x64.dll\" module.\nPlease re-install the application.", false},
      {L"nover", L"Unable to load the \"MirvEditCore.x64.dll\" module.\nPlease re-install the application.", false},
      {L"noinstance",
       L"Main routine was not found in the \"MirvEditCore.x64.dll\" module. The module is invalid.\n"
       L"Please re-install the application.",
       true},
      {L"notext", L"The main module is invalid.\nPlease re-install the application.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.variant));
    // The variant also names the folder, so the cases do not share files or journals.
    const std::wstring dir = MakeCopy(c.variant, c.variant, "[Editor]\r\nAllowMultInst=1\r\n");
    const Result r = Run(dir, L"portable=1");
    EXPECT_EQ(r.exitCode, kExitFailure);
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].caption, kCaption);
    EXPECT_EQ(Narrow(r.boxes[0].text), Narrow(c.text));
    EXPECT_TRUE(r.boxes[0].hasIcon);
    // The first two cores are refused before their DllMain runs, hence the empty journal. The
    // other two are loaded, which journals the attach, but are refused before MRN_GetInstance is
    // called.
    if (c.codeRuns) {
      EXPECT_EQ(CountOf(r.journal, L"DllMain attach"), 1);
      EXPECT_EQ(CountOf(r.journal, L"MRN_GetInstance"), 0);
    } else {
      EXPECT_TRUE(r.journal.empty()) << Dump(r.journal);
    }
  }
}

// Without any core file the box has the same text as for a core whose version is refused.
TEST_F(HostEndToEnd, MissingCoreShowsUnableToLoad) {
  const std::wstring dir = MakeCopy(L"app", L"good");
  DeleteFileW((dir + L"\\MirvEditCore.x64.dll").c_str());
  const Result r = Run(dir, L"");
  EXPECT_EQ(r.exitCode, kExitFailure);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].text, L"Unable to load the \"MirvEditCore.x64.dll\" module.\nPlease re-install the application.");
}

// Guards the search order for the core: the executable's folder has none, while the folder the
// host is started from holds a good one. The empty journal shows that this core was not loaded, as
// its DllMain would have written a line.
TEST_F(HostEndToEnd, CoreInTheWorkingFolderIsNeverUsed) {
  const std::wstring dir = MakeCopy(L"app", L"good");
  DeleteFileW((dir + L"\\MirvEditCore.x64.dll").c_str());
  // A good core beside the documents the host is started from.
  const std::wstring work = MakeCopy(L"work", L"good");
  const Result r = Run(dir, L"", L"", work);
  EXPECT_EQ(r.exitCode, kExitFailure);
  ASSERT_EQ(r.boxes.size(), 1u);
  EXPECT_EQ(r.boxes[0].text, L"Unable to load the \"MirvEditCore.x64.dll\" module.\nPlease re-install the application.");
  EXPECT_TRUE(r.journal.empty()) << Dump(r.journal);
}

// The script makes the core fail with an HRESULT, either from Initialize (`init=`) or already when
// the instance is requested (`instance=`). The box shows the core's text when there is one; a
// missing text and an empty text both give "Fatal error.".
TEST_F(HostEndToEnd, StartFailuresShowTheCoreTextOrFatalError) {
  struct Case {
    const wchar_t* script;
    const wchar_t* text;
    // Whether Shutdown is expected: an instance whose Initialize failed must still be shut down
    // and destroyed, but where no instance was handed out there is nothing to shut down.
    bool shutdown;
  };
  const Case cases[] = {
      {L"init=0x80004005;text=The core refuses.", L"The core refuses.\nPlease re-install the application.", true},
      {L"init=0x80004005", L"Fatal error.\nPlease re-install the application.", true},
      {L"init=0x80004005;text=", L"Fatal error.\nPlease re-install the application.", true},
      {L"instance=0x8007000E;text=No memory.", L"No memory.\nPlease re-install the application.", false},
      {L"instance=0x8007000E", L"Fatal error.\nPlease re-install the application.", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.script));
    // A numbered folder for each case, starting at case0, keeps the journals apart.
    const std::wstring dir = MakeCopy(L"case" + std::to_wstring(n++), L"good", "[Editor]\r\nAllowMultInst=1\r\n");
    const Result r = Run(dir, std::wstring(L"portable=1;") + c.script);
    EXPECT_EQ(r.exitCode, kExitFailure);
    ASSERT_EQ(r.boxes.size(), 1u) << Dump(r.journal);
    EXPECT_EQ(r.boxes[0].caption, kCaption);
    EXPECT_EQ(Narrow(r.boxes[0].text), Narrow(c.text));
    EXPECT_EQ(CountOf(r.journal, L"loop running"), 0);
    // Notify -7 belongs to the saving at the end of a run, so it must be absent after a failed
    // start.
    EXPECT_EQ(CountOf(r.journal, L"Notify -7"), 0);
    EXPECT_EQ(CountOf(r.journal, L"Shutdown 0"), c.shutdown ? 1 : 0);
    if (c.shutdown) {
      EXPECT_EQ(CountOf(r.journal, L"destroyed live=0"), 1) << Dump(r.journal);
    }
  }
}

// 1 is S_FALSE, a success code: the host skips its loop and shows no box, yet it still sends
// Notify -7, shuts the core down and exits with 0.
TEST_F(HostEndToEnd, InitializeSFalseEndsQuietlyButSaves) {
  const std::wstring dir = MakeCopy(L"app", L"good", "[Editor]\r\nAllowMultInst=1\r\n");
  const Result r = Run(dir, L"portable=1;init=1");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_TRUE(r.boxes.empty());
  EXPECT_EQ(CountOf(r.journal, L"loop running"), 0);
  ExpectInOrder(r.journal, {L"Initialize returns 1", L"Notify -7 ", L"Shutdown 0", L"destroyed live=0"});
}

// A failed save is reported but does not change the exit code. The core's error text follows after
// a blank line when there is one. No box appears for 0x80070057 (E_INVALIDARG), for a portable
// copy, or when Initialize returned S_FALSE.
TEST_F(HostEndToEnd, SaveFailureBoxAndItsExemptions) {
  struct Case {
    const wchar_t* script;
    bool portable;
    const wchar_t* box;  // null: no box
  };
  const Case cases[] = {
      {L"save=0x80004005;errtext=The disk is full.", false,
       L"Failed to save the application settings.\n\nThe disk is full."},
      {L"save=0x80004005", false, L"Failed to save the application settings."},
      {L"save=0x80070057;errtext=x", false, nullptr},
      {L"save=0x80004005;errtext=x", true, nullptr},
      {L"save=0x80004005;errtext=x;init=1", false, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(c.script));
    const std::wstring dir = MakeCopy(L"case" + std::to_wstring(n++), L"good", "[Editor]\r\nAllowMultInst=1\r\n");
    // Portable mode comes from the script, not from Portable.dat, which all the cases have.
    const Result r = Run(dir, std::wstring(c.portable ? L"portable=1;" : L"") + c.script);
    EXPECT_EQ(r.exitCode, 0u);
    // The save was attempted in each case, so a missing box means that the failure was kept quiet
    // and not that nothing was saved.
    EXPECT_EQ(CountOf(r.journal, L"Notify -7"), 1) << Dump(r.journal);
    if (c.box) {
      ASSERT_EQ(r.boxes.size(), 1u);
      EXPECT_EQ(r.boxes[0].caption, kCaption);
      EXPECT_EQ(Narrow(r.boxes[0].text), Narrow(c.box));
    } else {
      EXPECT_TRUE(r.boxes.empty());
    }
  }
}

TEST_F(HostEndToEnd, TempDirUserValueWinsOverMachineValue) {
  const std::wstring dir = MakeCopy(L"app", L"good", "[Editor]\r\nAllowMultInst=1\r\n");
  // The same value name under both roots, with different folders, so the journal line tells which
  // one was used.
  RegistryValue machine(HKEY_LOCAL_MACHINE, kSettingsKey, L"TempDir");
  RegistryValue user(HKEY_CURRENT_USER, kSettingsKey, L"TempDir");
  ASSERT_TRUE(machine.SetString(dir + L"\\tmp_machine"));
  ASSERT_TRUE(user.SetString(dir + L"\\tmp_user\\deeper"));
  const Result r = Run(dir, L"portable=1");
  EXPECT_EQ(r.exitCode, 0u);
  EXPECT_TRUE(r.boxes.empty());
  const std::wstring expected = dir + L"\\tmp_user\\deeper";
  EXPECT_GE(IndexOf(r.journal, L"env TEMP=" + expected + L" TMP=" + expected), 0) << Dump(r.journal);
  // The value names a folder two levels below the copy, so the host has to create `tmp_user` as
  // well as `deeper`.
  EXPECT_NE(GetFileAttributesW(expected.c_str()), INVALID_FILE_ATTRIBUTES);
  // A folder that already exists is accepted the next time.
  const Result again = Run(dir, L"portable=1");
  EXPECT_GE(IndexOf(again.journal, L"env TEMP=" + expected + L" TMP=" + expected), 0) << Dump(again.journal);
}

// Two values in turn, each in its own block, so that the first is deleted from the registry before
// the second is written.
TEST_F(HostEndToEnd, TempDirExpandsAndRejectsOtherTypes) {
  const std::wstring dir = MakeCopy(L"app", L"good", "[Editor]\r\nAllowMultInst=1\r\n");
  {
    RegistryValue user(HKEY_CURRENT_USER, kSettingsKey, L"TempDir");
    ASSERT_TRUE(user.SetString(L"%MIRV_E2E_BASE%\\expanded", REG_EXPAND_SZ));
    // The variable is set only in the environment of the host, so the path can come out right only
    // if the host itself expands it.
    const Result r = Run(dir, L"portable=1", L"", L"", {{L"MIRV_E2E_BASE", dir}});
    EXPECT_TRUE(r.boxes.empty());
    const std::wstring expected = dir + L"\\expanded";
    EXPECT_GE(IndexOf(r.journal, L"env TEMP=" + expected + L" TMP=" + expected), 0) << Dump(r.journal);
  }
  {
    RegistryValue user(HKEY_CURRENT_USER, kSettingsKey, L"TempDir");
    ASSERT_TRUE(user.SetDword(7));
    // A value of type REG_DWORD (4, the number in the box) is reported and then ignored. Known
    // TEMP and TMP values are passed in to show that the host leaves them as inherited.
    const Result r = Run(dir, L"portable=1", L"", L"", {{L"TEMP", L"C:\\inherited"}, {L"TMP", L"C:\\inherited"}});
    EXPECT_EQ(r.exitCode, 0u);  // start-up goes on
    ASSERT_EQ(r.boxes.size(), 1u);
    EXPECT_EQ(r.boxes[0].caption, kCaption);
    EXPECT_EQ(r.boxes[0].text,
              L"CustomizeTempDir::<lambda_2>::operator (): Invalid type for registry value 'TempDir' (4)");
    EXPECT_GE(IndexOf(r.journal, L"env TEMP=C:\\inherited TMP=C:\\inherited"), 0) << Dump(r.journal);
  }
}

// The core hangs while the process is ending, and the host must still end, with the failure code.
// "destroyed live=0" comes before the detach, so the saving and the release of the core were
// complete before the hang.
TEST_F(HostEndToEnd, HangingShutdownIsEndedByTheWatchdog) {
  const std::wstring dir = MakeCopy(L"app", L"good", "[Editor]\r\nAllowMultInst=1\r\n");
  const DWORD start = GetTickCount();
  const Result r = Run(dir, L"portable=1;hangatexit=1");
  // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 gives
  // 0x20, or 32 ms.
  const DWORD elapsed = GetTickCount() - start;
  EXPECT_EQ(r.exitCode, kExitFailure);
  // The lower bound shows that the host gave the core time before it was ended; the upper one
  // stays well under `kRunTimeout`, so it was not the test's own wait that ran out.
  EXPECT_GE(elapsed, 4500u);
  EXPECT_LT(elapsed, 15000u);
  ExpectInOrder(r.journal, {L"Notify -7 ", L"destroyed live=0", L"DllMain detach"});
}

// The first instance of a pair: runs until it has received `copies` hand-offs (or 15 s).
struct FirstInstance {
  HostProcess process;
  std::wstring journal;
};

// Returns true once the journal shows "loop running". Without that wait a second host could start
// before the first is ready to receive, and the result would depend on timing. The loop makes up
// to 500 turns of 20 ms, about 10 s plus the reading; false means a failed start or no such line
// in that time.
bool StartFirst(FirstInstance& first, const std::wstring& dir, const std::wstring& script) {
  first.journal = dir + L"\\journal.txt";
  std::map<std::wstring, std::wstring> env{{L"MIRV_TESTCORE_JOURNAL", first.journal},
                                           {L"MIRV_TESTCORE_SCRIPT", script}};
  if (!first.process.Start(dir + L"\\MirvEditor.exe", L"", dir, env)) return false;
  for (int i = 0; i < 500; ++i) {
    if (IndexOf(Lines(hostharness::ReadUtf8File(first.journal)), L"loop running") >= 0) return true;
    first.process.Pump(20);
  }
  return false;
}

// A first instance that stays until ReleaseFirst, however slowly the second one starts.
std::wstring StayingScript(const std::wstring& dir, const std::wstring& prefix = L"") {
  DeleteFileW((dir + L"\\release.flag").c_str());  // left by an earlier run in the same folder
  // The 25000 is a fallback below `kRunTimeout`: a first instance whose flag file is never written
  // still ends.
  return prefix + L"quit=25000;quitfile=" + dir + L"\\release.flag";
}

// Writing the flag file tells the first instance to quit. If it cannot be written the result is
// false at once, without waiting.
bool ReleaseFirst(FirstInstance& first, const std::wstring& dir) {
  return hostharness::WriteUtf8File(dir + L"\\release.flag", "") && first.process.Wait(kRunTimeout);
}

struct SecondResult {
  DWORD exitCode;
  std::vector<std::wstring> journal;
};

// Runs the second host to its end while the first one is up. It has a journal of its own, because
// the first instance is still writing journal.txt in what may be the same folder.
SecondResult RunSecond(const std::wstring& dir, const std::wstring& script, const std::wstring& arguments,
                       const std::wstring& workDir) {
  HostProcess process;
  const std::wstring journal = dir + L"\\journal2.txt";
  DeleteFileW(journal.c_str());
  std::map<std::wstring, std::wstring> env{{L"MIRV_TESTCORE_JOURNAL", journal}, {L"MIRV_TESTCORE_SCRIPT", script}};
  EXPECT_TRUE(process.Start(dir + L"\\MirvEditor.exe", arguments, workDir, env));
  EXPECT_TRUE(process.Wait(kRunTimeout));
  return {process.ExitCode(), Lines(hostharness::ReadUtf8File(journal))};
}

// Both sides of a successful hand-off. The first instance quits after one received copy, with
// `quit=15000` as the limit if none comes.
TEST_F(HostEndToEnd, SecondInstalledInstanceHandsOffAndDoesNotSave) {
  const std::wstring dir = MakeCopy(L"app", L"good");
  FirstInstance first;
  ASSERT_TRUE(StartFirst(first, dir, L"quit=15000;quitaftercopies=1"));
  const std::wstring work = hostharness::FromHostPath(HOST_E2E_ROOT);
  // Started from a folder other than its own, so the received directory shows that the caller's
  // working folder is passed on and not the folder of the executable.
  const SecondResult second = RunSecond(dir, L"actions=handoff", L"\"C:\\docs\\a b.pdf\" /x", work);
  EXPECT_EQ(second.exitCode, 0u);
  ExpectInOrder(second.journal, {L"IsPortable", L"Initialize ", L"HandOffToRunningInstance hr=0",
                                 L"Initialize returns 1", L"Shutdown 0", L"destroyed live=0"});
  // The second host neither announces itself as a first instance nor saves; both notifications
  // belong to the first one.
  EXPECT_EQ(CountOf(second.journal, L"Notify -2"), 0) << Dump(second.journal);
  EXPECT_EQ(CountOf(second.journal, L"Notify -7"), 0) << Dump(second.journal);
  // The first journal is read only after its process has ended, when the closing lines are in it.
  ASSERT_TRUE(first.process.Wait(kRunTimeout));
  EXPECT_EQ(first.process.ExitCode(), 0u);
  const auto journal = Lines(hostharness::ReadUtf8File(first.journal));
  const std::wstring cmd = L"\"C:\\docs\\a b.pdf\" /x";
  const std::wstring dirText = work + L"\\";
  // Two strings of 2-byte characters, each with its terminator. The command has 20 characters and
  // takes 42 bytes; the directory, with its added backslash, is counted the same way.
  const size_t bytes = 2 * (cmd.size() + 1) + 2 * (dirText.size() + 1);
  EXPECT_GE(IndexOf(journal, L"copydata cmd=[" + cmd + L"] dir=[" + dirText + L"] bytes=" + std::to_wstring(bytes)),
            0)
      << Dump(journal);
  ExpectInOrder(journal, {L"Notify -2 ", L"loop running", L"copydata", L"window destroyed", L"Notify -7 "});
}

// The value lies in the product key, not in its Settings subkey. With it set, an installed copy
// keeps to itself even when it is given a document; hr=1 is S_FALSE, no hand-off.
TEST_F(HostEndToEnd, AllowMultInstInRegistryKeepsInstalledCopiesApart) {
  const std::wstring dir = MakeCopy(L"app", L"good");
  RegistryValue allow(HKEY_CURRENT_USER, kProductKey, L"AllowMultInst");
  ASSERT_TRUE(allow.SetDword(1));
  FirstInstance first;
  ASSERT_TRUE(StartFirst(first, dir, StayingScript(dir)));
  const SecondResult second = RunSecond(dir, L"actions=handoff", L"a.pdf", dir);
  EXPECT_EQ(second.exitCode, 0u);
  EXPECT_GE(IndexOf(second.journal, L"HandOffToRunningInstance hr=1"), 0) << Dump(second.journal);
  EXPECT_GE(IndexOf(second.journal, L"loop running"), 0);  // runs as an instance of its own
  EXPECT_EQ(CountOf(second.journal, L"Notify -2"), 0);    // ...while the first one was still there
  // Released only now: the first instance had to be present through the whole second run, or a
  // missing hand-off would prove nothing.
  ASSERT_TRUE(ReleaseFirst(first, dir));
  EXPECT_EQ(CountOf(Lines(hostharness::ReadUtf8File(first.journal)), L"copydata"), 0);
}

// A second start without arguments hands off only when the file says 0; no file, or a file without
// the key in [Editor], counts as 1. With a document to open, the copy hands off even when the
// value is 1.
TEST_F(HostEndToEnd, PortableAllowMultInstRules) {
  struct Case {
    const char* portableDat;  // null: no file
    const wchar_t* arguments;
    bool handsOff;
  };
  const Case cases[] = {
      {"[Editor]\r\nAllowMultInst=1\r\n", L"", false},
      {"[Editor]\r\nAllowMultInst=1\r\n", L"file.pdf", true},
      {nullptr, L"", false},
      {"[Other]\r\nAllowMultInst=0\r\n", L"", false},
      {"[Editor]\r\nAllowMultInst=0\r\n", L"", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Read before `n++` below, so the number in a failure message is also the number of the
    // folder: trace 2 belongs to case2.
    SCOPED_TRACE(n);
    const std::wstring dir = MakeCopy(L"case" + std::to_wstring(n++), L"good", c.portableDat);
    FirstInstance first;
    // A receiving instance ends by itself after its one copy. In the other cases no copy comes, so
    // the first must stay until it is released; the wait further down follows the same split.
    ASSERT_TRUE(StartFirst(first, dir, c.handsOff ? L"portable=1;quit=15000;quitaftercopies=1" : StayingScript(dir, L"portable=1;")));
    const SecondResult second = RunSecond(dir, L"portable=1;actions=handoff", c.arguments, dir);
    EXPECT_EQ(second.exitCode, 0u);
    EXPECT_GE(IndexOf(second.journal, c.handsOff ? L"HandOffToRunningInstance hr=0" : L"HandOffToRunningInstance hr=1"),
              0)
        << Dump(second.journal);
    EXPECT_EQ(CountOf(second.journal, L"Notify -2"), 0);  // the first instance was there
    ASSERT_TRUE(c.handsOff ? first.process.Wait(kRunTimeout) : ReleaseFirst(first, dir));
    EXPECT_EQ(CountOf(Lines(hostharness::ReadUtf8File(first.journal)), L"copydata"), c.handsOff ? 1 : 0);
  }
}

// Both copies ask for a single instance, yet they do not meet, because a portable instance is
// named after the path of its executable and the two paths differ.
TEST_F(HostEndToEnd, PortableCopiesInDifferentFoldersNeverHandOff) {
  const std::wstring a = MakeCopy(L"copyA", L"good", "[Editor]\r\nAllowMultInst=0\r\n");
  const std::wstring b = MakeCopy(L"copyB", L"good", "[Editor]\r\nAllowMultInst=0\r\n");
  FirstInstance first;
  ASSERT_TRUE(StartFirst(first, a, StayingScript(a, L"portable=1;")));
  const SecondResult second = RunSecond(b, L"portable=1;actions=handoff", L"x.pdf", b);
  EXPECT_EQ(second.exitCode, 0u);
  EXPECT_GE(IndexOf(second.journal, L"HandOffToRunningInstance hr=1"), 0) << Dump(second.journal);
  EXPECT_GE(IndexOf(second.journal, L"Notify -2 "), 0);  // a first instance of its own copy
  ASSERT_TRUE(ReleaseFirst(first, a));
  EXPECT_EQ(CountOf(Lines(hostharness::ReadUtf8File(first.journal)), L"copydata"), 0);
}

// The first instance receives each hand-off but answers 0, and it quits after the third. The
// second keeps trying until no receiver is left, then gets S_FALSE and carries on as an instance
// of its own.
TEST_F(HostEndToEnd, RefusingReceiverIsRetriedUntilItEnds) {
  const std::wstring dir = MakeCopy(L"app", L"good", "[Editor]\r\nAllowMultInst=0\r\n");
  FirstInstance first;
  ASSERT_TRUE(StartFirst(first, dir, L"portable=1;answer=0;quit=15000;quitaftercopies=3"));
  const SecondResult second = RunSecond(dir, L"portable=1;actions=handoff", L"r.pdf", dir);
  EXPECT_EQ(second.exitCode, 0u);
  EXPECT_GE(IndexOf(second.journal, L"HandOffToRunningInstance hr=1"), 0) << Dump(second.journal);
  EXPECT_GE(IndexOf(second.journal, L"Notify -7 "), 0);  // it ran as an instance and saves
  ASSERT_TRUE(first.process.Wait(kRunTimeout));
  const auto journal = Lines(hostharness::ReadUtf8File(first.journal));
  // Exactly three: the same command line was sent again after each refusal, and the sending ended
  // along with the receiver.
  EXPECT_EQ(CountOf(journal, L"copydata cmd=[r.pdf]"), 3) << Dump(journal);
}

}  // namespace
