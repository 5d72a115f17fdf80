// RTP and RTCP validity checks and trace texts.
#include "rtp/RtpPacketCheck.h"

#include <algorithm>
#include <sstream>
#include <vector>

#include "rtp/ByteOrder.h"
#include "rtp/RTP_Packet.h"
#include "rtp/RtcpFormat.h"
#include "runtime/Trace.h"

using nq::rtp::Get16;
using nq::rtp::Get32;

namespace {

// The first header byte holds the version in its top two bits, the padding flag in bit 5 and a
// 5-bit count (0..31); the RTP code masks its 4-bit CSRC count from the same byte separately.
int Version(const uint8_t* packet) { return packet[0] >> 6; }
bool Padding(const uint8_t* packet) { return (packet[0] & 0x20) != 0; }
int Count(const uint8_t* packet) { return packet[0] & 0x1F; }
// [bytes] a packet's size by its length field.
uint32_t DeclaredSize(const uint8_t* packet) { return (Get16(packet + 2) + 1u) * 4; }

// Names RTCP packet types 200 to 206 only; any other type byte prints as UNKNOWN.
const char* RtcpTypeName(int type) {
  switch (type) {
    case 200: return "SR";
    case 201: return "RR";
    case 202: return "SDES";
    case 203: return "BYE";
    case 204: return "APP";
    case 205: return "RTP_Feedback";
    case 206: return "PS_Feedback";
    default: return "UNKNOWN";
  }
}

// SDES item types 0 (END) to 8 (PRIV) index the table directly; any type outside that range prints
// as UNKNOWN.
const char* SdesItemName(int type) {
  static const char* const kNames[] = {"END", "CNAME", "NAME", "EMAIL", "PHONE", "LOC", "TOOL", "NOTE", "PRIV"};
  return type >= 0 && type <= 8 ? kNames[type] : "UNKNOWN";
}

// Printable bytes as they are, every other byte as '.'.
void WriteChars(std::ostream& out, const uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) out << (bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : '.');
}

void FormatRtcpHeaderText(std::ostream& out, const uint8_t* packet) {
  // LENGTH is the raw length field, counted in 32-bit words less one, not the byte size.
  out << "V=" << Version(packet) << " P=" << (Padding(packet) ? 1 : 0) << " RC=" << Count(packet)
      << " PT=" << RtcpTypeName(packet[1]) << " LENGTH=" << Get16(packet + 2) << "\n";
}

// The lost total is assembled from bytes 4 to 6 with byte 4 as the lowest, FLOST is byte 7, and
// the four remaining words sit at offsets 8, 12, 16 and 20 of the 24-byte block.
void FormatReportBlockText(std::ostream& out, const uint8_t* block) {
  const uint32_t lost = block[4] | (block[5] << 8) | (static_cast<uint32_t>(block[6]) << 16);
  out << "SSRC=" << Get32(block) << "\n"
      << "FLOST=" << static_cast<int>(block[7]) << " TLOST=" << lost << "\n"
      << "EHSR=" << Get32(block + 8) << "\n"
      << "JITTER=" << Get32(block + 12) << "\n"
      << "LSR=" << Get32(block + 16) << "\n"
      << "DLSR=" << Get32(block + 20) << "\n";
}

// Report blocks that lie wholly inside size bytes, from offset on.
void FormatReportBlocks(std::ostream& out, const uint8_t* packet, uint32_t size, uint32_t offset) {
  // Stops at the header's count or at the first block that would pass size, whichever comes first:
  // count 3 with size 60 and offset 8 prints two blocks (8..32 and 32..56), since the third would
  // end at 80.
  for (int i = 0; i < Count(packet) && offset + 24 <= size; ++i, offset += 24)
    FormatReportBlockText(out, packet + offset);
}

void FormatSrText(std::ostream& out, const uint8_t* packet, uint32_t size) {
  // An SR has 28 bytes before its blocks: header, SSRC, two NTP words, timestamp and the two
  // counts; a shorter one prints nothing past its header line.
  if (size < 28) return;
  out << "SSRC=" << Get32(packet + 4) << "\n"
      << "NTP=" << std::hex << Get32(packet + 8) << Get32(packet + 12) << std::dec << "\n"
      << "TS=" << Get32(packet + 16) << "\n"
      << "PSENT=" << Get32(packet + 20) << "\n"
      << "OSENT=" << Get32(packet + 24) << "\n";
  FormatReportBlocks(out, packet, size, 28);
}

