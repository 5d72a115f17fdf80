// The test bridge's impairments as scenarios: packets offered every 20 ms, what leaves and when.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Impairer.h"

using nq::testbridge::Impairer;
using nq::testbridge::Impairment;
using nq::testbridge::ImpairmentCounts;
using nq::testbridge::MediaPacket;

namespace {

struct Departure {
  int packet;
  int64_t atMs;
};

// Offers packets 0..count-1 at 0, 20, 40 ... ms and collects what leaves, taking due packets every ms
// up to a second after the last offer.
std::vector<Departure> Offered(const Impairment& impairment, int count, ImpairmentCounts& counts, uint32_t seed = 1) {
  Impairer impairer(seed);
  impairer.Set(impairment);
  std::vector<Departure> out;
  const int64_t endMs = 20LL * count + 1000;
  for (int64_t now = 0; now <= endMs; ++now) {
    if (now % 20 == 0 && now / 20 < count) {
      MediaPacket packet;
      packet.bytes = {static_cast<uint8_t>(now / 20 >> 8), static_cast<uint8_t>(now / 20)};
      impairer.Offer(packet, now, counts);
    }
    for (const MediaPacket& packet : impairer.TakeDue(now)) out.push_back({(packet.bytes[0] << 8) | packet.bytes[1], now});
  }
  return out;
}

std::string Script(const std::vector<Departure>& departures) {
  std::string text;
  for (const Departure& d : departures) text += (text.empty() ? "" : " ") + std::to_string(d.packet) + "@" + std::to_string(d.atMs);
  return text;
}

}  // namespace

TEST(TestBridgeImpairer, DeterministicScenarios) {
  struct Case {
    const char* name;
    Impairment impairment;
    int count;
    const char* expected;
  };
  Impairment none;
  Impairment delay;
  delay.delayMs = 50;
  Impairment duplicate;
  duplicate.duplicatePercent = 100;
  Impairment reorder;
  reorder.reorderPercent = 100;
  Impairment loss;
  loss.lossPercent = 100;
  Impairment reorderDelayed = reorder;
  reorderDelayed.delayMs = 30;
  const std::vector<Case> cases = {
      {"none", none, 4, "0@0 1@20 2@40 3@60"},
      {"delay", delay, 3, "0@50 1@70 2@90"},
      {"duplicate", duplicate, 2, "0@0 0@0 1@20 1@20"},
      // Each held packet follows the next one; the last has nothing to follow and leaves after the hold limit.
      {"reorder", reorder, 5, "1@20 0@20 3@60 2@60 4@180"},
      {"reorder after delay", reorderDelayed, 2, "1@50 0@50"},
      {"loss", loss, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImpairmentCounts counts;
    EXPECT_EQ(Script(Offered(c.impairment, c.count, counts)), c.expected);
    EXPECT_EQ(counts.passed, static_cast<uint64_t>(c.count));
  }
}

// Random loss and bursts lose about what they are set to, bursts in runs of their length; jitter
// delays each packet within its bound and reorders some; nothing is lost or made up on the way.
TEST(TestBridgeImpairer, RandomScenarios) {
  constexpr int kPackets = 10000;
  {
    Impairment loss;
    loss.lossPercent = 10;
    ImpairmentCounts counts;
    const auto out = Offered(loss, kPackets, counts);
    EXPECT_EQ(out.size() + counts.dropped, static_cast<size_t>(kPackets));
    EXPECT_NEAR(static_cast<double>(counts.dropped) / kPackets, 0.10, 0.015);
  }
  {
    Impairment burst;
    burst.burstStartPercent = 2;
    burst.burstLength = 5;
    ImpairmentCounts counts;
    const auto out = Offered(burst, kPackets, counts);
    EXPECT_EQ(out.size() + counts.dropped, static_cast<size_t>(kPackets));
    // Each burst takes 5 packets; a burst starts on 2% of the others: 0.1 / 1.08 of all are lost.
    EXPECT_NEAR(static_cast<double>(counts.dropped) / kPackets, 0.1 / 1.08, 0.02);
    // Every gap between packets that got through is a whole number of bursts long.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ((out[i].packet - out[i - 1].packet - 1) % 5, 0) << i;
  }
  {
    Impairment jitter;
    jitter.delayMs = 10;
    jitter.jitterMs = 50;
    jitter.duplicatePercent = 5;
    ImpairmentCounts counts;
    const auto out = Offered(jitter, kPackets, counts);
    EXPECT_EQ(out.size(), kPackets + counts.duplicated);
    EXPECT_NEAR(static_cast<double>(counts.duplicated) / kPackets, 0.05, 0.01);
    int reordered = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      const int64_t delay = out[i].atMs - 20LL * out[i].packet;
      EXPECT_GE(delay, 10);
      EXPECT_LE(delay, 60);
      if (i > 0 && out[i].packet < out[i - 1].packet) ++reordered;
    }
    EXPECT_GT(reordered, kPackets / 10);
  }
}
