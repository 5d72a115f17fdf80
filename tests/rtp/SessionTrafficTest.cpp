// RTP session traffic with the fake bridge over UDP and TCP: the bridge's report creates its source
// before its audio is delivered, and the session's reports, descriptions and goodbye arrive as sent.
#include <gtest/gtest.h>

#include <algorithm>

#include "SessionTestSupport.h"
#include "rtp/ByteOrder.h"

using nq::platform::ScopedManualClock;
using sessiontest::FakeBridge;
using sessiontest::Recorder;
using sessiontest::RtpPacket;
using sessiontest::TestSession;

namespace {

// The subpackets of a compound as (type, bytes).
std::vector<std::pair<int, std::vector<uint8_t>>> Subpackets(const std::vector<uint8_t>& compound) {
  std::vector<std::pair<int, std::vector<uint8_t>>> out;
  size_t offset = 0;
  while (offset + 4 <= compound.size()) {
    const size_t size = (static_cast<size_t>(nq::rtp::Get16(compound.data() + offset + 2)) + 1) * 4;
    if (offset + size > compound.size()) break;
    out.emplace_back(compound[offset + 1], std::vector<uint8_t>(compound.begin() + static_cast<long>(offset),
                                                                compound.begin() + static_cast<long>(offset + size)));
    offset += size;
  }
  return out;
}

bool Contains(const std::vector<uint8_t>& bytes, const std::vector<uint8_t>& part) {
  return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}

std::vector<uint8_t> Item(int type, const std::string& text) {
  std::vector<uint8_t> out(2 + text.size());
  out[0] = static_cast<uint8_t>(type);
  out[1] = static_cast<uint8_t>(text.size());
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

}  // namespace

TEST(SessionTraffic, BridgeReportsCreateItsSourceAndOurReportsArrive) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    ScopedManualClock clock;
    sessiontest::Trace trace;
    FakeBridge bridge(tcp, true);
    Recorder recorder;
    TestSession session;
    ASSERT_TRUE(session.InitializeSockets(-1, tcp ? 1 : 2, tcp ? "tcp$" : "udp$", nullptr));
    session.connect_callback = &recorder;
    session.callback = &recorder;
    ASSERT_TRUE(session.Start(sessiontest::Parameters(bridge.Locator(), tcp, true, "11")));
    ASSERT_TRUE(recorder.WaitFor(tcp ? "TcpSuccess" : "UdpSuccess"));
    ASSERT_TRUE(bridge.WaitForPeer(true));
    ASSERT_TRUE(bridge.WaitForPeer(false));

