// RTP session senders, sources and received RTCP: SSRCs and packet hand-over, report blocks and loss
// reports, descriptions and their change rules, goodbyes, the remote layout and APP values.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "SessionTestSupport.h"
#include "rtp/ByteOrder.h"
#include "rtp/rtp_Sender.h"
#include "rtp/rtp_Source.h"
#include "rtp/rtp_Reporter.h"

using nq::platform::ScopedManualClock;
using sessiontest::FakeBridge;
using sessiontest::MakeBuffer;
using sessiontest::Recorder;
using sessiontest::RtpPacket;
using sessiontest::TestSession;
using sessiontest::Trace;

namespace {

void Put32(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

// An SR (or RR) from reporter with one report block per reportee (fraction lost 0, highest sequence 100).
std::vector<uint8_t> Report(int type, uint32_t reporter, const std::vector<uint32_t>& reportees) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(0x80 | reportees.size()), static_cast<uint8_t>(type), 0, 0};
  Put32(out, reporter);
  if (type == 200)
    for (int i = 0; i < 5; ++i) Put32(out, 0);
  for (uint32_t reportee : reportees) {
    Put32(out, reportee);
    Put32(out, 0);
    Put32(out, 100);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
  }
  nq::rtp::Put16(out.data() + 2, static_cast<uint16_t>(out.size() / 4 - 1));
  return out;
}

// An SDES with one chunk per entry: (SSRC, items as (type, text)).
std::vector<uint8_t> Sdes(const std::vector<std::pair<uint32_t, std::vector<std::pair<int, std::string>>>>& chunks,
                          int announced = -1) {
  std::vector<uint8_t> out = {static_cast<uint8_t>(0x80 | (announced < 0 ? chunks.size() : announced)), 202, 0, 0};
  for (const auto& chunk : chunks) {
    Put32(out, chunk.first);
    size_t start = out.size() - 4;
    for (const auto& item : chunk.second) {
      out.push_back(static_cast<uint8_t>(item.first));
      out.push_back(static_cast<uint8_t>(item.second.size()));
      out.insert(out.end(), item.second.begin(), item.second.end());
    }
    out.push_back(0);
    while ((out.size() - start) % 4 != 0) out.push_back(0);
  }
  nq::rtp::Put16(out.data() + 2, static_cast<uint16_t>(out.size() / 4 - 1));
  return out;
}

}  // namespace

TEST(SessionSenders, CreateQueueAndMark) {
  Trace trace;
  TestSession session;
  const uint32_t first = session.CreateSender("Alice", "alice@example.org");
  const uint32_t second = session.CreateSender("Bob", "bob@example.org");
  for (uint32_t ssrc : {first, second}) {
    EXPECT_NE(ssrc, 0u);
    EXPECT_NE(ssrc, 0xFFFFFFFFu);
  }
  EXPECT_NE(first, second);
  EXPECT_EQ(session.GetSenderCount(), 2);
  EXPECT_TRUE(session.IsLocalSource(first));

  // No bit rate yet: refused, and the caller keeps the Buffer.
  Buffer* packet = MakeBuffer(RtpPacket(0, 1));
  EXPECT_EQ(session.SendDataPacket(first, packet), 0);
  EXPECT_TRUE(trace.Has("Dropping data packet: queue full"));
  EXPECT_EQ(session.SendDataPacket(12345, packet), 0);
  EXPECT_TRUE(trace.Has("Dropping data packet: sender not found"));
  EXPECT_TRUE(session.SetSenderBitrate(first, 64000.0));
  EXPECT_EQ(session.SendDataPacket(first, packet), 32);  // the sender owns it now
  EXPECT_EQ(session.GetSenderDataQueueCount(first), 1);
  EXPECT_EQ(session.GetSenderDataQueueCount(999), 0);

  int loss = 7;
  EXPECT_TRUE(session.GetSenderTxLoss(first, loss));
  EXPECT_EQ(loss, -1);
  loss = 7;
  EXPECT_FALSE(session.GetSenderTxLoss(999, loss));
  EXPECT_EQ(loss, 7);

  EXPECT_FALSE(session.UpdateSenderInfo(999, "n", "e", "s", "t"));
  EXPECT_TRUE(trace.Has("UpdateSenderInfo failed."));
  EXPECT_TRUE(session.UpdateSenderInfo(first, "note", "PCMU-8K-MONO", "640x480", "tool"));

  EXPECT_FALSE(session.MarkSenderForDeletion(999));
  EXPECT_TRUE(session.MarkSenderForDeletion(first));
  // Without a session thread the caller's thread sends the goodbye; the marked sender is gone after it.
  EXPECT_TRUE(session.DestroySender(second));
  EXPECT_EQ(session.GetSenderCount(), 0);
  EXPECT_TRUE(trace.Has("Destroyed sender " + std::to_string(first)));
}

