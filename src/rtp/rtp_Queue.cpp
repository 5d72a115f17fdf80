// Packet queue and TCP framing buffer.
#include "rtp/rtp_Queue.h"

#include <cstring>

#include "rtp/ByteOrder.h"
#include "runtime/Trace.h"

// Push does not test IsFull; the byte total adds each Buffer's length_ and Pop subtracts it, so it
// stays the sum over the queued Buffers.
bool rtp_Queue::Push(Buffer* packet) {
  packets_.push_back(packet);
  bytes_ += static_cast<int>(packet->length_);
  return true;
}

Buffer* rtp_Queue::Pop() {
  if (packets_.empty()) return nullptr;
  Buffer* packet = packets_.front();
  packets_.pop_front();
  bytes_ -= static_cast<int>(packet->length_);
  return packet;
}

void rtp_Queue::Clear() {
  for (Buffer* packet : packets_) Buffer::Free(packet);
  packets_.clear();
  bytes_ = 0;
}

bool rtp_Buffer::SetFrame(const uint8_t* data, uint32_t length) {
  // The 16-bit check comes before any write, so it leaves the frame untouched; a length from 8191
  // to 65535 first writes the preamble, then Reset undoes it and also frees any held packet.
  if (length > 0xFFFF) return false;
  nq::rtp::Put16(frame_, static_cast<uint16_t>(length));
  frameLength_ = preambleSize_;
  position_ = 0;
  if (length > rtp_TcpPreamble::kMaxPacket) {
    Reset();
    return false;
  }
  if (length > 0) std::memcpy(frame_ + preambleSize_, data, length);
  frameLength_ = preambleSize_ + length;
  return true;
}

void rtp_Buffer::Reset() {
  frameLength_ = 0;
  position_ = 0;
  if (packet_ != nullptr) {
    Buffer::Free(packet_);
    packet_ = nullptr;
  }
}

bool rtp_Buffer::AcceptPreamble(const char* socketName) {
  const uint32_t packetLength = nq::rtp::Get16(frame_);
  // A length field of 8190 gives a frame of 8192 and is accepted; 8191 would need 8193 and is
  // refused. frameLength_ changes only on success.
  if (preambleSize_ + packetLength > rtp_TcpPreamble::kMaxFrame) {
    TRACE_LOG(TRACE_WARNING, "Invalid preamble on " << socketName << ": packet_length = " << packetLength
                                                    << ", capacity = " << rtp_TcpPreamble::kMaxFrame);
    return false;
  }
  frameLength_ = preambleSize_ + packetLength;
  return true;
}

void rtp_Buffer::SetPacket(Buffer* packet) {
  // The held packet is freed unless it is the one being set again, so a Buffer is never freed
  // while it stays held.
  if (packet_ != nullptr && packet_ != packet) Buffer::Free(packet_);
  packet_ = packet;
}

// After this the buffer no longer owns the packet, so Reset and the destructor leave it alone.
Buffer* rtp_Buffer::TakePacket() {
  Buffer* packet = packet_;
  packet_ = nullptr;
  return packet;
}
