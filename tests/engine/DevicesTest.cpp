// The controller's device operations on virtual devices: listing, preferred devices, selection with its
// audio-path rebuild, the configuration dump, volumes, levels, echo cancellation, tones and shared-memory ids.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "OperationsTestSupport.h"
#include "RecordingFiles.h"
#include "audio/PktTestFiles.h"
#include "audio/DeviceTestSupport.h"
#include "audio/device/AudioDeviceManager.h"

using opstest::Count;
using opstest::Engine;
using opstest::Pumped;
using nq::audio::device::AudioDeviceCall;
using nq::audio::device::VirtualAudioOptions;

namespace {

// The operations of one side.
struct Side {
  const char* word;
  bool (NQAudioController::*select)(std::string, std::string);
  std::string (NQAudioController::*current)();
  void (NQAudioController::*list)(NQAudioController::DeviceList&);
  const char* guidPrefix;
};
const Side kSides[] = {
    {"input", &NQAudioController::SetInputDevice, &NQAudioController::InputDevice, &NQAudioController::InputDevices,
     "{in-"},
    {"output", &NQAudioController::SetOutputDevice, &NQAudioController::OutputDevice,
     &NQAudioController::OutputDevices, "{out-"},
};

}  // namespace

// Each row selects on a fresh engine whose current device is the first: a padded name is trimmed, a GUID
// wins over the name, an unknown name leaves the device (with a warning naming it) but still answers true,
// and a name of spaces is refused whatever the GUID.
TEST(ControllerDevices, SelectionByNameAndGuid) {
  struct Row {
    std::string name;
    int guidIndex;  // -1: no GUID
    bool result;
    int selected;  // index of the device current afterwards
    const char* trace;
  } rows[] = {
      {"  Second Device  ", -1, true, 1, "device = Second Device"},
      {"Second Device", 0, true, 0, "device = Second Device"},
      {"x", 1, true, 1, "device = x"},
      {"Nope", -1, true, 0, "No audio %s device named \"Nope\""},
      {"Second Device", 7, true, 0, "No audio %s device named \"Second Device\", guid = {"},
      {"   ", 1, false, 0, "Unable to handle empty audio %s device name"},
      {"", -1, false, 0, "Unable to handle empty audio %s device name"},
  };
  for (const Side& side : kSides) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(side.word) + " <" + row.name + "> " + std::to_string(row.guidIndex));
      Engine e(devicetest::Devices({"First Device", "Second Device"}, {"First Device", "Second Device"}));
      ASSERT_TRUE(e.Open("First Device", "First Device"));
      const std::string guid = row.guidIndex < 0 ? "" : side.guidPrefix + std::to_string(row.guidIndex) + "}";
      const int cleared = Count(e.trace, "Clear echo canceller");
      EXPECT_EQ(((*e.controller).*side.select)(row.name, guid), row.result);
      EXPECT_EQ(((*e.controller).*side.current)(), row.selected == 0 ? "First Device" : "Second Device");
      char expected[160];
      snprintf(expected, sizeof expected, row.trace, side.word);
      EXPECT_TRUE(e.trace.Has(expected)) << e.trace.Text();
      // Every accepted selection rebuilds the path; a refused one touches nothing.
      EXPECT_EQ(Count(e.trace, "Clear echo canceller"), cleared + (row.result ? 1 : 0));
    }
  }
}

// The name the current-device operations return is the one the listing shows, so the host can match them.
TEST(ControllerDevices, CurrentDeviceMatchesItsListEntry) {
  Engine e(devicetest::Devices({"Mic A", "Mic B"}, {"Out A"}));
  EXPECT_EQ(e.controller->InputDevice(), "");  // nothing selected yet
  ASSERT_TRUE(e.controller->SetInputDevice("Mic B ", ""));
  NQAudioController::DeviceList inputs;
  e.controller->InputDevices(inputs);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[1], (std::pair<std::string, std::string>{"Mic B", "{in-1}"}));
  EXPECT_EQ(e.controller->InputDevice(), inputs[1].first);
  EXPECT_TRUE(e.trace.Has("InputDevice() returning <name = Mic B>"));
}