TEST(SessionSenders, DestroySenderLetsTheSessionThreadSendTheGoodbye) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge bridge(false, true);
  Recorder recorder;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  session.connect_callback = &recorder;
  ASSERT_TRUE(session.Start(sessiontest::Parameters(bridge.Locator(), false, false, "3")));
  ASSERT_TRUE(recorder.WaitFor("UdpSuccess"));
  const uint32_t ssrc = session.CreateSender("Alice", "alice@example.org");
  {
    sessiontest::ClockDriver driver(clock.clock(), 5);
    EXPECT_TRUE(session.DestroySender(ssrc));
  }
  EXPECT_EQ(session.GetSenderCount(), 0);
  auto bye = [ssrc](const FakeBridge::Packet& p) {
    for (size_t i = 0; i + 8 <= p.bytes.size(); i += 4)
      if (p.bytes[i + 1] == 203 && nq::rtp::Get32(p.bytes.data() + i + 4) == ssrc) return true;
    return false;
  };
  EXPECT_TRUE(bridge.WaitFor(bye));
  sessiontest::DestroyOnClock(session, clock);
}

// DestroySender wakes up when the session thread has removed the sender, not at a look of its own: with
// the clock standing still, a packet from the bridge lets the session thread run its RTCP pass, and
// DestroySender returns.
TEST(SessionSenders, DestroySenderReturnsWhenTheSenderIsRemoved) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge bridge(false, true);
  Recorder recorder;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  session.connect_callback = &recorder;
  ASSERT_TRUE(session.Start(sessiontest::Parameters(bridge.Locator(), false, false, "")));
  ASSERT_TRUE(recorder.WaitFor("UdpSuccess"));
  ASSERT_TRUE(bridge.WaitForPeer(true));
  const uint32_t ssrc = session.CreateSender("Alice", "alice@example.org");
  {
    // Past its start-up, once its first report is out, the session thread waits only on its sockets.
    sessiontest::ClockDriver driver(clock.clock(), 5);
    ASSERT_TRUE(bridge.WaitFor(
        [](const FakeBridge::Packet& p) { return !p.data && p.bytes.size() > 1 && p.bytes[1] == 200; }));
  }
  bool result = false;
  EXPECT_TRUE(sessiontest::ReturnsWithin(3000, [&] {
    std::thread wake([&] {
      if (sessiontest::WaitUntil([&] { return trace.Has("Waiting for sender "); })) bridge.SendData(RtpPacket(5, 1));
    });
    result = session.DestroySender(ssrc);
    wake.join();
  }));
  EXPECT_TRUE(result);
  EXPECT_EQ(session.GetSenderCount(), 0);
  sessiontest::DestroyOnClock(session, clock);
}

