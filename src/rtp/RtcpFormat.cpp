// Writers and readers of the RTCP packets: report block, SR, RR, SDES, BYE, APP, report interval.
#include "rtp/RtcpFormat.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "rtp/ByteOrder.h"
#include "runtime/Trace.h"

using nq::rtp::Get16;
using nq::rtp::Get32;
using nq::rtp::Put16;
using nq::rtp::Put32;

namespace {

// Only an initial reservation for built packets; it never limits their size.
constexpr size_t kReserve = 1400;
// 31 is the most the 5-bit count field of the header can hold.
constexpr uint32_t kMaxReportBlocks = 31;
// Written in the first 16 bits of the amplitude extension; ReadAmplitudeExtension requires it to
// recognise one.
constexpr uint16_t kAmplitudeExtensionType = 256;

// Call once out holds the whole packet and its size is a multiple of 4: the length field is words
// minus one, so 64 bytes give 15. Version 2 sits in the top bits of byte 0 with count below.
void WriteHeader(std::vector<uint8_t>& out, uint8_t count, uint8_t type) {
  out[0] = static_cast<uint8_t>(0x80 | count);
  out[1] = type;
  Put16(out.data() + 2, static_cast<uint16_t>(out.size() / 4 - 1));
}

void AppendZeros(std::vector<uint8_t>& out, size_t n) { out.insert(out.end(), n, 0); }

}  // namespace

rtp_ReportBlockBytes rtp_ReportBlock::Write() const {
  rtp_ReportBlockBytes block{};
  Put32(block.data(), ssrc);
  // Clamping keeps the value in the signed 24-bit range; -5 becomes 0xFFFFFB and is written FB FF
  // FF, low byte first.
  const int32_t lost = std::clamp(cumulativeLost, -kMaxLost, kMaxLost);
  const uint32_t lost24 = static_cast<uint32_t>(lost) & 0xFFFFFF;
  block[4] = static_cast<uint8_t>(lost24);
  block[5] = static_cast<uint8_t>(lost24 >> 8);
  block[6] = static_cast<uint8_t>(lost24 >> 16);
  block[7] = fractionLost;
  Put32(block.data() + 8, extendedHighest);
  Put32(block.data() + 12, jitter);
  Put32(block.data() + 16, lsr);
  Put32(block.data() + 20, dlsr);
  return block;
}

rtp_ReportBlock rtp_ReportBlock::Read(const uint8_t* block) {
  rtp_ReportBlock result;
  result.ssrc = Get32(block);
  // Reassembled low byte first to match Write; bit 23 set means negative, so 0xFFFFFB extends back
  // to -5.
  uint32_t lost24 = block[4] | (block[5] << 8) | (static_cast<uint32_t>(block[6]) << 16);
  if (lost24 & 0x800000) lost24 |= 0xFF000000u;
  result.cumulativeLost = static_cast<int32_t>(lost24);
  result.fractionLost = block[7];
  result.extendedHighest = Get32(block + 8);
  result.jitter = Get32(block + 12);
  result.lsr = Get32(block + 16);
  result.dlsr = Get32(block + 20);
  return result;
}

uint8_t rtp_ReportBlock::FractionFromPercent(double percent) {
  const double fraction = percent * 255 / 100;
  // The negated test sends 0, negatives and NaN to 0; 50 percent gives 127.5, truncated to 127.
  if (!(fraction > 0)) return 0;
  return fraction >= 255 ? 255 : static_cast<uint8_t>(fraction);
}

// Example: 500 ms gives 32768000 / 1000 = 32768, half of 65536.
uint32_t rtp_ReportBlock::DlsrFromMs(uint32_t ms) { return (ms << 16) / 1000; }

void FormatRtcpReport(int type, uint32_t ssrc, uint32_t packetCount, uint32_t octetCount,
                      const std::vector<rtp_ReportBlockBytes>& blocks, const std::map<uint32_t, uint32_t>& amplitudes,
                      std::vector<uint8_t>& out) {
  out.clear();
  out.reserve(kReserve);
  // SR: common header, SSRC and 20 bytes of sender info; RR, SDES and APP: common header and SSRC.
  const size_t headerSize = type == RTCP_SR ? 28 : (type == RTCP_RR || type == RTCP_SDES || type == RTCP_APP) ? 8 : 4;
  out.resize(headerSize, 0);

  const size_t n = blocks.size();
  // Blocks beyond 31 are dropped, not sent in a second packet.
  const size_t count = std::min<size_t>(n, kMaxReportBlocks);
  if (n > kMaxReportBlocks) TRACE_LOG(TRACE_DEBUG3, "Sent " << kMaxReportBlocks << " of " << n << " reports");
  for (size_t i = 0; i < count; ++i) out.insert(out.end(), blocks[i].begin(), blocks[i].end());

  if (headerSize >= 8) Put32(out.data() + 4, ssrc);
  if (type == RTCP_SR) {
    // The NTP and RTP timestamp words stay zero: the bridge does not use them.
    Put32(out.data() + 20, packetCount);
    Put32(out.data() + 24, octetCount);
  } else if (n != 0 && n == amplitudes.size()) {
    const size_t start = out.size();
    // A 4-byte header plus two bytes per amplitude, rounded up to a word: count 3 gives 4 + 8 =
    // 12; this length field holds bytes, not words.
    const size_t size = (count + 1) / 2 * 4 + 4;
    AppendZeros(out, size);
    Put16(out.data() + start, kAmplitudeExtensionType);
    Put16(out.data() + start + 2, static_cast<uint16_t>(size));
    size_t i = 0;
    for (auto it = amplitudes.begin(); i < count; ++it, ++i)
      Put16(out.data() + start + 4 + 2 * i, static_cast<uint16_t>(std::min<uint32_t>(it->second, 0xFFFF)));
  }
  // The header goes last because its length field depends on the final size.
  WriteHeader(out, static_cast<uint8_t>(count), static_cast<uint8_t>(type));
}