// An unknown device leaves the device as it was but still tears the path down: a local playback in
// progress ends, and the next tick opens the path again.
TEST(ControllerDevices, UnknownDeviceRebuildsThePathAndEndsLocalPlayback) {
  pkttest::TempDir dir;
  const std::string wav = dir.File("tone.wav");
  recfiles::WriteToneWav(wav, 440);
  auto sink = std::make_shared<enginetest::CaptureSink>();
  Engine e(Pumped(0, sink));
  ASSERT_TRUE(e.Open());
  ASSERT_TRUE(e.controller->StartLocalPlayback(wav, 0, true));
  e.Pump(5);
  ASSERT_TRUE(opstest::Audible(sink->Left(), 0));

  EXPECT_TRUE(e.controller->SetInputDevice("No Such Device", ""));
  EXPECT_EQ(e.controller->InputDevice(), "Virtual Input");
  ASSERT_TRUE(e.WaitForReopen());
  const size_t before = sink->Left().size();
  e.Pump(5);
  EXPECT_FALSE(opstest::Audible(sink->Left(), before));
}

// Listing appends to what the caller's list holds, and the trace counts the whole list.
TEST(ControllerDevices, ListingAppendsAndCountsTheWholeList) {
  struct Row {
    std::vector<std::string> devices;
    size_t already;
    const char* trace;
  } rows[] = {
      {{"One"}, 0, "Devices() returning 1 device"},
      {{"One", "Two"}, 0, "Devices() returning 2 devices"},
      {{"One"}, 1, "Devices() returning 2 devices"},
      {{"One", "Two"}, 3, "Devices() returning 5 devices"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trace);
    Engine e(devicetest::Devices(row.devices, row.devices));
    for (const Side& side : kSides) {
      NQAudioController::DeviceList list(row.already, {"kept", "{kept}"});
      ((*e.controller).*side.list)(list);
      ASSERT_EQ(list.size(), row.already + row.devices.size());
      EXPECT_EQ(list[0].first, row.already ? "kept" : row.devices[0]);
      EXPECT_EQ(list.back(), (std::pair<std::string, std::string>{row.devices.back(),
                                                                  side.guidPrefix +
                                                                      std::to_string(row.devices.size() - 1) + "}"}));
      EXPECT_TRUE(e.trace.Has(std::string(side.word[0] == 'i' ? "Input" : "Output") + row.trace)) << e.trace.Text();
    }
  }
}

// Both preferred-device operations list the inputs before the outputs, and a headset found on both sides
// wins on each.
TEST(ControllerDevices, PreferredDevicesListInputsFirst) {
  Engine e(devicetest::Devices({"Built-in Mic", "USB Headset Mic"}, {"Speakers", "USB Headset Phones"}));
  for (bool output : {false, true}) {
    SCOPED_TRACE(output);
    const size_t from = e.trace.Text().size();
    const std::string name = output ? e.controller->PreferredOutputDevice() : e.controller->PreferredInputDevice();
    EXPECT_EQ(name, output ? "USB Headset Phones" : "USB Headset Mic");
    const std::string text = e.trace.Text().substr(from);
    const size_t input0 = text.find("idev[0] = Built-in Mic");
    const size_t input1 = text.find("idev[1] = USB Headset Mic");
    const size_t output0 = text.find("odev[0] = Speakers");
    ASSERT_NE(input0, std::string::npos);
    ASSERT_NE(output0, std::string::npos);
    EXPECT_LT(input0, input1);
    EXPECT_LT(input1, output0);
    EXPECT_NE(text.find(output ? "PreferredOutputDevice() returning USB Headset Phones"
                               : "PreferredInputDevice() returning USB Headset Mic"),
              std::string::npos);
  }
  EXPECT_TRUE(e.controller->SetPreferredInputDevice());
  EXPECT_TRUE(e.controller->SetPreferredOutputDevice());
  EXPECT_EQ(e.controller->InputDevice(), "USB Headset Mic");
  EXPECT_EQ(e.controller->OutputDevice(), "USB Headset Phones");
  EXPECT_TRUE(e.trace.Has("Preferred audio output device = USB Headset Phones"));
}

