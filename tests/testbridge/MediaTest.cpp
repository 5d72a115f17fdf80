// The test bridge's media endpoint: NAT replies, the mixed stream's report and RTP, the record of what a
// client sent, the media silence and impairments, first against a hand-driven client on raw sockets,
// then against the landed RTP session through the connection race.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "BridgeSignalling.h"
#include "BridgeTestSupport.h"
#include "MediaRecord.h"
#include "TestBridge.h"
#include "audio/file/WavAudioFile.h"
#include "audio/format/AudioFormat.h"
#include "audio/queue/AudioQueue.h"
#include "audio/util/AudioUtilities.h"
#include "common/TestSupport.h"
#include "platform/Clock.h"
#include "protocol/Authorization.h"
#include "runtime/BufferPool.h"
#include "runtime/Mutex.h"
#include "rtp/ByteOrder.h"
#include "rtp/NatPacket.h"
#include "rtp/RtcpFormat.h"
#include "rtp/RtpConnect.h"
#include "rtp/rtp_Session.h"

using bridgetest::UdpPeer;
using nq::platform::ScopedManualClock;
using nq::rtp::Get16;
using nq::rtp::Get32;
using nq::testbridge::Options;
using nq::testbridge::Snapshot;
using nq::testbridge::TestBridge;

namespace {

std::vector<uint8_t> Rtp(uint32_t ssrc, uint16_t sequence, int payloadType, bool marker) {
  std::vector<uint8_t> packet(12 + 160, 0x55);
  packet[0] = 0x80;
  packet[1] = static_cast<uint8_t>(payloadType | (marker ? 0x80 : 0));
  nq::rtp::Put16(&packet[2], sequence);
  nq::rtp::Put32(&packet[4], 160u * sequence);
  nq::rtp::Put32(&packet[8], ssrc);
  return packet;
}

std::vector<uint8_t> DataMap(const std::string& id, uint16_t& sequence) {
  uint8_t out[256];
  const uint32_t n = FormatDataMapPacket(id, out, sizeof(out), sequence);
  return std::vector<uint8_t>(out, out + n);
}

std::vector<uint8_t> CtrlMap(const std::string& id) {
  uint8_t out[256];
  const uint32_t n = FormatCtrlMapPacket(id, out, sizeof(out));
  return std::vector<uint8_t>(out, out + n);
}

bool IsAckMap(const std::vector<uint8_t>& bytes, uint16_t sequence) {
  return MatchDataNatCommand(bytes.data(), static_cast<uint32_t>(bytes.size()), kNatAckMap) != 0 &&
         Get16(bytes.data() + 2) == sequence;
}

}  // namespace

