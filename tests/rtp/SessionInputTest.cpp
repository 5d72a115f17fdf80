// RTP session packet input: TCP reassembly and preamble limits, datagram sender and size checks,
// decryption and NAT replies in the clear, and the RTP and RTCP dispatch.
#include <gtest/gtest.h>

#include "SessionTestSupport.h"
#include "rtp/rtp_Source.h"

using sessiontest::Frame;
using sessiontest::MakeBuffer;
using sessiontest::Recorder;
using sessiontest::RtpPacket;
using sessiontest::TestSession;
using sessiontest::Trace;

namespace {

// A session whose two sockets are one end of a local stream pair each; the test holds the other ends.
class TcpInput : public ::testing::Test {
 protected:
  // Each session socket gets one end of a stream pair. Index 0 is the data socket and index 1 the
  // control socket, and the test keeps the other ends in peer. Non-blocking mode makes a read with
  // nothing waiting return 0 instead of stalling.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) {
      int pair[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
      Socket& socket = i == 0 ? session.data_socket : session.ctrl_socket;
      socket.Attach(pair[0], SOCKET_FAMILY_LOCAL, SOCKET_TYPE_STREAM, 0);
      ASSERT_TRUE(socket.SetNonBlocking(true));
      peer[i] = pair[1];
    }
  }
  void TearDown() override {
    // peer[1] may already be -1 after the disconnect test; close then just fails.
    for (int fd : peer) close(fd);
  }
  void Write(const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE. Only
    // the data peer is written.
    ASSERT_EQ(send(peer[0], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }

  Trace trace;
  TestSession session;
  int peer[2] = {-1, -1};
};

// A session bound to loopback whose remote endpoint is a UDP socket of the test.
class UdpInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both test sockets bind to port 0 and so get free ports. ports receives the session's own
    // data and control ports, and the remote is pointed at the bridge.
    bridge = sessiontest::BoundUdp(0);
    foreign = sessiontest::BoundUdp(0);
    ASSERT_TRUE(session.InitializeSockets(-1, 2, "udp$127.0.0.1:0", &ports));
    ASSERT_TRUE(session.ResolveAndConnect("udp$127.0.0.1:" + std::to_string(sessiontest::LocalPort(bridge)), "", true));
  }
  void TearDown() override {
    close(bridge);
    close(foreign);
  }
  void SendFrom(int fd, const std::vector<uint8_t>& bytes, bool data = true) {
    // Waiting up to 5 s for the session socket to become readable ensures the read that follows
    // finds the datagram.
    sockaddr_in to = sessiontest::Loopback(static_cast<uint16_t>(data ? ports.dataPort : ports.ctrlPort));
    ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(bytes.size()));
    pollfd entry{data ? session.data_socket.GetFd() : session.ctrl_socket.GetFd(), POLLIN, 0};
    ASSERT_EQ(poll(&entry, 1, 5000), 1);
  }
  // The next datagram the session sent to the bridge.
  std::vector<uint8_t> Receive() {
    pollfd entry{bridge, POLLIN, 0};
    // An empty vector means nothing arrived within 5 s. A failed recv is clamped to 0 bytes.
    if (poll(&entry, 1, 5000) != 1) return {};
    uint8_t area[9000];
    const ssize_t n = recv(bridge, area, sizeof(area), 0);
    return std::vector<uint8_t>(area, area + std::max<ssize_t>(n, 0));
  }

  Trace trace;
  TestSession session;
  LocalPorts ports;
  int bridge = -1;
  int foreign = -1;
};

std::vector<uint8_t> Bytes(const Buffer* packet) { return {packet->buffer_, packet->buffer_ + packet->length_}; }

}  // namespace