TEST(ControllerDevices, DumpConfigReplacesTheFileAndRefusesAMissingFolder) {
  pkttest::TempDir dir;
  Engine e;
  const std::string missing = dir.File("missing/config.txt");
  EXPECT_FALSE(e.controller->DumpConfig(missing));
  EXPECT_TRUE(e.trace.Has("Unable to open " + missing));

  const std::string path = dir.File("config.txt");
  pkttest::WriteFile(path, pkttest::Bytes(5000, 'x'));
  ASSERT_TRUE(e.controller->DumpConfig(path));
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  AudioDeviceManager manager;  // another manager over the same virtual devices writes the same text
  EXPECT_EQ(text.str(), manager.DumpConfig() + "\n");
  EXPECT_NE(text.str().find("# Input Devices #"), std::string::npos);
  EXPECT_TRUE(e.trace.Has("Dumped audio config to " + path));
}

// Volumes in percent of the device's range 0..255; the device manager clamps what the controller passes on.
TEST(ControllerDevices, VolumePercentReadsBack) {
  struct Row {
    int32_t set;
    int32_t readBack;
  } rows[] = {{0, 0}, {100, 100}, {-5, 0}, {150, 100}, {50, 50}, {1, 1}, {99, 99}};
  Engine e;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    EXPECT_TRUE(e.controller->SetInputVolume(row.set));
    EXPECT_EQ(e.controller->InputVolume(), row.readBack);
    EXPECT_TRUE(e.controller->SetOutputVolume(row.set));
    EXPECT_EQ(e.controller->OutputVolume(), row.readBack);
  }
  EXPECT_TRUE(e.trace.Has("InputVolume() returning 99"));

  // A device that refuses the value, or cannot report its volume.
  e.devices.Backend()->SetFault(AudioDeviceCall::kSetMicrophoneVolume, -1);
  e.devices.Backend()->SetFault(AudioDeviceCall::kSpeakerVolume, -1);
  EXPECT_FALSE(e.controller->SetInputVolume(40));
  EXPECT_TRUE(e.trace.Has("Unable to set audio input device volume"));
  EXPECT_EQ(e.controller->OutputVolume(), -1);
}