// A client on raw sockets: both channels mapped and answered, the mixed stream announced by an SR of
// SSRC 0, RTP echoed as SSRC 0, and what the client sent recorded (gaps, late packets, marker, SDES with
// a private item, BYE). Then the media silence on the clock, and loss on what the bridge receives.
TEST(TestBridgeMedia, AnswersAndRecordsARawClient) {
  ScopedManualClock clock;
  TestBridge bridge;
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  UdpPeer data;
  UdpPeer ctrl;

  uint16_t sequence = 0;
  ASSERT_TRUE(data.SendTo(bridge.UdpPort(), DataMap("4711", sequence)));
  EXPECT_TRUE(IsAckMap(data.Receive(), sequence));
  ASSERT_TRUE(ctrl.SendTo(bridge.UdpPort() + 1, CtrlMap("4711")));
  const std::vector<uint8_t> ack = ctrl.Receive();
  EXPECT_TRUE(MatchCtrlNatCommand(ack.data(), static_cast<uint32_t>(ack.size()), kNatAckMap) != 0);
  // The mixed stream's report comes before any RTP.
  const std::vector<uint8_t> report = ctrl.Receive();
  ASSERT_EQ(report.size(), 28u);
  EXPECT_EQ(report[1], RTCP_SR);
  EXPECT_EQ(Get32(report.data() + 4), 0u);

  const uint32_t ssrc = 0x1234;
  for (uint16_t s : {1, 2, 4, 3}) ASSERT_TRUE(data.SendTo(bridge.UdpPort(), Rtp(ssrc, s, 0, s == 1)));
  for (uint16_t s : {1, 2, 4, 3}) {
    const std::vector<uint8_t> echo = data.Receive();
    ASSERT_EQ(echo.size(), 172u);
    EXPECT_EQ(Get16(echo.data() + 2), s);
    EXPECT_EQ(Get32(echo.data() + 8), 0u);
  }
  std::vector<uint8_t> compound;
  FormatRtcpReport(RTCP_SR, ssrc, 4, 640, {}, {}, compound);
  std::vector<uint8_t> sdes;
  FormatSdesPacket(ssrc, {{RTCP_SDES_NAME, "Alice"}, {RTCP_SDES_CNAME, "alice@example.org"}},
                   {{MakePrivItemKey(RTCP_SDES_PRIV, "Encoding"), "PCMU-8K-MONO"}}, sdes);
  std::vector<uint8_t> bye;
  FormatByePacket(ssrc, bye);
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  compound.insert(compound.end(), bye.begin(), bye.end());
  ASSERT_TRUE(ctrl.SendTo(bridge.UdpPort() + 1, compound));
  ASSERT_TRUE(ctrl.SendTo(bridge.UdpPort() + 1, {0x80, 0xC8, 0xFF, 0xFF, 1, 2}));  // a length that overshoots
  ASSERT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.byes.size() == 1 && s.undecodable == 1; }));
  {
    const Snapshot s = bridge.GetSnapshot();
    EXPECT_EQ(s.mediaTransport, "udp");
    EXPECT_EQ(s.mapIds, std::vector<std::string>{"4711"});
    EXPECT_EQ(s.dataMaps, 1u);
    EXPECT_EQ(s.ctrlMaps, 1u);
    const nq::testbridge::RtpStreamRecord& stream = s.rtp.at(ssrc);
    EXPECT_EQ(stream.packets, 4u);
    EXPECT_EQ(stream.gaps, 1u);
    EXPECT_EQ(stream.missing, 1u);
    EXPECT_EQ(stream.late, 1u);
    EXPECT_EQ(stream.Lost(), 0);
    EXPECT_EQ(stream.markers, 1u);
    EXPECT_TRUE(stream.firstMarked);
    EXPECT_EQ(stream.payloadTypes, (std::map<int, uint64_t>{{0, 4}}));
    const nq::testbridge::RtcpSourceRecord& source = s.rtcp.at(ssrc);
    EXPECT_EQ(source.senderReports, 1u);
    EXPECT_EQ(source.lastOctetCount, 640u);
    EXPECT_EQ(source.sdes.at(RTCP_SDES_NAME), "Alice");
    EXPECT_EQ(source.sdes.at(RTCP_SDES_CNAME), "alice@example.org");
    EXPECT_EQ(source.priv.at("Encoding"), "PCMU-8K-MONO");
    EXPECT_TRUE(source.bye);
    EXPECT_EQ(s.byes, std::vector<uint32_t>{ssrc});
    EXPECT_EQ(s.rtpSent, 4u);
    EXPECT_EQ(s.senderReportsSent, 1u);
  }

  // Silent for 30 s of clock time: a MAP in between goes unanswered, one after it is answered, and
  // it is the next datagram the client sees.
  bridge.SilenceMedia(30000);
  uint16_t unanswered = 0;
  ASSERT_TRUE(data.SendTo(bridge.UdpPort(), DataMap("4711", unanswered)));
  ASSERT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.dataMaps == 2; }));
  clock->AdvanceMs(30000);
  uint16_t answered = 0;
  ASSERT_TRUE(data.SendTo(bridge.UdpPort(), DataMap("4711", answered)));
  {
    const std::vector<uint8_t> reply = data.Receive();
    std::string shown;
    for (uint8_t b : reply) shown += std::to_string(b) + " ";
    EXPECT_TRUE(IsAckMap(reply, answered)) << "unanswered " << unanswered << " answered " << answered << ": " << shown;
  }

  // Half of what the bridge receives is lost; what it records is what got through.
  nq::testbridge::Impairment loss;
  loss.lossPercent = 50;
  bridge.SetImpairments({}, loss);
  const uint32_t lossy = 0x5678;
  const uint64_t before = bridge.GetSnapshot().receiveCounts.passed;
  for (uint16_t s = 1; s <= 200; ++s) ASSERT_TRUE(data.SendTo(bridge.UdpPort(), Rtp(lossy, s, 8, false)));
  ASSERT_TRUE(bridge.WaitFor([&](const Snapshot& s) { return s.receiveCounts.passed >= before + 200; }));
  const Snapshot s = bridge.GetSnapshot();
  const uint64_t recorded = s.rtp.count(lossy) != 0 ? s.rtp.at(lossy).packets : 0;
  EXPECT_EQ(recorded, 200 - s.receiveCounts.dropped);
  EXPECT_GT(s.receiveCounts.dropped, 60u);
  EXPECT_LT(s.receiveCounts.dropped, 140u);

  // The bridge's SR reports on each of the client's streams as received: about half of the lossy one lost.
  ASSERT_TRUE(bridge.SendSenderReport());
  bool reported = false;
  for (int datagram = 0; datagram < 20 && !reported; ++datagram) {
    const std::vector<uint8_t> sr = ctrl.Receive();
    ASSERT_FALSE(sr.empty()) << "no SR with a report block about the lossy stream";
    if (sr.size() < 28 || sr[1] != RTCP_SR) continue;
    const uint32_t count = sr[0] & 0x1F;
    ASSERT_EQ(sr.size(), 28 + 24 * count);
    for (uint32_t i = 0; i < count; ++i) {
      const rtp_ReportBlock block = rtp_ReportBlock::Read(sr.data() + 28 + 24 * i);
      if (block.ssrc != lossy) continue;
      reported = true;
      EXPECT_GT(block.extendedHighest, 150u);
      EXPECT_LE(block.extendedHighest, 200u);
      EXPECT_GT(block.cumulativeLost, 40);
      EXPECT_LT(block.cumulativeLost, 140);
      EXPECT_GT(block.fractionLost, rtp_ReportBlock::FractionFromPercent(20));
      EXPECT_LT(block.fractionLost, rtp_ReportBlock::FractionFromPercent(80));
    }
  }
  EXPECT_TRUE(reported);
}

