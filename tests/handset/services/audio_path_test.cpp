// The audio path as the device manager drives it: zeftsvc calls ZeftSetAudioPath in its own
// process, and this test reads what reached the wave driver, the speaker amplifier, the
// Bluetooth gateway, the ring-control program and the registry.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cehost/handset_hw.h"
#include "cehost/host.h"
#include "cehost/wave.h"
#include "device_helpers.h"
#include "hang_bound.h"
#include "test_support.h"
#include "wave_lines.h"
#include "zeft_test_support.h"
#include "voip_registry.h"

namespace {

using namespace zefttest;

// Kinds as the device manager passes them.
const std::string kVtMode = "0x1", kBluetooth = "0x20", kConnected = "0x4000", kConnected2 = "0x20000000",
                  kIncoming = "0x10000", kDialling = "0x20000", kHeadset = "0x11110002", kStereo = "0x11110005",
                  kSpeaker = "0x11110006", kVtUi = "0xF0F0F001", kVoipAudio = "0xFF000001", kVoipPath = "0xFFFF0003",
                  kVtPath = "0xFFFFF003";

// The four messages that open the driver traffic when a route is chosen with no call up, in this
// order and with 1013 sent twice. Rows put the route's own pair after them: VoIP route 1 expects
// these four, then "1000 2 0" and "1000 0 5".
const std::vector<std::string> kIdle = {"1002 0 0", "1012 0 0", "1013 0 0", "1013 0 0"};
// Joins the parts in the order given and keeps repeats, because the tests compare whole lists: a
// message sent twice, or two swapped, must show as a difference.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The state of the handset before a case's calls. The defaults describe a handset with no call, no
// headset and a ring tone that sounds, so a case sets just the fields that matter to it.
struct Device {
  DWORD voipSound = 0, vtSound = 0, status = 0, activeCalls = 0, hardwareBluetooth = 0;
  bool headset = false;
  const char16_t* ringSound = u"Ring.wav";  // the ring tone's Sound; PreviousProfile is set
};

// One row of the table below. The rows are filled by position, so a field added or moved here
// changes the meaning of each row.
struct Case {
  const char* what;
  Device setup;
  // Written as zeftsvc script text, with "; " between calls when there are several. Its messages
  // are not compared with the row's lists, but what it writes to AudioPathTarget stays and counts
  // for target.
  std::string prior;  // calls that set the recorded state first (same process)
  std::string value, kind;
  std::string result;
  std::vector<std::string> wave;     // "MSG WPARAM LPARAM", in order
  std::vector<std::string> devices;  // SPK1:, BAG0: and ring-control lines, in order
  long target;                       // AudioPathTarget after every call; -1: not written
};

const char16_t kAudioKey[] = u"System\\State\\Tarvell\\Audio";
// Written to AudioPathTarget before each case. No row expects this number as a target, so finding
// it afterwards proves that no call of the case wrote the value.
constexpr DWORD kUntouched = 0xDEAD;

// Writes each field of the setup, the zero ones too. The cases share one registry and one
// simulated headset jack, so a value left out here would carry over from the case before.
void prepare(const Device& s) {
  ASSERT_EQ(RegistrySetDWORD(HKEY_CURRENT_USER, kVoipProfileKey, u"VoipSound", s.voipSound), S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"Software\\Tarvell\\VT\\KeyValue", u"VTSound", s.vtSound), S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Status", s.status), S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Phone", u"Active Call Count", s.activeCalls), S_OK);
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\Hardware", u"Bluetooth", s.hardwareBluetooth), S_OK);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, u"ControlPanel\\Profiles", u"PreviousProfile", u"Normal"), S_OK);
  ASSERT_EQ(RegistrySetString(HKEY_CURRENT_USER, u"ControlPanel\\Sounds\\RingTone0", u"Sound", s.ringSound), S_OK);
  // The marker has to be back before zeftsvc runs; otherwise the target of an earlier case, say
  // 16, would pass for one written by this case.
  ASSERT_EQ(RegistrySetDWORD(HKEY_LOCAL_MACHINE, kAudioKey, u"AudioPathTarget", kUntouched), S_OK);
  ASSERT_TRUE(cehost::hw::headset(s.headset));
}

