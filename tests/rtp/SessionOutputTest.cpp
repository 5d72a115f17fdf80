// RTP session output: TCP framing and partial writes, UDP sends, the session packet queues, the NAT
// request refusals, keepalives and the periodic NAT refresh.
#include <gtest/gtest.h>

#include "SessionTestSupport.h"

using nq::platform::ScopedManualClock;
using sessiontest::FakeBridge;
using sessiontest::MakeBuffer;
using sessiontest::RtpPacket;
using sessiontest::TestSession;
using sessiontest::Trace;

namespace {

// Reads everything the peer end holds now (non-blocking).
std::vector<uint8_t> Drain(int fd) {
  std::vector<uint8_t> out;
  uint8_t area[65536];
  for (;;) {
    const ssize_t n = recv(fd, area, sizeof(area), MSG_DONTWAIT);
    if (n <= 0) break;
    out.insert(out.end(), area, area + n);
  }
  return out;
}

bool IsHeartbeat(const FakeBridge::Packet& p) {
  return (p.data ? MatchDataNatCommand(p.bytes.data(), p.bytes.size(), kNatHeartbeat)
                 : MatchCtrlNatCommand(p.bytes.data(), p.bytes.size(), kNatHeartbeat)) != 0;
}

// A session whose data socket is a loopback TCP connection with small buffers; the test holds the far end.
class TcpOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    // A loopback TCP connection: unlike a local stream pair, TCP takes part of a frame when its buffer
    // has room for only part of it.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = sessiontest::Loopback(0);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    const int client = socket(AF_INET, SOCK_STREAM, 0);
    int size = 4096;
    setsockopt(client, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    sockaddr_in to = sessiontest::Loopback(sessiontest::LocalPort(listener));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
    peer = accept(listener, nullptr, nullptr);
    close(listener);
    ASSERT_GE(peer, 0);
    setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    session.data_socket.Attach(client, SOCKET_FAMILY_IPV4, SOCKET_TYPE_STREAM, 0);
    ASSERT_TRUE(session.data_socket.SetNonBlocking(true));
  }
  void TearDown() override { close(peer); }

  Trace trace;
  TestSession session;
  int peer = -1;
};

}  // namespace

TEST_F(TcpOutput, PacketsUpTo8190BytesAreFramed) {
  const std::vector<uint8_t> largest = RtpPacket(0x1234, 1, 8190 - 12);
  Buffer* packet = MakeBuffer(largest);
  ASSERT_TRUE(session.QueueDataPacket(packet, false));
  Buffer::Free(packet);
  EXPECT_EQ(session.data_send_buffer.GetFrameLength(), 8192u);
  std::vector<uint8_t> all;
  bool flushed = false;
  for (int i = 0; i < 1000 && !flushed; ++i) {
    flushed = session.FlushDataSocket();
    const std::vector<uint8_t> got = Drain(peer);
    all.insert(all.end(), got.begin(), got.end());
  }
  ASSERT_TRUE(flushed);
  ASSERT_EQ(all.size(), 8192u);
  EXPECT_EQ(all[0], 0x1F);
  EXPECT_EQ(all[1], 0xFE);
  EXPECT_TRUE(std::equal(largest.begin(), largest.end(), all.begin() + 2));

  packet = MakeBuffer(RtpPacket(0x1234, 2, 8191 - 12));
  EXPECT_FALSE(session.QueueDataPacket(packet, false));
  Buffer::Free(packet);
  EXPECT_TRUE(trace.Has("Unable to send data packet, length = 8191"));
  EXPECT_TRUE(session.data_socket.IsOpen());
}

