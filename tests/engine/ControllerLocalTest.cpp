// The controller without a network: construction without devices, a media loss reported before the session is
// stored, the local engine (empty URL), meters, the playout buffer always filled, the tone rules on the manual
// clock, a notification streamed through the tone queue, the send encoding's validation, and the WebM stream
// handed to the host without the device lock.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "ControllerTestPeer.h"
#include "EngineTestSupport.h"
#include "audio/codec/RxCodec.h"
#include "audio/file/AudioConfigPlayer.h"
#include "audio/file/WavAudioFile.h"
#include "audio/queue/AudioQueue.h"
#include "audio/pktfile/HostCallbacks.h"
#include "audio/util/AudioUtilities.h"
#include "platform/Clock.h"
#include "rtp/SessionTestSupport.h"

using enginetest::CaptureSink;
using enginetest::Count;
using enginetest::PumpedDevices;
using enginetest::RecordingCallback;
using enginetest::WaitForReopen;
using nq::audio::device::ScopedVirtualAudioDevice;
using nq::audio::device::VirtualAudioOptions;
using nq::platform::ScopedManualClock;

namespace {

// A controller on pumped virtual devices whose audio path has been opened by a tick.
struct LocalEngine {
  explicit LocalEngine(double toneHz = 0, double amplitude = 0)
      : sink(std::make_shared<CaptureSink>()), devices(PumpedDevices(toneHz, amplitude, sink)) {
    controller = std::make_unique<NQAudioController>();
    controller->SetCallback(&host);
    // The first tick opens the queues in the devices' formats at once; Open counts the openings after it.
    nqtest::WaitUntil([&] { return Count(trace, "oformat = ") >= 1; });
  }
  // Selects the devices, as a host does, and lets the tick open the queues.
  bool Open() {
    const int inputOpened = Count(trace, "iformat = ");
    const int outputOpened = Count(trace, "oformat = ");
    if (!controller->SetInputDevice("Virtual Input", "") || !controller->SetOutputDevice("Virtual Output", ""))
      return false;
    return WaitForReopen(clock, trace, inputOpened, outputOpened);
  }
  ~LocalEngine() {
    nqtest::ClockDriver driver(clock.clock(), 1);
    controller.reset();
  }

  ScopedManualClock clock;
  nqtest::TraceCapture trace;
  std::shared_ptr<CaptureSink> sink;
  ScopedVirtualAudioDevice devices;
  RecordingCallback host;
  std::unique_ptr<NQAudioController> controller;
};

}  // namespace

TEST(ControllerLocal, WithoutADeviceManagerItStillConstructsTicksAndConnectsLocally) {
  nqtest::TraceCapture trace;
  ScopedVirtualAudioDevice devices(VirtualAudioOptions(), true);
  {
    NQAudioController controller;
    EXPECT_TRUE(controller.Connect(ConnectionInfo{}));
    EXPECT_FALSE(controller.SetInputDevice("Virtual Input", ""));
    EXPECT_EQ(controller.InputLevel(), 0);
    controller.Disconnect();
    controller.Disconnect();
  }
  EXPECT_EQ(Count(trace, "Unable to create audio device manager"), 1);
  EXPECT_EQ(Count(trace, "Uninitialized audio device manager"), 1);
}

// A session reports a lost media connection once, from its own thread, and the race's winner may do so before
// Connect has stored it: the loss counts once it is stored. The loser's report never does.
TEST(ControllerLocal, MediaLossReportedBeforeTheSessionIsStoredCounts) {
  ScopedVirtualAudioDevice devices(VirtualAudioOptions(), true);
  for (const bool winnerReports : {true, false}) {
    SCOPED_TRACE(winnerReports ? "the winner reported" : "only the loser reported");
    sessiontest::TestSession winner, loser;
    NQAudioController controller;
    controller.OnConnectionLost(&loser);
    if (winnerReports) controller.OnConnectionLost(&winner);
    EXPECT_FALSE(NQAudioControllerTestPeer::MediaLost(controller));
    NQAudioControllerTestPeer::StandInSession(controller, &winner, 1);
    EXPECT_EQ(NQAudioControllerTestPeer::MediaLost(controller), winnerReports);
    NQAudioControllerTestPeer::StandInSession(controller, nullptr, 0);
  }
}

