// A whole call through the host interface on a lossy network: loss, jitter, reordering and duplicates both
// ways for a while (NQSOAKSECONDS, 10 s by default; scripts/soak runs it for minutes), with the figures the
// engine reports checked against what the test bridge did.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SoakSupport.h"
#include "TestBridge.h"
#include "common/TestSupport.h"

namespace {

using nq::testbridge::Impairment;
using nq::testbridge::ImpairmentCounts;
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

// Every conditions report with what the bridge had done by the moment it reached the host, and the loss the
// bridge's reports had given of each of the engine's streams ("rx_loss" events, which come through the same
// queue in order). A report's downstream loss is the mean of what the bridge's latest report said of the
// engine's stream and what the engine measured of the bridge's stream since its report before, so the counts
// at two reports say what the bridge did to the packets of that same interval. Held while the bridge lives.
class ConditionsLog {
 public:
  struct Entry {
    std::string xml;
    ImpairmentCounts sent;            // of the bridge's send impairment
    std::map<uint32_t, int> rxLoss;  // stream id -> the latest "rx_loss"
  };

  explicit ConditionsLog(const TestBridge& bridge) {
    std::lock_guard<std::mutex> lock(mutex_);
    bridge_ = &bridge;
    entries_.clear();
    rxLoss_.clear();
  }
  ~ConditionsLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    bridge_ = nullptr;
  }
  ConditionsLog(const ConditionsLog&) = delete;
  ConditionsLog& operator=(const ConditionsLog&) = delete;

  // The host's callback: every event is kept by soak::Events as well.
  static void Callback(const char* name, const char* xml) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (std::strcmp(name, "rx_loss") == 0) {
        const char* id = std::strstr(xml, " id=\"");
        const char* loss = std::strstr(xml, "<rx_loss>");
        if (id != nullptr && loss != nullptr)
          rxLoss_[static_cast<uint32_t>(std::strtoul(id + 5, nullptr, 10))] = std::atoi(loss + 9);
      } else if (std::strcmp(name, "audio_update_conditions") == 0 && bridge_ != nullptr) {
        entries_.push_back({xml, bridge_->GetSnapshot().sendCounts, rxLoss_});
      }
    }
    soak::Events::Callback(name, xml);
  }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
  }
  std::vector<Entry> Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  static inline std::mutex mutex_;
  static inline const TestBridge* bridge_ = nullptr;
  static inline std::vector<Entry> entries_;
  static inline std::map<uint32_t, int> rxLoss_;
};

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
  ConditionsLog conditions(bridge);

  AudioSetCallback(&ConditionsLog::Callback);
  soak::DisconnectAtEnd disconnect;
  ASSERT_TRUE(AudioConnect(bridge.Url().c_str(), "udp", "", "Soak Site", "soak@example.org", "", "", 0, false))
      << soak::LastError();
  ASSERT_TRUE(soak::SelectDevices()) << soak::LastError();
  ASSERT_TRUE(nqtest::WaitUntil([&] { return devices.sink->Audible() > 20; }, 15000)) << "no audio came back";

  devices.sink->Restart();
  soak::Events::Instance().Clear();
  conditions.Clear();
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

  // The figures the engine reports, each covering the interval since the report before it, averaged over
  // the reports of the run after the first (which only marks where the second one's interval begins; a run
  // ends after the next report when it saw only one). The downstream loss lies within 5 points of what each
  // report should say, averaged: the mean of what the bridge's latest report said of the engine's stream and
  // what the bridge dropped, less what it duplicated (a duplicate counts as a packet received), of the packets
  // it sent in that interval (a report reaches the host a little after its interval ends, and the engine
  // rounds down). The interarrival jitter of a delay drawn evenly from 0..50 ms (a third of 50 ms on average)
  // lies within 8..40 ms.
  ASSERT_TRUE(nqtest::WaitUntil([&] { return conditions.Entries().size() >= 2; }, 15000))
      << "fewer than two conditions reports";
  const std::vector<ConditionsLog::Entry> entries = conditions.Entries();
  std::vector<std::string> reports;
  for (size_t i = 1; i < entries.size(); ++i) reports.push_back(entries[i].xml);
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
  const std::vector<uint32_t> clientSsrcs = snapshot.ClientSsrcs();
  ASSERT_EQ(clientSsrcs.size(), 1u);
  double expectedSum = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    const ImpairmentCounts& before = entries[i - 1].sent;
    const ImpairmentCounts& after = entries[i].sent;
    const double lost = static_cast<double>(after.dropped - before.dropped) -
                        static_cast<double>(after.duplicated - before.duplicated);
    const double measured = 100.0 * lost / static_cast<double>(std::max<uint64_t>(after.passed - before.passed, 1));
    // A loss the bridge has not reported yet is left out of the engine's mean.
    const auto said = entries[i].rxLoss.find(clientSsrcs.front());
    expectedSum += said == entries[i].rxLoss.end() || said->second < 0 ? measured : (said->second + measured) / 2;
  }
  const double downstreamExpected = expectedSum / static_cast<double>(entries.size() - 1);
  EXPECT_NEAR(downstreamLoss, downstreamExpected, 5) << reports.back();
  EXPECT_GE(downstreamJitter, 8) << reports.back();
  EXPECT_LE(downstreamJitter, 40) << reports.back();

  // The bridge's own record of what arrived from the engine: about a tenth missing.
  uint64_t clientPackets = 0;
  int64_t clientLost = 0;
  for (uint32_t ssrc : clientSsrcs) {
    clientPackets += snapshot.rtp.at(ssrc).packets;
    clientLost += snapshot.rtp.at(ssrc).Lost();
  }
  const double upstreamApplied = 100.0 * static_cast<double>(snapshot.receiveCounts.dropped) /
                                 static_cast<double>(std::max<uint64_t>(snapshot.receiveCounts.passed, 1));

  std::printf(
      "soak %d s: playout blocks %llu (expected %.0f), longest gap %lld ms, audible %llu, slowest control answer "
      "%lld ms\n"
      "  downstream: bridge dropped %llu of %llu (%.1f %%), engine reports loss %.1f %% (expected %.1f %%), jitter %.1f ms (averages of %zu "
      "reports), concealed %llu packets\n"
      "  upstream: bridge dropped %.1f %%, received %llu RTP packets (%lld lost after duplicates), engine reports "
      "loss %.1f %%, jitter %.1f ms\n",
      seconds, static_cast<unsigned long long>(blocks), elapsedMs / 10,
      static_cast<long long>(devices.sink->LongestGapMs()), static_cast<unsigned long long>(devices.sink->Audible()),
      static_cast<long long>(slowestAnswerMs), static_cast<unsigned long long>(snapshot.sendCounts.dropped),
      static_cast<unsigned long long>(snapshot.sendCounts.passed),
      100.0 * static_cast<double>(snapshot.sendCounts.dropped) /
          static_cast<double>(std::max<uint64_t>(snapshot.sendCounts.passed, 1)),
      downstreamLoss, downstreamExpected, downstreamJitter, reports.size(), static_cast<unsigned long long>(concealed), upstreamApplied,
      static_cast<unsigned long long>(clientPackets), static_cast<long long>(clientLost), upstreamLoss,
      upstreamJitter);

  // Still connected at the end: the disconnect tears the session down.
  EXPECT_EQ(trace.Count("RTSP error"), 0u);
  EXPECT_TRUE(AudioDisconnect()) << soak::LastError();
  EXPECT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.CountRequests("TEARDOWN") == 1; }));
  AudioSetCallback(nullptr);
}

}  // namespace