    const uint32_t ssrc = session.CreateSender("Alice", "alice@example.org");
    ASSERT_TRUE(session.SetSenderBitrate(ssrc, 64000.0));
    ASSERT_TRUE(session.SetSenderEncoding(ssrc, "PCMU-8K-MONO"));
    // The clock moves only by hand: the loop's waits end for arriving packets, and the pumps run when
    // the test advances the clock, so no NAT or source time-out can interfere. Each step waits until the
    // session thread is in its socket wait, so the wait it counts ends with the step.
    ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 100));
    // Our compound: an SR without blocks, then the SDES with the names and the encoding.
    auto ours = [ssrc](const FakeBridge::Packet& p) {
      return !p.data && p.bytes.size() >= 8 && p.bytes[1] == 200 && nq::rtp::Get32(p.bytes.data() + 4) == ssrc;
    };
    ASSERT_TRUE(bridge.WaitFor(ours));
    std::vector<uint8_t> compound;
    for (const FakeBridge::Packet& p : bridge.Packets())
      if (ours(p)) compound = p.bytes;
    const auto parts = Subpackets(compound);
    ASSERT_EQ(parts.size(), 2u);
    const std::vector<uint8_t> sr = {0x80, 200, 0x00, 0x06, static_cast<uint8_t>(ssrc >> 24),
                                     static_cast<uint8_t>(ssrc >> 16), static_cast<uint8_t>(ssrc >> 8),
                                     static_cast<uint8_t>(ssrc), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(parts[0].second, sr);
    EXPECT_EQ(parts[1].first, 202);
    EXPECT_EQ(parts[1].second[0], 0x81);
    EXPECT_EQ(nq::rtp::Get32(parts[1].second.data() + 4), ssrc);
    std::vector<uint8_t> names = Item(1, "alice@example.org");
    const std::vector<uint8_t> name = Item(2, "Alice");
    names.insert(names.end(), name.begin(), name.end());
    EXPECT_TRUE(Contains(parts[1].second, names));
    // A private item: its key (length, "00000008" and the name), then the value.
    const std::string priv = std::string(1, 16) + "00000008Encoding" + "PCMU-8K-MONO";
    EXPECT_TRUE(Contains(parts[1].second, Item(8, priv)));
    const std::string protocol = std::string(1, 16) + "00000008Protocol" + (tcp ? "tcp" : "udp");
    EXPECT_TRUE(Contains(parts[1].second, Item(8, protocol)));

    // The bridge's audio is dropped until its report has created its source.
    ASSERT_TRUE(bridge.SendData(RtpPacket(0, 1)));
    ASSERT_TRUE(sessiontest::WaitUntil([&] { return trace.Has("Received data packet "); }));
    EXPECT_EQ(recorder.Count("Rtp "), 0u);
    std::vector<uint8_t> report = {0x81, 200, 0x00, 0x0C, 0, 0, 0, 0};
    report.resize(28, 0);
    for (uint32_t word : {ssrc, 0u, 100u, 0u, 0u, 0u})
      for (int shift = 24; shift >= 0; shift -= 8) report.push_back(static_cast<uint8_t>(word >> shift));
    ASSERT_TRUE(bridge.SendCtrl(report));
    ASSERT_TRUE(recorder.WaitFor("SourceCreated 0"));
    EXPECT_TRUE(recorder.WaitFor("Loss " + std::to_string(ssrc) + " -1 0"));
    ASSERT_TRUE(bridge.SendData(RtpPacket(0, 2)));
    EXPECT_TRUE(recorder.WaitFor("Rtp 32"));

    // Our audio goes out as soon as it is queued: the clock stands still, so no poll of the data pump sends
    // it. A second packet right behind it is held by the pacing (16 kbit/s: 84 ms per packet, less the 20 ms
    // of credit the first one finds) until its time has come.
    ASSERT_TRUE(session.SetSenderBitrate(ssrc, 16.0));
    auto queue = [&](uint16_t sequence) {
      Buffer* packet = NewBuffer(256);
      const std::vector<uint8_t> audio = RtpPacket(0, sequence, 160);
      std::copy(audio.begin(), audio.end(), packet->buffer_);
      packet->length_ = static_cast<uint32_t>(audio.size());
      EXPECT_EQ(session.SendDataPacket(ssrc, packet), 172);
    };
    auto sent = [ssrc](const FakeBridge::Packet& p) {
      return p.data && p.bytes.size() == 172 && nq::rtp::Get32(p.bytes.data() + 8) == ssrc;
    };
    auto sentCount = [&] {
      size_t n = 0;
      for (const FakeBridge::Packet& p : bridge.Packets()) n += sent(p) ? 1 : 0;
      return n;
    };
    queue(0);
    EXPECT_TRUE(bridge.WaitFor(sent));
    queue(1);
    ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 10));
    ASSERT_TRUE(sessiontest::WaitUntil([&] { return trace.Has("DoSendData() sent 0 of 1 packets"); }));
    EXPECT_EQ(sentCount(), 1u);
    ASSERT_TRUE(nqtest::AdvanceWhenSettled(clock.clock(), 60));
    EXPECT_TRUE(bridge.WaitFor(sent, 2));
    sessiontest::DestroyDriven(session);
    // Both audio packets were accepted and counted with the transport overhead; the thread has ended.
    EXPECT_EQ(session.GetNetworkConditions().dataBytesReceived, 2 * (32 + (tcp ? 20 : 8)));
    // The goodbye went out before the sockets closed.
    EXPECT_TRUE(bridge.WaitFor([ssrc](const FakeBridge::Packet& p) {
      for (const auto& part : Subpackets(p.bytes))
        if (part.first == 203 && nq::rtp::Get32(part.second.data() + 4) == ssrc) return true;
      return false;
    }));
    session.callback = nullptr;
  }
}

