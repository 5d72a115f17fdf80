// Senders: stamping and refusing data packets, control packets, frame counting, pacing and the RTCP
// compound (SR, SDES, BYE) byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/Clock.h"
#include "rtp/TraceCapture.h"
#include "rtp/rtp_Sender.h"
#include "runtime/Timer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using nq::platform::ScopedManualClock;

// A packet of length bytes; the bytes past it are marked 0xEE so that writes beyond the end show.
Buffer* Packet(uint32_t length, uint8_t fill = 0) {
  Buffer* buffer = NewBuffer(64);
  std::memset(buffer->buffer_, 0xEE, buffer->capacity_);
  std::memset(buffer->buffer_, fill, length);
  buffer->length_ = length;
  return buffer;
}

// An RTP packet with the given timestamp.
Buffer* RtpPacket(uint32_t length, uint32_t timestamp) {
  Buffer* buffer = Packet(length);
  buffer->buffer_[0] = 0x80;
  buffer->buffer_[4] = static_cast<uint8_t>(timestamp >> 24);
  buffer->buffer_[5] = static_cast<uint8_t>(timestamp >> 16);
  buffer->buffer_[6] = static_cast<uint8_t>(timestamp >> 8);
  buffer->buffer_[7] = static_cast<uint8_t>(timestamp);
  return buffer;
}

Bytes Head(const Buffer* buffer, uint32_t n) { return Bytes(buffer->buffer_, buffer->buffer_ + n); }

TEST(rtp_Sender, QueueDataRefusals) {
  struct Case {
    const char* what;
    double bitrate;
    uint32_t length;
    bool queued;
    const char* trace;
  } cases[] = {
      {"no bit rate", 0, 172, false, "Bitrate not set"},
      {"negative bit rate", -1, 172, false, "Bitrate not set"},
      {"11 bytes", 64000, 11, false, "Packet too small"},
      {"empty", 64000, 0, false, "Packet too small"},
      {"12 bytes", 64000, 12, true, nullptr},
      {"172 bytes", 64000, 172, true, nullptr},
  };
  for (const Case& c : cases) {
    rtp_Sender sender(7);
    sender.SetBitrate(c.bitrate);
    TraceCapture trace;
    Buffer* packet = Packet(c.length);
    EXPECT_EQ(sender.QueueData(packet), c.queued) << c.what;
    if (c.trace != nullptr) {
      EXPECT_TRUE(trace.Has(c.trace)) << c.what << ": " << trace.Text();
    }
    EXPECT_EQ(sender.GetDataQueueCount(), c.queued ? 1 : 0) << c.what;
    if (!c.queued) Buffer::Free(packet);  // a refused packet stays with the caller
  }
}

TEST(rtp_Sender, DataQueueHoldsAtMostTheBoundPlusOne) {
  rtp_Sender sender(7);
  sender.SetBitrate(64000);
  for (uint32_t i = 0; i <= rtp_Queue::kDataBound; ++i) ASSERT_TRUE(sender.QueueData(Packet(12))) << i;
  EXPECT_EQ(sender.GetDataQueueCount(), 10001);
  EXPECT_EQ(sender.GetDataQueueBytes(), 10001 * 12);
  TraceCapture trace;
  Buffer* refused = Packet(12);
  EXPECT_FALSE(sender.QueueData(refused));
  EXPECT_TRUE(trace.Has("Data queue full"));
  Buffer::Free(refused);

  sender.SetDataBitrate(0);  // empties the queue
  EXPECT_EQ(sender.GetDataQueueCount(), 0);
  EXPECT_EQ(sender.GetDataQueueBytes(), 0);
  EXPECT_EQ(sender.PopData(), nullptr);
}

TEST(rtp_Sender, QueueDataStampsVersionSsrcAndSequence) {
  rtp_Sender sender(0xA1B2C3D4);
  sender.SetBitrate(64000);
  sender.SetSequence(65534);
  // Version 1 with padding, extension and 15 CSRCs; marker and payload type 0x7F; sequence 0x5555.
  for (int i = 0; i < 3; ++i) {
    Buffer* packet = Packet(12, 0x55);
    packet->buffer_[0] = 0x7F;
    packet->buffer_[1] = 0xFF;
    ASSERT_TRUE(sender.QueueData(packet));
  }
  const uint8_t expectedSequence[][2] = {{0xFF, 0xFF}, {0x00, 0x00}, {0x00, 0x01}};
  for (const auto& sequence : expectedSequence) {
    Buffer* packet = sender.PopData();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(Head(packet, 13), (Bytes{0xBF, 0xFF, sequence[0], sequence[1], 0x55, 0x55, 0x55, 0x55, 0xA1, 0xB2,
                                       0xC3, 0xD4, 0xEE}));
    Buffer::Free(packet);
  }
  EXPECT_EQ(sender.GetSequence(), 1);

  sender.DisableAutoSequence();
  Buffer* packet = Packet(12, 0x55);
  ASSERT_TRUE(sender.QueueData(packet));
  packet = sender.PopData();
  EXPECT_EQ(Head(packet, 4), (Bytes{0x95, 0x55, 0x55, 0x55}));  // the caller's sequence number stays
  Buffer::Free(packet);
  EXPECT_EQ(sender.NextSequence(), 2);
}

