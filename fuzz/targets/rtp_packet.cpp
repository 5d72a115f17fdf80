// Fuzz target: received RTP packets — validity check, trace text and every header accessor.
#include "FuzzTarget.h"
#include "rtp/RTP_Packet.h"
#include "rtp/RtpPacketCheck.h"

namespace {
std::vector<std::string> Seeds() {
  using nq::fuzz::Bytes;
  return {
      // PCMU, sequence 1, timestamp 160, SSRC 0x01020304, 4 payload bytes.
      Bytes({0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x02, 0x03, 0x04, 1, 2, 3, 4}),
      // Two CSRCs, an extension of one word, padding of 2.
      Bytes({0xB2, 0xE0, 0x12, 0x34, 0, 0, 1, 0, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, 0x01, 0x00, 0x00, 0x01,
             0xAA, 0xBB, 0xCC, 0xDD, 7, 7, 0, 2}),
  };
}
}  // namespace

NQ_FUZZ_TARGET(rtp_packet, Seeds) {
  const uint32_t length = static_cast<uint32_t>(size);
  if (IsValidRtpPacket(data, length)) (void)FormatRtpPacket(data, length);
  RTP_Packet packet(length, data, 0);
  uint64_t sink = 0;
  sink += packet.GetHeaderLength() + packet.GetPayloadLength() + packet.GetExtensionLength();
  sink += packet.GetCsrcCount() + packet.GetPaddingCount() + packet.GetPayloadType() + packet.GetSsrc();
  for (int i = 0; i < packet.GetCsrcCount(); ++i) sink += packet.GetCsrc(i);
  if (const uint8_t* payload = packet.GetPayload()) sink += payload[0] * (packet.GetPayloadLength() != 0);
  // Keep the reads from being optimised away.
  asm volatile("" : : "r"(sink) : "memory");
}
