// Device selection of AudioDeviceManager: AudioDeviceName, names and GUIDs, selection by GUID, name or default,
// the headset preference table and DumpConfig, over the virtual back end's device lists.
#include <gtest/gtest.h>

#include "DeviceTestSupport.h"
#include "audio/device/AudioDeviceName.h"

using namespace devicetest;
using nq::audio::device::AudioDeviceCall;
using nq::audio::device::ScopedVirtualAudioDevice;
using nq::audio::device::VirtualAudioBackend;

namespace {

// Trimmed strips only ' ' at both ends, so tabs and inner runs of spaces stay. Name keeps the raw
// text, and IsEmpty follows the trimmed form, so "   " counts as empty.
TEST(DeviceName, TrimsSpacesOnly) {
  struct Case {
    const char* name;
    const char* trimmed;
  } cases[] = {
      {"Mic", "Mic"}, {"  Mic  ", "Mic"}, {"Mic  B", "Mic  B"}, {"Mic\t", "Mic\t"},
      {"\tMic ", "\tMic"}, {"   ", ""}, {"", ""},
  };
  for (const Case& c : cases) {
    const AudioDeviceName name(c.name);
    EXPECT_EQ(name.Trimmed(), c.trimmed) << '"' << c.name << '"';
    EXPECT_EQ(name.Name(), c.name);
    EXPECT_EQ(name.IsEmpty(), std::string(c.trimmed).empty());
  }
  // Equality compares trimmed names and is case-sensitive. A doubled inner space or a trailing tab
  // makes two names differ.
  EXPECT_TRUE(AudioDeviceName(" Mic ") == AudioDeviceName("Mic"));
  EXPECT_TRUE(AudioDeviceName("Mic") != AudioDeviceName("mic"));
  EXPECT_TRUE(AudioDeviceName("Mic B") != AudioDeviceName("Mic  B"));
  EXPECT_TRUE(AudioDeviceName("Mic") != AudioDeviceName("Mic\t"));
}

// The operations and texts of one direction, so that every selection test runs on both.
struct Direction {
  const char* name;
  void (AudioDeviceManager::*set)(std::string, std::string);
  std::string (AudioDeviceManager::*current)() const;
  std::string (AudioDeviceManager::*deviceName)(int);
  std::string (AudioDeviceManager::*deviceGuid)(int);
  const char* word;   // "recording" / "playout"
  const char* title;  // "Recording" / "Playout"
  // "{in-" or "{out-" followed by the device index and "}" makes the virtual device GUIDs that the
  // tests select by.
  const char* guidPrefix;
  // These are the back-end calls of this direction that the selection tests fault or check.
  AudioDeviceCall count, nameCall, select, init, start, stop;

