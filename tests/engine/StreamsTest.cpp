// The controller's stream and statistics operations: the stream list and the bridge's stream gains (with a
// stand-in bridge), and the per-stream, network and meeting figures read from an RTP session that stands in
// for the connected one, with the reports each test gives it.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "OperationsTestSupport.h"
#include "rtp/RtcpFormat.h"
#include "rtp/SessionTestSupport.h"
#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Source.h"

using opstest::Count;
using opstest::Engine;

namespace {

constexpr int kPriv = 8;

rtp_ReportBlockBytes Block(uint32_t ssrc, double lossPercent, uint32_t jitterUnits = 0) {
  rtp_ReportBlock block;
  block.ssrc = ssrc;
  block.fractionLost = rtp_ReportBlock::FractionFromPercent(lossPercent);
  block.extendedHighest = 100;
  block.jitter = jitterUnits;
  return block.Write();
}

// A session without a thread, with its byte counters set by the test.
class StatsSession : public sessiontest::TestSession {
 public:
  double dataSent = 0;
  double ctrlSent = 0;
  double GetDataBytesSent() override { return dataSent; }
  double GetCtrlBytesSent() override { return ctrlSent; }
};

// An engine whose connected session is a StatsSession with one local sender.
struct SessionEngine : Engine {
  SessionEngine() {
    local = session.CreateSender("Local Site", "local@example.org");
    standIn->StandInSession(&session, local);
    standIn->setUp = true;
    standIn->compositing = true;
  }
  ~SessionEngine() { standIn->StandInSession(nullptr, 0); }

  rtp_Source* Source(uint32_t ssrc) {
    rtp_Source* source = session.CreateSource(ssrc);
    return source;
  }
  void SenderReports(const rtp_ReportBlockBytes* own, const rtp_ReportBlockBytes* other) {
    SingleLock lock(&session.senders_lock);
    rtp_Sender* sender = session.FindSender(local);
    if (own != nullptr) sender->SetOwnReport(99, own->data());
    if (other != nullptr) sender->AddReport(99, other->data());
  }

  StatsSession session;
  uint32_t local = 0;
};

}  // namespace

// The stream list needs the bridge to composite and its composite stream (0) to be known; 0 never appears
// in the list, and what the caller's set held stays.
TEST(ControllerStreams, StreamListNeedsCompositingAndTheCompositeStream) {
  struct Row {
    bool compositing;
    std::set<uint32_t> sources;
    std::set<uint32_t> caller;
    bool result;
    std::set<uint32_t> streams;
    const char* trace;
  } rows[] = {
      {false, {0, 5}, {}, false, {}, "Audio compositing is not enabled"},
      {true, {0, 5, 9}, {}, true, {5, 9}, "GetStreams() returning TRUE <2 streams>"},
      {true, {0, 5}, {}, true, {5}, "GetStreams() returning TRUE <1 stream>"},
      {true, {0}, {}, true, {}, "GetStreams() returning TRUE <0 streams>"},
      {true, {5}, {7}, true, {7}, "Composite stream is not ready"},
      {true, {0, 5}, {7}, true, {5, 7}, "GetStreams() returning TRUE <2 streams>"},
      {true, {0, 5}, {0, 3}, true, {3, 5}, "GetStreams() returning TRUE <2 streams>"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.trace);
    Engine e;
    e.standIn->compositing = row.compositing;
    for (uint32_t ssrc : row.sources) e.controller->OnSourceCreated(ssrc, false);
    std::set<uint32_t> streams = row.caller;
    EXPECT_EQ(e.controller->GetStreams(streams), row.result);
    EXPECT_EQ(streams, row.streams);
    EXPECT_TRUE(e.trace.Has(row.trace)) << e.trace.Text();
  }
}