TEST(ControllerLocal, EmptyUrlRunsTheLocalEngineWithoutCodecsOrTraffic) {
  LocalEngine e(1000, 16000);
  ASSERT_TRUE(e.controller->Connect(ConnectionInfo{}));
  EXPECT_TRUE(e.trace.Has("No connection Info provided.  Access to audio grid unavailable."));
  ASSERT_TRUE(e.Open()) << e.trace.Text();
  for (int i = 0; i < 30; ++i) ASSERT_EQ(e.devices.Backend()->Pump(), 2);

  // The microphone is metered at once (the first block reports) and then paced; 16000 is level 85.
  const std::vector<int32_t> meters = e.host.InputMeters();
  ASSERT_FALSE(meters.empty());
  EXPECT_EQ(meters[0], LevelToPercent(16000));
  EXPECT_LE(meters.size(), 2u);
  EXPECT_EQ(e.controller->InputLevel(), LevelToPercent(16000));
  // Nothing to play: every block is completed with silence, no output meter, no codec, no session.
  const std::vector<double> out = e.sink->Left();
  EXPECT_EQ(out.size(), 30u * 480u);
  for (double v : out) ASSERT_EQ(v, 0);
  EXPECT_TRUE(e.host.OutputMeters().empty());
  EXPECT_FALSE(e.trace.Has("Opened tx codec"));
  EXPECT_FALSE(e.trace.Has("Opened rx codec"));
  EXPECT_TRUE(e.host.Added().empty());
}

TEST(ControllerLocal, BusyDeviceMutexDropsBothBlocksAndThePlayoutIsSilence) {
  LocalEngine e;
  ASSERT_TRUE(e.controller->Connect(ConnectionInfo{}));
  ASSERT_TRUE(e.Open());
  // A playout request straight from the device layer: the buffer holds stale bytes on entry.
  std::vector<int16_t> buffer(480 * 2, 0x5A5A);
  {
    SingleLock busy(&NQAudioControllerTestPeer::DeviceMutex(*e.controller));
    std::thread playout([&] { e.controller->NeedMorePlayData(480, 4, 2, 48000, buffer.data()); });
    playout.join();
    std::thread capture([&] { e.controller->RecordedDataIsAvailable(buffer.data(), 480, 4, 2, 48000, 0, 0, 0); });
    capture.join();
  }
  for (int16_t v : buffer) ASSERT_EQ(v, 0);
  EXPECT_TRUE(e.trace.Has("Unable to lock mutex in NeedMorePlayData, nSamples = 480"));
  EXPECT_TRUE(e.trace.Has("Unable to lock mutex in RecordedDataIsAvailable, nSamples = 480"));
  EXPECT_TRUE(e.host.InputMeters().empty());

  // Not busy, nothing to play: still the whole buffer, silent.
  std::fill(buffer.begin(), buffer.end(), 0x5A5A);
  e.controller->NeedMorePlayData(480, 4, 2, 48000, buffer.data());
  for (int16_t v : buffer) ASSERT_EQ(v, 0);
}

namespace {

// One step of the remote-sources scenario: the clock moves, then a source comes or goes, then one playout
// block runs the tone decision.
struct ToneStep {
  int64_t advanceMs;
  bool add;  // else remove
  uint32_t ssrc;
  int joins;   // join tones played so far
  int leaves;  // leave tones played so far
  int32_t sites;
};

struct ToneCase {
  const char* name;
  bool tonesOn;
  std::vector<ToneStep> steps;
};


}  // namespace

