// Recording of the client's RTP and RTCP.
#include "MediaRecord.h"

#include <cctype>
#include <string>

#include "rtp/ByteOrder.h"
#include "rtp/RtcpFormat.h"

namespace nq::testbridge {

using nq::rtp::Get16;
using nq::rtp::Get32;

namespace {

// The name part of a private item's prefix: the item key is 8 hexadecimal digits of its type, then the name.
std::string PrivName(const std::string& prefix) {
  // A prefix shorter than 8 characters, or one whose first 8 are not all hexadecimal, is kept
  // whole: "0000000Aname" gives "name", "name" stays "name".
  if (prefix.size() < 8) return prefix;
  for (size_t i = 0; i < 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(prefix[i]))) return prefix;
  return prefix.substr(8);
}

// The chunks of an SDES packet between begin and end.
void RecordSdes(const uint8_t* packet, size_t begin, size_t end, int chunks, Snapshot& snapshot) {
  size_t p = begin;
  // Each chunk opens with a 4-byte SSRC, and its record is created even when the chunk holds no
  // items.
  for (int chunk = 0; chunk < chunks && p + 4 <= end; ++chunk) {
    RtcpSourceRecord& source = snapshot.rtcp[Get32(packet + p)];
    p += 4;
    while (p < end) {
      const int type = packet[p];
      if (type == RTCP_SDES_END) {
        // The chunk ends with one to four zero bytes up to the next word.
        p = (p + 4) & ~static_cast<size_t>(3);
        break;
      }
      // A truncated item ends the whole SDES; the items already read stay recorded.
      if (p + 2 > end) return;
      const size_t length = packet[p + 1];
      if (p + 2 + length > end) return;
      const std::string text(reinterpret_cast<const char*>(packet + p + 2), length);
      if (type == RTCP_SDES_PRIV) {
        // A PRIV item is a prefix length byte, the prefix, then the value; when the length runs
        // past the text the item is skipped, and a repeated name keeps the last value.
        const size_t prefix = text.empty() ? 0 : static_cast<uint8_t>(text[0]);
        if (1 + prefix <= text.size()) source.priv[PrivName(text.substr(1, prefix))] = text.substr(1 + prefix);
      } else {
        source.sdes[type] = text;
      }
      p += 2 + length;
    }
  }
}

}  // namespace

bool ReadRtpSsrc(const uint8_t* packet, size_t size, uint32_t& ssrc) {
  // Version 2 sits in the top two bits of the first byte; the SSRC is bytes 8 to 11 of the fixed
  // 12-byte header.
  if (packet == nullptr || size < 12 || (packet[0] >> 6) != 2) return false;
  ssrc = Get32(packet + 8);
  return true;
}

bool LooksLikeRtcp(const uint8_t* packet, size_t size) {
  if (packet == nullptr || size < 4) return false;
  size_t offset = 0;
  while (offset + 4 <= size) {
    const uint8_t* p = packet + offset;
    // The length field is the packet's size in 32-bit words minus one: 6 means 28 bytes; the walk
    // must land exactly on size.
    if ((p[0] >> 6) != 2 || p[1] < RTCP_SR || p[1] > RTCP_APP) return false;
    offset += (static_cast<size_t>(Get16(p + 2)) + 1) * 4;
  }
  return offset == size;
}

bool RecordRtp(const uint8_t* packet, size_t size, Snapshot& snapshot) {
  uint32_t ssrc = 0;
  if (!ReadRtpSsrc(packet, size, ssrc)) return false;
  RtpStreamRecord& stream = snapshot.rtp[ssrc];
  const uint16_t sequence = Get16(packet + 2);
  const uint32_t timestamp = Get32(packet + 4);
  if (stream.packets == 0) {
    // Extended numbers start one cycle up, so that late packets before the first stay positive.
    stream.firstSequence = stream.highestSequence = 65536u + sequence;
    stream.firstMarked = (packet[1] & 0x80) != 0;
    stream.lastTimestamp = timestamp;
  } else {
    // The signed 16-bit difference survives wrap-around: highest ending in 65535 and sequence 1
    // give 2, one packet missing in one gap; 0 or less counts the packet as late, without moving
    // highest.
    const int16_t delta = static_cast<int16_t>(sequence - static_cast<uint16_t>(stream.highestSequence));
    if (delta > 0) {
      if (delta > 1) {
        ++stream.gaps;
        stream.missing += static_cast<uint64_t>(delta - 1);
      }
      stream.highestSequence += static_cast<uint32_t>(delta);
      // A timestamp step is only recorded between packets with consecutive numbers.
      if (delta == 1) ++stream.timestampSteps[timestamp - stream.lastTimestamp];
      stream.lastTimestamp = timestamp;
    } else {
      ++stream.late;
    }
  }
  ++stream.packets;
  stream.bytes += size;
  // Payload type and marker are counted for late packets too.
  ++stream.payloadTypes[packet[1] & 0x7F];
  if ((packet[1] & 0x80) != 0) ++stream.markers;
  return true;
}

bool RecordRtcp(const uint8_t* compound, size_t size, Snapshot& snapshot) {
  if (compound == nullptr) return false;
  size_t offset = 0;
  while (offset + 4 <= size) {
    const uint8_t* p = compound + offset;
    // Unlike LooksLikeRtcp, any packet type is walked; types not handled here are skipped by their
    // length.
    if ((p[0] >> 6) != 2) return false;
    const size_t length = (static_cast<size_t>(Get16(p + 2)) + 1) * 4;
    // A packet that runs past the end fails the compound, but those before it stay recorded.
    if (offset + length > size) return false;
    const int count = p[0] & 0x1F;
    switch (p[1]) {
      case RTCP_SR:
        // 28 bytes: the 8-byte header with its SSRC, then the sender info with packet and octet
        // counts at 20 and 24.
        if (length >= 28) {
          RtcpSourceRecord& source = snapshot.rtcp[Get32(p + 4)];
          ++source.senderReports;
          source.lastPacketCount = Get32(p + 20);
          source.lastOctetCount = Get32(p + 24);
        }
        break;
      case RTCP_RR:
        if (length >= 8) ++snapshot.rtcp[Get32(p + 4)].receiverReports;
        break;
      case RTCP_SDES:
        // The chunk count is the low five bits of the first byte.
        RecordSdes(compound, offset + 4, offset + length, count, snapshot);
        break;
      case RTCP_BYE:
        // Each SSRC takes 4 bytes after the 4-byte header, up to the packet's length; byes keeps
        // repeats in order.
        for (int i = 0; i < count && 8 + 4 * static_cast<size_t>(i) <= length; ++i) {
          const uint32_t ssrc = Get32(p + 4 + 4 * i);
          snapshot.rtcp[ssrc].bye = true;
          snapshot.byes.push_back(ssrc);
        }
        break;
      default:
        break;
    }
    offset += length;
  }
  return offset == size;
}

}  // namespace nq::testbridge