void FormatRrText(std::ostream& out, const uint8_t* packet, uint32_t size) {
  // An RR has only the header and the reporter SSRC, 8 bytes, before its blocks.
  if (size < 8) return;
  out << "SSRC=" << Get32(packet + 4) << "\n";
  FormatReportBlocks(out, packet, size, 8);
  std::vector<uint16_t> amplitudes;
  // The amplitude lines are written only when ReadAmplitudeExtension returns true for this packet
  // and size.
  if (ReadAmplitudeExtension(packet, size, amplitudes)) {
    out << "TYPE=AMPLITUDES COUNT=" << amplitudes.size() << "\n";
    for (uint16_t amplitude : amplitudes) out << "AMP=" << amplitude << "\n";
  }
}

void FormatSdesText(std::ostream& out, const uint8_t* packet, uint32_t size) {
  uint32_t offset = 4;
  // Each chunk is an SSRC followed by items of a type byte, a length byte and that many bytes;
  // every read is checked against size, and a chunk that runs out of bytes ends the whole text,
  // not only that chunk.
  for (int chunk = 0; chunk < Count(packet); ++chunk) {
    if (offset + 4 > size) return;
    out << "SSRC=" << Get32(packet + offset) << "\n";
    offset += 4;
    for (;;) {
      if (offset >= size) return;
      const uint8_t type = packet[offset];
      if (type == RTCP_SDES_END) break;
      if (offset + 2 > size) return;
      const uint8_t itemLength = packet[offset + 1];
      // The length byte allows up to 255 data bytes, 257 with the item header; an item that would
      // pass size stops the output.
      if (offset + 2 + itemLength > size) return;
      out << "TYPE=" << SdesItemName(type) << "\n"
          << "LENGTH=" << static_cast<int>(itemLength) << "\n"
          << "DATA=";
      WriteChars(out, packet + offset + 2, itemLength);
      out << "\n";
      offset += 2 + itemLength;
    }
    // END at offset 13 gives (13 + 4) & ~3 = 16; END at 16 gives 20, skipping three padding bytes.
    offset = (offset + 4) & ~3u;  // past the END item to the next word
  }
}

void FormatByeText(std::ostream& out, const uint8_t* packet, uint32_t size) {
  // SSRC number i occupies bytes 4 + 4i to 8 + 4i, so it is printed only while that end fits in
  // size: count 3 with size 12 prints two.
  for (int i = 0; i < Count(packet) && 8 + 4u * i <= size; ++i) out << "SSRC=" << Get32(packet + 4 + 4 * i) << "\n";
}

void FormatAppText(std::ostream& out, const uint8_t* packet, uint32_t size) {
  // The name and data print only from 12 bytes on; the data is every byte after the 4-character
  // name, up to size.
  if (size < 8) return;
  out << "SSRC=" << Get32(packet + 4) << "\n";
  if (size < 12) return;
  out << "NAME=";
  WriteChars(out, packet + 8, 4);
  out << "\nDATA=";
  WriteChars(out, packet + 12, size - 12);
  out << "\n";
}

}  // namespace