std::string MakePrivItemKey(int type, const std::string& name) {
  char prefix[16];
  std::snprintf(prefix, sizeof prefix, "%8.8X", static_cast<unsigned>(type));
  std::string text = prefix + name;
  // The length byte counts the 8 hex digits plus the name: 15 for a 7-character name.
  std::string key(1, static_cast<char>(static_cast<uint8_t>(text.size())));
  return key + text;
}

void FormatSdesPacket(uint32_t ssrc, const std::map<int, std::string>& items,
                      const std::map<std::string, std::string>& privItems, std::vector<uint8_t>& out) {
  out.assign(8, 0);
  out.reserve(kReserve);
  // CNAME is written even when absent, as an empty item, so the chunk always carries one.
  for (int type = RTCP_SDES_CNAME; type <= RTCP_SDES_NOTE; ++type) {
    auto it = items.find(type);
    if (it == items.end() && type != RTCP_SDES_CNAME) continue;
    const std::string text = it == items.end() ? std::string() : it->second.substr(0, 255);
    out.push_back(static_cast<uint8_t>(type));
    out.push_back(static_cast<uint8_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
  }
  for (const auto& [key, value] : privItems) {
    // Cut to what the length byte can say, so a receiver can still walk the rest of the packet.
    std::string content = (key + value).substr(0, 255);
    out.push_back(RTCP_SDES_PRIV);
    out.push_back(static_cast<uint8_t>(content.size()));
    out.insert(out.end(), content.begin(), content.end());
  }
  // Always 1..4 zero bytes: the first ends the item list, the rest reach a word boundary; 15 bytes
  // gain 1, 16 gain 4.
  AppendZeros(out, 4 - out.size() % 4);
  WriteHeader(out, 1, RTCP_SDES);
  Put32(out.data() + 4, ssrc);
}

void FormatByePacket(uint32_t ssrc, std::vector<uint8_t>& out) {
  out.assign(8, 0);
  WriteHeader(out, 1, RTCP_BYE);
  Put32(out.data() + 4, ssrc);
}

bool ReadAmplitudeExtension(const uint8_t* rr, uint32_t length, std::vector<uint16_t>& values) {
  if (rr == nullptr || length < 4) return false;
  const uint32_t count = rr[0] & 0x1F;
  // Declared length (words plus one, times 4) and received length bound the reads, whichever is
  // shorter.
  const uint32_t end = std::min<uint32_t>(length, (Get16(rr + 2) + 1u) * 4);
  // The extension follows the 8-byte header and count blocks of 24 bytes: 2 blocks put it at 56.
  const uint32_t offset = 8 + 24 * count;
  if (offset + 2 > end) return false;
  if (Get16(rr + offset) != kAmplitudeExtensionType) return false;
  // Values that would pass the end are left out, so fewer than count may be appended while the
  // result is still true.
  for (uint32_t i = 0; i < count && offset + 4 + 2 * i + 2 <= end; ++i)
    values.push_back(Get16(rr + offset + 4 + 2 * i));
  return true;
}

bool IsAppPacket(const char* name, const uint8_t* packet, uint32_t length) {
  if (name == nullptr || packet == nullptr || length < 12) return false;
  if ((packet[0] >> 6) != 2 || packet[1] != RTCP_APP) return false;
  // The length field must describe exactly the received bytes, so a compound holding more than
  // this packet does not match.
  if (Get16(packet + 2) * 4u + 4 != length) return false;
  const size_t nameLength = std::strlen(name);
  // Only nameLength bytes are compared, so a name that is a prefix of the packet's bytes matches.
  return 8 + nameLength <= length && std::memcmp(packet + 8, name, nameLength) == 0;
}

double ComputeRtcpInterval(int members, int senders, double rtcpBandwidth, double averageSize) {
  if (!(rtcpBandwidth > 0)) return 5.0;
  double n = members;
  double bandwidth = rtcpBandwidth;
  // Example: 10 members, 2 senders: 2.5 >= 2, so n = 2 with a quarter of the bandwidth;
  // averageSize 100 and bandwidth 100 give 2 x 100 / 25 = 8 s. With 4 members and 2 senders, 4 x
  // 100 / 100 = 4 is raised to 5.
  if (members * 0.25 >= senders) {
    bandwidth *= 0.25;
    n = senders;
  }
  return std::max(5.0, n * averageSize / bandwidth);
}