// A frame is a 2-byte preamble plus the packet. Fed byte by byte, every read before the last
// returns 0; the last returns the packet length, 32, not the frame length, 34.
TEST_F(TcpInput, FrameFedOneByteAtATimeIsReassembled) {
  const std::vector<uint8_t> packet = RtpPacket(0x1234, 7);
  const std::vector<uint8_t> frame = Frame(packet);
  for (size_t i = 0; i < frame.size(); ++i) {
    Write({frame[i]});
    Buffer* out = nullptr;
    const int result = session.ReadDataPacket(&out);
    if (i + 1 < frame.size()) {
      ASSERT_EQ(result, 0) << "byte " << i;
      continue;
    }
    ASSERT_EQ(result, static_cast<int>(packet.size()));
    EXPECT_EQ(Bytes(out), packet);
    Buffer::Free(out);
  }
  // The partial counts include the preamble: after 3 bytes the frame is 3 of 34.
  EXPECT_TRUE(trace.Has("Partial preamble read on data_socket: 1 of 2 bytes complete"));
  EXPECT_TRUE(trace.Has("Partial packet read on data_socket: 3 of 34 bytes complete"));
  // The next frame starts from a clean receive state.
  Write(Frame(RtpPacket(0x1234, 8)));
  Buffer* out = nullptr;
  ASSERT_EQ(session.ReadDataPacket(&out), 32);
  EXPECT_EQ(Bytes(out), RtpPacket(0x1234, 8));
  Buffer::Free(out);
}

TEST_F(TcpInput, PreambleLimit) {
  // 8190 fills the 8192-byte frame; 8191 cannot be framed and closes the connection.
  std::vector<uint8_t> largest = RtpPacket(0x1234, 1, 8190 - 12);
  Write(Frame(largest));
  Buffer* out = nullptr;
  ASSERT_EQ(session.ReadDataPacket(&out), 8190);
  EXPECT_EQ(Bytes(out), largest);
  Buffer::Free(out);

  // The preamble 0x1FFF announces 8191, which with its 2 bytes exceeds the 8192 capacity. Both
  // sockets close, not only the data one.
  Write({0x1F, 0xFF});
  EXPECT_EQ(session.ReadDataPacket(&out), -1);
  EXPECT_TRUE(trace.Has("Invalid preamble on data_socket: packet_length = 8191, capacity = 8192"));
  EXPECT_TRUE(session.data_socket.IsClosed());
  EXPECT_TRUE(session.ctrl_socket.IsClosed());
}

TEST_F(TcpInput, EmptyFrameIsDroppedAndTheConnectionStays) {
  // A zero preamble: that read returns 0 and traces, and the connection stays open for the next
  // frame.
  Write({0x00, 0x00});
  Write(Frame(RtpPacket(0x1234, 1)));
  Buffer* out = nullptr;
  EXPECT_EQ(session.ReadDataPacket(&out), 0);
  EXPECT_TRUE(trace.Has("Received empty data packet"));
  EXPECT_TRUE(session.data_socket.IsOpen());
  ASSERT_EQ(session.ReadDataPacket(&out), 32);
  Buffer::Free(out);
}

TEST_F(TcpInput, WouldBlockAndDisconnect) {
  Buffer* out = nullptr;
  // A would-block read on the control socket returns 0. After the peer closes, it returns -1 and
  // both sockets close.
  EXPECT_EQ(session.ReadCtrlPacket(&out), 0);  // nothing there: no failure
  EXPECT_TRUE(session.ctrl_socket.IsOpen());
  close(peer[1]);
  peer[1] = -1;
  EXPECT_EQ(session.ReadCtrlPacket(&out), -1);
  EXPECT_TRUE(trace.Has("Recv: Disconnected"));
  EXPECT_TRUE(session.data_socket.IsClosed());
  EXPECT_TRUE(session.ctrl_socket.IsClosed());
}

TEST_F(UdpInput, DatagramFromForeignAddressIsDropped) {
  // The datagram is from a port other than the connected bridge, so the read drops it and returns
  // 0. The control socket does the same.
  SendFrom(foreign, RtpPacket(0x1234, 1));
  Buffer* out = nullptr;
  EXPECT_EQ(session.ReadDataPacket(&out), 0);
  EXPECT_TRUE(trace.Has("Dropping data packet from foreign address 127.0.0.1 " +
                        std::to_string(sessiontest::LocalPort(foreign))));
  SendFrom(foreign, {0x80, 201, 0, 1, 0, 0, 0, 1}, false);
  EXPECT_EQ(session.ReadCtrlPacket(&out), 0);

  SendFrom(bridge, RtpPacket(0x1234, 2));
  ASSERT_EQ(session.ReadDataPacket(&out), 32);
  EXPECT_EQ(Bytes(out), RtpPacket(0x1234, 2));
  Buffer::Free(out);
}

