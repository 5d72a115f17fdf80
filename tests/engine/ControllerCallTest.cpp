// The controller in a call with the test bridge on loopback, on virtual devices: connecting (SETUP, the stream
// requests, the connection race), the microphone's tone to the bridge in each send encoding and the bridge's
// tone to the output, the switches, and disconnecting; and the ways Connect fails after SETUP.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "TestBridge.h"
#include "audio/format/AudioFormat.h"
#include "framework/NodeSink.h"
#include "platform/Clock.h"
#include "runtime/Dispatch.h"

using enginetest::CaptureSink;
using enginetest::Count;
using enginetest::RecordingCallback;
using enginetest::ToneSource;
using nq::audio::device::ScopedVirtualAudioDevice;
using nq::audio::device::VirtualAudioOptions;
using nq::testbridge::MediaSource;
using nq::testbridge::Options;
using nq::testbridge::Snapshot;
using nq::testbridge::TestBridge;

namespace {

constexpr double kMicrophoneHz = 1025;
constexpr double kMicrophoneAmplitude = 8000;

// Runs body on a thread of its own with a framework node, as the host's event loop is.
void OnNodeThread(const std::function<void()>& body) {
  nqtest::RunOnOwnThread([&] {
    nq::NodeSink::Initialize();
    body();
    nq::NodeSink::Uninitialize();
  });
}

// Waits (real time, at most limitMs) for condition while the calling thread's dispatcher delivers its events
// (the bridge client's answers and timers).
bool DispatchUntil(const std::function<bool()>& condition, int limitMs = 5000) {
  return nqtest::WaitUntil(
      [&] {
        Dispatch::Instance()->Run(2);
        return condition();
      },
      limitMs);
}

ConnectionInfo Info(const std::string& url) {
  ConnectionInfo info;
  info.url = url;
  info.siteName = "Alice";
  info.email = "alice@example.org";
  return info;
}

std::string LastError(NQAudioController& controller) {
  std::string reason;
  return controller.GetLastErrorReason(reason);
}

// The virtual devices on their own stream threads (real time), a tone as microphone, the output kept.
VirtualAudioOptions StreamedDevices(std::shared_ptr<CaptureSink> sink) {
  VirtualAudioOptions options;
  options.source = std::make_shared<ToneSource>(kMicrophoneHz, kMicrophoneAmplitude);
  options.sink = std::move(sink);
  return options;
}

// Selects the send encoding and the devices, as a host does after connecting, and waits for a tick to open
// both codecs after the last of them tore the path down (each selection does; a tick may rebuild in between).
bool OpenAudioPath(NQAudioController& controller, nqtest::TraceCapture& trace, const std::string& encoding) {
  if (!controller.SetTxEncoding(encoding) || !controller.SetInputDevice("Virtual Input", "") ||
      !controller.SetOutputDevice("Virtual Output", ""))
    return false;
  return DispatchUntil([&] { return enginetest::TracedSinceLastClear(trace, {"Opened tx codec", "Opened rx codec"}); });
}

uint32_t OnlyClientSsrc(const Snapshot& s) {
  const std::vector<uint32_t> ssrcs = s.ClientSsrcs();
  return ssrcs.size() == 1 ? ssrcs[0] : 0;
}

struct CallCase {
  const char* sendEncoding;
  const char* bridgeEncoding;  // of the bridge's tone
  int bridgeToneHz;
  bool tcp;  // the bridge answers TCP only, so the race (both transports) goes to TCP
  // Both transports race and UDP wins; TCP may connect and map after it, until the controller drops it.
  bool race = false;
  // UDP on one bridge port for RTP and RTCP, which the client asks for and the bridge grants.
  bool singlePort = false;
};

// Starts the bridge. The single UDP port is fixed, so another test program's bridge (or any socket) may hold
// it for a while: it is tried again until it is free, within a bound.
bool StartBridge(TestBridge& bridge, bool singlePort) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bridge.Start()) {
    if (!singlePort || std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void RunCall(const CallCase& c) {
  nqtest::TraceCapture trace(5);
  Options options;
  // The bridge's stream is a tone of its own, at another frequency than the microphone's.
  options.source = MediaSource::Tone;
  options.toneHz = c.bridgeToneHz;
  options.encoding = c.bridgeEncoding;
  options.answerUdp = !c.tcp;
  options.grantSinglePort = c.singlePort;
  TestBridge bridge(options);
  ASSERT_TRUE(StartBridge(bridge, c.singlePort)) << bridge.Error();
  auto sink = std::make_shared<CaptureSink>();
  ScopedVirtualAudioDevice devices(StreamedDevices(sink));
  RecordingCallback host;
  NQAudioController controller;
  controller.SetCallback(&host);

  ConnectionInfo info = Info(bridge.Url());
  info.rtpProtocol = c.tcp ? "" : c.race ? "auto" : "udp";
  info.singleport = c.singlePort;
  ASSERT_TRUE(controller.Connect(info)) << LastError(controller) << trace.Text();
  Snapshot s = bridge.GetSnapshot();
  EXPECT_EQ(s.CountRequests("SETUP"), 1u);
  EXPECT_EQ(s.parameters["repeat_mode"], "off");
  EXPECT_EQ(s.parameters["create_stream"], "0");
  ASSERT_TRUE(OpenAudioPath(controller, trace, c.sendEncoding)) << trace.Text();
  // Receiving is off after connecting: packets are dropped, the codec has no decoder yet.
  EXPECT_EQ(controller.RxEncoding(), "");

  ASSERT_TRUE(controller.EnableRx(true));
  // PLAY goes out through the event loop's dispatcher; the bridge echoes only once it plays.
  ASSERT_TRUE(DispatchUntil([&] { return bridge.GetSnapshot().CountRequests("PLAY") == 1; }));
  ASSERT_TRUE(controller.EnableTx(true));
  auto sent = [&](uint64_t packets) {
    return DispatchUntil([&] {
      const Snapshot s = bridge.GetSnapshot();
      return OnlyClientSsrc(s) != 0 && s.rtp.at(OnlyClientSsrc(s)).packets >= packets;
    }, 10000);
  };
  ASSERT_TRUE(sent(25));
  ASSERT_TRUE(controller.EnableTx(false));
  ASSERT_TRUE(controller.EnableTx(true));
  ASSERT_TRUE(sent(bridge.GetSnapshot().rtp.at(OnlyClientSsrc(bridge.GetSnapshot())).packets + 25));
  // The bridge's tone has played long enough on the output.
  ASSERT_TRUE(DispatchUntil([&] { return sink->Left().size() >= 48000u * 3 / 2; }, 10000));
  EXPECT_EQ(controller.RxEncoding(), c.bridgeEncoding)
      << "bridge sent " << bridge.GetSnapshot().rtpSent << " packets; refused: " << Count(trace, "Unable to consume")
      << "\n" << bridge.Summary();
  // Taken before Disconnect: the device keeps playing silence once the path is gone.
  const std::vector<double> out = sink->Left();

  controller.Disconnect();
  // The session thread sends the BYE while the event loop sends the TEARDOWN: on a loaded machine the bridge
  // may read the TEARDOWN first.
  EXPECT_TRUE(bridge.WaitFor([](const Snapshot& s) {
    const uint32_t ssrc = OnlyClientSsrc(s);
    return ssrc != 0 && s.rtcp.count(ssrc) != 0 && s.rtcp.at(ssrc).bye;
  }));
  s = bridge.GetSnapshot();
  const uint32_t ssrc = OnlyClientSsrc(s);
  ASSERT_NE(ssrc, 0u);
  const auto& record = s.rtp.at(ssrc);
  EXPECT_EQ(s.mediaTransport, c.tcp ? "tcp" : "udp");
  EXPECT_GE(s.ctrlMaps, 1u);
  EXPECT_EQ(s.undecodable, 0u);
  // One payload type, that of the send encoding; the marker on the first packet after each EnableTx(true).
  ASSERT_EQ(record.payloadTypes.size(), 1u);
  EXPECT_EQ(record.payloadTypes.begin()->first, nq::audio::AudioFormat::FromName(c.sendEncoding).PayloadType());
  EXPECT_EQ(record.markers, 2u);
  // The local sender's SDES and encoding item, its BYE and the TEARDOWN.
  EXPECT_EQ(s.rtcp[ssrc].sdes[2], "Alice");
  EXPECT_EQ(s.rtcp[ssrc].sdes[1], "alice@example.org");
  EXPECT_EQ(s.rtcp[ssrc].priv["Encoding"], c.sendEncoding);
  EXPECT_TRUE(s.rtcp[ssrc].bye);
  EXPECT_EQ(s.CountRequests("TEARDOWN"), 1u);
  EXPECT_EQ(s.CountRequests("PLAY"), 1u);
  EXPECT_EQ(s.sessions, 0);

  // The bridge's tone on the output: the cleanest 100 ms (the largest share of the tone in the energy) of the
  // last second played. Device threads on a loaded machine may lose a block now and then, so one clean
  // stretch is asked for, not a clean second.
  ASSERT_GE(out.size(), 48000u);
  double bestPower = 0;
  double bestEnergy = 0;
  for (size_t at = out.size() - 48000; at + 4800 <= out.size(); at += 4800) {
    const std::vector<double> window(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + 4800));
    const double power = codec_test::PowerAt(window, 48000, c.bridgeToneHz);
    const double energy = codec_test::Energy(window);
    if (energy > 0 && (bestEnergy == 0 || power / energy > bestPower / bestEnergy)) {
      bestPower = power;
      bestEnergy = energy;
    }
  }
  EXPECT_GT(bestPower, 0.8 * bestEnergy) << "the output is not the bridge's tone; playout blocks dropped: "
                                         << Count(trace, "Unable to lock mutex in NeedMorePlayData");
  // The bridge's tone has an amplitude of 9830.
  EXPECT_GT(bestPower, 0.3 * 9830.0 * 9830.0 / 2);
  EXPECT_FALSE(host.OutputMeters().empty());
  EXPECT_FALSE(host.InputMeters().empty());
}

}  // namespace