namespace {

// The report interface of the session that wins the race, as the controller implements it.
class Reports : public rtp_Session::Callback {
 public:
  void OnSourceCreated(uint32_t ssrc, bool isLocal) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isLocal) created_.insert(ssrc);
  }
  bool OnSourceChanged(uint32_t ssrc, const char* name, const char*, bool isLocal) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isLocal) names_[ssrc] = name;
    return true;
  }
  void OnRtpPacket(Buffer* packet) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (packet->length_ >= 12) ++rtp_[{Get32(packet->buffer_ + 8), packet->buffer_[1] & 0x7F}];
      // PCMU silence is 0xFF (or 0x7F) throughout.
      if (packet->length_ > 12 && std::any_of(packet->buffer_ + 12, packet->buffer_ + packet->length_,
                                              [](uint8_t b) { return b != 0xFF && b != 0x7F; }))
        ++audible_;
    }
    Buffer::Free(packet);
  }
  bool Created(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_.count(ssrc) != 0;
  }
  std::string Name(uint32_t ssrc) {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_.count(ssrc) != 0 ? names_[ssrc] : "";
  }
  // RTP packets received from the SSRC in the payload type.
  int Rtp(uint32_t ssrc, int payloadType) {
    std::lock_guard<std::mutex> lock(mutex_);
    return rtp_[{ssrc, payloadType}];
  }

 private:
  std::mutex mutex_;
  std::set<uint32_t> created_;
  std::map<uint32_t, std::string> names_;
  std::map<std::pair<uint32_t, int>, int> rtp_;

 public:
  std::atomic<int> audible_{0};  // RTP packets whose payload is not silence
};

}  // namespace

