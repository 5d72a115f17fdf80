// Fuzz target: received RTCP compounds — compound and subpacket checks, trace text, amplitude extension,
// APP recognition and report blocks.
#include "FuzzTarget.h"
#include "rtp/RtcpFormat.h"
#include "rtp/RtpPacketCheck.h"

namespace {
std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  std::vector<uint8_t> sr, sdes, bye;
  FormatRtcpReport(200, 0x11223344, 10, 1600, {}, {}, sr);
  FormatSdesPacket(0x11223344, {{1, "cname@host"}, {2, "Site"}}, {{MakePrivItemKey(1, "Encoding"), "PCMU"}}, sdes);
  FormatByePacket(0x11223344, bye);
  std::string compound(sr.begin(), sr.end());
  compound.append(sdes.begin(), sdes.end());
  seeds.push_back(compound);
  compound.append(bye.begin(), bye.end());
  seeds.push_back(compound);
  std::vector<rtp_ReportBlockBytes> blocks(2);
  std::vector<uint8_t> rr;
  FormatRtcpReport(201, 0, 0, 0, blocks, {{0, 100}, {1, 200}}, rr);
  seeds.emplace_back(rr.begin(), rr.end());
  return seeds;
}
}  // namespace

NQ_FUZZ_TARGET(rtcp_packet, Seeds) {
  const uint32_t length = static_cast<uint32_t>(size);
  if (IsValidRtcpPacket(data, length) >= 0) (void)FormatRtcpPacket(data, length);
  // Walk the subpackets the way the session's parser does, each checked before it is read.
  uint32_t offset = 0;
  while (length - offset >= 4) {
    const uint32_t words = (uint32_t(data[offset + 2]) << 8 | data[offset + 3]) + 1;
    const uint32_t sub = std::min<uint32_t>(words * 4, length - offset);
    if (IsValidRtcpSubpacket(data + offset, sub)) {
      std::vector<uint16_t> amplitudes;
      if (data[offset + 1] == 201) ReadAmplitudeExtension(data + offset, sub, amplitudes);
      if (data[offset + 1] == 200 || data[offset + 1] == 201) {
        const uint32_t header = data[offset + 1] == 200 ? 28 : 8;
        for (uint32_t at = header; at + 24 <= sub; at += 24) (void)rtp_ReportBlock::Read(data + offset + at);
      }
      (void)IsAppPacket("NQRL", data + offset, sub);
    }
    offset += sub;
  }
}