// One call's section of zeftsvc --journal: its line, then its journal and wave lines.
struct Section {
  // The call with its result as zeftsvc prints it, for example "ZeftSetAudioPath(1, 0xFF000001) =
  // 1".
  std::string line;
  std::vector<std::string> wave, devices;
};

// Splits the output by indentation: a line that starts with "  wave: " or "  journal: " belongs to
// the last call line above it. The output must therefore begin with a call line, since all.back()
// needs a section to add to.
std::vector<Section> sections(const std::string& out) {
  std::vector<Section> all;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // The prefix is 8 characters long and the journal one 11, which is where the two substr calls
    // start; change a prefix and its offset together.
    if (line.rfind("  wave: ", 0) == 0) {
      all.back().wave.push_back(wave_fields(line.substr(8)));
    } else if (line.rfind("  journal: ", 0) == 0) {
      // Of the journal, just the amplifier, gateway and ring-control lines are kept. They are cut
      // before " pid ", as a process number differs from run to run; a line without that word is
      // kept whole, because find then gives npos.
      const std::string text = line.substr(11);
      // The ring-control program's start (its own lines come when it runs, at any time).
      if (text.rfind("SPK1:", 0) == 0 || text.rfind("BAG0:", 0) == 0 ||
          text.rfind("CreateProcessW \\Windows\\tonepulse.exe", 0) == 0)
        all.back().devices.push_back(text.substr(0, text.find(" pid ")));
    } else {
      // Whatever has neither prefix starts a new section, so an unexpected line printed last would
      // become the result of run() and fail the comparison of the call's line.
      all.push_back({line, {}, {}});
    }
  }
  // One section for each call, in the order of the script, so the last one belongs to the call
  // under test.
  return all;
}

class AudioPath : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. Mapping the ring-control program to the stub binary lets
  // its start succeed, while the journal line the rows compare still names the device's path.
  void SetUp() override {
    map_library();
    ASSERT_TRUE(cehost::device::map_set(u"\\Windows\\tonepulse.exe", imstest::bin_path("cehost-stub")));
  }

  // Runs the case's calls in one zeftsvc process; the last call's section.
  Section run(const Case& c) {
    // Taken before zeftsvc starts, so that wave_since() below gives the messages of this run
    // without those of earlier cases.
    const uint64_t mark = cehost::wave_journal_mark();
    // With the prior call "ZeftSetAudioPath 0x20 0x20", value 1 and kind 0xFF000001 the script is
    // "ZeftSetAudioPath 0x20 0x20; ZeftSetAudioPath 1 0xFF000001". An empty prior gives no
    // separator, so the script never begins with one.
    const std::string script = c.prior + (c.prior.empty() ? "" : "; ") + "ZeftSetAudioPath " + c.value + " " + c.kind;
    const imstest::ToolRun r = imstest::run_tool("zeftsvc", {"--journal", "-e", script});
    // An expectation and not an assertion: run() returns a value, and gtest's ASSERT macros can be
    // used only in functions that return void.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Section> all = sections(r.out);
    // What zeftsvc reported is what this process reads in the wave journal.
    std::vector<std::string> reported;
    // The waves of the prior calls are joined in as well, because the mark was taken before them.
    for (const Section& s : all) reported.insert(reported.end(), s.wave.begin(), s.wave.end());
    const std::vector<std::string> read = wave_since(mark);
    EXPECT_EQ(read, reported);
    // With no output at all an empty section is returned, and the caller's comparison of the line
    // fails instead of back() reading an empty vector.
    return all.empty() ? Section{} : all.back();
  }
};