// Percent to the bridge's gain 0..512, sent whatever the bridge answers; the controller keeps no volume.
TEST(ControllerStreams, StreamVolumeGoesToTheBridgeAsGain) {
  Engine e;
  int32_t volume = 33;
  EXPECT_FALSE(e.controller->SetVolume(5, 50));
  EXPECT_FALSE(e.controller->GetVolume(5, volume));
  EXPECT_EQ(volume, 33);
  EXPECT_TRUE(e.standIn->Modified().empty());

  e.standIn->compositing = true;
  e.standIn->modifyAnswer = false;  // a refused request is not reported
  const std::pair<int32_t, int32_t> rows[] = {{150, 512}, {-3, 0}, {50, 256}, {99, 506}, {1, 5}, {0, 0}, {100, 512}};
  for (const auto& [percent, gain] : rows) {
    SCOPED_TRACE(percent);
    EXPECT_TRUE(e.controller->SetVolume(7, percent));
    ASSERT_FALSE(e.standIn->Modified().empty());
    EXPECT_EQ(e.standIn->Modified().back(), (std::pair<uint32_t, int32_t>{7, gain}));
  }
  EXPECT_TRUE(e.controller->SetVolume(7, 80));
  EXPECT_TRUE(e.controller->GetVolume(7, volume));
  EXPECT_EQ(volume, 0);
  EXPECT_TRUE(e.trace.Has("GetVolume(id = 7) returning <volume = 0>"));
}

