// Local sender: stamping, queueing, pacing, SR counts and the RTCP compound.
#include "rtp/rtp_Sender.h"

#include "rtp/ByteOrder.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

using nq::rtp::Get32;
using nq::rtp::Put16;
using nq::rtp::Put32;

namespace {

// The fixed RTP header, which holds the sequence at bytes 2..3, the timestamp at 4..7 and the SSRC
// at 8..11.
constexpr uint32_t kRtpHeaderSize = 12;
// The RTCP common header plus the sender SSRC that QueueCtrl stamps at bytes 4..7.
constexpr uint32_t kRtcpMinSize = 8;

// Version 2 in bits 7..6; padding, extension and count bits stay.
void SetVersion2(uint8_t* packet) { packet[0] = static_cast<uint8_t>((packet[0] & 0x3F) | 0x80); }

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& packet) {
  // An empty packet appends nothing, so an unmarked BYE adds no bytes to the compound.
  out.insert(out.end(), packet.begin(), packet.end());
}

}  // namespace

rtp_Sender::rtp_Sender(uint32_t ssrc) : rtp_Participant(ssrc) {}

uint32_t rtp_Sender::DrawSsrc() { return RandomUniform(kMinSsrc, kMaxSsrc); }

void rtp_Sender::SetDataBitrate(double bitrate) {
  // A non-positive rate makes CanSend false forever, so queued packets would never leave.
  if (bitrate <= 0) ClearData();
  dataPacer_.SetBitrate(bitrate);
}

void rtp_Sender::SetCtrlBitrate(double bitrate) {
  if (bitrate <= 0) ClearCtrl();
  ctrlPacer_.SetBitrate(bitrate);
}

bool rtp_Sender::QueueData(Buffer* packet) {
  // A rate that is not positive never lets the pacer send, so such packets would only fill the queue.
  if (!(GetBitrate() > 0)) {
    TRACE_LOG(TRACE_WARNING, "Bitrate not set");
    return false;
  }
  // Refuses packets under 12 bytes, because the stamps below write up to byte 11.
  if (packet->length_ <= kRtpHeaderSize - 1) {
    TRACE_LOG(TRACE_WARNING, "Packet too small");
    return false;
  }
  if (dataQueue_.IsFull()) {
    TRACE_LOG(TRACE_ERROR, "Data queue full");
    return false;
  }
  uint8_t* bytes = packet->buffer_;
  SetVersion2(bytes);
  Put32(bytes + 8, ssrc_);
  if (autoSequence_) Put16(bytes + 2, NextSequence());
  return dataQueue_.Push(packet);
}

bool rtp_Sender::QueueCtrl(Buffer* packet) {
  if (packet->length_ < kRtcpMinSize || ctrlQueue_.IsFull()) return false;
  uint8_t* bytes = packet->buffer_;
  SetVersion2(bytes);
  // Length in 32-bit words minus one; for example a 28-byte packet gets 6.
  Put16(bytes + 2, static_cast<uint16_t>(packet->length_ / 4 - 1));
  // Every RTCP packet carries its sender's SSRC right after the common header.
  Put32(bytes + 4, ssrc_);
  return ctrlQueue_.Push(packet);
}

void rtp_Sender::OnDataSent(const Buffer* packet, uint32_t overhead) {
  const uint32_t length = packet->length_;
  ++packetCount_;
  // Counts payload octets only; a packet of 12 bytes or fewer adds none.
  if (length > kRtpHeaderSize) octetCount_ += length - kRtpHeaderSize;
  byteMeter_.Add(static_cast<int32_t>(length + overhead));
  // The timestamp at bytes 4..7 needs at least 8 bytes.
  if (length < 8) return;
  const uint32_t timestamp = Get32(packet->buffer_ + 4);
  // Packets sharing a timestamp count as one frame: timestamps T, T and T+3000 after a different
  // previous one add 1, 0 and 1.
  frameMeter_.Add(timestamp != lastRtpTimestamp_ ? 1 : 0);
  lastRtpTimestamp_ = timestamp;
}

void rtp_Sender::FormatRtcp(int type, const std::vector<rtp_ReportBlockBytes>& blocks, std::vector<uint8_t>& out) const {
  FormatRtcpReport(type, ssrc_, packetCount_, octetCount_, blocks, amplitudes_, out);
}

void rtp_Sender::FormatBye(std::vector<uint8_t>& out) const {
  if (IsMarkedBye()) FormatByePacket(ssrc_, out);
}

void rtp_Sender::FormatCompound(int type, const std::vector<rtp_ReportBlockBytes>& blocks, std::vector<uint8_t>& out) {
  out.clear();
  std::vector<uint8_t> packet;
  FormatRtcp(type, blocks, packet);
  Append(out, packet);
  // Clearing right after the report puts each stored amplitude into one RR only.
  amplitudes_.clear();
  FormatSdes(packet);
  Append(out, packet);
  // FormatBye leaves an unmarked sender's buffer untouched, so without this clear the SDES bytes
  // would be appended a second time.
  packet.clear();
  FormatBye(packet);
  Append(out, packet);
}
