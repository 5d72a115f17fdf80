// Statistics meters: reporter unknowns, byte averages, quality bars, loss samples and the pacer.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "rtp/rtp_Reporter.h"
#include "rtp/TraceCapture.h"

namespace {

// Sets only SSRC, fraction lost, extended highest sequence and jitter; every other field keeps its
// default. Write serialises the block, so AddBlock parses wire-format bytes.
rtp_ReportBlockBytes MakeBlock(uint32_t ssrc, uint8_t fraction, uint32_t extendedHighest, uint32_t jitter) {
  rtp_ReportBlock block;
  block.ssrc = ssrc;
  block.fractionLost = fraction;
  block.extendedHighest = extendedHighest;
  block.jitter = jitter;
  return block.Write();
}

// The first block has extended highest 0, so loss and jitter stay at -1, meaning unknown. The
// second block raises it to 100: loss is 128 / 255 = 50.196 % and jitter is 900 / 90 = 10. A block
// with the same extended highest reverts loss to unknown, while 101 gives 255 / 255 = 100 %.
// AddBlock returns the block's SSRC, and every block is counted, four here. A first block with a
// nonzero extended highest gives values at once.
TEST(rtp_Reporter, UnknownUntilTheReporteeSendsSomethingNew) {
  rtp_Reporter reporter;
  EXPECT_EQ(reporter.GetLoss(), -1.0f);
  EXPECT_EQ(reporter.GetJitter(), -1.0f);

  EXPECT_EQ(reporter.AddBlock(MakeBlock(42, 128, 0, 900).data()), 42u);
  EXPECT_EQ(reporter.GetLoss(), -1.0f);  // one block, extended highest 0
  EXPECT_EQ(reporter.GetJitter(), -1.0f);

  reporter.AddBlock(MakeBlock(42, 128, 100, 900).data());
  EXPECT_NEAR(reporter.GetLoss(), 50.196f, 0.001f);
  EXPECT_FLOAT_EQ(reporter.GetJitter(), 10.0f);

  reporter.AddBlock(MakeBlock(42, 255, 100, 0).data());  // nothing new between the two reports
  EXPECT_EQ(reporter.GetLoss(), -1.0f);
  reporter.AddBlock(MakeBlock(42, 255, 101, 0).data());
  EXPECT_FLOAT_EQ(reporter.GetLoss(), 100.0f);
  EXPECT_EQ(reporter.GetBlockCount(), 4u);

  rtp_Reporter single;
  single.AddBlock(MakeBlock(1, 0, 5, 90).data());
  EXPECT_FLOAT_EQ(single.GetLoss(), 0.0f);
  EXPECT_FLOAT_EQ(single.GetJitter(), 1.0f);
}

// Add returns the running total. The average moves by one sixteenth toward each amount: 160 / 16 =
// 10, then (10 × 15 + 160) / 16. GetDelta returns the bytes added since its previous call and
// restarts from zero. The 64-bit total does not wrap after two adds of 0xFFFFFFFF.
TEST(rtp_Bytes, TotalAverageAndDelta) {
  rtp_Bytes bytes;
  EXPECT_EQ(bytes.Add(160), 160u);
  EXPECT_DOUBLE_EQ(bytes.GetAverage(), 10.0);
  bytes.Add(160);
  EXPECT_DOUBLE_EQ(bytes.GetAverage(), (10.0 * 15 + 160) / 16);
  EXPECT_EQ(bytes.GetDelta(), 320u);
  EXPECT_EQ(bytes.GetDelta(), 0u);
  bytes.Add(0xFFFFFFFFu);
  bytes.Add(0xFFFFFFFFu);
  EXPECT_EQ(bytes.GetTotal(), 320u + 2 * 0xFFFFFFFFull);  // 64-bit total
  bytes.Reset();
  EXPECT_EQ(bytes.GetTotal(), 0u);
  EXPECT_EQ(bytes.GetDelta(), 0u);
  EXPECT_EQ(bytes.GetAverage(), 0.0);
}

TEST(rtp_Rtt, BarsTable) {
  struct Case {
    uint32_t lowest;  // set first
    uint32_t rtt;     // then this
    float loss;
    int bars;
  } cases[] = {
      {100, 100, 0, 5},      {100, 100, 5, 3},      {100, 100, 20, 1},     {100, 100, 20.5f, 0},
      {100, 100, 15, 2},     {100, 100, 9, 3},      {100, 100, 4, 4},      {100, 100, 0.1f, 4},
      {100, 320, 0, 5},      {100, 321, 0, 4},      {100, 521, 0, 3},      {100, 721, 0, 2},
      {100, 921, 0, 1},      {100, 1120, 0, 1},     {100, 1121, 0, 0},     {0, 200, 0, 5},
  };
  // Each case uses a fresh rtp_Rtt, so the first SetRtt fixes the lowest RTT before the measured
  // one. Loss bars step at 0, 4, 9, 15, 20 and 20.5 %. Latency bars step at 220, 420, 620, 820 and
  // 1020 ms above the lowest. The result is the smaller of the two.
  for (const Case& c : cases) {
    rtp_Rtt rtt;
    rtt.SetRtt(c.lowest);
    rtt.SetRtt(c.rtt);
    EXPECT_EQ(rtt.GetBars(c.loss), c.bars) << c.lowest << " " << c.rtt << " " << c.loss;
  }
  // With no RTT set, the result is 0 bars whatever the loss.
  rtp_Rtt unknown;
  EXPECT_EQ(unknown.GetBars(0), 0);
}

// The trace line is written only when the result is below five bars. It gives both bar counts, the
// loss, the RTT and the lowest RTT.
TEST(rtp_Rtt, TracesOnlyBelowFiveBars) {
  TraceCapture trace;
  rtp_Rtt rtt;
  rtt.SetRtt(100);
  EXPECT_EQ(rtt.GetBars(0), 5);
  EXPECT_EQ(trace.Text(), "");
  EXPECT_EQ(rtt.GetBars(5), 3);
  EXPECT_TRUE(trace.Has("[loss_bars = 3][loss = 5][latency_bars = 5][rtt = 100][lowest_reported_rtt = 100]"))
      << trace.Text();
}

// Latency is half the RTT, 120 gives 60, and it is -1 while unknown. The lowest RTT keeps 120
// after a larger 300. Reset returns both values to kUnknown.
TEST(rtp_Rtt, LatencyAndLowest) {
  rtp_Rtt rtt;
  EXPECT_EQ(rtt.GetLatency(), -1);
  rtt.SetRtt(120);
  EXPECT_EQ(rtt.GetLatency(), 60);
  rtt.SetRtt(300);
  EXPECT_EQ(rtt.GetLowestRtt(), 120u);
  rtt.Reset();
  EXPECT_EQ(rtt.GetRtt(), rtp_Rtt::kUnknown);
  EXPECT_EQ(rtt.GetLowestRtt(), rtp_Rtt::kUnknown);
}

// Update compares the counts with the last stored sample and returns lost / expected as a
// percentage. A peek returns the figure without storing the counts. From (100, 100), the pair
// (110, 105) gives 5 of 10 = 50 %. With no new expected packets the result is 0, and negative loss
// from duplicates is 0. Counts wrap at 32 bits: 0xFFFFFFF0 to 0x10 is 32 expected and 24 received,
// 25 %. Reset returns to a zero baseline: (4, 3) gives 25 %.
TEST(rtp_Loss, IntervalsAndPeek) {
  rtp_Loss loss;
  EXPECT_DOUBLE_EQ(loss.Update(100, 100, false), 0.0);
  EXPECT_DOUBLE_EQ(loss.Update(110, 100, true), 100.0);
  EXPECT_DOUBLE_EQ(loss.Update(110, 105, true), 50.0);  // the peek kept (100, 100)
  EXPECT_DOUBLE_EQ(loss.Update(110, 105, false), 50.0);
  EXPECT_DOUBLE_EQ(loss.GetLoss(), 50.0);
  EXPECT_DOUBLE_EQ(loss.Update(110, 106, false), 0.0);  // same expected count
  EXPECT_DOUBLE_EQ(loss.Update(120, 125, false), 0.0);  // duplicates: negative loss is 0
  loss.Update(0xFFFFFFF0u, 0xFFFFFFF0u, false);
  EXPECT_DOUBLE_EQ(loss.Update(0x10, 0x08, false), 25.0);  // counters wrap as 32-bit values
  loss.Reset();
  EXPECT_DOUBLE_EQ(loss.GetLoss(), 0.0);
  EXPECT_DOUBLE_EQ(loss.Update(4, 3, false), 25.0);
}

// Deadlines are in microseconds. Without a positive bit rate, Consume changes nothing and CanSend
// is false. Consume pulls a deadline older than 20 ms up to now - 20000, then adds the truncated
// time of the bytes. At 8 units, 1000 bytes add 976562 us, but the deadline is capped at 200 ms
// ahead. CanSend is true only strictly after the deadline.
TEST(rtp_Bandwidth, PacingTruncatesInUnitsOf1024) {
  rtp_Bandwidth pacer;
  const uint64_t now = 5000000;
  pacer.Consume(1000, now);
  EXPECT_EQ(pacer.GetDeadline(), 0u);  // no bit rate: nothing happens
  EXPECT_FALSE(pacer.CanSend(now));

  pacer.SetBitrate(64000);
  pacer.Consume(0, now);
  EXPECT_EQ(pacer.GetDeadline(), now - 20000);  // brought into the window
  EXPECT_TRUE(pacer.CanSend(now));
  pacer.Consume(172, now);
  EXPECT_EQ(pacer.GetDeadline(), now - 20000 + 20);  // 172 x 8000 / 65536 = 20.99 (64000 x 1024 bit/s)
  pacer.Consume(0, now);
  EXPECT_EQ(pacer.GetDeadline(), now - 20000 + 20);  // inside the window: unchanged

  // The advance is bytes x 8000 / (bit rate x 1.024) microseconds: the time the bytes take at the bit rate
  // counted in units of 1024 bit/s (8000 units are 8192000 bit/s, at which 1000 bytes take 976 us).
  pacer.SetBitrate(8000);
  pacer.Consume(1000, now);
  EXPECT_EQ(pacer.GetDeadline(), now - 20000 + 20 + 976);
  pacer.SetBitrate(8);
  pacer.Consume(1000, now);
  EXPECT_EQ(pacer.GetDeadline(), now - 20000 + 20 + 976 + 976562);
  EXPECT_FALSE(pacer.CanSend(now));
  pacer.Consume(0, now);
  EXPECT_EQ(pacer.GetDeadline(), now + 200000);  // at most 200 ms ahead
  EXPECT_FALSE(pacer.CanSend(now + 200000));
  EXPECT_TRUE(pacer.CanSend(now + 200001));

  pacer.SetBitrate(0);
  EXPECT_FALSE(pacer.CanSend(now + 10000000));
  pacer.SetBitrate(-5);
  pacer.Consume(100, now);
  EXPECT_FALSE(pacer.CanSend(now + 10000000));
}

}  // namespace
