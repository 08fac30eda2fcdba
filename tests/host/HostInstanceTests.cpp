/*
 * Checks how HostInstance decides between running on its own and passing its command line to a
 * copy that is already running. Each test builds a FakeSession, which stands for what all
 * processes share, and gives each simulated process its own FakeInstanceOs over it; the instances
 * meet only through event names and window classes. The usual order is SetPortable, which picks
 * the names and takes the ready event, then HandOffToRunningInstance, whose kS_OK means the other
 * side accepted and kS_FALSE that this process goes on alone. Results are read from the call log,
 * the fake clock and the instance's own flags.
 */
#include "HostFakes.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qk::host {
namespace {

using testing::FakeInstanceOs;
using testing::FakeSession;

constexpr char16_t kPortableDat[] = u"C:\\Apps\\Mirv\\Portable.dat";

int Count(const std::vector<std::string>& log, const std::string& prefix) {
  return int(std::count_if(log.begin(), log.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
}

// A first instance that holds the ready event (signalled) and owns a window of the class.
struct RunningInstance {
  // Must stay above host: members are built in this order and destroyed in reverse, and host still
  // closes its events through os on the way out.
  FakeInstanceOs os;
  HostInstance host;
  RunningInstance(FakeSession& session, bool portable, std::u16string exe = u"C:\\Apps\\Mirv\\MirvEditor.exe")
      : os(session, std::move(exe)), host(os, u"") {
    // Takes the ready event that SignalReady sets below. The window is not registered here; tests
    // that need one put it into session.windows themselves.
    host.SetPortable(portable);
    host.CreatePresenceEvent();
    host.SignalReady();
  }
};

TEST(HostInstance, ConstructionDefaults) {
  FakeSession session;
  FakeInstanceOs os(session);
  HostInstance host(os, u"a.pdf");
  EXPECT_EQ(host.CommandLine(), u"a.pdf");
  EXPECT_EQ(host.PathKey(), u"C__APPS_MIRV_MIRVEDITOR.EXE");
  EXPECT_TRUE(host.SaveOnExit());
  EXPECT_FALSE(host.Portable());
  EXPECT_FALSE(host.AllowMultiple());
  EXPECT_FALSE(host.HoldsReadyEvent());
}

TEST(HostInstance, SetPortableReadsPortableDatOnlyForPortableCopies) {
  struct Case {
    bool portable;
    std::optional<int> datValue;  // nothing = file or key missing
    bool allowMultiple;
    bool readsDat;
  };
  // A missing value leaves a portable copy at its default of allowing several, and a non-zero
  // number such as 7 means yes. An installed copy does not open the file: its row with 0 expects
  // no read at all.
  const Case cases[] = {
      {false, 0, false, false}, {false, std::nullopt, false, false}, {true, std::nullopt, true, true},
      {true, 1, true, true},    {true, 0, false, true},               {true, 7, true, true},
  };
  for (const Case& c : cases) {
    FakeSession session;
    FakeInstanceOs os(session);
    if (c.datValue) os.profile[kPortableDat] = *c.datValue;
    HostInstance host(os, u"");
    host.SetPortable(c.portable);
    EXPECT_EQ(host.AllowMultiple(), c.allowMultiple);
    EXPECT_EQ(Count(os.log, "profile Editor/AllowMultInst C:\\Apps\\Mirv\\Portable.dat"), c.readsDat ? 1 : 0);
    EXPECT_EQ(host.ReadyEventName(), c.portable ? u"MRD:{C__APPS_MIRV_MIRVEDITOR.EXE}"
                                                : u"MRD:{D4F2283E-FDE8-4D30-A8B3-DCE4BBBE621F}");
    EXPECT_TRUE(host.HoldsReadyEvent());
    EXPECT_FALSE(host.ReadyEventExisted());
  }
}

TEST(HostInstance, PortableCopyWithoutAKnownFolderReadsNoRelativeFile) {
  // Both paths have no folder part, so there is nothing to put in front of Portable.dat. The
  // planted value 0 would turn AllowMultiple off if it were read.
  for (const char16_t* exe : {u"", u"MirvEditor.exe"}) {
    FakeSession session;
    FakeInstanceOs os(session, exe);
    os.profile[u"Portable.dat"] = 0;  // what a bare name would find in the working folder
    HostInstance host(os, u"");
    host.SetPortable(true);
    EXPECT_EQ(Count(os.log, "profile"), 0);
    EXPECT_TRUE(host.AllowMultiple());  // the file's default
  }
}

TEST(HostInstance, EventLifecycle) {
  FakeSession session;
  FakeInstanceOs os(session);
  {
    HostInstance host(os, u"");
    host.SetPortable(false);
    host.SetPortable(false);  // a second call keeps the handle
    EXPECT_EQ(Count(os.log, "create MRD:{D4F2"), 1);
    EXPECT_FALSE(host.CreatePresenceEvent());
    host.SignalReady();
    // The subscript would insert an empty entry if the name were gone, and the final emptiness
    // check would then fail, so look here only while the event is held.
    EXPECT_TRUE(session.events[kInstalledReadyEventName].signalled);
    host.CloseInstanceEvent();
    EXPECT_FALSE(host.HoldsReadyEvent());
    host.CloseInstanceEvent();  // nothing held: nothing happens
    // With no handle held this must not reach the OS: the fake's lookup of handle 0 throws.
    host.SignalReady();
    EXPECT_EQ(Count(os.log, "close MRD:{D4F2"), 1);
    EXPECT_TRUE(host.HoldsPresenceEvent());
  }
  // The presence event goes with the object.
  EXPECT_TRUE(session.events.empty());
}

TEST(HostHandOffLogic, NoRunningInstanceAnswersAtOnce) {
  FakeSession session;
  FakeInstanceOs os(session);
  HostInstance host(os, u"a.pdf");
  EXPECT_EQ(host.HandOffToRunningInstance(), kS_FALSE);  // creates the event itself
  EXPECT_EQ(Count(os.log, "wait"), 0);
  EXPECT_EQ(session.clock, 0u);
  EXPECT_TRUE(host.SaveOnExit());
}

TEST(HostHandOffLogic, DeliversCommandLineAndDirectory) {
  FakeSession session;
  RunningInstance first(session, false);
  std::vector<uint8_t> received;
  session.windows[kInstalledWindowClass] = {4242, [&](const std::vector<uint8_t>& b) {
                                              received = b;
                                              return std::optional<intptr_t>(1);
                                            }};
  FakeInstanceOs os(session);
  HostInstance second(os, u"x.pdf");
  second.SetPortable(false);
  EXPECT_TRUE(second.ReadyEventExisted());
  EXPECT_EQ(second.HandOffToRunningInstance(), kS_OK);
  EXPECT_FALSE(second.SaveOnExit());
  EXPECT_FALSE(second.HoldsReadyEvent());
  EXPECT_EQ(Count(os.log, "foreground 4242"), 1);
  // The tag is 0x4D52445F in decimal; 15 units of two bytes make the 30.
  EXPECT_EQ(Count(os.log, "send tag=1297237087 bytes=30 timeout=5000"), 1);  // 6 + 9 units
  const std::u16string expected = std::u16string(u"x.pdf") + u'\0' + u"C:\\Work\\" + u'\0';
  ASSERT_EQ(received.size(), expected.size() * 2);
  EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(received.data()), expected.size()), expected);
}

TEST(HostHandOffLogic, EmptyDirectorySendsCommandLineAlone) {
  FakeSession session;
  RunningInstance first(session, false);
  session.windows[kInstalledWindowClass] = {1, [](const std::vector<uint8_t>&) { return std::optional<intptr_t>(1); }};
  FakeInstanceOs os(session);
  os.currentDirectory.clear();
  HostInstance second(os, u"ab");
  EXPECT_EQ(second.HandOffToRunningInstance(), kS_OK);
  ASSERT_EQ(os.sent.size(), 1u);
  // Two letters and one terminator are 3 units, so 6 bytes; no second terminator stands for the
  // empty directory.
  EXPECT_EQ(os.sent[0].size(), 6u);
}

TEST(HostHandOffLogic, AllowMultipleRules) {
  struct Case {
    bool portable;
    int allow;  // Portable.dat value or registry value
    std::u16string cmd;
    HResult expected;
  };
  const Case cases[] = {
      {false, 1, u"a.pdf", kS_FALSE},  // installed copy allowing several: never hands off
      {false, 1, u"", kS_FALSE},
      {false, 0, u"", kS_OK},          // installed copy, one instance: hands off even without arguments
      {true, 1, u"", kS_FALSE},        // portable allowing several: a bare start runs its own instance
      {true, 1, u"a.pdf", kS_OK},      // ...but a file argument is handed over
      {true, 0, u"", kS_OK},
  };
  for (const Case& c : cases) {
    FakeSession session;
    // The Portable.dat map of this process is empty; just the second process gets the row's value.
    // Both use the same default path, so their portable names match.
    RunningInstance first(session, c.portable);
    session.windows[first.host.WindowClass()] = {7, [](const std::vector<uint8_t>&) {
                                                   return std::optional<intptr_t>(1);
                                                 }};
    FakeInstanceOs os(session);
    if (c.portable) os.profile[kPortableDat] = c.allow;
    HostInstance second(os, c.cmd);
    second.SetPortable(c.portable);
    if (!c.portable) second.SetAllowMultiple(c.allow != 0);
    EXPECT_EQ(second.HandOffToRunningInstance(), c.expected) << c.portable << c.allow << testing::Narrow(c.cmd);
  }
}

TEST(HostHandOffLogic, PortableCopiesInOtherFoldersNeverMeet) {
  FakeSession session;
  RunningInstance first(session, true, u"C:\\A\\MirvEditor.exe");
  session.windows[first.host.WindowClass()] = {7, [](const std::vector<uint8_t>&) {
                                                 return std::optional<intptr_t>(1);
                                               }};
  FakeInstanceOs os(session, u"C:\\B\\MirvEditor.exe");
  // Turns AllowMultiple off, so the kS_FALSE below comes from the differing names and not from the
  // rule for several copies.
  os.profile[u"C:\\B\\Portable.dat"] = 0;
  HostInstance second(os, u"a.pdf");
  second.SetPortable(true);
  EXPECT_FALSE(second.ReadyEventExisted());
  EXPECT_EQ(second.HandOffToRunningInstance(), kS_FALSE);
  EXPECT_TRUE(os.sent.empty());
}

TEST(HostHandOffLogic, RefusingReceiverIsRetriedUntilItsEventDisappears) {
  FakeSession session;
  auto first = std::make_unique<RunningInstance>(session, false);
  int answers = 0;
  session.windows[kInstalledWindowClass] = {9, [&](const std::vector<uint8_t>&) {
                                              // The lambda is stored in session.windows, not in
                                              // the instance, so it outlives the reset it
                                              // performs.
                                              if (++answers == 3) first.reset();  // the first instance ends
                                              return std::optional<intptr_t>(0);
                                            }};
  FakeInstanceOs os(session);
  HostInstance second(os, u"a.pdf");
  EXPECT_EQ(second.HandOffToRunningInstance(), kS_FALSE);
  EXPECT_EQ(answers, 3);
  // Refusals one and two are each followed by a pause. After the third the event is created anew
  // and turns out not to have existed, so the loop ends with no further sleep.
  EXPECT_EQ(Count(os.log, "sleep 100"), 2);
  EXPECT_TRUE(second.SaveOnExit());
  // The retry re-created the event; it is now this process's own, as a first instance.
  EXPECT_TRUE(second.HoldsReadyEvent());
  // This can be false only if the second process closed its own handle before creating the event
  // again; otherwise that handle would keep the count above zero.
  EXPECT_FALSE(second.ReadyEventExisted());
}

TEST(HostHandOffLogic, RefusingReceiverIsRetriedForTwentySeconds) {
  struct Case {
    std::function<std::optional<intptr_t>(const std::vector<uint8_t>&)> receive;
    bool window;
    bool signalled;
  };
  const Case cases[] = {
      {[](const std::vector<uint8_t>&) { return std::optional<intptr_t>(0); }, true, true},   // refuses
      {[](const std::vector<uint8_t>&) { return std::optional<intptr_t>(); }, true, true},    // hung / failed send
      {nullptr, false, true},                                                                 // no window
      {nullptr, false, false},                                                                // never ready
  };
  for (const Case& c : cases) {
    FakeSession session;
    // Built by hand because RunningInstance always signals, and the last row needs an event that
    // is never signalled.
    FakeInstanceOs firstOs(session);
    HostInstance first(firstOs, u"");
    first.SetPortable(false);
    if (c.signalled) first.SignalReady();
    if (c.window) session.windows[kInstalledWindowClass] = {9, c.receive};
    FakeInstanceOs os(session);
    HostInstance second(os, u"a.pdf");
    EXPECT_EQ(second.HandOffToRunningInstance(), kS_FALSE);
    // Stops at the first check past 20000 ms, never much later.
    EXPECT_GT(session.clock, 20000u);
    // The margin is 1100 ms past the limit. Sending costs no fake time, so the clock counts just
    // waits and sleeps.
    EXPECT_LE(session.clock, 20000u + 1000u + 100u);
    EXPECT_TRUE(second.SaveOnExit());
  }
}

}  // namespace
}  // namespace qk::host