TEST(ControllerCall, AudioBothWaysInEachSendEncoding) {
  const CallCase cases[] = {
      {"L16-16K-MONO", "PCMU-8K-MONO", 600, false},   {"PCMU-8K-MONO", "SPEEX-16K-MONO", 700, false, true},
      {"SPEEX-8K-MONO", "L16-16K-MONO", 500, false},  {"SPEEX-16K-MONO", "PCMU-8K-MONO", 600, true},
      {"SPEEX-32K-MONO", "SPEEX-8K-MONO", 450, false},
      {"PCMU-8K-MONO", "L16-16K-MONO", 550, false, false, true},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(std::string(c.sendEncoding) +
                 (c.tcp ? " over TCP" : c.race ? " over UDP, raced" : c.singlePort ? " over single-port UDP" : " over UDP"));
    OnNodeThread([&] { RunCall(c); });
  }
}

namespace {

// Waits for what the bridge records on its own thread. A disconnect waits at most 2 s for the TEARDOWN's
// answer, so a bridge thread the machine holds back may not even have read the request when it returns.
bool BridgeHolds(const TestBridge& bridge, const std::function<bool(const Snapshot&)>& condition) {
  return DispatchUntil([&] { return condition(bridge.GetSnapshot()); }, 10000);
}

// After a failed Connect: the same controller connects to a bridge that works, and disconnects.
void ExpectConnectsToAWorkingBridge(NQAudioController& controller) {
  TestBridge working;
  ASSERT_TRUE(working.Start()) << working.Error();
  ConnectionInfo info = Info(working.Url());
  info.rtpProtocol = "udp";
  EXPECT_TRUE(controller.Connect(info)) << LastError(controller);
  controller.Disconnect();
  EXPECT_TRUE(BridgeHolds(working, [](const Snapshot& s) { return s.CountRequests("TEARDOWN") == 1; }))
      << working.Summary();
}

bool ClientSent(const TestBridge& bridge, uint64_t packets) {
  return DispatchUntil([&] {
    const Snapshot s = bridge.GetSnapshot();
    for (uint32_t ssrc : s.ClientSsrcs())
      if (s.rtp.at(ssrc).packets >= packets) return true;
    return false;
  }, 10000);
}

}  // namespace

