// NAT mappers driven by the manual clock: request timing, expiry, death, replies and the data round trip.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "rtp/NatMapper.h"
#include "rtp/NatPacket.h"
#include "rtp/TraceCapture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nq::platform::ScopedManualClock;

Bytes DataReply(const char* word, uint16_t sequence) {
  Bytes out(FormatDataNatPacket(nullptr, 0, word, sequence));
  FormatDataNatPacket(out.data(), static_cast<uint32_t>(out.size()), word, sequence);
  return out;
}

Bytes CtrlReply(const std::string& word) {
  Bytes out(FormatCtrlNatPacket(nullptr, 0, word));
  FormatCtrlNatPacket(out.data(), static_cast<uint32_t>(out.size()), word);
  return out;
}

Bytes Media() {
  Bytes rtp(172, 0);
  rtp[0] = 0x80;
  rtp[1] = 0;
  return rtp;
}

bool Feed(NatMapper& mapper, const Bytes& packet) {
  return mapper.ProcessReply(packet.data(), static_cast<uint32_t>(packet.size()));
}

TEST(NatMapper, NewMapperIsDueAndDiesAfterTenSecondsWithoutReply) {
  ScopedManualClock clock;
  DataNatMapper mapper;
  EXPECT_FALSE(mapper.IsMapped());
  EXPECT_TRUE(mapper.GetMode());
  EXPECT_EQ(mapper.TimeUntilSend(), 0);
  EXPECT_TRUE(mapper.IsExpired());
  EXPECT_EQ(mapper.GetRoundTripTime(), -1);
  EXPECT_EQ(mapper.GetMaxDepartures(), 16);
  clock->AdvanceMs(9999);
  EXPECT_FALSE(mapper.HasDied());
  clock->AdvanceMs(1);
  EXPECT_TRUE(mapper.HasDied());
}

// One scripted step: advance the clock, then deliver something (or nothing), then check the state.
struct Step {
  int64_t advanceMs;
  const char* event;  // "sent", "media", "ack map", "nack map", "ack demap", "nack demap", "map", ""
  int32_t untilSend;
  bool expired;
  bool died;
  bool mapMode;
};

void RunScript(NatMapper& mapper, ScopedManualClock& clock, bool ctrl, const std::vector<Step>& steps) {
  int line = 0;
  for (const Step& step : steps) {
    ++line;
    clock->AdvanceMs(step.advanceMs);
    const std::string event = step.event;
    if (event == "sent") {
      mapper.OnSent(static_cast<uint16_t>(line));
    } else if (event == "media") {
      EXPECT_FALSE(Feed(mapper, Media())) << "line " << line;
    } else if (!event.empty()) {
      const std::string word = event == "ack map"     ? kNatAckMap
                               : event == "nack map"  ? kNatNackMap
                               : event == "ack demap" ? kNatAckDemap
                               : event == "nack demap" ? kNatNackDemap
                                                       : "MAP 42";
      EXPECT_TRUE(Feed(mapper, ctrl ? CtrlReply(word) : DataReply(word.c_str(), 0))) << "line " << line;
    }
    EXPECT_EQ(mapper.TimeUntilSend(), step.untilSend) << "line " << line << " " << step.event;
    EXPECT_EQ(mapper.IsExpired(), step.expired) << "line " << line;
    EXPECT_EQ(mapper.HasDied(), step.died) << "line " << line;
    EXPECT_EQ(mapper.GetMode(), step.mapMode) << "line " << line;
  }
}

TEST(NatMapper, DataChannelScript) {
  ScopedManualClock clock;
  DataNatMapper mapper;
  RunScript(mapper, clock, false,
            {
                //  +ms    event          until  expired died   MAP
                {0, "sent", 500, true, false, true},          // expired: every 500 ms
                {200, "", 300, true, false, true},            //
                {400, "", -100, true, false, true},           // overdue
                {0, "ack map", 1400, false, false, true},     // not expired: period 2000 (600 since the send);
                                                              // an ack in MAP mode leaves send_now as it was
                {0, "sent", 2000, false, false, true},        //
                {2499, "", -499, false, false, true},         // reply time-out is 2500 ms
                {1, "", -2000, true, false, true},            // expired: the period falls back to 500
                {0, "media", -500, false, false, true},       // media revives the channel
                {0, "nack map", 0, false, false, false},      // refusal: switch to DEMAP, due at once
                {0, "sent", 2000, false, false, false},       //
                {100, "map", 1900, false, false, false},      // a request word: consumed, no change
                {0, "ack demap", 1900, false, false, false},  // ack in DEMAP mode: stays DEMAP
                {0, "nack demap", 0, false, false, true},     // refusal: back to MAP, due at once
                {0, "sent", 2000, false, false, true},        //
                {2000, "media", 0, false, false, true},       // media does not keep the mapping alive...
                {2000, "media", -2000, false, false, true},   //
                {2000, "media", -4000, false, false, true},   //
                {2000, "media", -6000, false, false, true},   //
                {2000, "media", -8000, false, false, true},   //
                {2000, "media", -10000, false, false, true},  //
                {2000, "media", -12000, false, false, true},  //
                {2000, "media", -14000, false, false, true},  //
                {2000, "media", -16000, false, false, true},  //
                {1999, "media", -17999, false, false, true},  //
                {1, "media", -18000, false, true, true},      // ...20000 ms after the last reply it has died
            });
  EXPECT_TRUE(mapper.IsMapped());
}