bool IsValidRtpPacket(const uint8_t* packet, uint32_t length) {
  // 12 bytes is the fixed RTP header.
  if (packet == nullptr || length < 12) return false;
  if (Version(packet) != 2) return false;
  const int payloadType = packet[1] & 0x7F;
  // With the marker bit set, which is the top bit of the second byte, these two payload types give
  // the type bytes 200 and 201.
  if (payloadType == 72 || payloadType == 73) return false;
  // The fixed 12 bytes plus 4 per CSRC: CC 2 gives 20, and then the packet needs at least 21
  // bytes.
  const uint32_t csrcEnd = 12 + 4 * static_cast<uint32_t>(packet[0] & 0x0F);
  if (csrcEnd > 12 && csrcEnd >= length) return false;
  uint32_t payloadStart = csrcEnd;
  // The extension is a 4-byte header whose second half counts the 32-bit words that follow: with
  // CC 0 and an extension length of 2, the payload starts at 12 + 4 + 8 = 24.
  if (packet[0] & 0x10) {
    // The extension length is read only when the packet holds the extension header.
    if (csrcEnd + 4 > length) return false;
    payloadStart = csrcEnd + 4 + 4u * Get16(packet + csrcEnd + 2);
    if (payloadStart >= length) return false;
  }
  if (Padding(packet)) {
    // The count includes its own byte, and the padding lies wholly after the header, the CSRCs and the
    // extension; it may take the whole payload.
    const uint32_t count = packet[length - 1];
    // With length 40 and payloadStart 24, a count from 1 to 16 is accepted, and 0 or 17 and up is
    // refused.
    if (count == 0 || count > length - payloadStart) return false;
  }
  return true;
}

int IsValidRtcpPacket(const uint8_t* packet, uint32_t length) {
  if (packet == nullptr || length < 4) {
    TRACE_LOG(TRACE_DEBUG3, " RTCP header not present");
    return -1;
  }
  if (Version(packet) != 2) {
    TRACE_LOG(TRACE_DEBUG3, " RTCP invalid version -> " << Version(packet));
    return -1;
  }
  const int type = packet[1];
  if (type != RTCP_SR && type != RTCP_RR && type != RTCP_BYE && type != RTCP_APP) {
    TRACE_LOG(TRACE_DEBUG3, " RTCP improperly formed compound packet common.pt -> " << type);
    return -1;
  }
  uint32_t pad = 0;
  if (Padding(packet)) {
    // The padding count is the last byte of the whole compound, read only when the first packet's
    // P bit is set.
    pad = packet[length - 1];
    if (pad > length) {
      TRACE_LOG(TRACE_DEBUG3, " RTCP incorrectly set padding -> npadding =" << pad);
      return -1;
    }
  }
  const uint32_t end = length - pad;
  uint64_t r = 0;
  while (r < end && r + 4 <= end && Version(packet + r) == 2) r += DeclaredSize(packet + r);
  // The walk stops on a packet that is not version 2 or on a header that does not fit, so ending
  // anywhere but exactly on end, short or beyond, fails; the sum is kept in 64 bits. A 28-byte SR
  // then a 12-byte BYE match an end of 40, but not one of 38.
  if (r != end) {
    TRACE_LOG(TRACE_DEBUG3, " RTCP incorrect packet length - r = " << r << " end=" << end);
    return -1;
  }
  return static_cast<int>(end);
}

bool IsValidRtcpSubpacket(const uint8_t* packet, uint32_t length) {
  if (packet == nullptr || length < 4) {
    TRACE_LOG(TRACE_DEBUG3, " RTCP subpacket header not present");
    return false;
  }
  if (Version(packet) != 2) {
    TRACE_LOG(TRACE_DEBUG3, " RTCP invalid subpacket version -> " << Version(packet));
    return false;
  }
  // Only this packet's own P bit counts; the 4 header bytes must remain after the padding, and
  // since length is at least 4 the subtraction cannot wrap.
  const uint32_t pad = Padding(packet) ? packet[length - 1] : 0;
  if (pad > length - 4) {
    TRACE_LOG(TRACE_DEBUG3, " RTCP subpacket incorrectly set padding -> npadding =" << pad);
    return false;
  }
  const uint32_t n = length - pad;
  const uint32_t count = static_cast<uint32_t>(Count(packet));
  uint32_t needed = 0;
  const char* name = nullptr;
  // SR needs its 28 fixed bytes, RR 8 and BYE the header plus one word per SSRC, with 24 per
  // report block: an RR with count 2 needs 56 bytes. Every other type, SDES and APP included,
  // passes on the header checks alone.
  switch (packet[1]) {
    case RTCP_SR: needed = 28 + 24 * count; name = " RTCP_SR subpacket has only "; break;
    case RTCP_RR: needed = 8 + 24 * count; name = " RTCP_RR subpacket has only "; break;
    case RTCP_BYE: needed = 4 + 4 * count; name = " RTCP_BYE subpacket has only "; break;
    default: return true;
  }
  if (n < needed) {
    TRACE_LOG(TRACE_DEBUG3, name << n << " of " << needed << " bytes");
    return false;
  }
  return true;
}