TEST(ControllerLocal, JoinAndLeaveTonesFollowTheSiteCountAndTheInterval) {
  const ToneCase cases[] = {
      {"sources 0, 5, 7 then leaving",
       true,
       {{0, true, 0, 0, 0, 0},
        {0, true, 5, 1, 0, 1},
        {0, true, 7, 1, 0, 2},  // within 3000 ms of the first join: no tone, but counted
        {100, false, 7, 1, 1, 1},
        {1000, false, 5, 1, 1, 0},  // less than 3000 ms after the first leave
        {3000, true, 9, 2, 1, 1},   // the interval has passed
        {3000, false, 9, 2, 2, 0}}},
      {"two joins one second apart", true, {{0, true, 5, 1, 0, 1}, {1000, true, 6, 1, 0, 2}, {2000, true, 8, 2, 0, 3}}},
      {"tones off: none at all",
       false,
       {{0, true, 5, 0, 0, 1}, {4000, true, 6, 0, 0, 2}, {4000, false, 6, 0, 0, 1}, {4000, false, 5, 0, 0, 0}}},
  };
  for (const ToneCase& c : cases) {
    SCOPED_TRACE(c.name);
    LocalEngine e;
    ASSERT_TRUE(e.Open());
    ASSERT_TRUE(e.controller->EnableTones(c.tonesOn));
    std::vector<uint32_t> expectAdded;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      const ToneStep& s = c.steps[i];
      // Time moves once the controller's thread waits for its next tick: that wait counts from before the step.
      ASSERT_TRUE(nqtest::AdvanceWhenSettled(e.clock.clock(), s.advanceMs));
      if (s.add) {
        e.controller->OnSourceCreated(s.ssrc, false);
        if (s.ssrc != 0) expectAdded.push_back(s.ssrc);
      } else {
        e.controller->OnSourceDestroyed(s.ssrc, false);
      }
      NQAudioControllerTestPeer::ProcessRxBlock(*e.controller, 480);
      EXPECT_EQ(Count(e.trace, "Playing JOIN tone"), s.joins);
      EXPECT_EQ(Count(e.trace, "Playing LEAVE tone"), s.leaves);
      EXPECT_EQ(NQAudioControllerTestPeer::SiteCount(*e.controller), s.sites);
    }
    std::vector<int32_t> added = e.host.Added();
    EXPECT_EQ(added.size(), expectAdded.size());
    for (size_t i = 0; i < std::min(added.size(), expectAdded.size()); ++i)
      EXPECT_EQ(static_cast<uint32_t>(added[i]), expectAdded[i]);
  }
}

// A notification started while connected reaches the output block by block through the tone queue, replacing
// the start of the decoded audio; the playout thread never converts the whole file at once.
TEST(ControllerLocal, NotificationIsStreamedIntoTheToneQueueBlockByBlock) {
  // Named after the process: other checkouts may run the same tests at the same time.
  const std::string wav = ::testing::TempDir() + "engine-notification-" + std::to_string(getpid()) + ".wav";
  {
    const nq::audio::AudioFormat format(nq::audio::AUDIO_L16, 16000, 1);
    AudioQueue tone(format);
    const auto samples = codec_test::Sine(16000 / 2, 16000, 1000, {8000});  // 500 ms
    tone.PushFrames(16000 / 2, samples.data());
    WavAudioFileWriter writer(wav);
    ASSERT_TRUE(writer.Write(tone));
  }
  LocalEngine e;
  ASSERT_TRUE(e.Open());
  ASSERT_TRUE(NQAudioControllerTestPeer::StartNotification(*e.controller, wav));
  int blocks = 0;
  for (; NQAudioControllerTestPeer::HasPlayer(*e.controller) && blocks < 100; ++blocks) {
    NQAudioControllerTestPeer::ProcessRxBlock(*e.controller, 480);
    // Never much more than one block ahead in the tone queue.
    EXPECT_LE(NQAudioControllerTestPeer::ToneFrames(*e.controller), 2u * 480u);
    const std::vector<int16_t> block = NQAudioControllerTestPeer::LastBlock();
    ASSERT_EQ(block.size(), 480u * 2u);
    if (blocks < 45) {
      const std::vector<double> left = codec_test::Channel(block, 2, 0);
      EXPECT_GT(codec_test::PowerAt(left, 48000, 1000), 0.5 * 8000.0 * 8000.0 / 2) << "block " << blocks;
    }
  }
  // 500 ms of file: about 50 blocks, then the player is gone.
  EXPECT_GE(blocks, 49);
  EXPECT_LE(blocks, 52);
  EXPECT_TRUE(e.trace.Has("Playing notification from file"));
  std::remove(wav.c_str());
}