TEST(NatMapper, CtrlChannelExpiresAfterTenSeconds) {
  ScopedManualClock clock;
  CtrlNatMapper mapper;
  RunScript(mapper, clock, true,
            {
                {0, "sent", 500, true, false, true},
                {0, "ack demap", 0, false, false, false},  // ACK DEMAP also maps, and switches the mode
                {0, "sent", 2000, false, false, false},
                {9999, "", -7999, false, false, false},
                {1, "", -9500, true, true, false},  // expired: 10000 ms without a reply is death
            });
  EXPECT_TRUE(mapper.IsMapped());
  EXPECT_FALSE(Feed(mapper, Media()));
  EXPECT_EQ(mapper.GetRoundTripTime(), -1);
}

TEST(NatMapper, IsReplyTable) {
  DataNatMapper data;
  CtrlNatMapper ctrl;
  const char* words[] = {kNatAckMap, kNatNackMap, kNatAckDemap, kNatNackDemap, "MAP 1", "DEMAP 1"};
  for (const char* word : words) {
    const Bytes d = DataReply(word, 1), c = CtrlReply(word);
    EXPECT_TRUE(data.IsReply(d.data(), static_cast<uint32_t>(d.size()))) << word;
    EXPECT_TRUE(ctrl.IsReply(c.data(), static_cast<uint32_t>(c.size()))) << word;
    EXPECT_FALSE(data.IsReply(c.data(), static_cast<uint32_t>(c.size()))) << word;  // wrong channel
    EXPECT_FALSE(ctrl.IsReply(d.data(), static_cast<uint32_t>(d.size()))) << word;
  }
  const Bytes heartbeat = DataReply(kNatHeartbeat, 1);
  EXPECT_FALSE(data.IsReply(heartbeat.data(), static_cast<uint32_t>(heartbeat.size())));
  EXPECT_FALSE(data.IsReply(nullptr, 0));
}

TEST(DataNatMapper, RoundTripFromReplySequence) {
  ScopedManualClock clock;
  TraceCapture trace;
  DataNatMapper mapper;
  EXPECT_TRUE(trace.Has("max_departures = 16"));

  Feed(mapper, DataReply(kNatAckMap, 0));  // no departure yet: unchanged
  EXPECT_EQ(mapper.GetRoundTripTime(), -1);

  mapper.OnSent(1);
  clock->AdvanceMs(30);
  mapper.OnSent(2);
  clock->AdvanceMs(40);
  EXPECT_TRUE(Feed(mapper, DataReply(kNatAckMap, 17)));  // 17 % 16 = 1: the request sent 70 ms ago
  EXPECT_EQ(mapper.GetRoundTripTime(), 70);
  EXPECT_TRUE(Feed(mapper, DataReply(kNatAckMap, 2)));
  EXPECT_EQ(mapper.GetRoundTripTime(), 40);
  clock->AdvanceMs(5);
  EXPECT_TRUE(Feed(mapper, DataReply(kNatAckMap, 0)));  // 0: from the latest departure
  EXPECT_EQ(mapper.GetRoundTripTime(), 45);
  EXPECT_TRUE(Feed(mapper, DataReply(kNatAckMap, 5)));  // no slot 5: traced, unchanged
  EXPECT_EQ(mapper.GetRoundTripTime(), 45);
  EXPECT_TRUE(trace.Has("Unable to update round trip time, seq = 5"));
  // A request word carries no reply: no measurement.
  clock->AdvanceMs(100);
  EXPECT_TRUE(Feed(mapper, DataReply("MAP 9", 1)));
  EXPECT_EQ(mapper.GetRoundTripTime(), 45);
}

}  // namespace