// A bridge URL, then Disconnect, then the same controller again: the switches, SET_PARAMETER and PLAY/PAUSE on
// the way; and a URL without "://" taken as the media endpoint itself, without any SETUP.
TEST(ControllerCall, ConnectDisconnectConnectAgainAndADirectLocator) {
  OnNodeThread([] {
    nqtest::TraceCapture trace(5);
    TestBridge bridge;
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    auto sink = std::make_shared<CaptureSink>();
    ScopedVirtualAudioDevice devices(StreamedDevices(sink));
    NQAudioController controller;
    EXPECT_FALSE(controller.SetRxEncoding("PCMU-8K-MONO"));  // no bridge session: nothing is sent

    ConnectionInfo info = Info(bridge.Url());
    info.rtpProtocol = "udp";
    ASSERT_TRUE(controller.Connect(info)) << LastError(controller);
    EXPECT_EQ(LastError(controller), "OK");
    ASSERT_TRUE(OpenAudioPath(controller, trace, "PCMU-8K-MONO"));
    EXPECT_TRUE(controller.SetRxEncoding("SPEEX-16K-MONO"));
    EXPECT_EQ(bridge.GetSnapshot().parameters["set_encoding"], "0 SPEEX-16K-MONO");
    // Each switch of receiving is one PLAY or PAUSE.
    controller.EnableRx(true);
    controller.EnableRx(false);
    controller.EnableRx(true);
    EXPECT_TRUE(DispatchUntil([&] {
      const Snapshot s = bridge.GetSnapshot();
      return s.CountRequests("PLAY") == 2 && s.CountRequests("PAUSE") == 1;
    }));
    controller.EnableTx(true);
    ASSERT_TRUE(ClientSent(bridge, 10));
    controller.Disconnect();
    EXPECT_TRUE(BridgeHolds(bridge, [](const Snapshot& s) {
      return s.CountRequests("TEARDOWN") == 1 && s.byes.size() == 1;
    })) << bridge.Summary();

    // The switches stay as they were; the path opens again once the host selects its devices.
    ASSERT_TRUE(controller.Connect(info)) << LastError(controller);
    EXPECT_EQ(bridge.GetSnapshot().CountRequests("SETUP"), 2u);
    ASSERT_TRUE(OpenAudioPath(controller, trace, "PCMU-8K-MONO"));
    EXPECT_TRUE(DispatchUntil([&] { return bridge.GetSnapshot().ClientSsrcs().size() == 2; }, 10000));
    controller.Disconnect();
    EXPECT_TRUE(BridgeHolds(bridge, [](const Snapshot& s) { return s.CountRequests("TEARDOWN") == 2; }))
        << bridge.Summary();

    // The media endpoint itself: no signalling at all.
    TestBridge direct;
    ASSERT_TRUE(direct.Start()) << direct.Error();
    ConnectionInfo bare = Info(direct.UdpLocator());
    ASSERT_EQ(bare.url.find("://"), std::string::npos);
    ASSERT_TRUE(controller.Connect(bare)) << LastError(controller);
    ASSERT_TRUE(OpenAudioPath(controller, trace, "L16-16K-MONO"));
    ASSERT_TRUE(ClientSent(direct, 10));
    const Snapshot s = direct.GetSnapshot();
    EXPECT_TRUE(s.requests.empty());
    EXPECT_EQ(s.mediaTransport, "udp");
    EXPECT_EQ(s.dataMaps, 0u);  // no session id: heartbeats, no mapping
    controller.Disconnect();
    EXPECT_TRUE(direct.GetSnapshot().requests.empty());
  });
}

