// RTP session: packet input (datagrams and TCP frames, decryption, NAT replies, sorting) and the RTP and
// RTCP dispatch.
#include "rtp/ByteOrder.h"
#include "rtp/RtpPacketCheck.h"
#include "rtp/rtp_Session.h"
#include "rtp/rtp_Source.h"
#include "runtime/Trace.h"

namespace {

constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpRr = 201;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kRtcpBye = 203;
constexpr uint8_t kRtcpApp = 204;

}  // namespace

// Returns 1 with length set when a datagram of at most kPacketArea bytes arrives from the
// channel's address. Returns 0 when there is nothing to hand on: the read would block, the sender
// is foreign, or the datagram is too large. Returns -1 after closing the sockets on any other
// socket error. area must hold kPacketArea + 1 bytes.
int rtp_Session::ReceiveDatagram(const Channel& channel, uint8_t* area, int& length) {
  Socket::Address from;
  // One byte more than the largest packet, so that a longer datagram shows as longer instead of being
  // cut silently to a packet that looks whole.
  const int received = channel.socket.ReceiveFrom(area, static_cast<int>(kPacketArea) + 1, from, 0);
  if (received < 0) {
    const SocketError error = Socket::GetLastError();
    if (error == SOCKET_WOULD_BLOCK) return 0;
    TRACE_LOG(TRACE_WARNING, channel.socket.GetLocalText(false) << " Recv: " << SocketErrorText(error));
    CloseSockets();
    return -1;
  }
  // Only the bridge may speak on this socket: anyone else could inject media, reports, goodbyes or
  // NAT replies.
  if (channel.address.IsEmpty() || from != channel.address) {
    TRACE_LOG(TRACE_DEBUG1, "Dropping " << channel.name << " packet from foreign address " << from);
    return 0;
  }
  // A result of kPacketArea + 1 can only mean that the datagram was at least that long, so it is
  // rejected rather than passed on truncated.
  if (received > static_cast<int>(kPacketArea)) {
    TRACE_LOG(TRACE_WARNING,
              "Dropping oversize " << channel.name << " datagram from " << from << ", capacity = " << kPacketArea);
    return 0;
  }
  length = received;
  return 1;
}

// Reads toward the end of the preamble (body false) or of the whole frame (body true), resuming at
// the saved position so that short reads add up across calls. For example, with a target of 100
// and position 60 it asks for 40 bytes; if 25 arrive, the position becomes 85 and it returns 0,
// and the next call asks for 15. Returns 1 once the target is reached, 0 when incomplete, and -1
// after closing the sockets.
int rtp_Session::ReceiveFrame(const Channel& channel, bool body) {
  rtp_Buffer& frame = channel.receiveBuffer;
  const uint32_t target = body ? frame.GetFrameLength() : frame.GetPreambleSize();
  const uint32_t position = frame.GetPosition();
  const int wanted = static_cast<int>(target - position);
  int received = 0;
  // When the position already equals the target, nothing is read and the call reports completion
  // at once.
  if (wanted > 0) {
    received = channel.socket.Receive(frame.GetFrame() + position, wanted, 0);
    if (received < 0) {
      const SocketError error = Socket::GetLastError();
      if (error == SOCKET_WOULD_BLOCK) {
        if (body) TRACE_LOG(TRACE_DEBUG3, channel.socket.GetLocalText(false) << " Recv: Busy");
        return 0;
      }
      TRACE_LOG(TRACE_WARNING, channel.socket.GetLocalText(false) << " Recv: " << SocketErrorText(error));
      CloseSockets();
      return -1;
    }
    // Zero bytes from a stream socket means the peer closed the connection.
    if (received == 0) {
      TRACE_LOG(TRACE_INFO, channel.socket.GetLocalText(false) << " Recv: Disconnected");
      CloseSockets();
      return -1;
    }
  }
  frame.SetPosition(position + static_cast<uint32_t>(received));
  if (frame.GetPosition() == target) return 1;
  if (body)
    TRACE_LOG(TRACE_DEBUG3, "Partial packet read on " << channel.socketName << ": " << frame.GetPosition() << " of "
                                                       << frame.GetFrameLength() << " bytes complete");
  else
    TRACE_LOG(TRACE_DEBUG3, "Partial preamble read on " << channel.socketName << ": " << frame.GetPosition()
                                                         << " of " << frame.GetPreambleSize() << " bytes complete");
  return 0;
}