TEST_F(UdpInput, OversizeAndEmptyDatagramsAreDroppedWithTheSocketsKept) {
  Buffer* out = nullptr;
  // 9000 bytes is over the datagram limit and an empty datagram is refused. Both return 0 and
  // leave the sockets open. The largest accepted datagram is 8192 bytes, 2 more than over TCP,
  // where the preamble shares the capacity.
  SendFrom(bridge, std::vector<uint8_t>(9000, 0x80));
  EXPECT_EQ(session.ReadDataPacket(&out), 0);
  EXPECT_TRUE(trace.Has("Dropping oversize data datagram"));
  SendFrom(bridge, {});
  EXPECT_EQ(session.ReadDataPacket(&out), 0);
  EXPECT_TRUE(trace.Has("Received empty data packet"));
  EXPECT_TRUE(session.data_socket.IsOpen());
  EXPECT_TRUE(session.ctrl_socket.IsOpen());

  const std::vector<uint8_t> largest = RtpPacket(0x1234, 3, 8192 - 12);
  SendFrom(bridge, largest);
  ASSERT_EQ(session.ReadDataPacket(&out), 8192);
  EXPECT_EQ(Bytes(out), largest);
  Buffer::Free(out);
}

TEST_F(UdpInput, NatPacketsTravelInTheClearWhileRtpIsEncrypted) {
  session.SetEncryption("pass phrase", "AES128");
  ASSERT_TRUE(session.IsEncryptionEnabled());
  session.CreateMappers();

  // The map request goes to the bridge; its bytes 2 and 3 are echoed in the reply below.
  ASSERT_TRUE(session.DoDataMapping("77"));
  const std::vector<uint8_t> map = Receive();
  EXPECT_TRUE(IsDataMapPacket(map.data(), map.size()));

  const std::vector<uint8_t> plain = RtpPacket(0x1234, 9);
  Buffer* packet = NewBuffer(2048);
  std::copy(plain.begin(), plain.end(), packet->buffer_);
  packet->length_ = static_cast<uint32_t>(plain.size());
  // With encryption on, the queued packet reaches the wire changed. A separate Encryption set up
  // with the same phrase gets the plain bytes back.
  ASSERT_TRUE(session.QueueDataPacket(packet, false));
  Buffer::Free(packet);
  const std::vector<uint8_t> wire = Receive();
  Encryption peer;
  ASSERT_TRUE(peer.SetKey(RTP_ENCRYPTION_AES128, "pass phrase"));
  ASSERT_NE(wire, plain);
  uint8_t decrypted[2048];
  const int length = peer.DecryptRtp(decrypted, sizeof(decrypted), wire.data(), static_cast<int>(wire.size()));
  ASSERT_EQ(length, static_cast<int>(plain.size()));
  EXPECT_EQ(std::vector<uint8_t>(decrypted, decrypted + length), plain);

  // The bridge's reply comes back unencrypted and still reaches the mapper.
  uint8_t reply[64];
  // The acknowledgement echoes bytes 2 and 3 of the map request, big-endian, as a 16-bit value.
  const uint32_t size = FormatDataNatPacket(reply, sizeof(reply), kNatAckMap, static_cast<uint16_t>((map[2] << 8) | map[3]));
  SendFrom(bridge, std::vector<uint8_t>(reply, reply + size));
  EXPECT_TRUE(session.OnDataReadable(true));
  EXPECT_TRUE(session.data_mapper->IsMapped());
  EXPECT_NE(session.GetNetworkConditions().lastNatArrival, 0);

  // Encrypted media from the bridge is decrypted; a datagram that is not a whole cipher text is dropped.
  uint8_t sealed[2048];
  const int sealedLength = peer.EncryptRtp(sealed, sizeof(sealed), plain.data(), static_cast<int>(plain.size()));
  ASSERT_GT(sealedLength, 0);
  SendFrom(bridge, std::vector<uint8_t>(sealed, sealed + sealedLength));
  Buffer* out = nullptr;
  ASSERT_EQ(session.ReadDataPacket(&out), static_cast<int>(plain.size()));
  EXPECT_EQ(Bytes(out), plain);
  Buffer::Free(out);
  // The plain bytes are not a valid cipher text while encryption is on, so the read returns 0 and
  // traces.
  SendFrom(bridge, plain);
  EXPECT_EQ(session.ReadDataPacket(&out), 0);
  EXPECT_TRUE(trace.Has("Unable to decrypt data packet, err = "));
}