// These strings have the form that sections() leaves: the journal text up to " pid ", including
// the quoted argument that tells the two ring-control starts apart.
const std::string kRing2 = "CreateProcessW \\Windows\\tonepulse.exe \"2\"";
const std::string kRing1 = "CreateProcessW \\Windows\\tonepulse.exe \"1\"";
const std::string kSpkOn = "SPK1: speaker on", kSpkOff = "SPK1: speaker off";
const std::string kBagOn = "BAG0: audio gateway on", kBagOff = "BAG0: audio gateway off";

// Each row sets up the handset, runs its calls in a fresh zeftsvc process and compares five
// things: the printed result, the wave messages, the device lines, AudioPathTarget and, inside
// run(), the wave journal itself.
TEST_F(AudioPath, KindsAndStatesReachTheDriverDevicesAndRegistry) {
  Device receiver;
  receiver.voipSound = 1;
  Device speaker;
  speaker.voipSound = 2;
  Device videoSpeaker;  // VoIP on the receiver while VTSound says speaker
  videoSpeaker.voipSound = 1;
  videoSpeaker.vtSound = 2;
  Device headset;
  headset.voipSound = 1;
  headset.headset = true;
  // Copied once headset has both its fields, so the two setups differ in the Bluetooth hardware
  // bit alone. In the rows that one bit turns "1012 2 2" into "1012 5 10" and leaves the other
  // messages as they are.
  Device headsetBt = headset;
  headsetBt.hardwareBluetooth = 0x20;
  Device bluetoothRoute;
  bluetoothRoute.voipSound = 3;
  // The status reaches zeftsvc through the prior call held in refresh. Beside the plain receiver
  // row it changes one message, the last: "1000 0 7" becomes "1000 0 5".
  Device ringing;
  ringing.status = 0x10000;
  ringing.voipSound = 1;
  // This setup and ringHeadsetLoud differ only in the ring tone's Sound. The quiet tone adds "3001
  // 0 0" and a ring-control start with "1"; the loud one expects neither.
  Device ringHeadset;
  ringHeadset.headset = true;
  ringHeadset.ringSound = u"*vibrate*";
  Device ringHeadsetLoud;
  ringHeadsetLoud.headset = true;
  // Keeps the defaults, so the active call count is 0. Dialling 0x21000 then returns 0 and sends
  // no wave message, while dataCallActive with a count of 1 gets the same four messages as plain
  // dialling. The ring-control program starts in both.
  Device dataCall;
  Device dataCallActive;
  dataCallActive.activeCalls = 1;
  Device headsetOnly;
  headsetOnly.headset = true;
  Device videoReceiver;
  videoReceiver.vtSound = 1;
  Device videoSpeakerOnly;
  videoSpeakerOnly.vtSound = 2;
  Device videoHeadset = videoReceiver;
  videoHeadset.headset = true;
  const std::string refresh = "ZeftGetRadioStates";  // the status word from the registry

  // In a row with prior calls the result, wave and device lists describe the last call, but the
  // target may come from a prior one: "connected with Bluetooth" expects 16, written by the 0x20
  // call before it, while plain "connected" expects -1.
  const Case cases[] = {
      // VoIP call audio, no cellular call: the route of VoipSound, then index 2, 6, 18 or 66.
      {"VoIP start, receiver", receiver, "", "1", kVoipAudio, "1",
       {"1002 3 0", "1013 1 0", "1013 1 0", "1012 1 0", "1000 2 0", "1000 0 7"}, {}, -1},
      {"VoIP start, speaker: speaker byte from VoipSound", speaker, "", "1", kVoipAudio, "1",
       {"1002 3 0", "1013 1 0", "1013 1 0", "1012 3 0", "1000 2 0", "1000 0 5"}, {kSpkOn}, -1},
      {"VoIP start, receiver while VTSound says speaker", videoSpeaker, "", "1", kVoipAudio, "1",
       {"1002 3 0", "1013 1 0", "1013 1 0", "1012 1 0", "1000 2 0", "1000 0 7"}, {}, -1},
      {"VoIP start, headset", headset, "", "1", kVoipAudio, "1",
       {"1002 3 0", "1013 1 0", "1013 1 0", "1012 2 2", "1000 3 0", "1000 0 3"}, {}, -1},
      {"VoIP start, headset with Bluetooth hardware", headsetBt, "", "1", kVoipAudio, "1",
       {"1002 3 0", "1013 1 0", "1013 1 0", "1012 5 10", "1000 3 0", "1000 0 3"}, {}, -1},
      {"VoIP start, Bluetooth", bluetoothRoute, "ZeftSetAudioPath 0x20 0x20", "1", kVoipAudio, "1",
       {"1002 3 0", "1013 1 0", "1013 1 0", "1012 5 1", "1000 1 0", "1000 0 1"}, {}, 16},
      {"VoIP start while a cellular call rings: the ring keeps the speaker", ringing, refresh, "1", kVoipAudio, "1",
       {"1002 3 0", "1013 1 0", "1013 1 0", "1012 1 0", "1000 2 0", "1000 0 5"}, {}, -1},
      {"VoIP audio off after on", receiver, "ZeftSetAudioPath 1 0xFF000001", "0", kVoipAudio, "1",
       cat({{"1012 0 0", "1002 0 0", "1013 0 0"}, kIdle, {"1000 2 0", "1000 0 5"}}), {}, 2},
      {"VoIP audio off, speaker flag on", receiver, "ZeftSetAudioPath 1 0x11110006", "0", kVoipAudio, "1",
       cat({{"1012 0 0", "1002 0 0", "1013 0 0"}, kIdle, {"1000 3 0", "1000 0 3"}}), {}, 2},
      // VoIP route changes.
      {"VoIP route 3: the gateway, no routing", receiver, "", "3", kVoipPath, "0", {}, {kSpkOff, kBagOn}, -1},
      {"VoIP route 2 with Bluetooth: the gateway off, no routing", receiver, "ZeftSetAudioPath 0x20 0x20", "2",
       kVoipPath, "0", {}, {kSpkOn, kBagOff}, 16},
      {"VoIP route 1, no call", receiver, "", "1", kVoipPath, "1", cat({kIdle, {"1000 2 0", "1000 0 5"}}),
       {kSpkOff}, 2},
      {"VoIP route 2, no call", receiver, "", "2", kVoipPath, "1", cat({kIdle, {"1000 3 0", "1000 0 3"}}),
       {kSpkOn}, 2},
      {"VoIP route 0, speaker flag on", receiver, "ZeftSetAudioPath 1 0x11110006", "0", kVoipPath, "1",
       cat({kIdle, {"1000 2 0", "1000 0 5"}}), {}, 2},
      {"VoIP route 2 during VoIP audio", speaker, "ZeftSetAudioPath 1 0xFF000001", "2", kVoipPath, "1",
       {"1013 1 0", "1012 3 0", "1000 2 0", "1000 0 5"}, {kSpkOn, kSpkOn}, -1},
      // Video-call route.
      {"VT route 0: the amplifier off", receiver, "", "0", kVtPath, "1", cat({kIdle, {"1000 2 0", "1000 0 5"}}),
       {kSpkOff}, 2},
      {"VT route 3", receiver, "", "3", kVtPath, "0", {}, {kSpkOff, kBagOn}, -1},
      // Cellular calls.
      {"dialling", Device{}, "", "0x20000", kDialling, "1", {"1002 2 0", "1012 1 0", "1000 4 7", "1000 2 2"}, {kRing2}, -1},
      {"dialling a data call with no call up", dataCall, "", "0x21000", kDialling, "0", {}, {kRing2}, -1},
      {"dialling a data call beside a call", dataCallActive, "", "0x21000", kDialling, "1",
       {"1002 2 0", "1012 1 0", "1000 4 7", "1000 2 2"}, {kRing2}, -1},
      {"dialling ends", Device{}, "ZeftSetAudioPath 0x20000 0x20000", "0", kDialling, "1",
       cat({kIdle, {"1000 2 0", "1000 0 5"}}), {kRing2}, 2},
      {"ringing", Device{}, "", "0x10000", kIncoming, "1", {"1002 1 0", "1012 1 0", "1000 2 0", "1000 0 5"}, {}, -1},
      {"ringing with the headset, quiet ring tone: to the headset and the speaker", ringHeadset, "", "0x10000",
       kIncoming, "1", {"1002 1 0", "3001 0 0", "1012 2 0", "1000 3 0", "1000 0 3"}, {kRing1}, -1},
      {"ringing with the headset, loud ring tone", ringHeadsetLoud, "", "0x10000", kIncoming, "1",
       {"1002 1 0", "1012 2 0", "1000 3 0", "1000 0 3"}, {}, -1},
      {"ringing with Bluetooth: index 68, nothing switched", Device{}, "ZeftSetAudioPath 0x20 0x20", "0x10000",
       kIncoming, "0", {"1002 1 0", "1012 5 0"}, {}, 16},
      {"ringing answered", Device{}, "", "0x14000", kIncoming, "1", {"3000 1 0", "1012 1 0", "1000 4 7", "1000 2 2"},
       {kRing2}, -1},
      {"ringing ends", Device{}, "ZeftSetAudioPath 0x10000 0x10000", "0", kIncoming, "1",
       cat({{"3000 1 0"}, kIdle, {"1000 2 0", "1000 0 5"}}), {kRing2}, 2},
      {"connected", Device{}, "", "0x4000", kConnected, "1", {"1002 3 0", "1012 1 0", "1000 4 7", "1000 2 2"}, {kRing2}, -1},
      {"connected on the speaker", Device{}, "ZeftSetAudioPath 1 0x11110006", "0x20000000", kConnected2, "1",
       {"1002 3 0", "1012 3 0", "1000 4 5", "1000 5 6", "1000 2 2"}, {kRing2}, 2},
      {"connected with the headset", headsetOnly, "", "0x4000", kConnected, "1",
       {"1002 3 0", "1012 2 0", "1000 4 3", "1000 5 4", "1000 3 2"}, {kRing2}, -1},
      {"connected with Bluetooth", Device{}, "ZeftSetAudioPath 0x20 0x20", "0x4000", kConnected, "1",
       {"1002 3 0", "1012 5 0", "1000 4 1", "1000 1 2"}, {kRing2}, 16},
      {"call ends", Device{}, "ZeftSetAudioPath 0x4000 0x4000", "0", kConnected2, "1",
       cat({{"1002 0 0"}, kIdle, {"1000 2 0", "1000 0 5"}}), {kRing2}, 2},
      // Video call: keeps the speaker byte of VTSound; dialling goes to the call pairs.
      {"video call connected, VTSound speaker", videoSpeakerOnly, "ZeftSetAudioPath 1 0xF0F0F001", "0x4000",
       kConnected, "1", {"1002 3 0", "1013 1 0", "1012 3 0", "1000 2 0", "1000 0 5"}, {kRing2, kSpkOn}, -1},
      {"video call dialling", videoReceiver, "ZeftSetAudioPath 1 0xF0F0F001", "0x20000", kDialling, "1",
       {"1002 2 0", "1013 1 0", "1012 1 0", "1012 3 0", "1000 4 5", "1000 5 6", "1000 2 2"}, {kRing2}, -1},
      {"video call dialling, headset", videoHeadset, "ZeftSetAudioPath 1 0xF0F0F001", "0x20000", kDialling, "1",
       {"1002 2 0", "1013 1 0", "1012 2 2", "1000 4 3", "1000 5 4", "1000 3 2"}, {kRing2}, -1},
      {"video call dialling, Bluetooth", videoReceiver, "ZeftSetAudioPath 1 0xF0F0F001; ZeftSetAudioPath 0x20 0x20",
       "0x20000", kDialling, "1", {"1002 2 0", "1013 1 0", "1012 1 0", "1013 0 0", "1000 4 1", "1000 1 2"}, {kRing2}, 16},
      {"video screen shown: nothing", Device{}, "", "1", kVtUi, "0", {}, {}, -1},
      {"video screen gone", Device{}, "", "0", kVtUi, "1",
       cat({{"1012 0 0", "1002 0 0", "1013 0 0"}, kIdle, {"1000 2 0", "1000 0 5"}}), {kRing2}, 2},
      {"video mode: recorded, nothing sent", Device{}, "", "0", kVtMode, "0", {}, {}, -1},
      // Headset, speaker, Bluetooth and stereo, no call.
      {"headset unplugged", Device{}, "", "0", kHeadset, "1",
       cat({{"1008 0 0", "1036 5 65535"}, kIdle, {"1000 2 0", "1000 0 5"}}), {}, 2},
      {"headset plugged", headsetOnly, "", "1", kHeadset, "1", cat({kIdle, {"1000 3 0", "1000 0 3"}}), {}, 4},
      {"headset value 2: nothing", headsetOnly, "", "2", kHeadset, "0", {}, {}, -1},
      {"speaker on", Device{}, "", "1", kSpeaker, "1", cat({kIdle, {"1000 3 0", "1000 0 3"}}), {}, 2},
      {"speaker value 5 leaves the flag", Device{}, "ZeftSetAudioPath 1 0x11110006", "5", kSpeaker, "1",
       cat({kIdle, {"1000 3 0", "1000 0 3"}}), {}, 2},
      {"Bluetooth audio on", Device{}, "", "0x20", kBluetooth, "1", cat({kIdle, {"1000 1 0", "1000 0 1"}}), {}, 16},
      {"Bluetooth stereo", Device{}, "", "1", kStereo, "1", cat({kIdle, {"1000 2 0", "1000 0 5"}}), {}, 32},
      {"a kind outside the table", Device{}, "", "1", "0x12345", "0", {}, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to come before run(): zeftsvc is a process of its own and meets this state through the
    // registry and the simulated hardware, not through variables of the test.
    prepare(c.setup);
    const Section got = run(c);
    // Value and kind are compared as text, so a row must spell them as zeftsvc prints them,
    // "0x4000" and not "16384".
    EXPECT_EQ(got.line, "ZeftSetAudioPath(" + c.value + ", " + c.kind + ") = " + c.result);
    EXPECT_EQ(got.wave, c.wave);
    EXPECT_EQ(got.devices, c.devices);
    DWORD target = 0;
    ASSERT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, kAudioKey, u"AudioPathTarget", &target), S_OK);
    // A row's -1 is turned into the marker, so it demands that the value was left alone; both
    // sides are long to make the comparison one of equal types.
    EXPECT_EQ(static_cast<long>(target), c.target == -1 ? static_cast<long>(kUntouched) : c.target);
  }
}

