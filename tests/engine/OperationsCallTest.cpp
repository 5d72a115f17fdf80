// The host operations in a call with the test bridge (signalling and media on loopback) and a second
// participant (SSRC 5): the stream list, stream 5's site, e-mail and figures, the network and meeting
// statistics, a stream's gain at the bridge; and the call recorded to a folder and to a composite file in the
// host's own stream, converted to WAV, with both directions' tones found at their times.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "EngineTestSupport.h"
#include "RecordingFiles.h"
#include "TestBridge.h"
#include "audio/pktfile/HostCallbacks.h"
#include "framework/NodeSink.h"
#include "runtime/Dispatch.h"
#include "runtime/Timer.h"

using enginetest::Count;
using enginetest::ToneSource;
using nq::audio::device::ScopedVirtualAudioDevice;
using nq::audio::device::VirtualAudioOptions;
using nq::testbridge::MediaSource;
using nq::testbridge::Options;
using nq::testbridge::TestBridge;

namespace {

constexpr double kMicrophoneHz = 1025;
constexpr double kBridgeHz = 2500;

// Waits (real time) for condition while the calling thread's dispatcher delivers the bridge client's events.
bool DispatchUntil(const std::function<bool()>& condition, int limitMs = 10000) {
  return nqtest::WaitUntil(
      [&] {
        Dispatch::Instance()->Run(2);
        return condition();
      },
      limitMs);
}

// A call on devices paced by the clock (the microphone a tone), the bridge sending a tone of its own and
// announcing one participant; connected, both codecs open, sending and receiving. Runs on the calling thread,
// which must have a framework node, as the host's event loop has.
struct BridgeCall {
  BridgeCall() : bridge(BridgeOptions()), devices(Devices()) {}
  static Options BridgeOptions() {
    Options options;
    options.source = MediaSource::Tone;
    options.toneHz = static_cast<int>(kBridgeHz);
    options.encoding = "SPEEX-16K-MONO";
    options.participants = 1;
    options.reportIntervalMs = 200;
    return options;
  }
  static VirtualAudioOptions Devices() {
    VirtualAudioOptions options;
    options.source = std::make_shared<ToneSource>(kMicrophoneHz, 8000);
    return options;
  }
  bool Connect() {
    if (!bridge.Start()) return false;
    ConnectionInfo info;
    info.url = bridge.Url();
    info.rtpProtocol = "udp";
    info.siteName = "Local Site";
    info.email = "local@example.org";
    if (!controller.Connect(info)) return false;
    if (!controller.SetTxEncoding("SPEEX-16K-MONO") || !controller.SetInputDevice("Virtual Input", "") ||
        !controller.SetOutputDevice("Virtual Output", ""))
      return false;
    const int plays = static_cast<int>(bridge.GetSnapshot().CountRequests("PLAY"));
    if (!DispatchUntil([&] { return enginetest::TracedSinceLastClear(trace, {"Opened tx codec", "Opened rx codec"}); }))
      return false;
    if (!controller.EnableRx(true) || !controller.EnableTx(true)) return false;
    return DispatchUntil([&] { return static_cast<int>(bridge.GetSnapshot().CountRequests("PLAY")) > plays; });
  }
  ~BridgeCall() { controller.Disconnect(); }

  nqtest::TraceCapture trace{5};
  TestBridge bridge;
  ScopedVirtualAudioDevice devices;
  NQAudioController controller;
};

void OnNodeThread(const std::function<void()>& body) {
  nqtest::RunOnOwnThread([&] {
    nq::NodeSink::Initialize();
    body();
    nq::NodeSink::Uninitialize();
  });
}

}  // namespace

