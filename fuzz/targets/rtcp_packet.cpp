// Fuzz target: received RTCP compounds — compound and subpacket checks, trace text, and the session's own
// parser with its handlers (report blocks, amplitude extension, descriptions, goodbyes, APP packets).
#include <cstring>

#include "FuzzTarget.h"
#include "rtp/RtcpFormat.h"
#include "rtp/RtpPacketCheck.h"
#include "rtp/rtp_Session.h"
#include "runtime/BufferPool.h"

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
  // The session's own parser walks the subpackets (reports with their blocks and amplitude extension,
  // descriptions, goodbyes, APP packets), with a sender and a source the reports can be about.
  rtp_Session::Callback owner;
  rtp_Session session;
  session.callback = &owner;
  session.CreateSender("fuzz", "fuzz@example.org");
  session.CreateSource(0x11223344);
  Buffer* compound = NewBuffer(length + 1);
  if (length != 0) std::memcpy(compound->buffer_, data, length);
  compound->length_ = length;
  session.ParseRtcpPacket(compound, false);
  session.callback = nullptr;
}