TEST_F(TcpOutput, PartialWriteIsCarriedOverByTheFlush) {
  // Frames until the socket takes only part of one; the rest stays pending. A loaded loopback may refuse
  // a whole frame first: then the far end reads a little, and the pending frame is flushed again once the
  // socket can take more, until a write takes part of a frame. What the far end read is kept in order.
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> stream;
  bool partial = false;
  for (int i = 0; i < 5000 && !partial; ++i) {
    if (session.data_send_buffer.IsIdle()) {
      const std::vector<uint8_t> bytes(3000, static_cast<uint8_t>(frames.size()));
      Buffer* packet = MakeBuffer(bytes);
      ASSERT_TRUE(session.QueueDataPacket(packet, true));
      Buffer::Free(packet);
      frames.push_back(bytes);
    }
    if (session.FlushDataSocket()) continue;
    const uint32_t written = session.data_send_buffer.GetPosition();
    partial = written > 0 && written < session.data_send_buffer.GetFrameLength();
    if (partial) break;
    uint8_t area[1000];
    const ssize_t n = recv(peer, area, sizeof(area), MSG_DONTWAIT);
    if (n > 0) stream.insert(stream.end(), area, area + n);
    session.data_socket.Wait(false, true, false, 20);
  }
  ASSERT_TRUE(partial);
  EXPECT_TRUE(trace.Has(": Partial ("));
  EXPECT_FALSE(session.data_send_buffer.IsIdle());

  // The far end reads; each time the socket can take more, the flush writes the rest of the frame.
  for (int i = 0; i < 1000; ++i) {
    pollfd entry{peer, POLLIN, 0};
    poll(&entry, 1, 20);
    const std::vector<uint8_t> got = Drain(peer);
    stream.insert(stream.end(), got.begin(), got.end());
    if (session.data_socket.Wait(false, true, false, 20) != 0 && session.FlushDataSocket()) break;
  }
  EXPECT_TRUE(session.data_send_buffer.IsIdle());
  for (int i = 0; i < 100 && stream.size() < frames.size() * 3002; ++i) {
    pollfd entry{peer, POLLIN, 0};
    poll(&entry, 1, 20);
    const std::vector<uint8_t> got = Drain(peer);
    stream.insert(stream.end(), got.begin(), got.end());
  }

  // Every frame arrives whole and in order.
  size_t offset = 0;
  for (const std::vector<uint8_t>& frame : frames) {
    ASSERT_GE(stream.size(), offset + 2 + frame.size());
    EXPECT_EQ((stream[offset] << 8) | stream[offset + 1], 3000);
    EXPECT_TRUE(std::equal(frame.begin(), frame.end(), stream.begin() + static_cast<long>(offset) + 2));
    offset += 2 + frame.size();
  }
  EXPECT_EQ(offset, stream.size());
}

TEST(SessionOutput, UdpSendsEachPacketAtOnce) {
  ScopedManualClock clock;
  FakeBridge bridge(false, false);
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$127.0.0.1", nullptr));
  ASSERT_TRUE(session.ResolveAndConnect(bridge.Locator(), "", false));
  clock->AdvanceMs(500);
  Buffer* packet = MakeBuffer(RtpPacket(0x1234, 1));
  ASSERT_TRUE(session.QueueDataPacket(packet, false));
  Buffer::Free(packet);
  EXPECT_EQ(session.data_keepalive_timer.Elapsed(), 0u);
  EXPECT_TRUE(session.FlushDataSocket());
  ASSERT_TRUE(bridge.WaitFor([](const FakeBridge::Packet& p) { return p.data && p.bytes == RtpPacket(0x1234, 1); }));
}

TEST(SessionOutput, PostedPacketsAreDroppedWhileTheSocketIsClosed) {
  Trace trace;
  TestSession session;
  ASSERT_TRUE(session.PostDataPacket(MakeBuffer(RtpPacket(0x1234, 1))));
  // Posting wakes the loop; with nothing left waiting the pump's next pass is the idle one.
  EXPECT_TRUE(session.send_signal.IsSet());
  EXPECT_EQ(session.DoSendData(), rtp_Session::kIdleDataPollMs);
  EXPECT_TRUE(trace.Has("Dropping data packet: Socket not opened"));
  EXPECT_EQ(session.GetNetworkConditions().dataBytesDropped, 32);
}

TEST(SessionOutput, NatRequestRefusals) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge bridge(false, false);
  TestSession session;
  session.CreateMappers();
  // Closed socket.
  EXPECT_FALSE(session.DoDataMapping("1"));
  EXPECT_TRUE(trace.Has("DoDataMapping() failed: Socket not opened"));
  EXPECT_FALSE(session.DoCtrlKeepalive());
  EXPECT_TRUE(trace.Has("DoCtrlKeepalive() failed: Socket not opened"));

  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$127.0.0.1", nullptr));
  ASSERT_TRUE(session.ResolveAndConnect(bridge.Locator(), "", false));
  // A connect still under way: refused, and the mapper is not told of a request.
  session.data_connecting = true;
  EXPECT_FALSE(session.DoDataMapping("1"));
  EXPECT_TRUE(trace.Has("DoDataMapping() failed: Socket not connected"));
  EXPECT_LE(session.data_mapper->TimeUntilSend(), 0);
  session.data_connecting = false;

  // A frame still being written: nothing is sent, the keepalive timer keeps running, success is kept.
  clock->AdvanceMs(300);
  const uint8_t pending[4] = {1, 2, 3, 4};
  ASSERT_TRUE(session.data_send_buffer.SetFrame(pending, sizeof(pending)));
  EXPECT_TRUE(session.DoDataKeepalive());
  EXPECT_TRUE(trace.Has("DoDataKeepalive() failed: Socket write in progress"));
  EXPECT_EQ(session.data_keepalive_timer.Elapsed(), 300u);
  session.data_send_buffer.Reset();

  // A request that goes out is reported to the mapper, so the refresh has nothing due right after it.
  EXPECT_TRUE(session.RefreshDataMapping("1"));
  EXPECT_GT(session.data_mapper->TimeUntilSend(), 0);
  EXPECT_TRUE(session.RefreshDataMapping("1"));
  EXPECT_TRUE(bridge.WaitFor(sessiontest::IsDataMap));
  EXPECT_EQ(bridge.Count(sessiontest::IsDataMap), 1u);
}

