// A call through the host interface when the bridge misbehaves: its signalling connection closes mid-call, or
// it sends no media at all for 30 s (run on the manual clock) and then resumes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "SoakSupport.h"
#include "TestBridge.h"
#include "common/TestSupport.h"
#include "platform/Clock.h"

namespace {

using nq::testbridge::MediaSource;
using nq::testbridge::Options;
using nq::testbridge::Snapshot;
using nq::testbridge::TestBridge;

// The client's RTP packets the bridge has received so far.
uint64_t ClientPackets(const TestBridge& bridge) {
  const Snapshot snapshot = bridge.GetSnapshot();
  uint64_t packets = 0;
  for (uint32_t ssrc : snapshot.ClientSsrcs()) packets += snapshot.rtp.at(ssrc).packets;
  return packets;
}

bool Connect(const TestBridge& bridge) {
  return AudioConnect(bridge.Url().c_str(), "udp", "", "Fault Site", "fault@example.org", "", "", 0, false) &&
         soak::SelectDevices();
}

// The bridge client opens a signalling connection per request and keeps it a while. Closed between requests,
// the engine carries on and the next request connects again; closed under a request that waits for its
// answer, the request fails and the engine reports it as a bridge error. Either way a later disconnect
// (TEARDOWN) and a new call work.
TEST(FaultTest, SignallingClosedMidCallIsReportedAndTheEngineConnectsAgain) {
  soak::Devices devices;
  soak::TraceCounter trace({"RTSP error - "});
  Options options;
  options.source = MediaSource::Echo;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  soak::DisconnectAtEnd disconnect;

  ASSERT_TRUE(Connect(bridge)) << soak::LastError();
  ASSERT_TRUE(nqtest::WaitUntil([&] { return devices.sink->Audible() > 20; }, 15000)) << "no audio came back";

  // Closed while idle: the media goes on.
  bridge.CloseSignalling();
  const uint64_t sent = ClientPackets(bridge);
  EXPECT_TRUE(nqtest::WaitUntil([&] { return ClientPackets(bridge) > sent + 20; }, 10000));
  EXPECT_EQ(trace.Count("RTSP error - "), 0u);

  // Closed under an unanswered PAUSE (the output switched off): reported, and the host is not held up.
  bridge.SetNeverAnswer(true);
  EXPECT_TRUE(AudioSetRoot("<audio><output><device id=\"Virtual Output\"><enable>false</enable></device></output></audio>"))
      << soak::LastError();
  EXPECT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.CountRequests("PAUSE") == 1; }));
  bridge.CloseSignalling();
  EXPECT_TRUE(nqtest::WaitUntil([&] { return trace.Count("RTSP error - ") == 1; }, 10000));
  bridge.SetNeverAnswer(false);
  std::vector<char> root(65536);
  EXPECT_TRUE(AudioGetRoot(root.data(), static_cast<uint32_t>(root.size()))) << soak::LastError();

  EXPECT_TRUE(AudioDisconnect()) << soak::LastError();
  EXPECT_FALSE(AudioDisconnect());
  EXPECT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.CountRequests("TEARDOWN") == 1; }));

  // A new call: set up, audio both ways, torn down.
  devices.sink->Restart();
  ASSERT_TRUE(Connect(bridge)) << soak::LastError();
  EXPECT_TRUE(nqtest::WaitUntil([&] { return devices.sink->Audible() > 20; }, 15000)) << "no audio came back";
  EXPECT_TRUE(AudioDisconnect()) << soak::LastError();
  EXPECT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.CountRequests("TEARDOWN") == 2; }));
  EXPECT_EQ(bridge.GetSnapshot().CountRequests("SETUP"), 2u);
  EXPECT_EQ(trace.Count("RTSP error - "), 1u);
}