TEST(rtp_Sender, QueueCtrlStampsWithinThePacket) {
  rtp_Sender sender(0xA1B2C3D4);
  Buffer* tooShort = Packet(7);
  EXPECT_FALSE(sender.QueueCtrl(tooShort));
  EXPECT_EQ(Head(tooShort, 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xEE}));  // untouched
  Buffer::Free(tooShort);

  // Version 2, length in words minus one, the SSRC in bytes 4..7 and nothing past the packet.
  Buffer* packet = Packet(8);
  packet->buffer_[0] = 0x41;
  packet->buffer_[1] = 204;
  ASSERT_TRUE(sender.QueueCtrl(packet));
  EXPECT_EQ(Head(packet, 9), (Bytes{0x81, 204, 0x00, 0x01, 0xA1, 0xB2, 0xC3, 0xD4, 0xEE}));
  EXPECT_EQ(sender.GetCtrlQueueCount(), 1);
  EXPECT_EQ(sender.GetCtrlQueueBytes(), 8);

  for (uint32_t i = 1; i <= rtp_Queue::kCtrlBound; ++i) ASSERT_TRUE(sender.QueueCtrl(Packet(12))) << i;
  Buffer* refused = Packet(12);
  EXPECT_FALSE(sender.QueueCtrl(refused));
  Buffer::Free(refused);
  EXPECT_EQ(sender.GetCtrlQueueCount(), 201);
  EXPECT_EQ(sender.PopCtrl(), packet);
  Buffer::Free(packet);
  sender.SetCtrlBitrate(0);
  EXPECT_EQ(sender.GetCtrlQueueCount(), 0);
}

TEST(rtp_Sender, OnDataSentCountsFramesNotPackets) {
  ScopedManualClock clock;
  rtp_Sender sender(1);
  sender.UpdateFps();  // the meters' time base
  sender.UpdateKbps();
  for (uint32_t frame = 1; frame <= 10; ++frame) {
    for (int copy = 0; copy < 2; ++copy) {
      Buffer* packet = RtpPacket(172, frame * 160);
      sender.OnDataSent(packet, 28);
      Buffer::Free(packet);
    }
  }
  EXPECT_EQ(sender.GetPacketCount(), 20u);
  EXPECT_EQ(sender.GetOctetCount(), 20u * 160);
  clock->AdvanceMs(2000);
  sender.UpdateFps();
  sender.UpdateKbps();
  EXPECT_DOUBLE_EQ(sender.GetFps(), 10 / 2.0);
  EXPECT_DOUBLE_EQ(sender.GetKbps(), 20 * 200 / 2.0 * 8 / 1024);

  // A packet that repeats the last timestamp is no new frame, whatever came before.
  Buffer* packet = RtpPacket(172, 1600);
  sender.OnDataSent(packet, 0);
  Buffer::Free(packet);
  clock->AdvanceMs(2000);
  sender.UpdateFps();
  EXPECT_DOUBLE_EQ(sender.GetFps(), 0.0);
}

TEST(rtp_Sender, PacingByDataBitrate) {
  ScopedManualClock clock;
  rtp_Sender sender(1);
  EXPECT_FALSE(sender.CanSendData(GetTimeUs()));
  sender.SetBitrate(1000);
  EXPECT_DOUBLE_EQ(sender.GetBitrate(), 1000);
  EXPECT_DOUBLE_EQ(sender.GetCtrlBitrate(), 0);
  EXPECT_FALSE(sender.CanSendCtrl(GetTimeUs()));  // the control pacer has no rate

  // At 1000 x 1024 bit/s, 8000 bytes take 62500 us; the deadline starts 20 ms behind the present.
  sender.ConsumeData(0, GetTimeUs());
  EXPECT_TRUE(sender.CanSendData(GetTimeUs()));
  sender.ConsumeData(8000, GetTimeUs());
  EXPECT_FALSE(sender.CanSendData(GetTimeUs()));
  clock->AdvanceMs(42);
  EXPECT_FALSE(sender.CanSendData(GetTimeUs()));
  clock->AdvanceMs(1);
  EXPECT_TRUE(sender.CanSendData(GetTimeUs()));
  EXPECT_FALSE(sender.CanSendCtrl(GetTimeUs()));
}