// Without a device manager every operation answers its failure value and changes nothing.
TEST(ControllerDevices, WithoutADeviceManagerEveryOperationFails) {
  Engine e(Pumped(), false, true);
  NQAudioController& c = *e.controller;
  NQAudioController::DeviceList list{{"kept", "{kept}"}};
  struct Row {
    const char* name;
    std::function<bool()> failed;
  } rows[] = {
      {"DumpConfig", [&] { return !c.DumpConfig("/tmp/never-written.txt"); }},
      {"InputDevices", [&] { c.InputDevices(list); return list.size() == 1; }},
      {"OutputDevices", [&] { c.OutputDevices(list); return list.size() == 1; }},
      {"PreferredInputDevice", [&] { return c.PreferredInputDevice().empty(); }},
      {"PreferredOutputDevice", [&] { return c.PreferredOutputDevice().empty(); }},
      {"SetPreferredInputDevice", [&] { return !c.SetPreferredInputDevice(); }},
      {"SetPreferredOutputDevice", [&] { return !c.SetPreferredOutputDevice(); }},
      {"SetInputDevice", [&] { return !c.SetInputDevice("Virtual Input", ""); }},
      {"SetOutputDevice", [&] { return !c.SetOutputDevice("Virtual Output", ""); }},
      {"InputDevice", [&] { return c.InputDevice().empty(); }},
      {"OutputDevice", [&] { return c.OutputDevice().empty(); }},
      {"SetInputVolume", [&] { return !c.SetInputVolume(50); }},
      {"InputVolume", [&] { return c.InputVolume() == 0; }},
      {"SetOutputVolume", [&] { return !c.SetOutputVolume(50); }},
      {"OutputVolume", [&] { return c.OutputVolume() == 0; }},
      {"EnableAec", [&] { return !c.EnableAec(true) && !c.IsAecEnabled(); }},
      {"EnableTones", [&] { return !c.EnableTones(false); }},
      {"SetShmid", [&] { return !c.SetShmid("in", 7); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int warned = Count(e.trace, "Uninitialized audio device manager");
    EXPECT_TRUE(row.failed());
    EXPECT_EQ(Count(e.trace, "Uninitialized audio device manager"), warned + 1);
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/never-written.txt"));
  // The levels have no guard: they answer the meters' value.
  EXPECT_EQ(c.InputLevel(), 0);
  EXPECT_EQ(c.OutputLevel(), 0);
}

// The switch is reported at once; the echo canceller follows at the next tick that rebuilds the path.
TEST(ControllerDevices, EchoCancellationTakesEffectAtTheNextTick) {
  Engine e;
  ASSERT_TRUE(e.Open());
  EXPECT_FALSE(e.controller->IsAecEnabled());
  struct Row {
    bool enable;
    int opened;  // echo cancellers made so far
  } rows[] = {{true, 1}, {true, 2}, {false, 2}, {true, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.enable);
    ASSERT_TRUE(e.controller->EnableAec(row.enable));
    EXPECT_EQ(e.controller->IsAecEnabled(), row.enable);  // before the tick
    ASSERT_TRUE(e.WaitForReopen());
    ASSERT_TRUE(nqtest::WaitUntil([&] { return Count(e.trace, "Opened echo canceller: ec") >= row.opened; }));
    EXPECT_EQ(Count(e.trace, "Opened echo canceller: ec"), row.opened);
  }
  EXPECT_TRUE(e.trace.Has("IsAecEnabled() returning TRUE"));
}

// Switching the tones off starts the leave-tone interval; switching them on again restores the interval,
// so a leave within 3000 ms of switching off plays no tone.
TEST(ControllerDevices, TonesSwitch) {
  struct Row {
    const char* name;
    bool offThenOn;
    int leaves;  // after a join and a leave one second apart
  } rows[] = {{"never switched", false, 1}, {"off, then on", true, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Engine e(Pumped(), true);
    ASSERT_TRUE(e.Open());
    if (row.offThenOn) {
      ASSERT_TRUE(e.controller->EnableTones(false));
      ASSERT_TRUE(e.controller->EnableTones(true));
    }
    std::vector<int16_t> block(480 * 2);
    // Once the controller's thread has settled in its tick wait, no tick holds the device lock.
    auto playOneBlock = [&] {
      ASSERT_TRUE(nqtest::WaitSettled(e.clock->clock()));
      e.controller->NeedMorePlayData(480, 4, 2, 48000, block.data());
    };
    e.controller->OnSourceCreated(5, false);
    playOneBlock();
    EXPECT_EQ(Count(e.trace, "Playing JOIN tone"), 1);
    ASSERT_TRUE(nqtest::AdvanceWhenSettled(e.clock->clock(), 1000));
    e.controller->OnSourceDestroyed(5, false);
    playOneBlock();
    EXPECT_EQ(Count(e.trace, "Playing LEAVE tone"), row.leaves);
    ASSERT_TRUE(nqtest::AdvanceWhenSettled(e.clock->clock(), 3000));
    e.controller->OnSourceCreated(6, false);
    playOneBlock();
    e.controller->OnSourceDestroyed(6, false);
    playOneBlock();
    EXPECT_EQ(Count(e.trace, "Playing LEAVE tone"), row.leaves + 1);
  }
}

TEST(ControllerDevices, SharedMemoryIdsTakeOnlyTheExactDirections) {
  Engine e;
  const std::pair<std::string, bool> rows[] = {{"in", true}, {"out", true}, {"IN", false},
                                               {"Out", false}, {"x", false}, {"", false}};
  for (const auto& [direction, stored] : rows) {
    SCOPED_TRACE(direction);
    EXPECT_EQ(e.controller->SetShmid(direction, 42), stored);
  }
  EXPECT_TRUE(e.trace.Has("SetShmid(direction = in, shmid = 42)"));
}