// Returns -1 when the sockets were closed, 0 when no complete packet is ready or it was dropped,
// and otherwise the packet length. In that last case *out holds a new buffer that the caller must
// free.
int rtp_Session::ReadPacket(const Channel& channel, Buffer** out) {
  *out = nullptr;
  uint8_t datagram[kPacketArea + 1];
  const uint8_t* bytes = nullptr;
  int length = 0;
  rtp_Buffer& frame = channel.receiveBuffer;
  if (channel.socket.IsDatagram()) {
    const int result = ReceiveDatagram(channel, datagram, length);
    if (result <= 0) return result;
    bytes = datagram;
  } else {
    // The preamble is read only until it is complete; later calls for the same frame go straight
    // to the body. The body is read only after AcceptPreamble has succeeded.
    if (frame.GetPosition() < frame.GetPreambleSize()) {
      const int result = ReceiveFrame(channel, false);
      if (result <= 0) return result;
      if (!frame.AcceptPreamble(channel.socketName)) {
        CloseSockets();
        return -1;
      }
    }
    const int result = ReceiveFrame(channel, true);
    if (result <= 0) return result;
    bytes = frame.GetFrame() + frame.GetPreambleSize();
    length = static_cast<int>(frame.GetFrameLength() - frame.GetPreambleSize());
  }

  // The buffer is 256 bytes larger than the received bytes, and its whole capacity is offered to
  // the decrypt call.
  Buffer* packet = NewBuffer(static_cast<uint32_t>(length) + 256);
  NatMapper* mapper = Mapper(channel);
  // NAT replies are recognised on the raw bytes and copied as received, never decrypted.
  const bool natReply = mapper != nullptr && mapper->IsReply(bytes, static_cast<uint32_t>(length));
  if (encryption_enabled && !natReply) {
    const int capacity = static_cast<int>(packet->capacity_);
    const int result = channel.data ? encryption.DecryptRtp(packet->buffer_, capacity, bytes, length)
                                    : encryption.DecryptRtcp(packet->buffer_, capacity, bytes, length);
    // A decrypt failure becomes an empty packet and is dropped below; it does not close the
    // connection.
    if (result < 0) {
      TRACE_LOG(TRACE_DEBUG1, "Unable to decrypt " << channel.name << " packet, err = " << result);
      packet->length_ = 0;
    } else {
      packet->length_ = static_cast<uint32_t>(result);
    }
  } else {
    if (length > 0) std::copy(bytes, bytes + length, packet->buffer_);
    packet->length_ = static_cast<uint32_t>(length);
  }
  // Resetting here, for datagrams as well, makes the next stream read start with a new preamble.
  frame.Reset();
  if (packet->length_ == 0) {
    // Empty datagrams and frames are dropped; a peer's empty frame is no reason to drop the connection.
    TRACE_LOG(TRACE_DEBUG3, "Received empty " << channel.name << " packet");
    Buffer::Free(packet);
    return 0;
  }
  *out = packet;
  return static_cast<int>(packet->length_);
}

int rtp_Session::ReadDataPacket(Buffer** out) { return ReadPacket(DataChannel(), out); }

int rtp_Session::ReadCtrlPacket(Buffer** out) { return ReadPacket(CtrlChannel(), out); }

// Returns false only when the read closed the sockets. NAT replies are handled before skipMedia is
// checked. Media then passes the validity check, the loopback check and the byte count, and
// ParseRtpPacket takes ownership of the packet.
bool rtp_Session::OnDataReadable(bool skipMedia) {
  Buffer* packet = nullptr;
  const int result = ReadDataPacket(&packet);
  if (result < 0) return false;
  if (result == 0) return true;
  const uint8_t* bytes = packet->buffer_;
  const uint32_t length = packet->length_;
  // A NAT reply refreshes last_nat_arrival under sources_lock.
  if (data_mapper != nullptr && data_mapper->ProcessReply(bytes, length)) {
    if (TracesPackets()) TRACE_LOG(kTracePackets, "Received NAT data packet " << FormatRtpPacket(bytes, length));
    {
      SingleLock lock(&sources_lock);
      last_nat_arrival = GetTimeMs();
    }
    const int rtt = data_mapper->GetRoundTripTime();
    // A reply that matches no request measured nothing.
    if (rtt >= 0) OnDataRtt(rtt);
    Buffer::Free(packet);
    return true;
  }
  if (TracesPackets()) TRACE_LOG(kTracePackets, "Received data packet " << FormatRtpPacket(bytes, length));
  if (skipMedia) {
    TRACE_LOG(TRACE_DEBUG1, "Skipping data packet");
    Buffer::Free(packet);
    return true;
  }
  if (!IsValidRtpPacket(bytes, length)) {
    TRACE_LOG(TRACE_DEBUG1, "Invalid data packet");
    Buffer::Free(packet);
    return true;
  }
  // The SSRC sits at offset 8 of the RTP header; a packet from one of this session's own sources
  // is dropped.
  if (IsLocalSource(nq::rtp::Get32(bytes + 8))) {
    TRACE_LOG(TRACE_DEBUG3, "Discarding loopback data packet " << nq::rtp::Get32(bytes + 8));
    Buffer::Free(packet);
    return true;
  }
  {
    SingleLock lock(&sources_lock);
    data_bytes_received.Add(length + Overhead());
  }
  ParseRtpPacket(packet);
  return true;
}

