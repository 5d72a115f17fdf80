// Fuzz target: the RTP session's dispatch of received packets: RTP to its sources, RTCP compounds to the
// report, SDES, BYE and APP handlers (sources created and updated, layout and APP values reported).
#include <algorithm>
#include <cstring>

#include "FuzzTarget.h"
#include "rtp/RtcpFormat.h"
#include "rtp/rtp_Session.h"
#include "runtime/BufferPool.h"

namespace {
// The input is a run of packets: a kind byte (bit 0: RTCP), a big-endian 16-bit length, the bytes.
void AddPacket(std::string& out, bool rtcp, const std::vector<uint8_t>& bytes) {
  out.push_back(rtcp ? 1 : 0);
  out.push_back(static_cast<char>(bytes.size() >> 8));
  out.push_back(static_cast<char>(bytes.size()));
  out.append(bytes.begin(), bytes.end());
}

std::vector<uint8_t> Rtp(uint32_t ssrc, uint16_t sequence) {
  std::vector<uint8_t> p = {0x80, 0x00, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence),
                            0,    0,    static_cast<uint8_t>(sequence),      0,
                            static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                            static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
  p.resize(p.size() + 20, 0x55);
  return p;
}

std::vector<std::string> Seeds() {
  constexpr uint32_t kRemote = 0x11223344;
  std::vector<uint8_t> sr, rr, sdes, bye, layout;
  rtp_ReportBlock block;
  block.ssrc = 0x55667788;
  block.lsr = 0x00010000;
  const rtp_ReportBlockBytes bytes = block.Write();
  FormatRtcpReport(200, kRemote, 3, 480, {bytes}, {}, sr);
  FormatRtcpReport(201, kRemote, 0, 0, {bytes}, {{0x55667788, 1200}}, rr);
  FormatSdesPacket(kRemote, {{1, "remote@127.0.0.1"}, {2, "Remote"}},
                   {{MakePrivItemKey(8, "Encoding"), "PCMU-8K-MONO"}, {MakePrivItemKey(8, "NativeSize"), "640x480"}}, sdes);
  FormatByePacket(kRemote, bye);
  {
    rtp_Session session;
    session.SetRemoteLayout(kRemote, 1);
    session.SetRemoteLayout(0x55667788, 2);
    session.FormatRemoteLayout(layout);
  }
  std::vector<uint8_t> compound = sr;
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  std::string stream;
  AddPacket(stream, true, compound);
  for (uint16_t sequence = 1; sequence < 5; ++sequence) AddPacket(stream, false, Rtp(kRemote, sequence));
  AddPacket(stream, true, rr);
  if (!layout.empty()) AddPacket(stream, true, layout);
  AddPacket(stream, true, bye);
  return {stream};
}

// Takes every packet handed up and reports nothing else.
class Owner : public rtp_Session::Callback {
 public:
  void OnRtpPacket(Buffer* packet) override { Buffer::Free(packet); }
  bool OnSourceChanged(uint32_t, const char*, const char*, bool) override { return true; }
};
}  // namespace

NQ_FUZZ_TARGET(rtp_session, Seeds) {
  Owner owner;
  rtp_Session session;
  session.callback = &owner;
  size_t at = 0;
  while (size - at >= 3) {
    const bool rtcp = (data[at] & 1) != 0;
    const size_t length = std::min<size_t>({size_t(data[at + 1]) << 8 | data[at + 2], size - at - 3,
                                            rtp_Session::kPacketArea});
    Buffer* packet = NewBuffer(rtp_Session::kPacketArea);
    if (length != 0) std::memcpy(packet->buffer_, data + at + 3, length);
    packet->length_ = static_cast<uint32_t>(length);
    at += 3 + length;
    if (rtcp)
      session.ParseRtcpPacket(packet, false);
    else
      session.ParseRtpPacket(packet);
  }
  session.callback = nullptr;
}