// The landed RTP session through the connection race, with the session id of a SETUP: it maps both
// channels, hears the mixed stream (a tone in PCMU) and a second participant, and the bridge records its
// sender's RTP, SDES items and BYE. A bridge that ignores UDP makes TCP win; a credential encrypts.
TEST(TestBridgeMedia, ServesTheLandedSessionThroughTheRace) {
  struct Case {
    const char* name;
    bool answerUdp;
    std::string key;
    std::string transport;  // the winner
    bool wav = false;       // the mixed stream plays a WAV file (16 kHz) instead of a tone
    bool mapped = true;     // the session id of the SETUP is given: the channels are mapped, else kept alive
    std::string asked = "";  // the encoding the client asks for with "set_encoding"; "" keeps PCMU
  };
  const std::vector<Case> cases = {
      {"udp", true, "", "udp"},
      {"tcp when udp is ignored", false, "", "tcp"},
      {"encrypted udp", true, "a meeting credential", "udp"},
      {"encrypted tcp, wav", false, "a meeting credential", "tcp", true},
      {"udp without a session id", true, "", "udp", false, false},
      {"udp, L16 asked for", true, "", "udp", false, true, "L16-8K-MONO"},
  };
  const std::string wavFile = ::testing::TempDir() + "testbridge-tone-" + std::to_string(getpid()) + ".wav";
  {
    const nq::audio::AudioFormat format(nq::audio::AUDIO_L16, 16000, 1);
    AudioQueue tone(format);
    GenerateTone(440, tone);
    WavAudioFileWriter writer(wavFile);
    ASSERT_TRUE(writer.Write(tone));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    Options options;
    options.credential = c.key;
    options.answerUdp = c.answerUdp;
    options.source = c.wav ? nq::testbridge::MediaSource::Wav : nq::testbridge::MediaSource::Tone;
    options.wavFile = wavFile;
    options.encoding = "PCMU-8K-MONO";
    options.participants = 1;
    TestBridge bridge(options);
    ASSERT_TRUE(bridge.Start()) << bridge.Error();
    std::string id;
    {
      bridgetest::SignallingClient signalling(bridge.SignallingPort());
      const std::string nq = c.key.empty() ? "" : "Nq: " + nq::protocol::Bridge("", c.key).ToString() + "\r\n";
      const nq::protocol::Response setup = signalling.Exchange(bridgetest::RequestText(
          "SETUP", 1, "Transport: RTP/AVP/UDP;unicast;client_port=1-2, RTP/AVP/TCP;unicast;client_port=3-4\r\n" + nq));
      ASSERT_EQ(setup.status_.Get(), 200) << setup.ToString();
      id = bridge.GetSnapshot().lastSessionId;
      if (!c.asked.empty()) {
        const nq::protocol::Response asked = signalling.Exchange(
            bridgetest::RequestText("SET_PARAMETER", 2, "Session: " + id + "\r\n", "set_encoding: 0 " + c.asked + "\r\n"));
        ASSERT_EQ(asked.status_.Get(), 200);
      }
    }
    const int payloadType =
        nq::audio::AudioFormat::FromName(c.asked.empty() ? std::string("PCMU-8K-MONO") : c.asked).PayloadType();

    Reports reports;
    std::unique_ptr<nq::RtpConnect> race(new nq::RtpConnect);
    ASSERT_TRUE(race->Initialize("", 0));
    nqtest::ClockDriver driver(clock.clock(), 5);
    race->Connect(c.mapped ? bridge.TcpLocator() : "", bridge.UdpLocator(), "", c.key, c.key.empty() ? "" : "AES128",
                  c.mapped ? id : "", false, 0, 2, &reports);
    ASSERT_TRUE(nqtest::WaitUntil([&] { return race->connected_point.Wait(0); }, 10000));
    rtp_Session* session = race->GetSession();
    ASSERT_NE(session, nullptr);
    const uint32_t ssrc = session->CreateSender("Alice", "alice@example.org");
    ASSERT_TRUE(session->SetSenderEncoding(ssrc, "PCMU-8K-MONO"));
    ASSERT_TRUE(session->SetSenderBitrate(ssrc, 64000.0));
    for (int i = 0; i < 5; ++i) {
      std::vector<uint8_t> bytes = Rtp(ssrc, 0, 0, i == 0);
      Buffer* packet = NewBuffer(static_cast<uint32_t>(bytes.size()) + 64);
      std::copy(bytes.begin(), bytes.end(), packet->buffer_);
      packet->length_ = static_cast<uint32_t>(bytes.size());
      if (session->SendDataPacket(ssrc, packet) == 0) Buffer::Free(packet);
    }
    EXPECT_TRUE(nqtest::WaitUntil([&] { return reports.Rtp(0, payloadType) >= 5 && reports.audible_.load() >= 5; }, 10000))
        << bridge.Summary();
    EXPECT_TRUE(nqtest::WaitUntil([&] { return reports.Name(5) == "Participant 1"; }, 10000));
    EXPECT_TRUE(bridge.WaitFor(
        [&](const Snapshot& s) {
          return s.rtp.count(ssrc) != 0 && s.rtp.at(ssrc).packets == 5 && s.rtcp.count(ssrc) != 0 &&
                 s.rtcp.at(ssrc).priv.count("Encoding") != 0;
        },
        10000))
        << bridge.Summary();
    EXPECT_TRUE(session->DestroySender(ssrc));
    EXPECT_TRUE(bridge.WaitFor([&](const Snapshot& s) { return s.byes.size() == 1; }, 10000));
    {
      SingleLock lock(&session->sources_lock);
      session->callback = nullptr;
    }
    race.reset();

    const Snapshot s = bridge.GetSnapshot();
    EXPECT_EQ(s.mediaTransport, c.transport);
    EXPECT_EQ(s.clientEncrypts, !c.key.empty());
    EXPECT_EQ(s.mediaDropped != 0, !c.answerUdp);
    EXPECT_EQ(s.undecodable, 0u);
    if (c.mapped) {
      EXPECT_NE(std::find(s.mapIds.begin(), s.mapIds.end(), id), s.mapIds.end());
    } else {
      EXPECT_EQ(s.dataMaps + s.ctrlMaps, 0u);
      EXPECT_GT(s.heartbeats, 0u);
    }
    ASSERT_EQ(s.rtcp.count(ssrc), 1u);
    EXPECT_EQ(s.rtcp.at(ssrc).sdes.at(RTCP_SDES_NAME), "Alice");
    EXPECT_EQ(s.rtcp.at(ssrc).sdes.at(RTCP_SDES_CNAME), "alice@example.org");
    EXPECT_EQ(s.rtcp.at(ssrc).priv.at("Encoding"), "PCMU-8K-MONO");
    EXPECT_EQ(s.byes, std::vector<uint32_t>{ssrc});
    EXPECT_EQ(s.rtp.at(ssrc).payloadTypes, (std::map<int, uint64_t>{{0, 5}}));
  }
  std::remove(wavFile.c_str());
}