TEST_F(UdpInput, SkippedPacketsDuringStartUp) {
  const int64_t before = session.GetNetworkConditions().lastNatArrival;
  SendFrom(bridge, RtpPacket(0x1234, 1));
  // With true, the data packet is skipped and no NAT arrival time is recorded.
  EXPECT_TRUE(session.OnDataReadable(true));
  EXPECT_TRUE(trace.Has("Skipping data packet"));
  EXPECT_EQ(session.GetNetworkConditions().lastNatArrival, before);
  // A skipped control packet still counts as a sign of life of the bridge.
  SendFrom(bridge, {0x80, 201, 0, 1, 0, 0, 0, 1}, false);
  EXPECT_TRUE(session.OnCtrlReadable(true));
  EXPECT_TRUE(trace.Has("Skipping ctrl packet"));
  // The skipped control packet sets lastNatArrival, and no data bytes are counted.
  EXPECT_NE(session.GetNetworkConditions().lastNatArrival, 0);
  EXPECT_EQ(session.GetNetworkConditions().dataBytesReceived, 0);
}

TEST_F(UdpInput, AcceptedPacketsAreCountedWithTheTransportOverhead) {
  Recorder recorder;
  session.callback = &recorder;
  SendFrom(bridge, RtpPacket(0x1234, 1));
  EXPECT_TRUE(session.OnDataReadable(false));
  // Three bytes are no RTP packet: it is traced as invalid and not counted. Only the 32-byte
  // packet plus 8 bytes of overhead reach dataBytesReceived.
  SendFrom(bridge, {0x80, 0x00, 0x00});  // not an RTP packet
  EXPECT_TRUE(session.OnDataReadable(false));
  EXPECT_TRUE(trace.Has("Invalid data packet"));
  EXPECT_EQ(session.GetNetworkConditions().dataBytesReceived, 32 + 8);
  // The callback is cleared before the recorder goes out of scope.
  session.callback = nullptr;
}

namespace {

// Records which RTCP handlers the dispatch called.
class DispatchSession : public TestSession {
 public:
  // Each override records its name and returns true.
  bool AddSenderReport(const uint8_t*, bool) override { return Called("SR"); }
  bool AddReceiverReport(const uint8_t*) override { return Called("RR"); }
  bool OnSdes(const uint8_t*) override { return Called("SDES"); }
  bool OnBye(const uint8_t*) override { return Called("BYE"); }
  bool OnApp(const uint8_t*) override { return Called("APP"); }
  std::vector<std::string> calls;

