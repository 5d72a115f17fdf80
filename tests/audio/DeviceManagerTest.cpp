// AudioDeviceManager over the virtual back end: construction, forwarding, SetCallback, trace bridge, volumes,
// formats and destruction.
#include <gtest/gtest.h>

#include <cstring>

#include "DeviceTestSupport.h"
#include "audio/device/AudioDeviceManager.h"
#include "audio/device/DeviceTrace.h"
#include "platform/KernelEvent.h"

using namespace devicetest;
using nq::audio::device::AudioDeviceCall;
using nq::audio::device::DeviceTrace;
using nq::audio::device::ScopedVirtualAudioDevice;
using nq::audio::device::VirtualAudioBackend;

namespace {

// Each Pump of the manual back end moves one capture block and one playout block, so it returns 2.
// A block of 480 frames with two 16-bit channels is 4 bytes per frame, or 960 samples. The sink
// holds 1234 here but only zeros when no client is set, so those samples are the client's playout
// fill and not the constant source.
TEST(DeviceManager, CaptureBlocksReachTheCallbackAndPlayoutRequestsAreFilled) {
  auto sink = std::make_shared<MemorySink>();
  VirtualAudioOptions options = ManualPump();
  options.source = std::make_shared<ConstantSource>(-321);
  options.sink = sink;
  RunningManager running(options);
  ASSERT_FALSE(running.manager.IsInvalid());
  const RecordingClient& client = running.client;

  ASSERT_EQ(running.Backend().Pump(), 2);
  EXPECT_EQ(client.captured, 1);
  EXPECT_EQ(client.captureFrames, 480u);
  EXPECT_EQ(client.captureBytesPerFrame, 4u);
  EXPECT_EQ(client.captureChannels, 2u);
  EXPECT_EQ(client.captureRate, 48000u);
  EXPECT_EQ(client.micLevel, 255u);
  EXPECT_EQ(client.lastCapture, std::vector<int16_t>(960, -321));
  EXPECT_EQ(client.played, 1);
  EXPECT_EQ(client.playoutFrames, 480u);
  EXPECT_EQ(client.playoutBytesPerFrame, 4u);
  EXPECT_EQ(sink->Samples(), std::vector<int16_t>(960, 1234));

  // Both formats match the block parameters the client saw: L16, 48000 Hz and two channels.
  EXPECT_EQ(running.manager.RecordingFormat(), nq::audio::AudioFormat(nq::audio::AUDIO_L16, 48000, 2));
  EXPECT_EQ(running.manager.PlayoutFormat(), nq::audio::AudioFormat(nq::audio::AUDIO_L16, 48000, 2));
}

// With the callback cleared, Pump still counts both blocks. The captured block reaches no one, and
// the playout buffer goes to the sink as zeros.
TEST(DeviceManager, WithoutCallbackCaptureIsDroppedAndPlayoutCountsAsDelivered) {
  auto sink = std::make_shared<MemorySink>();
  VirtualAudioOptions options = ManualPump();
  options.sink = sink;
  RunningManager running(options);
  running.manager.SetCallback(nullptr);
  EXPECT_EQ(running.Backend().Pump(), 2);
  EXPECT_EQ(running.client.captured, 0);
  EXPECT_EQ(sink->Samples(), std::vector<int16_t>(960, 0));

  // Straight calls, as the module makes them: the buffer stays as passed, every frame counts as delivered,
  // and the microphone level is handed back unchanged.
  int16_t buffer[8];
  // Setting every byte to 0x55 makes each int16_t 0x5555, so any write by the manager into the
  // buffer would show in the loop below.
  std::memset(buffer, 0x55, sizeof buffer);
  uint32_t delivered = 0;
  // Both start at nonzero values so the test can see that NeedMorePlayData leaves the timing
  // outputs untouched without a client.
  int64_t elapsed = 7, ntp = 9;
  EXPECT_EQ(running.manager.NeedMorePlayData(4, 4, 2, 48000, buffer, delivered, &elapsed, &ntp), 0);
  EXPECT_EQ(delivered, 4u);
  EXPECT_EQ(elapsed, 7);
  EXPECT_EQ(ntp, 9);
  for (int16_t sample : buffer) EXPECT_EQ(sample, 0x5555);
  uint32_t newLevel = 999;
  // The argument 77 is the current microphone level, and newLevel starts at 999, so seeing 77
  // proves it was copied back unchanged.
  EXPECT_EQ(running.manager.RecordedDataIsAvailable(buffer, 4, 4, 2, 48000, 0, 0, 77, true, newLevel), 0);
  EXPECT_EQ(newLevel, 77u);

  // With a client the new level is still the current one.
  running.manager.SetCallback(&running.client);
  newLevel = 0;
  // This call is forwarded to the client, which raises captured to 1, and newLevel still equals
  // the passed level 12.
  running.manager.RecordedDataIsAvailable(buffer, 4, 4, 2, 48000, 0, 0, 12, false, newLevel);
  EXPECT_EQ(newLevel, 12u);
  EXPECT_EQ(running.client.captured, 1);
}

// A client that holds the capture thread inside its callback until released.
class BlockingClient : public AudioDeviceManager::Callback {
 public:
  // The callback counts the call and signals entered, then blocks for up to 5000 ms on release. On
  // its way out it samples setCallbackReturned, which shows whether SetCallback(nullptr) returned
  // while the callback was still running.
  void RecordedDataIsAvailable(const void*, uint32_t, uint8_t, unsigned, uint32_t, uint32_t, int32_t,
                               uint32_t) override {
    ++calls;
    entered.Set();
    release.Wait(5000);
    setCallbackReturnedBeforeLeaving = setCallbackReturned.load();
  }