TEST(SessionOutput, PeriodicCheckKeepsAliveWithoutMappers) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    ScopedManualClock clock;
    FakeBridge bridge(tcp, false);
    TestSession session;
    ASSERT_TRUE(session.InitializeSockets(-1, tcp ? 1 : 2, tcp ? "tcp$" : "udp$", nullptr));
    ASSERT_TRUE(session.ResolveAndConnect(bridge.Locator(), "", true));
    if (tcp) {
      for (Socket* socket : {&session.data_socket, &session.ctrl_socket})
        ASSERT_NE(socket->Wait(false, true, false, 5000), 0);
      session.OnDataConnected();
      session.OnCtrlConnected();
    }
    clock->AdvanceMs(9999);
    EXPECT_EQ(session.DoPeriodicCheck(), 100);
    clock->AdvanceMs(1);
    EXPECT_EQ(session.DoPeriodicCheck(), 100);
    EXPECT_TRUE(bridge.WaitFor(IsHeartbeat, 2));
    EXPECT_EQ(session.DoPeriodicCheck(), 100);
    EXPECT_EQ(bridge.Count(IsHeartbeat), 2u);
  }
}

TEST(SessionOutput, PeriodicCheckClosesTheSocketsWhenTheMappingDies) {
  ScopedManualClock clock;
  Trace trace;
  FakeBridge bridge(false, false);
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  ASSERT_TRUE(session.ResolveAndConnect(bridge.Locator(), "", false));
  session.CreateMappers();
  session.DoPeriodicCheck();
  EXPECT_TRUE(session.data_socket.IsOpen());
  clock->AdvanceMs(20000);
  session.DoPeriodicCheck();
  EXPECT_TRUE(trace.Has("NAT mapping died, rtsp_session_id = "));
  EXPECT_TRUE(session.data_socket.IsClosed());
  // Fresh mappers replace the dead ones for the reconnection.
  ASSERT_TRUE(session.HasMappers());
  EXPECT_FALSE(session.data_mapper->HasDied());
}

TEST(SessionOutput, LayoutIsRepeatedUntilTheBridgeAnswers) {
  ScopedManualClock clock;
  FakeBridge bridge(false, false);
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  ASSERT_TRUE(session.ResolveAndConnect(bridge.Locator(), "", true));
  auto isLayout = [](const FakeBridge::Packet& p) {
    return !p.data && p.bytes.size() >= 12 && std::string(p.bytes.begin() + 8, p.bytes.begin() + 12) == "NQRL";
  };
  auto layouts = [&] { return bridge.Count(isLayout); };
  // Nothing is sent before a layout exists.
  clock->AdvanceMs(2000);
  session.DoPeriodicCheck();
  session.SetRemoteLayout(7, 1);
  struct Step {
    int advanceMs;
    size_t sent;  // layouts at the bridge afterwards
  };
  // The first check after the last send by 2000 ms sends; without an answer it repeats every 2000 ms.
  for (const Step& step : {Step{0, 1}, Step{1999, 1}, Step{1, 2}, Step{2000, 3}}) {
    clock->AdvanceMs(step.advanceMs);
    session.DoPeriodicCheck();
    ASSERT_TRUE(bridge.WaitFor(isLayout, step.sent));
    EXPECT_EQ(layouts(), step.sent) << "after " << step.advanceMs << " ms";
  }
  // The bridge's layout stops the repeats until the layout changes.
  const std::vector<uint8_t> answer = {0x80, 204, 0x00, 0x04, 0, 0, 0, 1, 'N', 'Q', 'R', 'L', 0, 0, 0, 1, 0, 0, 0, 7};
  clock->AdvanceMs(1);
  ASSERT_TRUE(session.OnApp(answer.data()));
  clock->AdvanceMs(5000);
  session.DoPeriodicCheck();
  EXPECT_EQ(layouts(), 3u);
  session.SetRemoteLayout(8, 2);
  session.DoPeriodicCheck();
  EXPECT_TRUE(bridge.WaitFor(isLayout, 4));
}

TEST(SessionOutput, CompoundsAreDroppedWhileTheControlSocketConnects) {
  Trace trace;
  TestSession session;
  ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$", nullptr));
  session.CreateSender("Alice", "a");
  session.ctrl_connecting = true;
  EXPECT_EQ(session.DoSendCtrl(), 5000);
  EXPECT_TRUE(trace.Has("Dropping ctrl packet: Socket not connected"));
  EXPECT_GT(session.GetCtrlBytesDropped(), 8);
  EXPECT_EQ(session.GetCtrlBytesSent(), 0);
}