TEST(SessionReports, ReportsCreateSourcesAndCarryLoss) {
  Trace trace;
  Recorder recorder;
  TestSession session;
  session.callback = &recorder;
  const uint32_t local = session.CreateSender("Alice", "a");

  ASSERT_TRUE(session.AddSenderReport(Report(200, 5, {local, 77}).data(), false));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"SourceCreated 5", "Loss " + std::to_string(local) + " -1 0"}));
  recorder.Clear();
  ASSERT_TRUE(session.AddSenderReport(Report(200, 5, {}).data(), false));
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(session.GetSourceCount(), 1);

  // The bridge's own SSRC never becomes a source; its blocks still count.
  ASSERT_TRUE(session.AddReceiverReport(Report(201, 0xFFFFFFFF, {local, 5}).data()));
  EXPECT_EQ(session.GetSourceCount(), 1);
  EXPECT_EQ(recorder.Count("Loss "), 2u);

  // A BYE marks and reports known sources only.
  recorder.Clear();
  const std::vector<uint8_t> bye = {0x82, 203, 0x00, 0x02, 0, 0, 0, 5, 0, 0, 0, 9};
  ASSERT_TRUE(session.OnBye(bye.data()));
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"SourceDestroyed 5"});
  EXPECT_TRUE(trace.Has("Marked source 5 for deletion (goodbye packet)"));
  EXPECT_TRUE(session.DestroySource(5));
  EXPECT_FALSE(session.DestroySource(5));
  session.callback = nullptr;
}

// A bridge inventing SSRCs (reports from each, RTP under each): the session keeps kMaxSources, tells the
// owner of no more, and traces the refusals once per interval; once the kept ones time out, a new SSRC is
// taken again.
TEST(SessionReports, SourcesAreBoundedUntilSomeTimeOut) {
  ScopedManualClock clock;
  Trace trace;
  Recorder recorder;
  TestSession session;
  session.callback = &recorder;
  const int kept = static_cast<int>(rtp_Session::kMaxSources);
  auto hear = [&](uint32_t ssrc) {
    session.ParseRtcpPacket(MakeBuffer(Report(200, ssrc, {})), false);
    session.ParseRtpPacket(MakeBuffer(RtpPacket(ssrc, 1)));
  };
  for (uint32_t ssrc = 1; ssrc <= static_cast<uint32_t>(kept) + 200; ++ssrc) hear(ssrc);
  EXPECT_EQ(session.GetSourceCount(), kept);
  EXPECT_EQ(recorder.Count("SourceCreated "), static_cast<size_t>(kept));
  EXPECT_EQ(session.FindSource(static_cast<uint32_t>(kept) + 1), nullptr);
  const std::string text = trace.Text();
  EXPECT_NE(text.find("Ignoring new source 1025: 1024 sources kept, 1 new source(s) ignored"), std::string::npos);
  EXPECT_EQ(text.find("Ignoring new source 1026"), std::string::npos);  // within the interval: no more lines

  // The kept sources time out and are reported gone; the next new SSRC has room, and its refusal count
  // since the last line shows in the next one.
  clock->AdvanceMs(rtp_Session::kSourceTimeoutMs);
  session.DoPeriodicCheck();
  EXPECT_EQ(recorder.Count("SourceDestroyed "), static_cast<size_t>(kept));
  recorder.Clear();
  hear(5000);
  EXPECT_EQ(recorder.Count("SourceCreated "), 1u);
  EXPECT_TRUE(recorder.Has("SourceCreated 5000"));
  EXPECT_EQ(session.GetSourceCount(), 1);
  for (uint32_t ssrc = 6000; ssrc < 6000 + static_cast<uint32_t>(kept); ++ssrc) hear(ssrc);
  EXPECT_EQ(session.GetSourceCount(), kept);
  EXPECT_TRUE(trace.Has("Ignoring new source 7023: 1024 sources kept, 200 new source(s) ignored"));
  session.callback = nullptr;
  session.DestroyAllSources();
}