  nq::platform::KernelEvent entered{true, false};
  nq::platform::KernelEvent release{true, false};
  std::atomic<int> calls{0};
  std::atomic<bool> setCallbackReturned{false};
  // This starts true, so the final check fails unless the callback ran to its end and stored
  // false.
  std::atomic<bool> setCallbackReturnedBeforeLeaving{true};
};

// SetCallback(nullptr) is issued while a capture block is inside the client, and it must not
// return until that callback has left.
TEST(DeviceManager, SetCallbackNullWaitsForTheBlockInFlight) {
  RunningManager running;
  BlockingClient client;
  running.manager.SetCallback(&client);

  // Both threads end once the client lets the block go, on every way out of the test.
  auto letGo = [&] { client.release.Set(); };
  nqtest::TestThread capture([&] { running.Backend().Pump(); }, letGo);
  ASSERT_EQ(client.entered.Wait(5000), nq::platform::WaitResult::Signaled);
  nq::platform::KernelEvent cleared(true, false);
  nqtest::TestThread owner(
      [&] {
        running.manager.SetCallback(nullptr);
        client.setCallbackReturned = true;
        cleared.Set();
      },
      letGo);
  // The owner must still be waiting while the block is inside the client.
  EXPECT_EQ(cleared.Wait(50), nq::platform::WaitResult::Timeout);
  // Releasing the block lets the capture thread finish its Pump, and only then may the owner's
  // SetCallback return.
  client.release.Set();
  ASSERT_TRUE(capture.Join());
  ASSERT_TRUE(owner.Join());
  EXPECT_FALSE(client.setCallbackReturnedBeforeLeaving);

  // After the callback has been cleared, another Pump must not reach the client, so calls stays at
  // 1.
  running.Backend().Pump();
  EXPECT_EQ(client.calls, 1);
}

// Each case makes one construction step fail, either by failing creation outright or by faulting a
// single back-end call. A kAddRef fault returning 2 is read as a bad reference count. The manager
// must end invalid and trace that step's message.
TEST(DeviceManager, ConstructionFailuresLeaveAnInvalidManager) {
  struct Case {
    const char* name;
    bool failCreate;
    std::map<AudioDeviceCall, int32_t> faults;
    const char* trace;
  } cases[] = {
      {"create", true, {}, "Unable to create audio device module"},
      {"register", false, {{AudioDeviceCall::kRegisterAudioCallback, -1}}, "Unable to register audio callback"},
      {"layer", false, {{AudioDeviceCall::kActiveAudioLayer, -1}}, "Unable to query for active audio layer"},
      {"reference", false, {{AudioDeviceCall::kAddRef, 2}}, "Invalid audio device module reference count = 2"},
      {"init", false, {{AudioDeviceCall::kInit, -1}}, "Unable to initialize WEBRTC audio device module"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace;
    VirtualAudioOptions options = ManualPump();
    options.faults = c.faults;
    ScopedVirtualAudioDevice scoped(options, c.failCreate);
    {
      AudioDeviceManager manager;
      EXPECT_TRUE(manager.IsInvalid());
      EXPECT_TRUE(trace.Contains(c.trace));
      // An invalid manager's dump leaves out the headset preference table, so no table entry
      // appears.
      EXPECT_EQ(manager.DumpConfig().find("Plantronics"), std::string::npos);
      if (c.failCreate) {
        // Without a module every operation answers its empty value.
        EXPECT_EQ(manager.RecordingDevices(), 0);
        EXPECT_EQ(manager.PlayoutDeviceName(0), "");
        EXPECT_EQ(manager.MicrophoneVolume(), 0);
        EXPECT_FALSE(manager.SetSpeakerVolume(50));
        EXPECT_TRUE(manager.RecordingFormat().IsInvalid());
        // With no module this call only has to return; there is nothing to check afterwards.
        manager.SetRecordingDevice("", "");
        EXPECT_EQ(manager.PreferredPlayoutDevice({}, {}), "");
        // The preferred-device lookup traces this text when it finds no default playout name.
        EXPECT_TRUE(trace.Contains("odefault is empty"));
      }
    }
    // Exactly one creation is counted per manager, even when creation was set to fail.
    EXPECT_EQ(scoped.Created(), 1);
    // No trace may report a negative reference count when the invalid manager is torn down.
    EXPECT_FALSE(trace.Contains("Invalid audio device module reference count = -"));
  }
}

// Faulting kInitialized to 1 makes the module report that it is already initialized. Faulting
// kInit to -1 proves Init is skipped, because calling it would have left the manager invalid.
TEST(DeviceManager, AnAlreadyInitializedModuleIsUsedWithoutInit) {
  TraceCapture trace;
  VirtualAudioOptions options = ManualPump();
  options.faults = {{AudioDeviceCall::kInitialized, 1}, {AudioDeviceCall::kInit, -1}};
  ScopedVirtualAudioDevice scoped(options);
  AudioDeviceManager manager;
  EXPECT_FALSE(manager.IsInvalid());
  EXPECT_TRUE(trace.Contains("audio device module is already initialized"));
}

// Leaving the scope destroys the manager. Its trace must show this order: stop recording, stop
// playout, terminate, unregister the audio callback, destroy the module.
TEST(DeviceManager, DestructionStopsTerminatesAndReleases) {
  TraceCapture trace;
  {
    RunningManager running;
    // No playout device has been selected yet, so the stored name is empty.
    ASSERT_TRUE(running.manager.PlayoutDevice().empty());
  }
  EXPECT_EQ(MissingInOrder(trace.Text(), "About to StopRecording",
                           {"Recording is stopped", "About to StopPlayout", "Playout is stopped", "About to Terminate",
                            "audio device module is terminated", "About to RegisterAudioCallback(NULL)",
                            "Destroying audio device module"}),
            "");
  EXPECT_FALSE(trace.Contains("Invalid audio device module reference count"));

}

// A failure in StopPlayout or Terminate is traced, and the destructor still goes on to the next
// steps through to destroying the module.
TEST(DeviceManager, FailingDestructionStepsAreTracedAndTheNextStepRuns) {
  TraceCapture trace;
  {
    RunningManager running;
    running.Backend().SetFault(AudioDeviceCall::kStopPlayout, -1);
    running.Backend().SetFault(AudioDeviceCall::kTerminate, -1);
  }
  EXPECT_TRUE(trace.Contains("Recording is stopped"));
  EXPECT_TRUE(trace.Contains("Unable to stop playout"));
  EXPECT_TRUE(trace.Contains("Unable to terminate audio device module"));
  EXPECT_TRUE(trace.Contains("Destroying audio device module"));
}

// The listed single bits each map to one engine level. An unlisted bit, a two-bit value and zero
// all map to 0, the level that the next test shows reaching the history regardless of the history
// setting.
TEST(DeviceManager, TraceBridgeMapsLevels) {
  struct Case {
    int32_t library;
    int engine;
  } cases[] = {{0x0001, 7}, {0x0002, 2}, {0x0004, 1}, {0x0008, 1}, {0x0010, 5}, {0x0020, 7}, {0x0100, 5},
               {0x0200, 7}, {0x0400, 7}, {0x0800, 7}, {0x1000, 7}, {0x2000, 0}, {0x0003, 0}, {0, 0}};
  for (const Case& c : cases) EXPECT_EQ(AudioDeviceManager::MapTraceLevel(c.library), c.engine) << c.library;
}

TEST(DeviceManager, TraceBridgeWritesLibraryMessages) {
  ScopedVirtualAudioDevice scoped(ManualPump());
  AudioDeviceManager manager;
  TraceResetForTesting();

  size_t before = TraceHistorySize();
  // A null message of length 0 adds nothing to the history.
  manager.Print(0x0004, nullptr, 0);
  EXPECT_EQ(TraceHistorySize(), before);

  // An unknown level is level 0, which reaches the history whatever its level.
  TraceSetHistoryLevel(0);
  manager.Print(0x2000, "unknown level", 13);
  EXPECT_EQ(TraceHistorySize(), before + 1);
  // This value maps to engine level 1, which is above history level 0, so it is dropped.
  manager.Print(0x0004, "an error", 8);
  EXPECT_EQ(TraceHistorySize(), before + 1);

  // Level 7 messages are dropped unless the verbose level is at least 6.
  TraceSetHistoryLevel(7);
  TraceSetVerboseLevel(5);
  before = TraceHistorySize();
  manager.Print(0x1000, "chatty", 6);
  EXPECT_EQ(TraceHistorySize(), before);
  TraceSetVerboseLevel(6);
  manager.Print(0x1000, "chatty", 6);
  EXPECT_EQ(TraceHistorySize(), before + 1);

  // The layer's own messages arrive through the same bridge.
  TraceCapture trace;
  // DeviceTrace::Add from the device layer reaches TraceCapture because the live manager is
  // registered as the trace callback.
  DeviceTrace::Add(nq::audio::device::kTraceError, "from the layer");
  EXPECT_TRUE(trace.Contains("from the layer"));
}

// Construction fails here, yet destroying the manager must still unregister it, so a later
// DeviceTrace::Add reaches no capture.
TEST(DeviceManager, DestroyedManagerIsNoLongerTheTraceCallback) {
  {
    ScopedVirtualAudioDevice scoped(ManualPump(), true);
    AudioDeviceManager manager;
    EXPECT_TRUE(manager.IsInvalid());
  }
  TraceCapture trace;
  DeviceTrace::Add(nq::audio::device::kTraceError, "after the manager");
  EXPECT_FALSE(trace.Contains("after the manager"));
}

// Volume in percent, for both the microphone and the speaker.
TEST(DeviceManager, VolumePercent) {
  // Member pointers and call identifiers let the same checks run for the microphone and the
  // speaker.
  struct Side {
    const char* name;
    bool (AudioDeviceManager::*set)(int);
    int (AudioDeviceManager::*get)();
    AudioDeviceCall max, min, step, setCall, getCall;
    const char* word;
  } sides[] = {
      {"microphone", &AudioDeviceManager::SetMicrophoneVolume, &AudioDeviceManager::MicrophoneVolume,
       AudioDeviceCall::kMaxMicrophoneVolume, AudioDeviceCall::kMinMicrophoneVolume,
       AudioDeviceCall::kMicrophoneVolumeStepSize, AudioDeviceCall::kSetMicrophoneVolume,
       AudioDeviceCall::kMicrophoneVolume, "microphone"},
      {"speaker", &AudioDeviceManager::SetSpeakerVolume, &AudioDeviceManager::SpeakerVolume,
       AudioDeviceCall::kMaxSpeakerVolume, AudioDeviceCall::kMinSpeakerVolume,
       AudioDeviceCall::kSpeakerVolumeStepSize, AudioDeviceCall::kSetSpeakerVolume, AudioDeviceCall::kSpeakerVolume,
       "speaker"},
  };
  for (const Side& side : sides) {
    SCOPED_TRACE(side.name);
    {
      ScopedVirtualAudioDevice scoped(ManualPump());
      AudioDeviceManager manager;
      // The virtual device starts at full volume, which reads back as 100 percent.
      EXPECT_EQ((manager.*side.get)(), 100);
      EXPECT_TRUE((manager.*side.set)(50));
      EXPECT_EQ((manager.*side.get)(), 50);  // 127 of 255
      // Requests outside 0–100 are clamped, so 150 reads back as 100 and -5 as 0.
      EXPECT_TRUE((manager.*side.set)(150));
      EXPECT_EQ((manager.*side.get)(), 100);
      EXPECT_TRUE((manager.*side.set)(-5));
      EXPECT_EQ((manager.*side.get)(), 0);
    }
    {
      // A range of one value cannot be quantized.
      VirtualAudioOptions options = ManualPump();
      // When min equals max there is no range to divide. The set fails, the get returns -1, and
      // the quantizer is reported invalid.
      options.minVolume = options.maxVolume = 100;
      ScopedVirtualAudioDevice scoped(options);
      AudioDeviceManager manager;
      TraceCapture trace;
      EXPECT_FALSE((manager.*side.set)(50));
      EXPECT_EQ((manager.*side.get)(), -1);
      EXPECT_TRUE(trace.Contains(std::string("Invalid ") + side.word + " volume quantizer"));
    }
    // If any range query fails, both set and get fail. If only the set call fails, the volume
    // stays at 100 and reading it still works. If only the get call fails, setting succeeds but
    // reading returns -1.
    struct Fault {
      AudioDeviceCall call;
      bool setResult;
      int getResult;
      std::string trace;
    } faults[] = {
        {side.max, false, -1, std::string("Unable to query for max ") + side.word + " volume"},
        {side.min, false, -1, std::string("Unable to query for min ") + side.word + " volume"},
        {side.step, false, -1, std::string("Unable to query for ") + side.word + " volume step size"},
        {side.setCall, false, 100, std::string("Unable to set ") + side.word + " volume"},
        {side.getCall, true, -1, std::string("Unable to query for ") + side.word + " volume"},
    };
    for (const Fault& fault : faults) {
      SCOPED_TRACE(fault.trace);
      VirtualAudioOptions options = ManualPump();
      options.faults = {{fault.call, -1}};
      ScopedVirtualAudioDevice scoped(options);
      AudioDeviceManager manager;
      TraceCapture trace;
      EXPECT_EQ((manager.*side.set)(30), fault.setResult);
      EXPECT_EQ((manager.*side.get)(), fault.getResult);
      EXPECT_TRUE(trace.Contains(fault.trace));
    }
  }
}

// Results of 1, -1 and 2 from the rate and stereo queries each count as failures. An invalid
// format reports a sample rate of 0 and 0 channels.
TEST(DeviceManager, FailedFormatQueriesGiveTheInvalidFormat) {
  struct Case {
    AudioDeviceCall call;
    int32_t result;
    bool recording;
    const char* trace;
  } cases[] = {
      {AudioDeviceCall::kRecordingSampleRate, 1, true, "Unable to get recording sample rate"},
      {AudioDeviceCall::kStereoRecording, -1, true, "Unable to get recording format"},
      {AudioDeviceCall::kPlayoutSampleRate, -1, false, "Unable to get playout sample rate"},
      {AudioDeviceCall::kStereoPlayout, 2, false, "Unable to get playout format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    VirtualAudioOptions options = ManualPump();
    options.faults = {{c.call, c.result}};
    ScopedVirtualAudioDevice scoped(options);
    AudioDeviceManager manager;
    TraceCapture trace;
    const nq::audio::PCM_AudioFormat format = c.recording ? manager.RecordingFormat() : manager.PlayoutFormat();
    EXPECT_TRUE(format.IsInvalid());
    EXPECT_EQ(format.SampleRate(), 0u);
    EXPECT_EQ(format.Channels(), 0u);
    EXPECT_TRUE(trace.Contains(c.trace));
    // The other direction is not affected; before any selection it answers the default device's format.
    const nq::audio::PCM_AudioFormat other = c.recording ? manager.PlayoutFormat() : manager.RecordingFormat();
    EXPECT_EQ(other, nq::audio::AudioFormat(nq::audio::AUDIO_L16, 48000, 2));
  }
}

}  // namespace
