// The RTP session against a test bridge whose media endpoint misbehaves: a firewalled control port,
// forged NAT replies from another port.
#include <gtest/gtest.h>

#include <memory>

#include "TestBridge.h"
#include "common/TestSupport.h"
#include "platform/Clock.h"
#include "rtp/NatMapper.h"
#include "rtp/RtpConnect.h"
#include "runtime/Mutex.h"

using nq::platform::ScopedManualClock;
using nq::testbridge::Options;
using nq::testbridge::Snapshot;
using nq::testbridge::TestBridge;

// A UDP connect whose control channel never maps (its port firewalled, or answered only by a forger on
// another port) asks each channel only as its mapper's schedule says: the data channel once (answered at
// once, it asks no more), the control channel every 500 ms until its mapper dies at 10 s: 21 MAPs over the
// whole attempt, as few as when nothing answers at all. A data reply must not wake the mapping loop into
// sending both MAPs again. The clock moves only in small steps, so a request beyond the schedule shows in
// the counts.
TEST(TestBridgeMisbehaviour, MappingAControlChannelThatNeverAnswersFollowsTheSchedule) {
  struct Case {
    const char* name;
    bool firewall;
    bool forge;
  };
  for (const Case& c : {Case{"control port firewalled", true, false}, Case{"forged control replies", true, true}}) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    Options options;
    options.firewallUdpControl = c.firewall;
    options.forgeUdpControlReplies = c.forge;
    options.source = nq::testbridge::MediaSource::None;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();

    auto race = std::make_unique<nq::RtpConnect>();
    ASSERT_TRUE(race->Initialize("udp", 0));
    {
      nqtest::ClockDriver driver(clock.clock(), 20);
      race->Connect("", bridge.UdpLocator(), "", "", "", "4711", false, 0, 2, nullptr);
      ASSERT_TRUE(nqtest::WaitUntil([&] { return race->connected_point.Wait(0); }, 60000));
    }
    {
      SingleLock lock(&race->state_mutex);
      EXPECT_FALSE(race->success);
    }
    race.reset();

    // Expired (nothing heard on it), the control channel asks at once and then every 500 ms until its
    // mapper dies at 10 s. A slow bridge thread (a loaded machine) may let the data channel's first answer
    // come a few periods of the moving clock late, a data MAP each, and hold the session thread back past
    // some of the control channel's turns: the bounds leave room for that and still catch a MAP sent on every reply.
    constexpr uint64_t kCtrlMaps = NatMapper::kExpiredDeathMs / NatMapper::kExpiredRequestPeriodMs + 1;
    const Snapshot s = bridge.GetSnapshot();
    EXPECT_GE(s.dataMaps, 1u) << bridge.Summary();
    EXPECT_LE(s.dataMaps, 6u) << bridge.Summary();
    EXPECT_GE(s.ctrlMaps, 2u) << bridge.Summary();
    EXPECT_LE(s.ctrlMaps, kCtrlMaps) << bridge.Summary();
    EXPECT_EQ(s.forgedReplies, c.forge ? s.ctrlMaps : 0u);
  }
}