TEST(SessionReports, SdesChangeRules) {
  Trace trace;
  Recorder recorder;
  TestSession session;
  session.callback = &recorder;
  ASSERT_NE(session.CreateSource(7), nullptr);
  EXPECT_EQ(session.CreateSource(7), nullptr);
  const auto named = Sdes({{7, {{1, "alice@example.org"}, {2, "Alice"}}}});

  struct Step {
    std::vector<uint8_t> sdes;
    bool handle;
    size_t changedCalls;  // total so far
  };
  const Step steps[] = {
      {named, false, 1},  // new names: reported, postponed
      {named, true, 2},   // unchanged, but owed: reported again, handled
      {named, true, 2},   // unchanged and handled: nothing
      {Sdes({{7, {{1, ""}, {2, "Alice"}}}}), true, 2},  // an empty CNAME keeps the known one
      {Sdes({{7, {{2, "Alice B"}}}}), true, 3},
  };
  for (const Step& step : steps) {
    recorder.handleChanges = step.handle;
    EXPECT_TRUE(session.OnSdes(step.sdes.data()));
    EXPECT_EQ(recorder.Count("Changed "), step.changedCalls);
  }
  EXPECT_TRUE(recorder.Has("Changed 7 Alice alice@example.org"));
  EXPECT_TRUE(trace.Has("OnSourceChanged handling postponed, name = Alice"));
  EXPECT_TRUE(trace.Has("Empty cname, saved_cname = alice@example.org, ssrc = 7"));
  std::string cname;
  EXPECT_TRUE(session.GetSourceSdesItem(7, 1, cname));
  EXPECT_EQ(cname, "alice@example.org");

  // Two chunks announced, one present: the first is handled, then the packet is refused.
  recorder.Clear();
  EXPECT_FALSE(session.OnSdes(Sdes({{7, {{2, "Carol"}}}}, 2).data()));
  EXPECT_TRUE(trace.Has("Invalid SDES packet, count = 0"));
  EXPECT_TRUE(recorder.Has("Changed 7 Carol alice@example.org"));
  // A chunk of an unknown SSRC stores nothing; the chunks after it are read.
  EXPECT_TRUE(session.OnSdes(Sdes({{8, {{2, "X"}}}, {7, {{2, "Dave"}}}}).data()));
  EXPECT_TRUE(trace.Has("Unable to find source 8"));
  EXPECT_TRUE(recorder.Has("Changed 7 Dave alice@example.org"));
  session.callback = nullptr;
}

TEST(SessionReports, FortySourcesGiveThirtyOneBlocksAndFortyLossReports) {
  FakeBridge bridge(false, false);
  Recorder recorder;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  ASSERT_TRUE(session.ResolveAndConnect(bridge.Locator(), "", true));
  session.callback = &recorder;
  const uint32_t local = session.CreateSender("Alice", "a");
  for (uint32_t ssrc = 100; ssrc < 140; ++ssrc) {
    rtp_Source* source = session.CreateSource(ssrc);
    for (uint16_t sequence = 1; sequence <= 3; ++sequence) {
      const std::vector<uint8_t> packet = RtpPacket(ssrc, sequence);
      source->UpdateSequence(packet.data(), static_cast<uint32_t>(packet.size()), 8);
    }
  }
  EXPECT_EQ(session.DoSendCtrl(), 5000);
  EXPECT_EQ(recorder.Count("Loss "), 40u);
  ASSERT_TRUE(bridge.WaitFor([](const FakeBridge::Packet& p) { return !p.data; }));
  const std::vector<uint8_t> compound = bridge.Packets().back().bytes;
  ASSERT_GE(compound.size(), 28u);
  EXPECT_EQ(compound[0], 0x80 | 31);
  EXPECT_EQ(compound[1], 200);
  EXPECT_EQ(nq::rtp::Get32(compound.data() + 4), local);
  EXPECT_EQ(nq::rtp::Get16(compound.data() + 2), (28 + 31 * 24) / 4 - 1);
  // Every source carries the block that the sender made about it.
  EXPECT_EQ(session.GetSourceCount(), 40);
  session.callback = nullptr;
}