  // The device list on this side (the other side gets one device).
  VirtualAudioOptions Options(const std::vector<std::string>& names) const {
    // The first letter of word tells recording from playout throughout Direction.
    return word[0] == 'r' ? Devices(names, {"Other"}) : Devices({"Other"}, names);
  }
  // Pumps once and tells whether this direction moved a block.
  bool Running(VirtualAudioBackend& backend) const {
    // The direction's block counter is read before and after one Pump, and any change means its
    // device is running.
    const uint64_t before = word[0] == 'r' ? backend.CapturedBlocks() : backend.PlayedBlocks();
    backend.Pump();
    return (word[0] == 'r' ? backend.CapturedBlocks() : backend.PlayedBlocks()) != before;
  }
};

const Direction kDirections[] = {
    {"recording", &AudioDeviceManager::SetRecordingDevice, &AudioDeviceManager::RecordingDevice,
     &AudioDeviceManager::RecordingDeviceName, &AudioDeviceManager::RecordingDeviceGuid, "recording", "Recording",
     "{in-", AudioDeviceCall::kRecordingDevices, AudioDeviceCall::kRecordingDeviceName,
     AudioDeviceCall::kSetRecordingDevice, AudioDeviceCall::kInitRecording, AudioDeviceCall::kStartRecording,
     AudioDeviceCall::kStopRecording},
    {"playout", &AudioDeviceManager::SetPlayoutDevice, &AudioDeviceManager::PlayoutDevice,
     &AudioDeviceManager::PlayoutDeviceName, &AudioDeviceManager::PlayoutDeviceGuid, "playout", "Playout", "{out-",
     AudioDeviceCall::kPlayoutDevices, AudioDeviceCall::kPlayoutDeviceName, AudioDeviceCall::kSetPlayoutDevice,
     AudioDeviceCall::kInitPlayout, AudioDeviceCall::kStartPlayout, AudioDeviceCall::kStopPlayout},
};

// Beyond a plain name, each entry tests one rule: outer spaces, a doubled inner space, a trailing
// tab and lowercase.
const std::vector<std::string> kNames = {"Mic A", "  Mic B  ", "Mic  C", "Mic D\t", "mic e"};

// A non-empty GUID must match exactly and is tried first. If it fails, the name is not tried, so
// "Mic A" with "{IN-0}" fails. A name matches after both sides are trimmed of spaces,
// case-sensitively: "Mic C" misses "Mic  C", and "Mic D" misses the tab-ended name. With neither a
// name nor a GUID, index 0 is chosen.
TEST(DeviceSelection, ByGuidThenTrimmedNameThenIndexZero) {
  struct Case {
    std::string name;
    std::string guidSuffix;  // appended to the direction's GUID prefix; "" for no GUID; "!" + text for text
    int index;               // selected index, -1 when the selection fails
    const char* trace;
  } cases[] = {
      {"Mic A", "", 0, "device using name, index = 0"},
      {"   Mic B", "", 1, "device using name, index = 1"},
      {"Mic B", "", 1, "device using name, index = 1"},
      {"MIC A", "", -1, "device using name"},
      {"Mic C", "", -1, "device using name"},
      {"Mic  C ", "", 2, "device using name, index = 2"},
      {"Mic D", "", -1, "device using name"},
      {"Mic D\t", "", 3, "device using name, index = 3"},
      {"Mic E", "", -1, "device using name"},
      {"", "4}", 4, "device using guid, index = 4"},
      {"Mic A", "1}", 1, "device using guid, index = 1"},
      {"Mic A", "!{IN-0}", -1, "device using guid"},
      {"Mic A", "! {in-0}", -1, "device using guid"},
      {"Mic A", "!{OUT-0}", -1, "device using guid"},
      {"", "", 0, "device name, index = 0"},
  };
  for (const Direction& d : kDirections) {
    for (const Case& c : cases) {
      // An empty suffix means no GUID, a leading '!' gives the literal text after it, and any
      // other suffix is appended to the direction's prefix.
      const std::string guid = c.guidSuffix.empty()        ? ""
                               : c.guidSuffix[0] == '!'    ? c.guidSuffix.substr(1)
                                                           : d.guidPrefix + c.guidSuffix;
      SCOPED_TRACE(std::string(d.name) + " name '" + c.name + "' guid '" + guid + "'");
      ScopedVirtualAudioDevice scoped(d.Options(kNames));
      AudioDeviceManager manager;
      // Device 3 runs first, so failures can be seen to leave it running and named.
      (manager.*d.set)("", std::string(d.guidPrefix) + "3}");
      ASSERT_EQ((manager.*d.current)(), "Mic D\t");
      TraceCapture trace;
      (manager.*d.set)(c.name, guid);
      const std::string selected = std::string(d.word) + " device " + std::to_string(c.index) + " selected";
      // A failed lookup traces the reason, selects nothing, and leaves device 3 running under its
      // stored name.
      if (c.index < 0) {
        EXPECT_TRUE(trace.Contains(std::string("Unable to find ") + d.word + " " + c.trace)) << trace.Text();
        EXPECT_FALSE(trace.Contains(" selected"));
        EXPECT_TRUE(d.Running(*scoped.Backend()));
        EXPECT_EQ((manager.*d.current)(), "Mic D\t");
      } else {
        EXPECT_TRUE(trace.Contains(c.trace)) << trace.Text();
        EXPECT_TRUE(trace.Contains(selected)) << trace.Text();
        EXPECT_TRUE(d.Running(*scoped.Backend()));
        // Selection by default keeps the stored name; the others store the trimmed name found.
        const bool byDefault = c.name.empty() && guid.empty();
        EXPECT_EQ((manager.*d.current)(), byDefault ? "Mic D\t" : (manager.*d.deviceName)(c.index));
      }
    }
  }
}

// Selecting the device that is already running stops it, initializes it again and restarts it, in
// that order.
TEST(DeviceSelection, SelectingTheRunningDeviceRestartsIt) {
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    ScopedVirtualAudioDevice scoped(d.Options(kNames));
    AudioDeviceManager manager;
    (manager.*d.set)("Mic A", "");
    TraceCapture trace;
    (manager.*d.set)("Mic A", "");
    EXPECT_EQ(MissingInOrder(trace.Text(), "device using name, index = 0",
                             {std::string(d.title) + " is stopped", std::string(d.title) + " is initialized",
                              std::string(d.title) + " is started"}),
              "");
    EXPECT_TRUE(d.Running(*scoped.Backend()));
  }
}

