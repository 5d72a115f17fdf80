// A whole call through the host interface on a lossy network: loss, jitter, reordering and duplicates both
// ways for a while (NQSOAKSECONDS, 10 s by default; scripts/soak runs it for minutes), with the figures the
// engine reports checked against what the test bridge did.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "SoakSupport.h"
#include "TestBridge.h"
#include "common/TestSupport.h"

namespace {

using nq::testbridge::Impairment;
using nq::testbridge::MediaSource;
using nq::testbridge::Options;
using nq::testbridge::Snapshot;
using nq::testbridge::TestBridge;

int SoakSeconds() {
  const char* text = std::getenv("NQSOAKSECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 10;
}

// The longest a control document may take while the network misbehaves; the interface's own limit is 15 s.
constexpr int kAnswerLimitMs = 2000;

// Reads the root document and answers how long it took [ms], -1 when it failed.
int64_t TimedGetRoot() {
  std::vector<char> root(65536);
  const soak::Steady::time_point start = soak::Steady::now();
  if (!AudioGetRoot(root.data(), static_cast<uint32_t>(root.size()))) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(soak::Steady::now() - start).count();
}

TEST(SoakTest, LossyCallKeepsItsPaceAndReportsTheNetwork) {
  const int seconds = SoakSeconds();
  soak::Devices devices;
  soak::TraceCounter trace({"plc = <", "RTSP error"});
  soak::Events::Instance().Clear();

  Impairment network;
  network.lossPercent = 10;
  network.jitterMs = 50;
  network.reorderPercent = 5;
  network.duplicatePercent = 2;
  Options options;
  options.source = MediaSource::Tone;
  options.encoding = "SPEEX-16K-MONO";
  options.reportIntervalMs = 1000;
  options.sendImpairment = network;
  options.receiveImpairment = network;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();

  AudioSetCallback(&soak::Events::Callback);
  soak::DisconnectAtEnd disconnect;
  ASSERT_TRUE(AudioConnect(bridge.Url().c_str(), "udp", "", "Soak Site", "soak@example.org", "", "", 0, false))
      << soak::LastError();
  ASSERT_TRUE(soak::SelectDevices()) << soak::LastError();
  ASSERT_TRUE(nqtest::WaitUntil([&] { return devices.sink->Audible() > 20; }, 15000)) << "no audio came back";

  devices.sink->Restart();
  soak::Events::Instance().Clear();
  const soak::Steady::time_point start = soak::Steady::now();
  int64_t slowestAnswerMs = 0;
  while (soak::Steady::now() - start < std::chrono::seconds(seconds)) {
    const int64_t took = TimedGetRoot();
    ASSERT_GE(took, 0) << soak::LastError();
    slowestAnswerMs = std::max(slowestAnswerMs, took);
    nqtest::WaitUntil([&] { return soak::Steady::now() - start >= std::chrono::seconds(seconds); }, 1000);
  }
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(soak::Steady::now() - start).count();

  // No stall: the playout kept its 10 ms pace all along, and what it played was mostly the tone.
  const uint64_t blocks = devices.sink->Blocks();
  EXPECT_GE(blocks, static_cast<uint64_t>(0.9 * elapsedMs / 10));
  EXPECT_LE(blocks, static_cast<uint64_t>(1.1 * elapsedMs / 10) + 2);
  EXPECT_LT(devices.sink->LongestGapMs(), 250);
  EXPECT_GT(devices.sink->Audible(), blocks / 2);
  EXPECT_LT(slowestAnswerMs, kAnswerLimitMs);

  // Packets that came too late for their turn were concealed.
  const Snapshot snapshot = bridge.GetSnapshot();
  const uint64_t concealed = trace.Count("plc = <");
  EXPECT_GT(concealed, 0u);

  // The figures the engine reports, each report covering the interval since the one before: averaged over the
  // run, the loss of what the bridge sent within 5 points of what it dropped less what it duplicated (a
  // duplicate counts as a packet received; one 5 s interval of 10 % random loss spreads by about 2 points), and
  // the interarrival jitter of a delay drawn evenly from 0..50 ms (a third of 50 ms on average) within 8..40 ms.
  // The first report of the window can cover an interval that began before the impaired audio did: it counts
  // only when it is the only one.
  std::vector<std::string> reports = soak::Events::Instance().All("audio_update_conditions");
  ASSERT_FALSE(reports.empty());
  if (reports.size() > 1) reports.erase(reports.begin());
  auto average = [&](const char* direction, const char* name) {
    double sum = 0;
    int count = 0;
    for (const std::string& report : reports) {
      const int value = soak::Attribute(report, direction, name);
      if (value < 0) continue;
      sum += value;
      ++count;
    }
    return count == 0 ? -1.0 : sum / count;
  };
  const double downstreamLoss = average("downstream", "loss");
  const double downstreamJitter = average("downstream", "jitter");
  const double upstreamLoss = average("upstream", "loss");
  const double upstreamJitter = average("upstream", "jitter");
  const double downstreamApplied =
      100.0 * (static_cast<double>(snapshot.sendCounts.dropped) - static_cast<double>(snapshot.sendCounts.duplicated)) /
      static_cast<double>(std::max<uint64_t>(snapshot.sendCounts.passed, 1));
  EXPECT_NEAR(downstreamLoss, downstreamApplied, 5) << reports.back();
  EXPECT_GE(downstreamJitter, 8) << reports.back();
  EXPECT_LE(downstreamJitter, 40) << reports.back();

  // The bridge's own record of what arrived from the engine: about a tenth missing.
  uint64_t clientPackets = 0;
  int64_t clientLost = 0;
  for (uint32_t ssrc : snapshot.ClientSsrcs()) {
    clientPackets += snapshot.rtp.at(ssrc).packets;
    clientLost += snapshot.rtp.at(ssrc).Lost();
  }
  const double upstreamApplied = 100.0 * static_cast<double>(snapshot.receiveCounts.dropped) /
                                 static_cast<double>(std::max<uint64_t>(snapshot.receiveCounts.passed, 1));

  std::printf(
      "soak %d s: playout blocks %llu (expected %.0f), longest gap %lld ms, audible %llu, slowest control answer "
      "%lld ms\n"
      "  downstream: bridge dropped %llu of %llu (%.1f %%, %.1f %% less its duplicates), engine reports loss %.1f %%, jitter %.1f ms (averages of %zu "
      "reports), concealed %llu packets\n"
      "  upstream: bridge dropped %.1f %%, received %llu RTP packets (%lld lost after duplicates), engine reports "
      "loss %.1f %%, jitter %.1f ms\n",
      seconds, static_cast<unsigned long long>(blocks), elapsedMs / 10,
      static_cast<long long>(devices.sink->LongestGapMs()), static_cast<unsigned long long>(devices.sink->Audible()),
      static_cast<long long>(slowestAnswerMs), static_cast<unsigned long long>(snapshot.sendCounts.dropped),
      static_cast<unsigned long long>(snapshot.sendCounts.passed),
      100.0 * static_cast<double>(snapshot.sendCounts.dropped) /
          static_cast<double>(std::max<uint64_t>(snapshot.sendCounts.passed, 1)),
      downstreamApplied, downstreamLoss, downstreamJitter, reports.size(), static_cast<unsigned long long>(concealed), upstreamApplied,
      static_cast<unsigned long long>(clientPackets), static_cast<long long>(clientLost), upstreamLoss,
      upstreamJitter);

  // Still connected at the end: the disconnect tears the session down.
  EXPECT_EQ(trace.Count("RTSP error"), 0u);
  EXPECT_TRUE(AudioDisconnect()) << soak::LastError();
  EXPECT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.CountRequests("TEARDOWN") == 1; }));
  AudioSetCallback(nullptr);
}

}  // namespace
