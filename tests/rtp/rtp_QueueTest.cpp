// Packet queue ownership and bound, TCP framing of outgoing packets and received preambles.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "rtp/rtp_Queue.h"
#include "rtp/TraceCapture.h"

namespace {

Buffer* Packet(uint32_t length, uint32_t capacity = 8192) {
  Buffer* buffer = NewBuffer(capacity);
  buffer->length_ = length;
  return buffer;
}

// Checks that the queue is first-in first-out and that GetBytes sums the queued lengths: 100 + 30
// = 130, then 30 once the first packet is popped. Pop hands ownership back to the caller, so the
// test frees the popped Buffer itself.
TEST(rtp_Queue, FifoWithByteTotal) {
  rtp_Queue queue(rtp_Queue::kCtrlBound);
  EXPECT_EQ(queue.Pop(), nullptr);
  EXPECT_EQ(queue.GetBytes(), 0);
  Buffer* first = Packet(100);
  Buffer* second = Packet(30);
  EXPECT_TRUE(queue.Push(first));
  EXPECT_TRUE(queue.Push(second));
  EXPECT_EQ(queue.GetCount(), 2);
  EXPECT_EQ(queue.GetBytes(), 130);
  Buffer* popped = queue.Pop();
  EXPECT_EQ(popped, first);
  EXPECT_EQ(queue.GetBytes(), 30);
  Buffer::Free(popped);
  // The second Buffer is freed with the queue; the leak check of the test main would catch it otherwise.
}

// IsFull turns true only when the count exceeds the bound. Three packets in a queue bounded at 3
// is not full, and a fourth makes it full. Push still accepted that fourth packet, since the count
// reads 4.
TEST(rtp_Queue, FullOnlyAboveTheBound) {
  rtp_Queue queue(3);
  for (int i = 0; i < 3; ++i) queue.Push(Packet(1));
  EXPECT_FALSE(queue.IsFull());
  queue.Push(Packet(1));
  EXPECT_TRUE(queue.IsFull());
  EXPECT_EQ(queue.GetCount(), 4);

  rtp_Queue data(rtp_Queue::kDataBound);
  // Capacity 16 keeps each of the many buffers small while the data queue is filled to its bound.
  for (uint32_t i = 0; i < rtp_Queue::kDataBound; ++i) data.Push(Packet(0, 16));
  EXPECT_FALSE(data.IsFull());
  data.Push(Packet(0, 16));
  EXPECT_TRUE(data.IsFull());
}

// Capacity 20000 is above 8192, so the bytes live in a separate heap block rather than in the
// Buffer itself. Clear must release both kinds of Buffer and reset the count and byte total to
// zero.
TEST(rtp_Queue, ClearFreesHeapBackedBuffers) {
  rtp_Queue queue(rtp_Queue::kDataBound);
  queue.Push(Packet(10000, 20000));  // data in a heap block
  queue.Push(Packet(10));
  queue.Clear();
  EXPECT_EQ(queue.GetCount(), 0);
  EXPECT_EQ(queue.GetBytes(), 0);
  EXPECT_EQ(queue.Pop(), nullptr);
}

// SetFrame puts a two-byte big-endian length in front of the packet. 172 is 0x00AC, so the frame
// is 174 bytes. Setting the position to the full frame length makes the frame complete.
TEST(rtp_Buffer, FramesWithBigEndianLength) {
  auto framing = std::make_unique<rtp_Buffer>();
  std::vector<uint8_t> packet(172);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(framing->SetFrame(packet.data(), 172));
  EXPECT_EQ(framing->GetFrameLength(), 174u);
  EXPECT_EQ(framing->GetFrame()[0], 0x00);
  EXPECT_EQ(framing->GetFrame()[1], 0xAC);
  EXPECT_EQ(std::vector<uint8_t>(framing->GetFrame() + 2, framing->GetFrame() + 174), packet);
  framing->SetPosition(174);
  EXPECT_TRUE(framing->IsComplete());
  framing->Reset();
  EXPECT_TRUE(framing->IsIdle());
  EXPECT_EQ(framing->GetPosition(), 0u);
}

// A payload of 8190 plus the 2-byte header is 8192 bytes, written as 0x1FFE. A length that does
// not fit 16 bits is refused and leaves the earlier frame untouched. 8191 would make 8193 and is
// refused too, but this time the framing is left idle. A null packet of length 0 gives a
// header-only frame.
TEST(rtp_Buffer, LengthLimits) {
  auto framing = std::make_unique<rtp_Buffer>();
  std::vector<uint8_t> big(70000, 0x55);
  ASSERT_TRUE(framing->SetFrame(big.data(), 8190));
  EXPECT_EQ(framing->GetFrameLength(), 8192u);
  EXPECT_EQ(framing->GetFrame()[0], 0x1F);
  EXPECT_EQ(framing->GetFrame()[1], 0xFE);

  EXPECT_FALSE(framing->SetFrame(big.data(), 70000));  // does not fit 16 bits: untouched
  EXPECT_EQ(framing->GetFrameLength(), 8192u);
  EXPECT_EQ(framing->GetFrame()[1], 0xFE);

  EXPECT_FALSE(framing->SetFrame(big.data(), 8191));
  EXPECT_TRUE(framing->IsIdle());
  EXPECT_TRUE(framing->SetFrame(nullptr, 0));
  EXPECT_EQ(framing->GetFrameLength(), 2u);
}

// Preamble 0x1FFE is 8190, and 8190 + 2 fits the 8192 capacity, so it is accepted. 0x1FFF is 8191
// and is rejected with a warning naming the socket. The rejection also resets the framing to idle.
TEST(rtp_Buffer, ReceivedPreambles) {
  TraceCapture trace(TRACE_WARNING);
  auto framing = std::make_unique<rtp_Buffer>();
  framing->GetFrame()[0] = 0x1F;
  framing->GetFrame()[1] = 0xFE;
  EXPECT_TRUE(framing->AcceptPreamble("data_socket"));
  EXPECT_EQ(framing->GetFrameLength(), 8192u);
  framing->Reset();
  framing->GetFrame()[1] = 0xFF;
  EXPECT_FALSE(framing->AcceptPreamble("ctrl_socket"));
  EXPECT_TRUE(framing->IsIdle());
  EXPECT_TRUE(trace.Has("Invalid preamble on ctrl_socket: packet_length = 8191, capacity = 8192")) << trace.Text();
}

// rtp_Buffer owns the Buffer given to SetPacket: Reset and the destructor free it. TakePacket
// returns ownership to the caller and leaves the slot null.
TEST(rtp_Buffer, OwnsThePacketBeingAssembled) {
  auto framing = std::make_unique<rtp_Buffer>();
  framing->SetPacket(Packet(10));
  framing->Reset();  // frees it
  EXPECT_EQ(framing->GetPacket(), nullptr);
  framing->SetPacket(Packet(10));
  Buffer* taken = framing->TakePacket();
  EXPECT_EQ(framing->GetPacket(), nullptr);
  Buffer::Free(taken);
  framing->SetPacket(Packet(5));  // freed by the destructor
}

}  // namespace