// Each case holds a pointer to one Direction member, so a single table can fault the select, init,
// start, stop or count call for either direction.
TEST(DeviceSelection, FailingStepsAreTracedAndEndTheSelection) {
  struct Case {
    const char* name;
    AudioDeviceCall Direction::*call;
    std::string expected;  // after the direction's title or word
    bool runningAfter;
  };
  for (const Direction& d : kDirections) {
    // Select, init and start faults leave the device stopped. A count fault ends the selection
    // before anything is stopped, so the device keeps running.
    const Case cases[] = {
        {"select", &Direction::select, std::string("Unable to set ") + d.word + " device", false},
        {"init", &Direction::init, std::string("Unable to initialize ") + d.word, false},
        {"start", &Direction::start, std::string("Unable to start ") + d.word, false},
        // A failed stop goes on; the module then refuses to switch a running device.
        {"stop", &Direction::stop, std::string("Unable to stop ") + d.word, true},
        {"count", &Direction::count, std::string("Unable to find any ") + d.word + " devices", true},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(d.name) + " " + c.name);
      ScopedVirtualAudioDevice scoped(d.Options(kNames));
      AudioDeviceManager manager;
      (manager.*d.set)("", "");
      // The fault is set after the first default selection, so only the next selection meets it.
      scoped.Backend()->SetFault(d.*c.call, -1);
      TraceCapture trace;
      (manager.*d.set)("Mic A", "");
      EXPECT_TRUE(trace.Contains(c.expected)) << trace.Text();
      EXPECT_EQ(d.Running(*scoped.Backend()), c.runningAfter);
      if (c.name == std::string("stop")) {
        EXPECT_TRUE(trace.Contains(std::string("Unable to set ") + d.word + " device"));
      }

      // Once the fault is gone the next selection works, even after a start that left the device initialised.
      scoped.Backend()->SetFault(d.*c.call, std::nullopt);
      (manager.*d.set)("Mic B", "");
      EXPECT_TRUE(d.Running(*scoped.Backend()));
      EXPECT_EQ((manager.*d.current)(), "Mic B");
    }
  }
}

// With an empty device list, selection traces that no devices were found and starts nothing.
TEST(DeviceSelection, NoDevices) {
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    ScopedVirtualAudioDevice scoped(d.Options({}));
    AudioDeviceManager manager;
    TraceCapture trace;
    (manager.*d.set)("", "");
    EXPECT_TRUE(trace.Contains(std::string("Unable to find any ") + d.word + " devices"));
    EXPECT_FALSE(d.Running(*scoped.Backend()));
  }
}

// Device names come back trimmed, while the trace shows the raw name. GUIDs come back exactly as
// listed, spaces included.
TEST(DeviceSelection, NamesAreTrimmedGuidsAreNot) {
  for (const Direction& d : kDirections) {
    SCOPED_TRACE(d.name);
    VirtualAudioOptions options = d.Options({"  Desk Mic  "});
    (d.word[0] == 'r' ? options.inputs : options.outputs)[0].guid = " {g} ";
    ScopedVirtualAudioDevice scoped(options);
    AudioDeviceManager manager;
    TraceCapture trace;
    EXPECT_EQ((manager.*d.deviceName)(0), "Desk Mic");
    EXPECT_TRUE(trace.Contains(std::string(d.word) + " device name =   Desk Mic  "));
    EXPECT_EQ((manager.*d.deviceGuid)(0), " {g} ");
    // -1 is the default device.
    EXPECT_EQ((manager.*d.deviceName)(-1), "Desk Mic");
    // An index beyond the list returns an empty name and GUID, and each lookup is traced with that
    // index.
    EXPECT_EQ((manager.*d.deviceName)(5), "");
    EXPECT_TRUE(trace.Contains(std::string("Unable to get ") + d.word + " device name, index = 5"));
    EXPECT_EQ((manager.*d.deviceGuid)(5), "");
    EXPECT_TRUE(trace.Contains(std::string("Unable to get ") + d.word + " device guid, index = 5"));
  }
}

