// Sources: sequence tracking with probation, wrap, jumps and duplicates; jitter from arrival patterns;
// report blocks after loss; sampled loss, activity and the round-trip estimate on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "rtp/RtcpFormat.h"
#include "rtp/TraceCapture.h"
#include "rtp/rtp_Source.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nq::platform::ScopedManualClock;

constexpr uint32_t kSsrc = 9;

Bytes RtpPacket(uint16_t sequence, uint32_t timestamp, int payloadType = 8) {
  Bytes packet(172, 0);
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>(payloadType);
  packet[2] = static_cast<uint8_t>(sequence >> 8);
  packet[3] = static_cast<uint8_t>(sequence);
  packet[4] = static_cast<uint8_t>(timestamp >> 24);
  packet[5] = static_cast<uint8_t>(timestamp >> 16);
  packet[6] = static_cast<uint8_t>(timestamp >> 8);
  packet[7] = static_cast<uint8_t>(timestamp);
  return packet;
}

// Timestamps distinct per sequence number, so every packet is a new frame.
void Receive(rtp_Source& source, uint16_t sequence, uint32_t timestamp) {
  const Bytes packet = RtpPacket(sequence, timestamp);
  source.UpdateSequence(packet.data(), static_cast<uint32_t>(packet.size()), 0);
}
void Receive(rtp_Source& source, uint16_t sequence) { Receive(source, sequence, sequence + 1000u); }

Bytes ReportBlock(rtp_Source& source, bool peek = false) {
  Bytes out;
  EXPECT_TRUE(source.FormatReportBlock(out, peek));
  return out;
}