// 30 s without any media from the bridge, on the manual clock: the participant times out and is reported
// removed, the NAT mapping dies and the session maps again until the bridge answers; then the participant
// comes back and the audio plays again. Control documents answer all along.
TEST(FaultTest, MediaSilenceOfThirtySecondsTimesOutAndRecovers) {
  nq::platform::ScopedManualClock clock;
  nqtest::ClockDriver driver(clock.clock(), 10);
  soak::Devices devices;
  soak::TraceCounter trace({"NAT mapping died", "Reinitializing network interface", "RTSP error - "});
  soak::Events::Instance().Clear();
  AudioSetCallback(&soak::Events::Callback);
  Options options;
  options.source = MediaSource::Echo;
  options.participants = 1;  // SSRC 5, alive while its reports arrive
  options.reportIntervalMs = 1000;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  soak::DisconnectAtEnd disconnect;

  ASSERT_TRUE(Connect(bridge)) << soak::LastError();
  ASSERT_TRUE(nqtest::WaitUntil([&] { return devices.sink->Audible() > 20; }, 15000)) << "no audio came back";
  ASSERT_TRUE(nqtest::WaitUntil([] { return soak::Events::Instance().Count("audio_stream_added", "\"5\"") == 1; },
                                15000));

  const int64_t silenceStart = clock->MonotonicUs() / 1000;
  bridge.SilenceMedia(30000);
  int64_t slowestAnswerMs = 0;
  std::vector<char> root(65536);
  auto answerWhile = [&](const std::function<bool()>& condition, int limitMs) {
    return nqtest::WaitUntil(
        [&] {
          const soak::Steady::time_point start = soak::Steady::now();
          EXPECT_TRUE(AudioGetRoot(root.data(), static_cast<uint32_t>(root.size()))) << soak::LastError();
          slowestAnswerMs = std::max<int64_t>(
              slowestAnswerMs,
              std::chrono::duration_cast<std::chrono::milliseconds>(soak::Steady::now() - start).count());
          // The next question 20 ms of clock later: the answer itself takes no clock time, so without this wait
          // the clock's driver would never find this thread waiting.
          nq::platform::SleepMs(20);
          return condition();
        },
        limitMs);
  };
  EXPECT_TRUE(answerWhile([&] { return soak::Events::Instance().Count("audio_stream_removed", "\"5\"") == 1; }, 60000));
  EXPECT_TRUE(answerWhile([&] { return trace.Count("NAT mapping died") >= 1; }, 60000));
  const int64_t diedAt = clock->MonotonicUs() / 1000;
  EXPECT_LT(diedAt - silenceStart, 30000);
  EXPECT_TRUE(answerWhile([&] { return trace.Count("Reinitializing network interface") >= 1; }, 60000));
  // Back once the bridge speaks again: the participant announced again, audio played, and the mapping holds.
  EXPECT_TRUE(answerWhile([&] { return soak::Events::Instance().Count("audio_stream_added", "\"5\"") == 2; }, 60000));
  const int64_t backAt = clock->MonotonicUs() / 1000;
  EXPECT_GE(backAt - silenceStart, 30000);
  devices.sink->Restart();
  EXPECT_TRUE(answerWhile([&] { return devices.sink->Audible() > 20; }, 30000)) << "no audio after the silence";
  const uint64_t deaths = trace.Count("NAT mapping died");
  answerWhile([&] { return clock->MonotonicUs() / 1000 - backAt >= 25000; }, 60000);
  EXPECT_EQ(trace.Count("NAT mapping died"), deaths);
  EXPECT_EQ(soak::Events::Instance().Count("audio_stream_removed", "\"5\""), 1u);
  EXPECT_LT(slowestAnswerMs, 2000);
  EXPECT_EQ(trace.Count("RTSP error - "), 0u);
  std::printf("silence of 30 s: participant removed, mapping died %lld ms into it (%llu times in all), back %lld ms "
              "after it began; slowest control answer %lld ms\n",
              static_cast<long long>(diedAt - silenceStart), static_cast<unsigned long long>(deaths),
              static_cast<long long>(backAt - silenceStart), static_cast<long long>(slowestAnswerMs));

  EXPECT_TRUE(AudioDisconnect()) << soak::LastError();
  EXPECT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.CountRequests("TEARDOWN") == 1; }));
  AudioSetCallback(nullptr);
}

}  // namespace