// A media locator whose port is past 65535 names no port: Connect refuses it and says which port, and nothing
// reaches the port the number would wrap to (the bridge's own media port here).
TEST(ControllerCall, DirectLocatorWithAPortAboveTheRangeIsRefused) {
  OnNodeThread([] {
    TestBridge direct;
    ASSERT_TRUE(direct.Start()) << direct.Error();
    ScopedVirtualAudioDevice devices(StreamedDevices(std::make_shared<CaptureSink>()));
    NQAudioController controller;
    const uint32_t wrapped = direct.UdpPort();
    for (const uint32_t port : {wrapped + 65536, wrapped + 2 * 65536}) {
      for (const char* prefix : {"", "udp$"}) {
        ConnectionInfo info = Info(std::string(prefix) + "127.0.0.1:" + std::to_string(port));
        info.rtpProtocol = "udp";
        EXPECT_FALSE(controller.Connect(info)) << info.url;
        EXPECT_EQ(LastError(controller), "Invalid port " + std::to_string(port) + " (above 65535)") << info.url;
      }
    }
    const Snapshot s = direct.GetSnapshot();
    EXPECT_EQ(s.heartbeats + s.dataMaps + s.ctrlMaps + s.undecodable, 0u);
    EXPECT_TRUE(s.rtp.empty());
    EXPECT_TRUE(s.rtcp.empty());
  });
}

// Connect failures: each names its reason, leaves no bridge session, RTP session or race behind, and a later
// Connect to a bridge that works succeeds.
TEST(ControllerCall, SetupRefusedBecauseTheMeetingIsFull) {
  OnNodeThread([] {
    nqtest::TraceCapture trace(5);
    Options options;
    options.meetingLimit = 0;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    ScopedVirtualAudioDevice devices(StreamedDevices(std::make_shared<CaptureSink>()));
    NQAudioController controller;
    EXPECT_FALSE(controller.Connect(Info(bridge.Url())));
    EXPECT_TRUE(controller.IsMeetingFull());
    EXPECT_NE(LastError(controller).find("Meeting size limit of"), std::string::npos) << LastError(controller);
    EXPECT_TRUE(trace.Has("RTSP setup failed, error = Meeting size limit of"));
    // Not set up: nothing to tear down.
    EXPECT_EQ(bridge.GetSnapshot().CountRequests("TEARDOWN"), 0u);
  });
}