TEST(SessionReports, SilentSourceIsReportedGoneOnce) {
  ScopedManualClock clock;
  Trace trace;
  Recorder recorder;
  TestSession session;
  session.callback = &recorder;
  ASSERT_NE(session.CreateSource(0), nullptr);
  clock->AdvanceMs(9999);
  session.DoPeriodicCheck();
  EXPECT_EQ(recorder.Count("SourceDestroyed"), 0u);
  // Control traffic alone keeps a source alive.
  session.ParseRtcpPacket(MakeBuffer(Report(201, 0, {})), false);
  clock->AdvanceMs(9999);
  session.DoPeriodicCheck();
  EXPECT_EQ(recorder.Count("SourceDestroyed"), 0u);
  clock->AdvanceMs(1);
  session.DoPeriodicCheck();
  clock->AdvanceMs(5000);
  session.DoPeriodicCheck();
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"SourceDestroyed 0"});
  EXPECT_TRUE(trace.Has("Marked source 0 for deletion (timed-out)"));
  EXPECT_EQ(session.GetActiveSourceCount(), 0);
  EXPECT_FALSE(session.IsSourceAlive(0));
  session.callback = nullptr;
}

TEST(SessionReports, StatisticsQueries) {
  TestSession session;
  const uint32_t local = session.CreateSender("Alice", "a");
  ASSERT_NE(session.CreateSource(0), nullptr);
  {
    SingleLock lock(&session.senders_lock);
    session.AddSender(9);
  }
  session.CreateSource(9);
  std::set<uint32_t> set;
  session.GetLocalSources(set);
  EXPECT_EQ(set, std::set<uint32_t>{9});
  session.GetRemoteSources(set);
  EXPECT_EQ(set, std::set<uint32_t>{0});
  session.GetSources(set);
  EXPECT_EQ(set, (std::set<uint32_t>{0, 9}));
  EXPECT_EQ(session.GetTransportName(), "udp");
  EXPECT_EQ(session.GetLatency(), -1);
  session.OnDataRtt(81);
  EXPECT_EQ(session.GetLatency(), 40);
  EXPECT_EQ(session.GetSocketOption(), -1);
  float down = 1, up = 1, downJitter = 1, upJitter = 1;
  session.GetAverageStatistics(down, up, downJitter, upJitter);
  EXPECT_EQ(down, 0);
  EXPECT_EQ(up, 0);
  EXPECT_EQ(downJitter, 0);
  EXPECT_EQ(upJitter, 0);
  std::string encoding;
  EXPECT_FALSE(session.GetSourceEncoding(0, encoding));
  (void)local;
}

TEST(SessionLayout, RemoteLayoutRoundTrip) {
  Recorder recorder;
  TestSession sender;
  TestSession receiver;
  receiver.callback = &recorder;
  sender.SetRemoteLayout(7, 2);
  sender.SetRemoteLayout(9, 2);
  int window = -1;
  ASSERT_TRUE(sender.GetLayoutEntry(7, window));
  EXPECT_EQ(window, 0);
  std::vector<uint8_t> packet;
  sender.FormatRemoteLayout(packet);
  const std::vector<uint8_t> expected = {0x80, 204, 0x00, 0x06, packet[4], packet[5], packet[6], packet[7],
                                         'N',  'Q', 'R',  'L',  0,         0,         0,         0,
                                         0,    0,   0,    7,    0,         0,         0,         2,
                                         0,    0,   0,    9};
  EXPECT_EQ(packet, expected);
  // The sender's own packet coming back changes nothing.
  EXPECT_FALSE(sender.OnApp(packet.data()));
  ASSERT_TRUE(receiver.OnApp(packet.data()));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"Layout 7 0", "Layout 9 2"}));

  // Window 2 moves to SSRC 20: the old holder is reported cleared first.
  recorder.Clear();
  std::vector<uint8_t> move = {0x80, 204, 0x00, 0x04, 0, 0, 0, 1, 'N', 'Q', 'R', 'L', 0, 0, 0, 2, 0, 0, 0, 20};
  ASSERT_TRUE(receiver.OnApp(move.data()));
  EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"Layout 9 0", "Layout 20 2"}));
  receiver.callback = nullptr;
}