TEST(ControllerOperationsCall, StreamsAndStatisticsOfTheSecondParticipant) {
  OnNodeThread([] {
    BridgeCall call;
    ASSERT_TRUE(call.Connect()) << call.trace.Text();
    NQAudioController& c = call.controller;

    // The participant appears once the bridge's reports with its SDES have arrived.
    std::set<uint32_t> streams;
    ASSERT_TRUE(DispatchUntil([&] {
      streams.clear();
      return c.GetStreams(streams) && streams.count(5) == 1;
    }));
    EXPECT_EQ(streams, std::set<uint32_t>{5});
    StreamInfo info;
    ASSERT_TRUE(DispatchUntil([&] { return c.GetStreamInfo(5, info); }));
    EXPECT_EQ(info.id, 5u);
    EXPECT_EQ(info.siteName, "Participant 1");
    EXPECT_EQ(info.siteId, "participant1@testbridge");
    EXPECT_EQ(info.codecName, "");  // the participant sends no private items
    EXPECT_EQ(info.txLoss, -1);     // nobody reports on it
    EXPECT_EQ(info.rxLoss, -1);
    EXPECT_EQ(info.volume, 0);
    std::string name;
    EXPECT_FALSE(c.GetSiteName(0, name));  // the composite stream sends no NAME

    // The composite stream's rate and our own sender's show once packets have flowed both ways (the byte and
    // packet rates are figures of their own, which a loaded machine may update a moment apart).
    NetworkStatistics stats;
    ASSERT_TRUE(DispatchUntil([&] {
      return c.GetNetworkStatistics(stats) && stats.downstreamKbps > 0 && stats.upstreamKbps > 0 &&
             stats.downstreamFps > 0 && stats.upstreamFps > 0;
    }));
    EXPECT_EQ(stats.protocol, "udp");
    EXPECT_GE(stats.bars, 0);
    EXPECT_LE(stats.bars, 5);
    MeetingStatistics meeting;
    ASSERT_TRUE(DispatchUntil([&] { return c.GetMeetingStatistics(meeting) && meeting.kilobytesSent > 0; }));

    // Percent to the bridge's gain, sent as "modify_stream" of stream 0.
    ASSERT_TRUE(c.SetVolume(5, 50));
    ASSERT_TRUE(DispatchUntil([&] {
      const nq::testbridge::Snapshot s = call.bridge.GetSnapshot();
      const auto found = s.parameters.find("modify_stream");
      return found != s.parameters.end() && found->second == "0 5 256";
    })) << call.bridge.Summary();
    int32_t volume = 7;
    EXPECT_TRUE(c.GetVolume(5, volume));
    EXPECT_EQ(volume, 0);
  });
}

TEST(ControllerOperationsCall, CallRecordedAndConvertedHasBothDirectionsAtTheirTimes) {
  pkttest::TempDir dir;
  std::filesystem::create_directory(dir.File("call"));
  FILE* hostStream = fopen(dir.File("host.nqm").c_str(), "wb");
  ASSERT_NE(hostStream, nullptr);
  SetAudioWriteCallback(&fwrite);  // the host takes composite records into its own FILE stream
  OnNodeThread([&] {
    // The call runs on the manual clock, a device block at a time once every thread waits on it: a loaded
    // machine cannot hold one side back while the other is recorded, so both tones span the whole recording.
    nq::platform::ScopedManualClock clock;
    nqtest::ClockDriver driver(clock.clock(), 10);
    BridgeCall call;
    ASSERT_TRUE(call.Connect()) << call.trace.Text();
    NQAudioController& c = call.controller;
    auto recordFor = [&](const std::string& location, const std::string& cfp, const std::function<size_t()>& bytes) {
      ASSERT_TRUE(c.StartLocalRecording(location, 0, cfp));
      // About two seconds of both directions (Speex records take some 70 bytes each, 100 per second). Each
      // step of the clock waits for every thread of the call, so a loaded machine takes a while.
      ASSERT_TRUE(DispatchUntil([&] { return bytes() > 2 * 100 * 70; }, 60000));
      ASSERT_TRUE(c.StopLocalRecording());
    };
    recordFor(dir.File("call"), "", [&] {
      std::error_code error;
      return std::min(std::filesystem::file_size(dir.File("call/audioTxCodec.pkt"), error),
                      std::filesystem::file_size(dir.File("call/audioRxCodec.pkt"), error));
    });
    char handle[32];
    snprintf(handle, sizeof handle, "%p", static_cast<void*>(hostStream));
    recordFor(dir.File("unused.nqm"), handle, [&] {
      fflush(hostStream);
      std::error_code error;
      return std::filesystem::file_size(dir.File("host.nqm"), error) / 2;
    });
    fclose(hostStream);
    const int64_t stopped = GetTimeMs();
    ASSERT_TRUE(nqtest::WaitUntil([&] { return GetTimeMs() > stopped; }));
    ASSERT_TRUE(c.ConvertLocalRecording(dir.File("call")));
    ASSERT_TRUE(c.ConvertLocalRecording(dir.File("host.nqm")));
  });
  SetAudioWriteCallback(nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.File("unused.nqm")));
  for (const char* wav : {"call/audioCodec.wav", "host.nqm.wav"}) {
    SCOPED_TRACE(wav);
    const std::vector<double> samples = recfiles::SoxSamples(dir.File(wav));
    const int64_t ms = static_cast<int64_t>(samples.size() / 16);
    ASSERT_GT(ms, 1500);
    // Both tones throughout: the first and the last half second of the mix (the edges left out).
    for (const auto& [from, to] : {std::pair<int64_t, int64_t>{200, 700}, {ms - 700, ms - 200}}) {
      SCOPED_TRACE(from);
      EXPECT_GT(recfiles::PowerBetween(samples, kMicrophoneHz, from, to), 1e5);
      EXPECT_GT(recfiles::PowerBetween(samples, kBridgeHz, from, to), 1e5);
    }
  }
}