TEST(ControllerCall, StreamRefusedTearsTheSessionDownAndALaterConnectWorks) {
  OnNodeThread([] {
    nqtest::TraceCapture trace(5);
    Options options;
    options.refuseCreateStream = true;
    TestBridge refusing(options);
    ASSERT_TRUE(refusing.Start()) << refusing.Error();
    ScopedVirtualAudioDevice devices(StreamedDevices(std::make_shared<CaptureSink>()));
    NQAudioController controller;
    EXPECT_FALSE(controller.Connect(Info(refusing.Url())));
    EXPECT_TRUE(trace.Has("Audio compositor failed"));
    const std::string reason = LastError(controller);
    EXPECT_NE(reason, "OK");
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(BridgeHolds(refusing, [](const Snapshot& s) {
      return s.CountRequests("TEARDOWN") == 1 && s.sessions == 0;
    })) << refusing.Summary();
    EXPECT_FALSE(controller.IsMeetingFull());

    ExpectConnectsToAWorkingBridge(controller);
  });
}

TEST(ControllerCall, RaceThatNeverConnectsFailsWithItsReasonAndTearsDown) {
  OnNodeThread([] {
    nq::platform::ScopedManualClock clock;
    nqtest::TraceCapture trace(5);
    Options options;
    options.answerUdp = false;
    options.answerTcp = false;
    TestBridge silent(options);
    ASSERT_TRUE(silent.Start()) << silent.Error();
    ScopedVirtualAudioDevice devices(StreamedDevices(std::make_shared<CaptureSink>()));
    nqtest::ClockDriver driver(clock.clock(), 1);
    {
      NQAudioController controller;
      EXPECT_FALSE(controller.Connect(Info(silent.Url())));
      const std::string reason = LastError(controller);
      EXPECT_TRUE(reason == "RTP Connect Algorithm Timeout" || reason == "RTP connect failed") << reason;
      const Snapshot s = silent.GetSnapshot();
      EXPECT_EQ(s.CountRequests("TEARDOWN"), 1u);
      EXPECT_EQ(s.sessions, 0);

      ExpectConnectsToAWorkingBridge(controller);
    }
  });
}

// Two further members announced by the bridge: the host hears of streams 5 and 6 (never of the composite
// stream 0), and the first rise of the site count plays one join tone.
TEST(ControllerCall, BridgeMembersAreReportedAsStreamsWithOneJoinTone) {
  OnNodeThread([] {
    nqtest::TraceCapture trace(5);
    Options options;
    options.participants = 2;
    options.reportIntervalMs = 200;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    ScopedVirtualAudioDevice devices(StreamedDevices(std::make_shared<CaptureSink>()));
    RecordingCallback host;
    NQAudioController controller;
    controller.SetCallback(&host);
    ConnectionInfo info = Info(bridge.Url());
    info.rtpProtocol = "udp";
    ASSERT_TRUE(controller.Connect(info)) << LastError(controller);
    ASSERT_TRUE(OpenAudioPath(controller, trace, "PCMU-8K-MONO"));
    controller.EnableRx(true);
    ASSERT_TRUE(DispatchUntil([&] { return host.Added().size() == 2; }, 10000)) << trace.Text();
    ASSERT_TRUE(DispatchUntil([&] { return trace.Has("Playing JOIN tone"); }, 10000));
    std::vector<int32_t> added = host.Added();
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, (std::vector<int32_t>{5, 6}));
    controller.Disconnect();
    EXPECT_EQ(Count(trace, "Playing JOIN tone"), 1);
  });
}