namespace {

// A race that tells when its TCP session has connected and mapped, whoever won.
class ObservedRace : public nq::RtpConnect {
 public:
  void OnTcpSuccess(rtp_Session* session) override {
    RtpConnect::OnTcpSuccess(session);
    tcpConnected.store(true);
  }
  std::atomic<bool> tcpConnected{false};
};

}  // namespace

// A race over "auto" that UDP wins while the losing TCP session connects and maps after it: once the client
// drops the loser, the bridge's report and mixed stream reach the UDP winner, which sends nothing itself,
// well within one report interval. The transports alternate a few times so that the mapping order varies.
TEST(TestBridgeMedia, ServesTheUdpWinnerOfARaceThatTcpMappedLast) {
  ScopedManualClock clock;
  Options options;
  options.source = nq::testbridge::MediaSource::Tone;
  options.encoding = "PCMU-8K-MONO";
  options.reportIntervalMs = 5000;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  nqtest::ClockDriver driver(clock.clock(), 5);
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    std::string id;
    {
      bridgetest::SignallingClient signalling(bridge.SignallingPort());
      const nq::protocol::Response setup = signalling.Exchange(bridgetest::RequestText(
          "SETUP", 1, "Transport: RTP/AVP/UDP;unicast;client_port=1-2, RTP/AVP/TCP;unicast;client_port=3-4\r\n"));
      ASSERT_EQ(setup.status_.Get(), 200) << setup.ToString();
      id = bridge.GetSnapshot().lastSessionId;
      const nq::protocol::Response play =
          signalling.Exchange(bridgetest::RequestText("PLAY", 2, "Session: " + id + "\r\n"));
      ASSERT_EQ(play.status_.Get(), 200) << play.ToString();
    }
    Reports reports;
    std::unique_ptr<ObservedRace> race(new ObservedRace);
    ASSERT_TRUE(race->Initialize("auto", 0));
    race->Connect(bridge.TcpLocator(), bridge.UdpLocator(), "", "", "", id, false, 0, 2, &reports);
    ASSERT_TRUE(nqtest::WaitUntil([&] { return race->connected_point.Wait(0); }, 10000));
    // The loser has mapped too: the bridge has seen TCP last.
    ASSERT_TRUE(nqtest::WaitUntil([&] { return race->tcpConnected.load(); }, 10000));
    const int64_t droppedMs = nq::platform::MonotonicMs();
    // The winner may have heard the stream before the loser mapped: only what comes after counts.
    const int before = reports.Rtp(0, 0);
    rtp_Session* session = race->GetSession();
    ASSERT_NE(session, nullptr);
    ASSERT_EQ(session, race->GetUdpSession());
    EXPECT_TRUE(nqtest::WaitUntil([&] { return reports.Rtp(0, 0) >= before + 5; }, 10000)) << bridge.Summary();
    // Not the next periodic report: the one the loser heard is sent again on UDP when the media moves there.
    EXPECT_LT(nq::platform::MonotonicMs() - droppedMs, options.reportIntervalMs / 2) << bridge.Summary();
    EXPECT_TRUE(bridge.WaitFor([](const Snapshot& s) { return s.mediaTransport == "udp"; }));
    {
      SingleLock lock(&session->sources_lock);
      session->callback = nullptr;
    }
    race.reset();
  }
}