struct Step {
  uint16_t sequence;
  const char* trace;  // a part of the line written, or null for none
  uint32_t received;
  uint32_t base;      // 65536 and above: not synchronised
  bool valid;
  int64_t lost;       // cumulative loss (expected - received) of the report block; unused before synchronisation
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

constexpr uint32_t kUnsynced = 65537;
constexpr int64_t kNoBlock = 0;

TEST(rtp_Source, SequenceTracking) {
  const Scenario scenarios[] = {
      {"probation; the packet that completes it is the base and is counted: a lossless stream loses nothing",
       {{100, "SSRC 9: unsynchronized", 1, kUnsynced, false, kNoBlock},
        {101, nullptr, 1, 101, true, 0},
        {102, nullptr, 2, 101, true, 0},
        {103, nullptr, 3, 101, true, 0}}},
      {"a gap during probation starts it again",
       {{100, "unsynchronized", 1, kUnsynced, false, kNoBlock},
        {102, "SSRC 9: unsynchronized", 2, kUnsynced, false, kNoBlock},
        {103, nullptr, 1, 103, true, 0}}},
      {"65535 is never followed during probation",
       {{65535, "unsynchronized", 1, kUnsynced, false, kNoBlock},
        {0, "unsynchronized", 2, kUnsynced, false, kNoBlock},
        {1, nullptr, 1, 1, true, 0}}},
      {"a gap is counted as loss",
       {{9, "unsynchronized", 1, kUnsynced, false, kNoBlock},
        {10, nullptr, 1, 10, true, 0},
        {20, "SSRC 9: lost 9 packets", 2, 10, true, 9},
        {21, nullptr, 3, 10, true, 9}}},
      {"wrap",
       {{65534, "unsynchronized", 1, kUnsynced, false, kNoBlock},
        {65535, nullptr, 1, 65535, true, 0},
        {0, "SSRC 9: SEQ cycles=65536", 2, 65535, true, 0},
        {1, nullptr, 3, 65535, true, 0}}},
      {"a large jump confirmed by the next packet restarts the count with that packet counted",
       {{999, "unsynchronized", 1, kUnsynced, false, kNoBlock},
        {1000, nullptr, 1, 1000, true, 0},
        {5000, "SSRC 9: SEQ invalid", 2, 1000, false, -1},
        {5001, "SSRC 9: SEQ reset", 1, 5001, true, 0},
        {5002, nullptr, 2, 5001, true, 0}}},
      {"an unconfirmed jump stays pending",
       {{999, "unsynchronized", 1, kUnsynced, false, kNoBlock},
        {1000, nullptr, 1, 1000, true, 0},
        {5000, "SEQ invalid", 2, 1000, false, -1},
        {1001, nullptr, 3, 1000, false, -1},
        {7000, "SEQ invalid", 4, 1000, false, -2}}},
      {"duplicates and late packets are counted",
       {{100, "unsynchronized", 1, kUnsynced, false, kNoBlock},
        {101, nullptr, 1, 101, true, 0},
        {102, nullptr, 2, 101, true, 0},
        {102, nullptr, 3, 101, true, -1},
        {52, "SSRC 9: duplicate or reordered packet", 4, 101, true, -2},
        {103, nullptr, 5, 101, true, -2}}},
  };
  for (const Scenario& scenario : scenarios) {
    rtp_Source source(kSsrc);
    EXPECT_FALSE(source.IsValid());
    EXPECT_EQ(source.GetBaseSequence(), 65537u);
    EXPECT_EQ(source.GetMaxSequence(), 1);
    for (const Step& step : scenario.steps) {
      TraceCapture trace;
      Receive(source, step.sequence);
      const std::string where = std::string(scenario.name) + ", packet " + std::to_string(step.sequence);
      if (step.trace != nullptr) {
        EXPECT_TRUE(trace.Has(step.trace)) << where << ": " << trace.Text();
      } else {
        EXPECT_FALSE(trace.Has("SSRC 9")) << where << ": " << trace.Text();
      }
      EXPECT_EQ(source.GetReceived(), step.received) << where;
      EXPECT_EQ(source.GetBaseSequence(), step.base) << where;
      EXPECT_EQ(source.IsValid(), step.valid) << where;
      EXPECT_EQ(source.GetPayloadType(), 8) << where;
      Bytes block;
      EXPECT_EQ(source.FormatReportBlock(block, true), step.base < 65536) << where;
      if (step.base < 65536) {
        const rtp_ReportBlock read = rtp_ReportBlock::Read(block.data());
        EXPECT_EQ(read.cumulativeLost, step.lost) << where;
        // Peeked against an empty first sample: the fraction shows loss exactly when packets are missing.
        EXPECT_EQ(read.fractionLost != 0, step.lost > 0) << where;
      }
    }
  }
}

TEST(rtp_Source, TraceLevelsOfSequenceEvents) {
  rtp_Source source(kSsrc);
  Receive(source, 9);
  Receive(source, 10);
  TraceCapture trace(TRACE_DEBUG1);
  Receive(source, 20);    // loss: level 5
  Receive(source, 9000);  // jump: level 4
  EXPECT_FALSE(trace.Has("lost"));
  EXPECT_TRUE(trace.Has("SEQ invalid"));
}

TEST(rtp_Source, WrapExtendsTheHighestSequence) {
  rtp_Source source(0x0A0B0C0D);
  for (uint16_t sequence : {65534, 65535, 0}) Receive(source, sequence);
  EXPECT_EQ(source.GetCycles(), 65536u);
  const Bytes block = ReportBlock(source);
  EXPECT_EQ(Bytes(block.begin() + 8, block.begin() + 12), (Bytes{0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(source.GetExpected(), 2u);
}

TEST(rtp_Source, ShortPacketsAreIgnored) {
  ScopedManualClock clock;
  rtp_Source source(kSsrc);
  Receive(source, 1);
  clock->AdvanceMs(10000);
  const Bytes packet = RtpPacket(2, 5);
  for (uint32_t length : {0u, 4u, 11u}) source.UpdateSequence(packet.data(), length, 0);
  source.UpdateSequence(nullptr, 172, 0);
  EXPECT_EQ(source.GetReceived(), 1u);
  EXPECT_FALSE(source.IsAlive(10000));  // not even taken as activity

  source.OnSenderReport(packet.data(), 15);
  EXPECT_EQ(source.GetLsr(), 0u);
}

TEST(rtp_Source, JitterFromAKnownArrivalPattern) {
  ScopedManualClock clock;
  rtp_Source source(kSsrc);
  Receive(source, 1, 10);
  Receive(source, 2, 20);  // synchronised: the arrival clock starts here
  clock->AdvanceMs(500);
  Receive(source, 3, 30);  // within the first second: no jitter sample
  EXPECT_EQ(source.GetJitter(), 0.0);

  // Payload type 8 keeps its timestamps as 90 kHz units at this low frame rate.
  struct Arrival {
    uint32_t elapsedMs;  // since synchronisation
    uint32_t timestamp;
    double jitter;
  } arrivals[] = {
      {1100, 99000, 0.0},            // transit 0
      {1120, 99900, 56.25},          // transit 900: d = 900
      {1140, 101700, 52.734375},     // transit 900: d = 0
      {1160, 102600, 105.6884765625},  // transit 1800: d = 900
  };
  uint16_t sequence = 4;
  uint32_t now = 500;
  for (const Arrival& arrival : arrivals) {
    clock->AdvanceMs(arrival.elapsedMs - now);
    now = arrival.elapsedMs;
    Receive(source, sequence++, arrival.timestamp);
    EXPECT_DOUBLE_EQ(source.GetJitter(), arrival.jitter) << arrival.elapsedMs;
  }
  // A repeated timestamp is the same frame and no sample.
  clock->AdvanceMs(7);
  Receive(source, sequence++, 102600);
  EXPECT_DOUBLE_EQ(source.GetJitter(), 105.6884765625);
  const Bytes block = ReportBlock(source);
  EXPECT_EQ(Bytes(block.begin() + 12, block.begin() + 16), (Bytes{0, 0, 0, 105}));
}

TEST(rtp_Source, FastStreamsAreTimedOnThePayloadClock) {
  ScopedManualClock clock;
  rtp_Source source(kSsrc);
  // 50 PCMU frames per second (8 kHz, 160 samples each), arriving on time.
  auto send = [&](uint16_t sequence) {
    const Bytes packet = RtpPacket(sequence, sequence * 160u, 0);
    source.UpdateSequence(packet.data(), static_cast<uint32_t>(packet.size()), 0);
  };
  send(1);
  send(2);
  uint16_t sequence = 3;
  for (; sequence < 200; ++sequence) {
    clock->AdvanceMs(20);
    send(sequence);
  }
  const double settled = source.GetJitter();
  EXPECT_LT(settled, 1.0);  // arrivals match the payload clock

  clock->AdvanceMs(30);  // 10 ms late: 900 at 90 kHz
  send(sequence++);
  EXPECT_NEAR(source.GetJitter(), settled * 15 / 16 + 56.25, 1e-9);
}

// A sender's timestamps start anywhere: a stream on time shows no jitter from its first sample on, whatever
// its first timestamp.
TEST(rtp_Source, OnTimeStreamShowsNoJitterWhateverItsFirstTimestamp) {
  for (uint32_t first : {0u, 123456789u, 0x9ABCDEF0u, 0xFFFFFF00u}) {
    ScopedManualClock clock;
    rtp_Source source(kSsrc);
    double worst = 0;
    for (uint16_t sequence = 1; sequence < 150; ++sequence) {
      if (sequence > 2) clock->AdvanceMs(20);
      const Bytes packet = RtpPacket(sequence, first + sequence * 160u, 0);
      source.UpdateSequence(packet.data(), static_cast<uint32_t>(packet.size()), 0);
      worst = std::max(worst, source.GetJitter());
    }
    EXPECT_LT(worst, 1.0) << "first timestamp " << first;
  }
}

TEST(rtp_Source, PayloadDurationTable) {
  struct Case {
    int payloadType;
    uint32_t timestamp;
    uint32_t ts90;
  } cases[] = {
      {0, 160, 1800},         {96, 160, 1800},        {98, 160, 1800},         {122, 160, 1800},
      {84, 320, 1800},        {112, 320, 1800},       {8, 160, 160},           {127, 7, 7},
      {0, 0x10000000, 0x14000000},  // the product wraps in 32 bits before the shift
      {112, 0x10000000, 0x0A000000},
  };
  for (const Case& c : cases) EXPECT_EQ(GetPayloadDuration(c.payloadType, c.timestamp), c.ts90) << c.payloadType;
}

TEST(rtp_Source, ReportBlockAfterLoss) {
  ScopedManualClock clock;
  rtp_Source source(0x0A0B0C0D);
  Bytes out = {1, 2, 3};
  EXPECT_FALSE(source.FormatReportBlock(out, false));  // not synchronised: nothing written
  EXPECT_EQ(out, (Bytes{1, 2, 3}));

  for (uint16_t sequence : {1, 2, 3, 4, 5, 8}) Receive(source, sequence);  // base 2; 6 and 7 lost
  // SR with NTP time 0x11223344:55667788: LSR 0x33445566; half a second later DLSR 0x8000.
  Bytes sr(28, 0);
  sr[8] = 0x11, sr[9] = 0x22, sr[10] = 0x33, sr[11] = 0x44, sr[12] = 0x55, sr[13] = 0x66, sr[14] = 0x77, sr[15] = 0x88;
  source.OnSenderReport(sr.data(), static_cast<uint32_t>(sr.size()));
  clock->AdvanceMs(500);

  // Expected 7, received 5: lost 2, least significant byte first; 2 of 7 is 28.6 %, fraction 72.
  const Bytes expected = {0x0A, 0x0B, 0x0C, 0x0D, 0x02, 0x00, 0x00, 0x48, 0x00, 0x00, 0x00, 0x08,
                          0x00, 0x00, 0x00, 0x00, 0x33, 0x44, 0x55, 0x66, 0x00, 0x00, 0x80, 0x00};
  EXPECT_EQ(ReportBlock(source, true), expected);
  EXPECT_EQ(ReportBlock(source, true), expected);  // peeking keeps the previous sample
  EXPECT_EQ(ReportBlock(source), expected);

  Receive(source, 9);
  Receive(source, 11);  // 3 more expected, 2 received: 33.3 %, fraction 85
  Bytes block = ReportBlock(source);
  EXPECT_EQ(Bytes(block.begin() + 4, block.begin() + 12), (Bytes{0x03, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00, 0x0B}));
  block = ReportBlock(source);  // nothing new since the last report
  EXPECT_EQ(block[7], 0x00);
  EXPECT_EQ(block[4], 0x03);
}

TEST(rtp_Source, DuplicatesMakeTheCumulativeLossNegative) {
  rtp_Source source(1);
  for (uint16_t sequence : {1, 2, 3, 3, 3, 3}) Receive(source, sequence);  // expected 2, received 5
  const Bytes block = ReportBlock(source);
  EXPECT_EQ(Bytes(block.begin() + 4, block.begin() + 8), (Bytes{0xFD, 0xFF, 0xFF, 0x00}));
}

TEST(rtp_Source, SampledLossEveryTwoSeconds) {
  ScopedManualClock clock;
  rtp_Source source(1);
  source.SampleLoss();  // not synchronised: nothing to sample
  EXPECT_EQ(source.GetSampledLoss(), 0.0);

  for (uint16_t sequence : {1, 2, 3, 5}) Receive(source, sequence);  // expected 4, received 3
  clock->AdvanceMs(2000);
  source.SampleLoss();
  EXPECT_DOUBLE_EQ(source.GetSampledLoss(), 25.0);

  for (uint16_t sequence : {6, 7, 8, 9}) Receive(source, sequence);  // no loss since
  clock->AdvanceMs(1999);
  source.SampleLoss();
  EXPECT_DOUBLE_EQ(source.GetSampledLoss(), 25.0);
  clock->AdvanceMs(1);
  source.SampleLoss();
  EXPECT_DOUBLE_EQ(source.GetSampledLoss(), 0.0);
}

TEST(rtp_Source, AliveWhileDataOrControlArrives) {
  ScopedManualClock clock;
  rtp_Source source(1);
  struct Step {
    char event;       // 'd' data packet, 'c' control packet, '-' nothing
    int64_t advanceMs;  // then
    bool dataTimedOut, ctrlTimedOut, alive;
  } steps[] = {
      {'-', 9999, false, false, true},
      {'-', 1, true, true, false},
      {'c', 0, true, false, true},
      {'-', 6000, true, false, true},
      {'d', 4000, false, true, true},
      {'-', 5999, false, true, true},
      {'-', 1, true, true, false},
      {'d', 0, false, true, true},
  };
  uint16_t sequence = 1;
  for (const Step& step : steps) {
    if (step.event == 'd') Receive(source, sequence++);
    if (step.event == 'c') source.MarkCtrlActivity();
    clock->AdvanceMs(step.advanceMs);
    const std::string where = std::string(1, step.event) + " +" + std::to_string(step.advanceMs);
    EXPECT_EQ(source.IsDataTimedOut(10000), step.dataTimedOut) << where;
    EXPECT_EQ(source.IsCtrlTimedOut(10000), step.ctrlTimedOut) << where;
    EXPECT_EQ(source.IsAlive(10000), step.alive) << where;
  }
}

TEST(rtp_Source, RoundTripEstimate) {
  ScopedManualClock clock;  // wall time 2026-01-01 00:00:00 UTC: NTP middle word 0x37800000
  rtp_Source source(1);
  rtp_ReportBlock block;
  block.ssrc = 77;
  source.OnReportBlock(block.Write().data());  // LSR 0, as our own zero-time SRs come back: no sample
  EXPECT_EQ(source.GetSmoothedRtt(), 0.0f);
  EXPECT_EQ(source.GetRttDeviation(), 3.0f);

  // SR sent 150 ms before now, held 50 ms by the peer: 100 ms round trip (6554 / 65536 s).
  block.lsr = 0x37800000u - 9830;
  block.dlsr = 3276;
  source.OnReportBlock(block.Write().data());
  EXPECT_NEAR(source.GetSmoothedRtt(), 100.006 / 8, 0.001);
  EXPECT_NEAR(source.GetRttDeviation(), 3 + (100.006 - 3) / 4, 0.001);

  // An LSR from the future gives a sample floored at 0.
  block.lsr = 0x37800000u + 65536;
  block.dlsr = 0;
  const float before = source.GetSmoothedRtt();
  source.OnReportBlock(block.Write().data());
  EXPECT_NEAR(source.GetSmoothedRtt(), before * 7 / 8, 0.001);
}

}  // namespace