// Bluetooth state: Zeft_Bluetooth is the value with bit 5 while bit 5 is set, else 0; the
// readers follow the recorded values.
TEST_F(AudioPath, BluetoothStateAndTheReadersFollowTheRecordedValues) {
  // Leaves VoipSound at 0, which the check of ZeftGetVoipSoundPath below depends on.
  prepare(Device{});
  // The calls share one process because the readers answer from what earlier calls recorded. The
  // VoIP value 0x1000000 has its low 24 bits clear and must still count as active.
  const imstest::ToolRun r = imstest::run_tool(
      "zeftsvc", {"-e",
                  "ZeftIsBluetoothActive; ZeftSetAudioPath 0x21 0x20; ZeftIsBluetoothActive; "
                  "ZeftSetAudioPath 1 0xF0F0F001; ZeftIsVideoCallActive; ZeftSetAudioPath 0x1000000 0xFF000001; "
                  "ZeftIsVoipCallActive; ZeftSetAudioPath 0x3 0xFFFF0003; ZeftGetVoipSoundPath; ZeftGetVideoCallSoundPath"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Searching for the three lines as one string also checks their order: inactive before the call,
  // active after it.
  EXPECT_NE(r.out.find("ZeftIsBluetoothActive() = 0\nZeftSetAudioPath(0x21, 0x20) = 1\nZeftIsBluetoothActive() = 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ZeftIsVideoCallActive() = 1\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ZeftIsVoipCallActive() = 1\n"), std::string::npos) << r.out;
  // The call before it asked for route 3, yet 0 is expected, the VoipSound that prepare() stored.
  EXPECT_NE(r.out.find("ZeftGetVoipSoundPath() = 0\n"), std::string::npos) << "read from the registry again: " << r.out;
  DWORD zeft = 0;
  ASSERT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"Zeft_Bluetooth", &zeft), S_OK);
  // 0x21 is bit 5 plus bit 0. The whole value is expected and not just the 0x20 that was tested
  // for.
  EXPECT_EQ(zeft, 0x21u);
  // Here bit 5 is clear (0x1 & 0x20 is 0), so the stored 0x21 must be replaced by 0 and not by the
  // 1 that was passed.
  ASSERT_EQ(imstest::run_tool("zeftsvc", {"ZeftSetAudioPath", "0x1", "0x20"}).status, 0);
  ASSERT_EQ(RegistryGetDWORD(HKEY_LOCAL_MACHINE, u"System\\State\\ZeftMan", u"Zeft_Bluetooth", &zeft), S_OK);
  EXPECT_EQ(zeft, 0u);
}