// The readers of outside bytes: every cut of a valid compound, request and packet, and random bytes,
// are read without a fault; a cut compound is reported as not read to its end.
TEST(TestBridgeMedia, ReadsAnyBytesSafely) {
  std::vector<uint8_t> compound;
  FormatRtcpReport(RTCP_SR, 7, 1, 2, {}, {}, compound);
  std::vector<uint8_t> sdes;
  FormatSdesPacket(7, {{RTCP_SDES_NAME, "N"}}, {{MakePrivItemKey(RTCP_SDES_PRIV, "Encoding"), "PCMU-8K-MONO"}}, sdes);
  std::vector<uint8_t> bye;
  FormatByePacket(7, bye);
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  compound.insert(compound.end(), bye.begin(), bye.end());
  const std::string request = bridgetest::RequestText("SET_PARAMETER", 3, "Session: 1\r\n", "repeat_mode: off\r\n");
  nq::testbridge::Snapshot snapshot;
  for (size_t n = 0; n < compound.size(); ++n) {
    EXPECT_FALSE(nq::testbridge::RecordRtcp(compound.data(), n, snapshot) && n % 4 != 0) << n;
    nq::testbridge::RecordRtp(compound.data(), n, snapshot);
  }
  EXPECT_TRUE(nq::testbridge::RecordRtcp(compound.data(), compound.size(), snapshot));
  for (size_t n = 0; n < request.size(); ++n) {
    std::string input = request.substr(0, n);
    nq::protocol::Request read;
    EXPECT_NE(nq::testbridge::CutRequest(input, read), nq::testbridge::Cut::Request) << n;
  }
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes(random() % 96);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    // Runs of valid headers make the walk go deeper.
    if (bytes.size() >= 4 && round % 2 == 0) {
      bytes[0] = static_cast<uint8_t>(0x80 | (bytes[0] & 0x1F));
      bytes[1] = static_cast<uint8_t>(RTCP_SR + bytes[1] % 5);
    }
    nq::testbridge::RecordRtcp(bytes.data(), bytes.size(), snapshot);
    nq::testbridge::RecordRtp(bytes.data(), bytes.size(), snapshot);
    std::string text(bytes.begin(), bytes.end());
    nq::protocol::Request read;
    nq::testbridge::CutRequest(text, read);
  }
}