// Unlike the data path, every ctrl packet that is not a NAT reply refreshes last_nat_arrival,
// including skipped and invalid ones. A NAT reply on this channel does not refresh it.
bool rtp_Session::OnCtrlReadable(bool skipMedia) {
  Buffer* packet = nullptr;
  const int result = ReadCtrlPacket(&packet);
  if (result < 0) return false;
  if (result == 0) return true;
  const uint8_t* bytes = packet->buffer_;
  const uint32_t length = packet->length_;
  if (ctrl_mapper != nullptr && ctrl_mapper->ProcessReply(bytes, length)) {
    if (TracesPackets()) TRACE_LOG(kTracePackets, "Received NAT ctrl packet " << FormatRtcpPacket(bytes, length));
    Buffer::Free(packet);
    return true;
  }
  if (TracesPackets()) TRACE_LOG(kTracePackets, "Received ctrl packet " << FormatRtcpPacket(bytes, length));
  {
    SingleLock lock(&sources_lock);
    last_nat_arrival = GetTimeMs();
  }
  if (skipMedia) {
    TRACE_LOG(TRACE_DEBUG1, "Skipping ctrl packet");
    Buffer::Free(packet);
    return true;
  }
  if (IsValidRtcpPacket(bytes, length) < 0) {
    TRACE_LOG(TRACE_DEBUG1, "Invalid ctrl packet");
    Buffer::Free(packet);
    return true;
  }
  // The sender SSRC of the first subpacket is at offset 4, so it is read only when at least 8
  // bytes are present.
  if (length >= 8 && IsLocalSource(nq::rtp::Get32(bytes + 4))) {
    TRACE_LOG(TRACE_DEBUG3, "Discarding loopback ctrl packet " << nq::rtp::Get32(bytes + 4));
    Buffer::Free(packet);
    return true;
  }
  {
    SingleLock lock(&sources_lock);
    ctrl_bytes_received.Add(length + Overhead());
  }
  ParseRtcpPacket(packet, false);
  return true;
}

// Takes ownership of packet. When FilterRtpPacket returns true, or when the packet reaches its
// source, it is not freed here. The whole sequence runs under a single hold of sources_lock.
void rtp_Session::ParseRtpPacket(Buffer* packet) {
  // One hold of sources_lock from the filter to the delivery: the packet meets one owner throughout.
  SingleLock lock(&sources_lock);
  if (callback != nullptr && callback->FilterRtpPacket(packet)) return;
  if (!IsValidRtpPacket(packet->buffer_, packet->length_)) {
    TRACE_LOG(TRACE_DEBUG2, "Invalid RTP packet");
    Buffer::Free(packet);
    return;
  }
  rtp_Source* source = FindSource(nq::rtp::Get32(packet->buffer_ + 8));
  if (source == nullptr) {
    Buffer::Free(packet);
    return;
  }
  source->OnRtpPacket(packet, Overhead());
  NotifyRtpPacket(packet);
}

// Only the filter and the final source lookup run under sources_lock; the subpacket handlers run
// without it. flag is passed on to AddSenderReport only.
void rtp_Session::ParseRtcpPacket(Buffer* compound, bool flag) {
  {
    SingleLock lock(&sources_lock);
    if (callback != nullptr && callback->FilterRtcpPacket(compound)) return;
  }
  const uint8_t* bytes = compound->buffer_;
  // covered is the number of bytes the valid compound spans, or a negative value when the compound
  // is invalid.
  const int covered = IsValidRtcpPacket(bytes, compound->length_);
  if (covered < 0) {
    TRACE_LOG(TRACE_DEBUG1, "Invalid RTCP packet");
    Buffer::Free(compound);
    return;
  }
  // When the first subpacket is APP, the whole compound goes to OnApp and any later subpackets are
  // not parsed.
  if (covered >= 2 && bytes[1] == kRtcpApp) {
    OnApp(bytes);
    Buffer::Free(compound);
    return;
  }
  // The compound check has made sure that the packet lengths add up to the covered bytes.
  uint32_t offset = 0;
  // At least 4 bytes are needed to read a subpacket's header.
  while (offset + 4 <= static_cast<uint32_t>(covered)) {
    const uint8_t* subpacket = bytes + offset;
    // The length field counts 32-bit words minus one, so a field of 6 gives (6 + 1) * 4 = 28
    // bytes.
    const uint32_t size = (static_cast<uint32_t>(nq::rtp::Get16(subpacket + 2)) + 1) * 4;
    if (offset + size > static_cast<uint32_t>(covered)) break;
    // An invalid subpacket is skipped, and parsing continues at the next one.
    if (!IsValidRtcpSubpacket(subpacket, size)) {
      TRACE_LOG(TRACE_DEBUG3, "Invalid subpacket");
    } else {
      switch (subpacket[1]) {
        case kRtcpSr:
          AddSenderReport(subpacket, flag);
          break;
        case kRtcpRr:
          AddReceiverReport(subpacket);
          break;
        case kRtcpSdes:
          OnSdes(subpacket);
          break;
        case kRtcpBye:
          OnBye(subpacket);
          break;
        case kRtcpApp:
          OnApp(subpacket);
          break;
        default:
          break;
      }
    }
    offset += size;
  }
  // Activity is credited to the first subpacket's sender, after all subpackets have been handled.
  if (compound->length_ >= 8) {
    SingleLock lock(&sources_lock);
    rtp_Source* source = FindSource(nq::rtp::Get32(bytes + 4));
    if (source != nullptr) source->MarkCtrlActivity();
  }
  Buffer::Free(compound);
}