std::string FormatRtpPacket(const uint8_t* packet, uint32_t length) {
  std::ostringstream out;
  if (packet == nullptr || length == 0) {
    out << "[invalid packet, length=" << 0 << "]\n";
    return out.str();
  }
  out << "V=" << Version(packet) << " P=" << (Padding(packet) ? 1 : 0) << " X=" << ((packet[0] & 0x10) ? 1 : 0)
      << " CC=" << (packet[0] & 0x0F) << " ";
  // Each field is printed only when its bytes are present, so a truncated packet gives a text that
  // ends at its last whole field.
  if (length >= 2)
    out << "M=" << ((packet[1] & 0x80) ? 1 : 0) << " PT=" << GetPayloadTypeName(packet[1] & 0x7F) << " ";
  if (length >= 4) out << "SEQ=" << Get16(packet + 2) << "\n";
  if (length >= 8) out << "TS=" << Get32(packet + 4) << "\n";
  if (length < 12) return out.str();
  out << "SSRC=" << Get32(packet + 8) << "\n";
  const uint32_t csrcEnd = 12 + 4 * static_cast<uint32_t>(packet[0] & 0x0F);
  for (uint32_t at = 12; at < csrcEnd && at + 4 <= length; at += 4) out << "CSRC=" << Get32(packet + at) << "\n";
  out << "\n";
  // The payload counts from the end of the CSRC list, so any extension and padding are included;
  // 31 bytes or fewer are shown as characters, a longer payload only by its size.
  if (csrcEnd <= length) {
    const uint32_t payload = length - csrcEnd;
    if (payload > 31)
      out << "<" << payload << " bytes>";
    else
      WriteChars(out, packet + csrcEnd, payload);
    out << "\n";
  }
  return out.str();
}

std::string FormatRtcpPacket(const uint8_t* packet, uint32_t length) {
  std::ostringstream out;
  if (packet == nullptr || length <= 3) {
    out << "[invalid packet, length=" << length << "]\n";
    return out.str();
  }
  // An APP first packet is printed alone, cut to its declared size or to the given length,
  // whichever is smaller; packets after it are not shown.
  if (packet[1] == RTCP_APP) {
    FormatAppText(out, packet, std::min(DeclaredSize(packet), length));
    return out.str();
  }
  if (Padding(packet)) {
    const uint32_t pad = packet[length - 1];
    // Padding beyond the length prints the first header and an error line instead of the packets.
    if (pad > length) {
      FormatRtcpHeaderText(out, packet);
      out << "[padding length=" << pad << "> packet length=" << length << "]\n";
      return out.str();
    }
    length -= pad;
  }
  uint32_t offset = 0;
  // A declared size is always at least 4, so offset advances and the walk ends; each header is
  // printed before its size is checked, so a packet that overruns the rest still shows its header
  // line.
  while (offset < length) {
    const uint32_t remaining = length - offset;
    if (remaining < 4) {
      out << "[invalid subpacket, length=" << remaining << "]";
      break;
    }
    const uint8_t* sub = packet + offset;
    FormatRtcpHeaderText(out, sub);
    const uint32_t size = DeclaredSize(sub);
    if (size > remaining) {
      out << "[invalid subpacket, length=" << remaining << "]";
      break;
    }
    // Types other than these five print their header line only.
    switch (sub[1]) {
      case RTCP_SR: FormatSrText(out, sub, size); break;
      case RTCP_RR: FormatRrText(out, sub, size); break;
      case RTCP_SDES: FormatSdesText(out, sub, size); break;
      case RTCP_BYE: FormatByeText(out, sub, size); break;
      case RTCP_APP: FormatAppText(out, sub, size); break;
      default: break;
    }
    offset += size;
  }
  return out.str();
}

std::ostream& FormatOptionList(std::ostream& out, const std::map<std::string, std::string>& options) {
  const char* separator = "";
  for (const auto& [key, value] : options) {
    out << separator << '"' << key << "\"=\"" << value << '"';
    separator = ", ";
  }
  return out;
}