// The owner hears of a received layout change with sources_lock held, as of every report, and never with
// layout_lock held, so that it may set a layout from inside its handler.
TEST(SessionLayout, LayoutReportsAreMadeWithoutTheLayoutLock) {
  class Owner : public rtp_Session::Callback {
   public:
    explicit Owner(TestSession& session) : session_(session) {}
    void OnRemoteLayout(uint32_t ssrc, int window) override {
      EXPECT_FALSE(session_.layout_lock.IsOwnedByCaller());
      EXPECT_TRUE(session_.sources_lock.IsOwnedByCaller());
      session_.SetRemoteLayout(ssrc + 100, window);
      ++reports;
    }
    int reports = 0;

   private:
    TestSession& session_;
  };
  TestSession session;
  Owner owner(session);
  session.callback = &owner;
  const std::vector<uint8_t> packet = {0x80, 204, 0x00, 0x04, 0, 0, 0, 1, 'N', 'Q', 'R', 'L', 0, 0, 0, 3, 0, 0, 0, 5};
  ASSERT_TRUE(session.OnApp(packet.data()));
  EXPECT_EQ(owner.reports, 1);
  int window = -1;
  EXPECT_TRUE(session.GetLayoutEntry(105, window));
  EXPECT_EQ(window, 3);
  session.callback = nullptr;
}

TEST(SessionLayout, ReceivedLayoutsStayWithinTheBound) {
  TestSession session;
  // Packets of 100 entries each, every entry a new SSRC with window 0.
  uint32_t next = 1;
  for (int packetIndex = 0; packetIndex < 12; ++packetIndex) {
    std::vector<uint8_t> packet = {0x80, 204, 0, 0, 0, 0, 0, 1, 'N', 'Q', 'R', 'L'};
    for (int i = 0; i < 100; ++i) {
      Put32(packet, i == 0 && packetIndex == 0 ? 5u : 0u);  // the very first entry shows a stream
      Put32(packet, next++);
    }
    nq::rtp::Put16(packet.data() + 2, static_cast<uint16_t>(packet.size() / 4 - 1));
    ASSERT_TRUE(session.OnApp(packet.data()));
  }
  // The newest entries and the one with a window stay; the oldest unused ones went.
  int window = -1;
  EXPECT_TRUE(session.GetLayoutEntry(1, window));
  EXPECT_EQ(window, 5);
  EXPECT_TRUE(session.GetLayoutEntry(next - 1, window));
  EXPECT_FALSE(session.GetLayoutEntry(2, window));
  std::vector<uint8_t> out;
  session.FormatRemoteLayout(out);
  EXPECT_EQ(out.size(), 12u + 8u * rtp_Session::kMaxLayoutEntries);
}

TEST(SessionLayout, AppValuesGoThroughTheControlPump) {
  FakeBridge bridge(false, false);
  Recorder recorder;
  TestSession sender;
  TestSession receiver;
  receiver.callback = &recorder;
  ASSERT_TRUE(sender.InitializeSockets(-1, 2, "udp$", nullptr));
  ASSERT_TRUE(sender.ResolveAndConnect(bridge.Locator(), "", true));
  ASSERT_TRUE(sender.SendAppValues(1, -2, 3, 4));
  sender.DoSendCtrl();
  ASSERT_TRUE(bridge.WaitFor([](const FakeBridge::Packet& p) { return !p.data; }));
  const std::vector<uint8_t> app = bridge.Packets().front().bytes;
  ASSERT_EQ(app.size(), 28u);
  receiver.ParseRtcpPacket(MakeBuffer(app), false);
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"App 1 -2 3 4"});
  // 24 bytes are too few for four values.
  std::vector<uint8_t> shortApp(app.begin(), app.begin() + 24);
  nq::rtp::Put16(shortApp.data() + 2, 5);
  EXPECT_FALSE(receiver.OnApp(shortApp.data()));
  receiver.callback = nullptr;
}