 private:
  bool Called(const char* name) {
    calls.push_back(name);
    return true;
  }
};

// Concatenates the subpackets in order into one compound.
std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Subpackets written by hand from the RTCP formats; SSRC 0x11223344.
const std::vector<uint8_t> kSr = {0x80, 200, 0x00, 0x06, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1, 0, 0, 0, 2,
                                  0,    0,   0,    3,    0,    0,    0,    4,    0, 0, 0, 5};
// RR with no blocks: length 1 means 8 bytes. The SDES and APP below have length 2, so 12 bytes
// each.
const std::vector<uint8_t> kRr = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
const std::vector<uint8_t> kSdes = {0x81, 202, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x01, 'a', 0x00};
const std::vector<uint8_t> kBye = {0x81, 203, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
const std::vector<uint8_t> kApp = {0x80, 204, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 'N', 'Q', 'V', 'I'};
// Type 205 has no handler here.
const std::vector<uint8_t> kType205 = {0x80, 205, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
// An SR too short to hold its sender information.
const std::vector<uint8_t> kShortSr = {0x80, 200, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};

}  // namespace

// An unknown type is passed over without a trace. A failing SR is traced and dispatch goes on to
// the BYE. An APP first hides what follows, but an APP after an RR is dispatched. When the lengths
// do not add up, nothing is dispatched, not even the valid RR.
TEST(SessionDispatch, RtcpSubpacketsGoToTheirHandlers) {
  struct Case {
    const char* name;
    std::vector<uint8_t> compound;
    std::vector<std::string> calls;
    bool invalidSubpacket;
  };
  const Case cases[] = {
      {"SR, unknown 205, SDES", Join({kSr, kType205, kSdes}), {"SR", "SDES"}, false},
      {"RR, failing SR, BYE", Join({kRr, kShortSr, kBye}), {"RR", "BYE"}, true},
      {"APP first hides the rest", Join({kApp, kSr}), {"APP"}, false},
      {"APP later", Join({kRr, kApp}), {"RR", "APP"}, false},
      {"lengths that do not add up", Join({kRr, {0x80, 201, 0x00, 0x05}}), {}, false},
      {"truncated", {0x80, 201}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Trace and session, so calls and trace texts do not carry over between
    // cases.
    Trace trace;
    DispatchSession session;
    session.ParseRtcpPacket(MakeBuffer(c.compound), false);
    EXPECT_EQ(session.calls, c.calls);
    EXPECT_EQ(trace.Has("Invalid subpacket"), c.invalidSubpacket);
  }
}

TEST(SessionDispatch, RtpIsDeliveredOnlyForKnownSources) {
  Recorder recorder;
  TestSession session;
  session.callback = &recorder;
  // No source is known for SSRC 0x1234 yet, so nothing is delivered.
  session.ParseRtpPacket(MakeBuffer(RtpPacket(0x1234, 1)));
  EXPECT_TRUE(recorder.Events().empty());
  {
    SingleLock lock(&session.sources_lock);
    // The source map is changed only under sources_lock, and the source made with NQ_ALLOCATOR is
    // freed by DestroyAllSources below.
    session.sources[0x1234] = NQ_ALLOCATOR.New<rtp_Source>(0x1234u);
  }
  session.ParseRtpPacket(MakeBuffer(RtpPacket(0x1234, 2)));
  session.ParseRtpPacket(MakeBuffer({0x80, 0x00}));  // invalid
  // Only the valid packet for the known source is delivered, once; the 2-byte one is dropped.
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"Rtp 32"});
  {
    SingleLock lock(&session.sources_lock);
    EXPECT_EQ(session.sources[0x1234]->GetReceived(), 1u);
  }
  session.DestroyAllSources();
}

TEST(SessionDispatch, FilterKeepsThePacket) {
  struct Filter : Recorder {
    // Returning true keeps the packet with the filter: nothing is delivered, and the test frees
    // both buffers.
    bool FilterRtpPacket(Buffer* packet) override {
      kept.push_back(packet);
      return true;
    }
    bool FilterRtcpPacket(Buffer* packet) override {
      kept.push_back(packet);
      return true;
    }
    std::vector<Buffer*> kept;
  } filter;
  TestSession session;
  session.callback = &filter;
  Buffer* rtp = MakeBuffer(RtpPacket(0x1234, 1));
  Buffer* rtcp = MakeBuffer(kRr);
  session.ParseRtpPacket(rtp);
  session.ParseRtcpPacket(rtcp, false);
  ASSERT_EQ(filter.kept, (std::vector<Buffer*>{rtp, rtcp}));
  EXPECT_TRUE(filter.Events().empty());
  for (Buffer* packet : filter.kept) Buffer::Free(packet);
}