// The name lists as the controller builds them: every name by index.
std::vector<std::string> InputNames(AudioDeviceManager& manager) {
  std::vector<std::string> names;
  // The device count is asked on every pass, so a negative count yields an empty list.
  for (int i = 0; i < manager.RecordingDevices(); ++i) names.push_back(manager.RecordingDeviceName(i));
  return names;
}

std::vector<std::string> OutputNames(AudioDeviceManager& manager) {
  std::vector<std::string> names;
  for (int i = 0; i < manager.PlayoutDevices(); ++i) names.push_back(manager.PlayoutDeviceName(i));
  return names;
}

// A device whose name contains an earlier table entry is preferred, and a table entry found on
// both sides beats one found on only one side. Without any match the default device is used, and
// index 0 when there is no default. Matching is case-sensitive and keeps the table's trailing
// blanks, so "Chat " matches "Chat Mic" but not "Chatter Mic".
TEST(DeviceSelection, PreferenceTable) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs, outputs;
    int defaultInput, defaultOutput;
    std::string recording, playout;
  } cases[] = {
      {"headset on both sides, earlier entry wins",
       {"Headset Microphone", "Microphone (Plantronics C320)"},
       {"Headset Earphone", "Speakers (Plantronics C320)"},
       0, 0, "Microphone (Plantronics C320)", "Speakers (Plantronics C320)"},
      {"headset on the capture side only",
       {"Internal Mic", "Headset Mic"}, {"Speakers", "HDMI"}, 0, 1, "Headset Mic", "HDMI"},
      {"a pair beats an earlier entry on one side",
       {"Plantronics Mic", "Headset Mic"}, {"Speakers", "Headset Phones"}, 0, 0, "Headset Mic", "Headset Phones"},
      {"no headset: the default device", {"Line In", "Mic"}, {"HDMI", "Speakers"}, 1, 1, "Mic", "Speakers"},
      {"no default device: index 0", {"Line In", "Mic"}, {"HDMI", "Speakers"}, -1, -1, "Line In", "HDMI"},
      {"matching is case-sensitive", {"headset mic", "Plain"}, {"HEADSET"}, 1, 0, "Plain", "HEADSET"},
      {"trailing blanks of the table count", {"Chatter Mic", "Chat Mic"}, {"Chatter"}, 0, 0, "Chat Mic", "Chatter"},
      {"no devices", {}, {}, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualAudioOptions options = Devices(c.inputs, c.outputs);
    options.defaultInput = c.defaultInput;
    options.defaultOutput = c.defaultOutput;
    ScopedVirtualAudioDevice scoped(options);
    AudioDeviceManager manager;
    TraceCapture trace;
    const std::vector<std::string> inputs = InputNames(manager);
    const std::vector<std::string> outputs = OutputNames(manager);
    EXPECT_EQ(manager.PreferredRecordingDevice(inputs, outputs), c.recording);
    EXPECT_EQ(manager.PreferredPlayoutDevice(inputs, outputs), c.playout);
    // With no devices, both lookups trace that their default name is empty and return "".
    if (c.inputs.empty()) {
      EXPECT_TRUE(trace.Contains("idefault is empty"));
      EXPECT_TRUE(trace.Contains("odefault is empty"));
    }
  }
}

// With the default input at -1, the name lookup at index -1 fails and is traced, then index 0 is
// used. Playout's lookup at -1 succeeds, and its trace names index -1.
TEST(DeviceSelection, DefaultIndexTracesNameTheIndexTried) {
  VirtualAudioOptions options = Devices({"Line In", "Mic"}, {"Speakers"});
  options.defaultInput = -1;
  ScopedVirtualAudioDevice scoped(options);
  AudioDeviceManager manager;
  TraceCapture trace;
  EXPECT_EQ(manager.PreferredRecordingDevice({"Line In", "Mic"}, {"Speakers"}), "Line In");
  EXPECT_TRUE(trace.Contains("Unable to get recording device name, index = -1"));
  EXPECT_TRUE(trace.Contains("idefault[0] = Line In"));
  EXPECT_EQ(manager.PreferredPlayoutDevice({"Line In", "Mic"}, {"Speakers"}), "Speakers");
  EXPECT_TRUE(trace.Contains("odefault[-1] = Speakers"));
}