namespace {

// An owner that counts its reports and every report that arrives after it was detached.
class DetachProbe : public rtp_Session::Callback {
 public:
  void OnRtpPacket(Buffer* packet) override {
    Count(rtp);
    Buffer::Free(packet);
  }
  void OnLossReport(uint32_t, int, int) override { Count(other); }
  void OnAmplitude(uint32_t, int) override { Count(other); }
  void OnRemoteLayout(uint32_t, int) override { Count(other); }
  void OnAppValues(int, int, int, int) override { Count(other); }
  void OnNetworkConditions(rtp_Session::NetworkConditions) override { Count(other); }
  bool FilterRtpPacket(Buffer*) override {
    Count(filtered);
    return false;
  }
  bool FilterRtcpPacket(Buffer*) override {
    Count(filtered);
    return false;
  }

  std::atomic<bool> detached{false};
  std::atomic<int> rtp{0};
  std::atomic<int> other{0};
  std::atomic<int> filtered{0};
  std::atomic<int> late{0};

 private:
  void Count(std::atomic<int>& counter) {
    if (detached.load()) ++late;
    ++counter;
  }
};

// An APP packet of the bridge (SSRC 1) with the name and 32-bit words.
std::vector<uint8_t> App(const char* name, const std::vector<uint32_t>& words) {
  std::vector<uint8_t> out = {0x80, 204, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
  std::copy(name, name + 4, out.begin() + 8);
  for (uint32_t word : words)
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(word >> shift));
  nq::rtp::Put16(out.data() + 2, static_cast<uint16_t>(out.size() / 4 - 1));
  return out;
}

}  // namespace

// The owner detaches (clears `callback` under sources_lock) while audio, reports, layouts and APP values
// keep arriving: nothing reaches it afterwards, though the session goes on taking packets in.
TEST(SessionTraffic, DetachedOwnerHearsNothingMore) {
  FakeBridge bridge(false, true);
  Recorder connect;
  DetachProbe probe;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  session.connect_callback = &connect;
  session.callback = &probe;
  ASSERT_TRUE(session.Start(sessiontest::Parameters(bridge.Locator(), false, false, "")));
  ASSERT_TRUE(connect.WaitFor("UdpSuccess"));
  ASSERT_TRUE(bridge.WaitForPeer(true));
  ASSERT_TRUE(bridge.WaitForPeer(false));
  const uint32_t ssrc = session.CreateSender("Alice", "alice@example.org");

  // The bridge's report about our sender creates its source (SSRC 0), so that its audio is delivered.
  std::vector<uint8_t> report = {0x81, 200, 0x00, 0x0C, 0, 0, 0, 0};
  report.resize(28, 0);
  for (uint32_t word : {ssrc, 0u, 100u, 0u, 0u, 0u})
    for (int shift = 24; shift >= 0; shift -= 8) report.push_back(static_cast<uint8_t>(word >> shift));
  ASSERT_TRUE(bridge.SendCtrl(report));
  ASSERT_TRUE(sessiontest::WaitUntil([&] { return session.GetSourceCount() > 0; }));

  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    for (uint16_t sequence = 1; !stop.load(); ++sequence) {
      bridge.SendData(RtpPacket(0, sequence));
      if (sequence % 8 == 0) {
        bridge.SendCtrl(report);
        bridge.SendCtrl(App("NQVI", {1, 2, 3, sequence}));
        bridge.SendCtrl(App("NQRL", {sequence % 4u, 7}));
      }
      std::this_thread::yield();
    }
  });
  EXPECT_TRUE(sessiontest::WaitUntil([&] { return probe.rtp.load() >= 50 && probe.other.load() >= 10; }));
  {
    SingleLock lock(&session.sources_lock);
    session.callback = nullptr;
    probe.detached = true;
  }
  // The session keeps receiving: at least 50 more audio packets are counted after the detach.
  const int64_t atDetach = session.GetNetworkConditions().dataBytesReceived;
  EXPECT_TRUE(sessiontest::WaitUntil(
      [&] { return session.GetNetworkConditions().dataBytesReceived >= atDetach + 50 * (32 + 8); }));
  stop = true;
  traffic.join();
  sessiontest::DestroyDriven(session);
  EXPECT_EQ(probe.late.load(), 0);
  EXPECT_GT(probe.filtered.load(), 0);
}