// A bridge that stops answering: SetRxEncoding gives up after the bridge client's bound, the error handler
// traces the reason once and, the meeting not being full, the call stays up. Leaving the call waits 2 s for the
// TEARDOWN's answer, not that bound, and the host is not told of a disconnect it asked for.
TEST(ControllerCall, UnansweredRequestEndsInBoundedTimeAndTheErrorIsTracedOnce) {
  OnNodeThread([] {
    nq::platform::ScopedManualClock clock;
    nqtest::TraceCapture trace(5);
    TestBridge bridge;
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    ScopedVirtualAudioDevice devices(StreamedDevices(std::make_shared<CaptureSink>()));
    nqtest::ClockDriver driver(clock.clock(), 10);
    RecordingCallback host;
    NQAudioController controller;
    controller.SetCallback(&host);
    ConnectionInfo info = Info(bridge.Url());
    info.rtpProtocol = "udp";
    ASSERT_TRUE(controller.Connect(info)) << LastError(controller);
    bridge.SetNeverAnswer(true);
    int64_t startMs = nq::platform::MonotonicMs();
    EXPECT_FALSE(controller.SetRxEncoding("PCMU-8K-MONO"));
    // The clock driver moves the manual clock on while a loaded machine keeps this thread waiting, so the
    // bounds leave room above the 10 s and 2 s waits: enough to tell them from a wait that never ends or
    // from the bridge client's 10 s bound.
    EXPECT_LE(nq::platform::MonotonicMs() - startMs, 20000);
    ASSERT_TRUE(DispatchUntil([&] { return trace.Has("RTSP error - "); }));
    EXPECT_FALSE(controller.IsMeetingFull());
    // Once per connect: a second failure is not handled again.
    EXPECT_FALSE(controller.SetRxEncoding("PCMU-8K-MONO"));
    Dispatch::Instance()->Run(20);
    EXPECT_EQ(Count(trace, "RTSP error - "), 1);
    startMs = nq::platform::MonotonicMs();
    controller.Disconnect();
    const int64_t leavingMs = nq::platform::MonotonicMs() - startMs;
    EXPECT_GE(leavingMs, 2000);
    EXPECT_LE(leavingMs, 6000);
    EXPECT_TRUE(trace.Has("TEARDOWN not answered within 2000 ms"));
    EXPECT_EQ(bridge.GetSnapshot().CountRequests("TEARDOWN"), 1u);
    EXPECT_TRUE(host.Disconnects().empty());
  });
}

// The engine ends a call on its own and tells the host once, with the reason; a disconnect the host asks for
// afterwards is not told. Clock time runs fast: the keepalive PING comes after 30 s.
TEST(ControllerCall, CallsTheEngineEndsAreToldToTheHostOnce) {
  struct Case {
    const char* what;
    int meetingFullInCall;  // >= 0: the bridge refuses the PING, 503 with this limit
    bool breakTcpMedia;     // the race goes to TCP, whose data connection the bridge breaks mid-call
    const char* reason;
  } cases[] = {
      {"the keepalive is refused: the meeting is full", 7, false, "Meeting size limit of 7 reached"},
      {"the bridge breaks the TCP media connection", -1, true, "Media connection lost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OnNodeThread([&c] {
      nq::platform::ScopedManualClock clock;
      nqtest::TraceCapture trace(5);
      Options options;
      options.meetingFullInCall = c.meetingFullInCall;
      options.answerUdp = !c.breakTcpMedia;
      TestBridge bridge(options);
      ASSERT_TRUE(bridge.Start()) << bridge.Error();
      ScopedVirtualAudioDevice devices(StreamedDevices(std::make_shared<CaptureSink>()));
      nqtest::ClockDriver driver(clock.clock(), 50);
      RecordingCallback host;
      NQAudioController controller;
      controller.SetCallback(&host);
      ConnectionInfo info = Info(bridge.Url());
      info.rtpProtocol = c.breakTcpMedia ? "" : "udp";
      ASSERT_TRUE(controller.Connect(info)) << LastError(controller);
      if (c.breakTcpMedia) {
        ASSERT_TRUE(DispatchUntil([&] { return bridge.GetSnapshot().mediaTransport == "tcp"; }));
        bridge.BreakTcpMedia();
      }
      ASSERT_TRUE(DispatchUntil([&] { return !host.Disconnects().empty(); }, 30000)) << trace.Text();
      EXPECT_EQ(host.Disconnects(), std::vector<std::string>{c.reason});
      const Snapshot s = bridge.GetSnapshot();
      EXPECT_EQ(s.CountRequests("TEARDOWN"), 1u);
      EXPECT_EQ(s.tcpMediaBreaks, c.breakTcpMedia ? 1u : 0u);
      EXPECT_FALSE(controller.IsRunning());
      controller.Disconnect();
      Dispatch::Instance()->Run(20);
      EXPECT_EQ(host.Disconnects().size(), 1u);
    });
  }
}