// One bridge, two calls in turn, as an engine that disconnects and connects again: the second client
// (other ports, another transport, encrypting where the first did not) hears the mixed stream's report
// at once and its own stream, and the bridge keeps both clients' records.
TEST(TestBridgeMedia, ServesAClientThatConnectsAgain) {
  ScopedManualClock clock;
  Options options;
  options.credential = "a meeting credential";
  options.source = nq::testbridge::MediaSource::Tone;
  TestBridge bridge(options);
  ASSERT_TRUE(bridge.Start()) << bridge.Error();
  nqtest::ClockDriver driver(clock.clock(), 5);
  std::vector<uint32_t> ssrcs;
  for (const bool second : {false, true}) {
    SCOPED_TRACE(second ? "second call" : "first call");
    Reports reports;
    std::unique_ptr<nq::RtpConnect> race(new nq::RtpConnect);
    ASSERT_TRUE(race->Initialize(second ? "tcp" : "udp", 0));
    const std::string key = second ? options.credential : "";
    // Each call has a session of its own.
    race->Connect(second ? bridge.TcpLocator() : "", second ? "" : bridge.UdpLocator(), "", key,
                  second ? "AES128" : "", second ? "32" : "31", false, 0, 2, &reports);
    ASSERT_TRUE(nqtest::WaitUntil([&] { return race->connected_point.Wait(0); }, 10000));
    rtp_Session* session = race->GetSession();
    ASSERT_NE(session, nullptr);
    const uint32_t ssrc = session->CreateSender("Bob", "bob@example.org");
    ASSERT_TRUE(session->SetSenderBitrate(ssrc, 64000.0));
    std::vector<uint8_t> bytes = Rtp(ssrc, 0, 0, true);
    Buffer* packet = NewBuffer(static_cast<uint32_t>(bytes.size()) + 64);
    std::copy(bytes.begin(), bytes.end(), packet->buffer_);
    packet->length_ = static_cast<uint32_t>(bytes.size());
    if (session->SendDataPacket(ssrc, packet) == 0) Buffer::Free(packet);
    EXPECT_TRUE(nqtest::WaitUntil([&] { return reports.audible_.load() >= 5; }, 10000)) << bridge.Summary();
    EXPECT_TRUE(bridge.WaitFor([&](const Snapshot& s) { return s.rtp.count(ssrc) != 0; }, 10000)) << bridge.Summary();
    EXPECT_EQ(bridge.GetSnapshot().clientEncrypts, second);
    EXPECT_EQ(bridge.GetSnapshot().mediaTransport, second ? "tcp" : "udp");
    ssrcs.push_back(ssrc);
    {
      SingleLock lock(&session->sources_lock);
      session->callback = nullptr;
    }
    race.reset();
  }
  const Snapshot s = bridge.GetSnapshot();
  EXPECT_EQ(s.ClientSsrcs().size(), 2u);
  for (uint32_t ssrc : ssrcs) EXPECT_EQ(s.rtp.at(ssrc).packets, 1u);
  EXPECT_EQ(s.undecodable, 0u);
}