TEST(SessionReports, ArbitraryCompoundsAreHandledSafely) {
  // Compounds whose packet lengths add up, with random counts, types and contents: the handlers must
  // stay inside each packet whatever its count byte and items claim (the sanitizers watch), and what they
  // report is only ever about SSRCs the compounds named, with losses in range.
  Recorder recorder;
  TestSession session;
  session.callback = &recorder;
  const uint32_t sender = session.CreateSender("Alice", "a");
  session.CreateSource(0x01020304);
  std::set<uint32_t> named = {sender, 0x01020304};
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> compound;
    const int packets = 1 + static_cast<int>(next() % 3);
    for (int p = 0; p < packets; ++p) {
      const uint32_t words = next() % 12;
      compound.push_back(static_cast<uint8_t>(0x80 | (next() % 32)));
      compound.push_back(static_cast<uint8_t>(200 + next() % 5));
      compound.push_back(0);
      compound.push_back(static_cast<uint8_t>(words));
      // Half the packets come from the known source 0x01020304.
      const bool known = next() % 2 != 0;
      for (uint32_t i = 0; i < words * 4; ++i)
        compound.push_back(static_cast<uint8_t>(i < 4 && known ? i + 1 : next()));
    }
    // Every aligned word of the compound may be an SSRC that a handler reads.
    for (size_t i = 0; i + 4 <= compound.size(); i += 4) named.insert(nq::rtp::Get32(compound.data() + i));
    session.ParseRtcpPacket(MakeBuffer(compound), false);
  }
  session.callback = nullptr;
  std::set<uint32_t> sources;
  session.GetSources(sources);
  for (uint32_t ssrc : sources) EXPECT_EQ(named.count(ssrc), 1u) << ssrc;
  size_t reports = 0;
  for (const std::string& event : recorder.Events()) {
    std::istringstream in(event);
    std::string kind;
    uint32_t ssrc = 0;
    in >> kind >> ssrc;
    if (kind == "Loss") {
      ++reports;
      EXPECT_EQ(named.count(ssrc), 1u) << event;
      int tx = 0, rx = 0;
      in >> tx >> rx;
      EXPECT_TRUE(tx >= -1 && tx <= 100 && rx >= -1 && rx <= 100) << event;
    } else if (kind == "SourceCreated" || kind == "SourceDestroyed" || kind == "Amplitude" || kind == "Changed") {
      ++reports;
      EXPECT_EQ(named.count(ssrc), 1u) << event;
    }
  }
  // The compounds were read, not dropped: they created sources and made reports.
  EXPECT_GT(sources.size(), 2u);
  EXPECT_GT(reports, 0u);
}

TEST(SessionReports, AverageStatistics) {
  auto block = [](uint32_t ssrc, double lossPercent) {
    rtp_ReportBlock b;
    b.ssrc = ssrc;
    b.fractionLost = rtp_ReportBlock::FractionFromPercent(lossPercent);
    b.extendedHighest = 100;
    return b.Write();
  };
  auto percent = [](double loss) { return rtp_ReportBlock::FractionFromPercent(loss) * 100.0f / 255.0f; };
  TestSession session;
  session.OnDataRtt(50);
  rtp_Rtt rtt;
  rtt.SetRtt(50);
  const uint32_t local = session.CreateSender("Alice", "a");
  {
    SingleLock lock(&session.senders_lock);
    rtp_Sender* sender = session.FindSender(local);
    sender->SetOwnReport(99, block(local, 4).data());  // upstream
    sender->AddReport(99, block(local, 10).data());    // downstream
  }
  struct Expected {
    float down;
    float up;
    float barsLoss;
  };
  auto check = [&](const Expected& e) {
    float down = -5, up = -5, downJitter = -5, upJitter = -5;
    const int bars = session.GetAverageStatistics(down, up, downJitter, upJitter);
    EXPECT_NEAR(down, e.down, 0.01);
    EXPECT_NEAR(up, e.up, 0.01);
    EXPECT_EQ(bars, rtt.GetBars(e.barsLoss));
  };
  // Without the mixed stream (SSRC 0) the bars use the downstream loss alone.
  check({percent(10), percent(4), percent(10)});
  // Another member's figures change nothing.
  session.CreateSource(5)->AddReport(99, block(5, 50).data());
  check({percent(10), percent(4), percent(10)});
  // The mixed stream's downstream loss joins the average, and the bars use up and down together.
  session.CreateSource(0)->AddReport(99, block(0, 2).data());
  const float down = (percent(10) + percent(2)) / 2;
  check({down, percent(4), (percent(4) + down) * 0.5f});
}