TEST(ControllerLocal, InvalidSendEncodingIsRefusedAndNothingIsTornDown) {
  LocalEngine e;
  ASSERT_TRUE(e.Open());
  EXPECT_EQ(e.controller->TxEncoding(), "");
  const int clears = Count(e.trace, "Clear echo canceller");
  EXPECT_FALSE(e.controller->SetTxEncoding("OPUS-48K-MONO"));
  EXPECT_TRUE(e.trace.Has("Unable to initialize format"));
  EXPECT_EQ(Count(e.trace, "Clear echo canceller"), clears);
  EXPECT_EQ(e.controller->TxEncoding(), "");
  // Not connected: stored for the next connection, and the path is rebuilt.
  EXPECT_TRUE(e.controller->SetTxEncoding("SPEEX-16K-MONO"));
  EXPECT_EQ(e.controller->TxEncoding(), "SPEEX-16K-MONO");
  EXPECT_TRUE(e.trace.Has("Unable to set codec name for sender 0"));
  EXPECT_EQ(Count(e.trace, "Clear echo canceller"), clears + 1);
}

namespace {

// The host's WebM sink: counts chunks and whether the controller's device lock was held when it was called.
struct WebmHost {
  NQAudioController* controller = nullptr;
  std::atomic<int> chunks{0};
  std::atomic<int> underDeviceLock{0};

  static int Write(void* object, const uint8_t* /*data*/, int /*length*/) {
    auto* host = static_cast<WebmHost*>(object);
    ++host->chunks;
    if (NQAudioControllerTestPeer::DeviceMutexIsMine(*host->controller)) ++host->underDeviceLock;
    return 1;
  }
};

}  // namespace

// The WebM stream leaves through the host's callback on the controller thread without the device lock, so a
// slow host cannot make the device threads drop blocks.
TEST(ControllerLocal, WebmChunksReachTheHostWithoutTheDeviceLock) {
  LocalEngine e(440, 8000);
  ASSERT_TRUE(e.Open());
  WebmHost host;
  host.controller = e.controller.get();
  EXPECT_FALSE(NQAudioControllerTestPeer::StartFrameWriter(*e.controller, "call.webm")) << "no WebM callback yet";
  SetAudioWebmCallback(&WebmHost::Write, &host);
  ASSERT_TRUE(NQAudioControllerTestPeer::StartFrameWriter(*e.controller, "call.webm"));
  {
    nqtest::ClockDriver driver(e.clock.clock(), 1);
    // Header chunk first, then audio: a second of both directions is plenty for the Vorbis encoder.
    EXPECT_TRUE(nqtest::WaitUntil([&] {
      e.devices.Backend()->Pump();
      nq::platform::SleepMs(10);  // a block's time on the clock before the next, as a device takes
      return host.chunks.load() >= 3;
    }, 20000));
  }
  EXPECT_EQ(host.underDeviceLock.load(), 0);
  NQAudioControllerTestPeer::StopFrameWriter(*e.controller);
  SetAudioWebmCallback(nullptr, nullptr);
}