// "HeadsetProfile" is pulsed after routing for a headset change, and not for a value that
// returns at once.
TEST_F(AudioPath, AHeadsetChangePulsesHeadsetProfile) {
  prepare(Device{});
  // The event is named so that zeftsvc can reach it from its own process, and auto-reset so that a
  // signal is used up by the one waiter it releases.
  HANDLE profile = CreateEventW(nullptr, FALSE, FALSE, u"HeadsetProfile");
  ASSERT_NE(profile, 0u);
  // The value that returns at once stands between the two that pulse, so its zero count is checked
  // with pulses already on the event; that is why counts are compared as differences.
  for (const auto& [value, pulsed] : {std::pair<const char*, bool>{"1", true}, {"2", false}, {"0", true}}) {
    SCOPED_TRACE(value);
    std::atomic<bool> got{false};
    // A pulse releases only threads that are waiting at that moment and leaves no signal behind,
    // so a thread must already be in the wait when zeftsvc runs.
    std::thread waiter([&] { got = WaitForSingleObject(profile, imstest::kHangMs) == WAIT_OBJECT_0; });
    EXPECT_TRUE(imstest::eventually([&] { return cehost::waiting_threads(profile) == 1; }, imstest::kHangMs));
    const uint32_t pulses = cehost::event_pulses(profile);
    ASSERT_EQ(imstest::run_tool("zeftsvc", {"ZeftSetAudioPath", value, kHeadset}).status, 0);
    // zeftsvc has ended: a pulse it gave is counted, whether or not the waiter has run since.
    EXPECT_EQ(cehost::event_pulses(profile) - pulses, pulsed ? 1u : 0u);
    // Only when no pulse came: without this the waiter would sit out the whole hang bound. Setting
    // the event after a pulse could leave it signalled and release the next round's waiter too
    // early.
    if (cehost::event_pulses(profile) == pulses) SetEvent(profile);  // the waiter's end
    // The thread writes to got, which lives for one round of the loop, so it must have ended
    // before got is read and goes out of scope.
    waiter.join();
    // True for each value, whether the pulse or the SetEvent above released the waiter; false
    // means that its wait ran out or failed.
    EXPECT_TRUE(got.load());
  }
  CloseHandle(profile);
}

}  // namespace