// SSRC 0x01020304 with CNAME "me", two 172-byte packets sent, one report block.
class CompoundTest : public ::testing::Test {
 protected:
  CompoundTest() : sender_(0x01020304) {
    sender_.SetSdesItem(1, "me", false);
    for (int i = 0; i < 2; ++i) {
      Buffer* packet = RtpPacket(172, 160 * (i + 1));
      sender_.OnDataSent(packet, 0);
      Buffer::Free(packet);
    }
    // Cumulative loss 5 (least significant byte first), fraction 25, extended highest 0x10005, jitter 56,
    // LSR 0x12345678, DLSR 0.5 s.
    block_ = {0x0A, 0x0B, 0x0C, 0x0D, 0x05, 0x00, 0x00, 0x19, 0x00, 0x01, 0x00, 0x05,
              0x00, 0x00, 0x00, 0x38, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x80, 0x00};
  }

  static Bytes Sr() {
    return {0x81, 0xC8, 0x00, 0x0C, 0x01, 0x02, 0x03, 0x04,  // SR, one block, 13 words; SSRC
            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // NTP time: zero
            0x00, 0x00, 0x00, 0x00,                          // RTP time: zero
            0x00, 0x00, 0x00, 0x02,                          // packets
            0x00, 0x00, 0x01, 0x40,                          // octets: 2 x 160
            0x0A, 0x0B, 0x0C, 0x0D, 0x05, 0x00, 0x00, 0x19, 0x00, 0x01, 0x00, 0x05,
            0x00, 0x00, 0x00, 0x38, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x80, 0x00};
  }
  static Bytes Sdes() {
    return {0x81, 0xCA, 0x00, 0x03, 0x01, 0x02, 0x03, 0x04, 0x01, 0x02, 'm', 'e', 0x00, 0x00, 0x00, 0x00};
  }
  static Bytes Bye() { return {0x81, 0xCB, 0x00, 0x01, 0x01, 0x02, 0x03, 0x04}; }

  rtp_Sender sender_;
  rtp_ReportBlockBytes block_;
};

TEST_F(CompoundTest, SrAndSdes) {
  Bytes out = {0xDE, 0xAD};  // replaced, not appended to
  sender_.FormatCompound(RTCP_SR, {block_}, out);
  Bytes expected = Sr();
  const Bytes sdes = Sdes();
  expected.insert(expected.end(), sdes.begin(), sdes.end());
  EXPECT_EQ(out, expected);

  Bytes bye = {0x42};
  sender_.FormatBye(bye);
  EXPECT_EQ(bye, Bytes{0x42});  // not marked: left as it was
}

TEST_F(CompoundTest, SrSdesAndByeOnceMarked) {
  sender_.MarkBye();
  Bytes out;
  sender_.FormatCompound(RTCP_SR, {block_}, out);
  Bytes expected = Sr();
  for (const Bytes& part : {Sdes(), Bye()}) expected.insert(expected.end(), part.begin(), part.end());
  EXPECT_EQ(out, expected);
  // Every later compound says goodbye again.
  sender_.FormatCompound(RTCP_SR, {block_}, out);
  EXPECT_EQ(out, expected);
}

TEST_F(CompoundTest, AmplitudesGoIntoOneRrOnly) {
  sender_.SetAmplitude(0x0A0B0C0D, 70000);
  Bytes out;
  sender_.FormatCompound(RTCP_RR, {block_}, out);
  ASSERT_GE(out.size(), 40u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x81, 0xC9, 0x00, 0x09}));  // 8 + 24 + 8 bytes
  EXPECT_EQ(Bytes(out.begin() + 32, out.begin() + 40), (Bytes{0x01, 0x00, 0x00, 0x08, 0xFF, 0xFF, 0x00, 0x00}));

  // The table was emptied with the compound: the next RR has no extension.
  sender_.FormatCompound(RTCP_RR, {block_}, out);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0x81, 0xC9, 0x00, 0x07}));
  EXPECT_EQ(Bytes(out.begin() + 32, out.end()), Sdes());
}

}  // namespace