// The text getters read what a remote source sent, never a sender's items; a missing item, source or
// session gives false and an empty text.
TEST(ControllerStreams, TextGettersReadTheSourcesItems) {
  SessionEngine e;
  rtp_Source* bob = e.Source(5);
  bob->SetSdesItem(2, "Bob's Site", false);
  bob->SetSdesItem(1, "bob@example.org", false);
  bob->SetPrivItem(kPriv, "Encoding", "SPEEX-16K-MONO");
  bob->SetPrivItem(kPriv, "Protocol", "udp");
  bob->SetPrivItem(kPriv, "Latency", "40");
  bob->SetPrivItem(kPriv, "DroppedCtrl", "1");
  bob->SetPrivItem(kPriv, "DroppedData", "2");
  e.Source(9)->SetSdesItem(2, "Nine", false);

  using Getter = bool (NQAudioController::*)(uint32_t, std::string&);
  struct Row {
    const char* name;
    Getter getter;
    const char* word;
    const char* value;  // of source 5
  } rows[] = {
      {"GetSiteName", &NQAudioController::GetSiteName, "name", "Bob's Site"},
      {"GetSiteID", &NQAudioController::GetSiteID, "site", "bob@example.org"},
      {"GetCodecName", &NQAudioController::GetCodecName, "value", "SPEEX-16K-MONO"},
      {"GetProtocol", &NQAudioController::GetProtocol, "value", "udp"},
      {"GetLatency", &NQAudioController::GetLatency, "value", "40"},
      {"GetDroppedCtrl", &NQAudioController::GetDroppedCtrl, "value", "1"},
      {"GetDroppedData", &NQAudioController::GetDroppedData, "value", "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NQAudioController& c = *e.controller;
    std::string text = "stale";
    EXPECT_TRUE((c.*row.getter)(5, text));
    EXPECT_EQ(text, row.value);
    EXPECT_TRUE(e.trace.Has(std::string(row.name) + "(id = 5) returning <" + row.word + " = " + row.value + ">"));
    const bool nineHasIt = std::string(row.name) == "GetSiteName";
    text = "stale";
    EXPECT_EQ((c.*row.getter)(9, text), nineHasIt);
    for (uint32_t id : {e.local, 77u}) {  // the local sender, an unknown id
      text = "stale";
      EXPECT_FALSE((c.*row.getter)(id, text));
      EXPECT_EQ(text, "");
      EXPECT_TRUE(e.trace.Has(std::string(row.name) + "(id = " + std::to_string(id) + ") not found"));
    }
    e.standIn->StandInSession(nullptr, 0);  // not connected
    text = "stale";
    EXPECT_FALSE((c.*row.getter)(5, text));
    EXPECT_EQ(text, "");
    e.standIn->StandInSession(&e.session, e.local);
  }
}

// The figures come from the local sender when the id is one, else from the remote source; known without
// reports gives true with -1; unknown gives false with -1.
TEST(ControllerStreams, FigureGettersTrySenderThenSource) {
  SessionEngine e;
  // Loss travels as a fraction of 255: 10 % is 25/255, read back as 9.8 and truncated.
  const rtp_ReportBlockBytes own = Block(e.local, 10, 900);  // upstream, 10 ms of jitter
  const rtp_ReportBlockBytes other = Block(e.local, 20, 1800);
  e.SenderReports(&own, &other);
  rtp_Source* bob = e.Source(5);
  const rtp_ReportBlockBytes bobOwn = Block(5, 30, 2700);
  const rtp_ReportBlockBytes bobOther = Block(5, 40, 3600);
  bob->SetOwnReport(99, bobOwn.data());
  bob->AddReport(99, bobOther.data());
  e.Source(9);

  using Getter = bool (NQAudioController::*)(uint32_t, int32_t&);
  struct Row {
    const char* name;
    Getter getter;
    const char* word;
    int32_t sender, source;  // values for the local sender and for source 5
  } rows[] = {
      {"GetTxLoss", &NQAudioController::GetTxLoss, "loss", 9, 29},
      {"GetRxLoss", &NQAudioController::GetRxLoss, "loss", 20, 40},
      {"GetTxJitter", &NQAudioController::GetTxJitter, "jitter", 10, 30},
      {"GetRxJitter", &NQAudioController::GetRxJitter, "jitter", 20, 40},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NQAudioController& c = *e.controller;
    const std::string name = row.name;
    int32_t value = 0;
    EXPECT_TRUE((c.*row.getter)(e.local, value));
    EXPECT_EQ(value, row.sender);
    EXPECT_TRUE(e.trace.Has(name + "(sender id = " + std::to_string(e.local) + ") returning <" + row.word + " = " +
                            std::to_string(row.sender) + ">"));
    EXPECT_TRUE((c.*row.getter)(5, value));
    EXPECT_EQ(value, row.source);
    EXPECT_TRUE(e.trace.Has(name + "(source id = 5) returning <" + row.word));
    value = 0;
    EXPECT_TRUE((c.*row.getter)(9, value));  // no report yet
    EXPECT_EQ(value, -1);
    value = 0;
    EXPECT_FALSE((c.*row.getter)(77, value));
    EXPECT_EQ(value, -1);
    EXPECT_TRUE(e.trace.Has(name + "(id = 77) not found"));
  }
}

TEST(ControllerStreams, NetworkStatisticsNeedASessionAndTheBridge) {
  SessionEngine e;
  NetworkStatistics stats;
  stats.bars = 9;
  stats.protocol = "untouched";
  e.standIn->setUp = false;
  EXPECT_FALSE(e.controller->GetNetworkStatistics(stats));
  e.standIn->setUp = true;
  e.standIn->StandInSession(nullptr, 0);
  EXPECT_FALSE(e.controller->GetNetworkStatistics(stats));
  EXPECT_EQ(stats.bars, 9);
  EXPECT_EQ(stats.protocol, "untouched");
  EXPECT_TRUE(e.trace.Has("GetNetworkStatistics() returning FALSE"));
  MeetingStatistics meeting;
  meeting.kilobytesSent = 9;
  EXPECT_FALSE(e.controller->GetMeetingStatistics(meeting));
  EXPECT_EQ(meeting.kilobytesSent, 9u);
  EXPECT_TRUE(e.trace.Has("GetMeetingStatistics() returning FALSE"));
}

// Without any report every loss and jitter is 0 (an average over nothing), not -1; the round trip not yet
// measured gives latency -1 and no bars; the composite stream unknown gives -1 rates.
TEST(ControllerStreams, NetworkStatisticsWithoutReports) {
  SessionEngine e;
  NetworkStatistics stats;
  ASSERT_TRUE(e.controller->GetNetworkStatistics(stats));
  EXPECT_EQ(stats.protocol, "udp");
  EXPECT_EQ(stats.upstreamLoss, 0);
  EXPECT_EQ(stats.downstreamLoss, 0);
  EXPECT_EQ(stats.upstreamJitter, 0);
  EXPECT_EQ(stats.downstreamJitter, 0);
  EXPECT_EQ(stats.upstreamLatency, -1);
  EXPECT_EQ(stats.downstreamLatency, -1);
  EXPECT_EQ(stats.bars, 0);
  EXPECT_EQ(stats.upstreamFps, 0);  // the local sender is known, without traffic
  EXPECT_EQ(stats.upstreamKbps, 0);
  EXPECT_EQ(stats.downstreamFps, -1);
  EXPECT_EQ(stats.downstreamKbps, -1);
  EXPECT_EQ(stats.dataBytesDropped, 0);
  EXPECT_TRUE(e.trace.Has("GetNetworkStatistics() returning TRUE"));
  e.Source(0);
  ASSERT_TRUE(e.controller->GetNetworkStatistics(stats));
  EXPECT_EQ(stats.downstreamFps, 0);
}

// With the round trip measured (its grade 5), the bars are the loss grade of the downstream loss, or of
// the mean of both directions once the composite stream reports a loss; averages are truncated.
TEST(ControllerStreams, NetworkStatisticsBars) {
  struct Row {
    const char* name;
    double senderUp;    // < 0: no own report
    double senderDown;  // < 0: no report about the sender
    double composite;   // < 0: the composite stream reports nothing
    int32_t upLoss, downLoss, bars;
  } rows[] = {
      {"no reports", -1, -1, -1, 0, 0, 5},
      {"down 3", -1, 3, -1, 0, 2, 4},
      {"down 7", -1, 7, -1, 0, 6, 3},
      {"down 12", -1, 12, -1, 0, 11, 2},
      {"down 18", -1, 18, -1, 0, 17, 1},
      {"down 25", -1, 25, -1, 0, 24, 0},
      {"up 6, composite 10", 6, -1, 10, 5, 9, 3},  // (9.8 + 5.9) / 2 = 7.8
      {"up 30 alone", 30, -1, -1, 29, 0, 5},         // upstream counts only with the composite stream
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SessionEngine e;
    e.session.OnDataRtt(50);
    const rtp_ReportBlockBytes up = Block(e.local, row.senderUp);
    const rtp_ReportBlockBytes down = Block(e.local, row.senderDown);
    e.SenderReports(row.senderUp >= 0 ? &up : nullptr, row.senderDown >= 0 ? &down : nullptr);
    if (row.composite >= 0) {
      const rtp_ReportBlockBytes composite = Block(0, row.composite);
      e.Source(0)->AddReport(99, composite.data());
    }
    NetworkStatistics stats;
    ASSERT_TRUE(e.controller->GetNetworkStatistics(stats));
    EXPECT_EQ(stats.upstreamLoss, row.upLoss);
    EXPECT_EQ(stats.downstreamLoss, row.downLoss);
    EXPECT_EQ(stats.bars, row.bars);
    EXPECT_EQ(stats.upstreamLatency, 25);
    EXPECT_EQ(stats.downstreamLatency, 25);
  }
}

TEST(ControllerStreams, MeetingStatisticsCountKilobytesSent) {
  const struct {
    double data, ctrl;
    uint64_t kilobytes;
  } rows[] = {{1500, 700, 2}, {999, 0, 0}, {0, 1000, 1}, {7.2e9, 0.5e9, 7700000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.data);
    SessionEngine e;
    e.session.dataSent = row.data;
    e.session.ctrlSent = row.ctrl;
    MeetingStatistics meeting;
    meeting.reserved = 5;
    ASSERT_TRUE(e.controller->GetMeetingStatistics(meeting));
    EXPECT_EQ(meeting.kilobytesSent, row.kilobytes);
    EXPECT_EQ(meeting.reserved, 0);
  }
}

// A stream is reported only once its peer has sent NAME and CNAME; then every figure is gathered.
TEST(ControllerStreams, StreamInfoNeedsNameAndCname) {
  SessionEngine e;
  rtp_Source* bob = e.Source(5);
  bob->SetSdesItem(2, "Bob's Site", false);
  bob->SetSdesItem(1, "bob@example.org", false);
  bob->SetPrivItem(kPriv, "Encoding", "PCMU-8K-MONO");
  const rtp_ReportBlockBytes own = Block(5, 10, 900);
  bob->SetOwnReport(99, own.data());
  e.Source(6)->SetSdesItem(2, "Name only", false);
  e.Source(7)->SetSdesItem(1, "cname@only", false);

  StreamInfo untouched;
  untouched.siteName = "untouched";
  for (uint32_t id : {6u, 7u, 77u}) {
    StreamInfo info = untouched;
    EXPECT_FALSE(e.controller->GetStreamInfo(id, info)) << id;
    EXPECT_EQ(info.siteName, "untouched");
  }
  StreamInfo info;
  ASSERT_TRUE(e.controller->GetStreamInfo(5, info));
  EXPECT_EQ(info.id, 5u);
  EXPECT_EQ(info.siteName, "Bob's Site");
  EXPECT_EQ(info.siteId, "bob@example.org");
  EXPECT_EQ(info.codecName, "PCMU-8K-MONO");
  EXPECT_EQ(info.protocol, "");
  EXPECT_EQ(info.latency, "");
  EXPECT_EQ(info.txLoss, 9);
  EXPECT_EQ(info.txJitter, 10);
  EXPECT_EQ(info.rxLoss, -1);
  EXPECT_EQ(info.rxJitter, -1);
  EXPECT_EQ(info.volume, 0);
}