TEST(DeviceSelection, FindHeadsetDevice) {
  ScopedVirtualAudioDevice scoped(ManualPump());
  AudioDeviceManager manager;
  const std::vector<std::string> names = {"USB Headphones", "My Headset", "Second Headset"};
  // Arguments 1 and 2 each return a name, while 0, 10 and -1 all return an empty string.
  EXPECT_EQ(manager.FindHeadsetDevice(1, names), "USB Headphones");
  EXPECT_EQ(manager.FindHeadsetDevice(2, names), "My Headset");
  EXPECT_EQ(manager.FindHeadsetDevice(0, names), "");
  EXPECT_EQ(manager.FindHeadsetDevice(10, names), "");
  EXPECT_EQ(manager.FindHeadsetDevice(-1, names), "");
}

// The headset table is dumped one entry per line, in order, with the trailing blanks of "Phnx "
// and "Chat " kept.
const char kDumpHead[] =
    "#####################\n"
    "# Preferred Devices #\n"
    "#####################\n"
    "Plantronics\nHeadphone\nHeadset\nUSB Hea\nAK4571\nPhnx \nChat \nM-Audio Transit USB\n"
    "iMic USB audio system\nUSB Audio CODEC\n"
    "\n";

TEST(DeviceSelection, DumpConfig) {
  {
    ScopedVirtualAudioDevice scoped(Devices({"  Mic A", "Headset Mic"}, {"Speakers"}));
    AudioDeviceManager manager;
    // Input names appear trimmed. The preferred input is "Headset Mic" through the table, and the
    // output falls back to the only device.
    EXPECT_EQ(manager.DumpConfig(), std::string(kDumpHead) +
                                        "#################\n"
                                        "# Input Devices #\n"
                                        "#################\n"
                                        "Mic A\nHeadset Mic\n"
                                        "\n"
                                        "##################\n"
                                        "# Output Devices #\n"
                                        "##################\n"
                                        "Speakers\n"
                                        "\n"
                                        "##########################\n"
                                        "# Preferred Input Device #\n"
                                        "##########################\n"
                                        "Headset Mic\n"
                                        "\n"
                                        "###########################\n"
                                        "# Preferred Output Device #\n"
                                        "###########################\n"
                                        "Speakers\n"
                                        "\n");
  }
  // With no devices the lists are empty, and each preferred section prints "default".
  const std::string empty =
      "#################\n# Input Devices #\n#################\n\n"
      "##################\n# Output Devices #\n##################\n\n"
      "##########################\n# Preferred Input Device #\n##########################\ndefault\n\n"
      "###########################\n# Preferred Output Device #\n###########################\ndefault\n\n";
  {
    ScopedVirtualAudioDevice scoped(Devices({}, {}));
    AudioDeviceManager manager;
    EXPECT_EQ(manager.DumpConfig(), std::string(kDumpHead) + empty);
  }
  {
    // A negative device count lists nothing; the default indices are still asked.
    VirtualAudioOptions options = Devices({"Mic"}, {"Speakers"});
    options.faults = {{AudioDeviceCall::kRecordingDevices, -1}, {AudioDeviceCall::kPlayoutDevices, -1}};
    ScopedVirtualAudioDevice scoped(options);
    AudioDeviceManager manager;
    std::string expected = std::string(kDumpHead) + empty;
    // The first "default" is the preferred input section and the second the preferred output
    // section.
    expected.replace(expected.find("default"), 7, "Mic");
    expected.replace(expected.find("default"), 7, "Speakers");
    EXPECT_EQ(manager.DumpConfig(), expected);
  }
  {
    // A manager whose construction stopped early has no headset table either.
    ScopedVirtualAudioDevice scoped(ManualPump(), true);
    AudioDeviceManager manager;
    EXPECT_EQ(manager.DumpConfig(),
              "#####################\n# Preferred Devices #\n#####################\n\n" + empty);
  }
}

}  // namespace
