// NAT mapping packet builders, tests and the process-wide NAT sequence counter.
#include "rtp/NatPacket.h"

#include <atomic>
#include <cstring>

#include "rtp/ByteOrder.h"
#include "rtp/RtcpFormat.h"
#include "runtime/Trace.h"

using nq::rtp::Get16;
using nq::rtp::Get32;
using nq::rtp::Put16;
using nq::rtp::Put32;

namespace {

// NAT traffic is traced one level below the debug levels: every media packet passes these tests.
constexpr int kTraceNatDetail = 7;
constexpr uint32_t kNatSsrc = 0xFFFFFFFFu;
constexpr char kNatAppName[] = "NQBR";

// Starts at 1, which is the first number drawn.
std::atomic<uint16_t> natSequence{1};

int IsNatPacket(const uint8_t* packet, uint32_t size, bool ctrl) {
  const char* channel = ctrl ? "ctrl" : "data";
  // All 12 header bytes must be present before any of them is read.
  if (packet == nullptr || size < 12) {
    TRACE_LOG(TRACE_DEBUG3, channel << " packet is too small");
    return 0;
  }
  // Data: version 2 and payload type 72, with the marker bit ignored, and the SSRC at offset 8 as
  // in RTP. Control: version 2 and packet type APP, with the SSRC at offset 4 as in RTCP.
  const bool header = ctrl ? (packet[0] >> 6) == 2 && packet[1] == RTCP_APP && Get32(packet + 4) == kNatSsrc
                           : (packet[0] >> 6) == 2 && (packet[1] & 0x7F) == 72 && Get32(packet + 8) == kNatSsrc;
  if (!header) {
    TRACE_LOG(kTraceNatDetail, channel << " packet has incorrect header");
    return 0;
  }
  if (ctrl) {
    // The RTCP length field counts 32-bit words minus one, so a 24-byte packet must carry 5.
    if (Get16(packet + 2) != size / 4 - 1) {
      TRACE_LOG(TRACE_DEBUG3, "ctrl packet has incorrect length");
      return 0;
    }
    if (std::memcmp(packet + 8, kNatAppName, 4) != 0) {
      TRACE_LOG(TRACE_DEBUG3, "ctrl packet has incorrect app name");
      return 0;
    }
  }
  return kNatHeaderLength;
}

int MatchNatCommand(const uint8_t* packet, uint32_t size, const char* word, bool ctrl) {
  const char* channel = ctrl ? "ctrl" : "data";
  if (IsNatPacket(packet, size, ctrl) == 0) {
    TRACE_LOG(kTraceNatDetail, channel << " command = " << word);
    return 0;
  }
  const size_t wordLength = std::strlen(word);
  // The whole word must fit after the header before it is compared.
  if (size < kNatHeaderLength + wordLength) {
    TRACE_LOG(TRACE_DEBUG3, channel << " packet is too small, command = " << word);
    return 0;
  }
  // A prefix test: the NUL after the text is not compared.
  if (std::memcmp(packet + kNatHeaderLength, word, wordLength) != 0) {
    TRACE_LOG(TRACE_DEBUG3, channel << " packet has incorrect payload, command = " << word);
    return 0;
  }
  TRACE_LOG(kTraceNatDetail, channel << " command = " << word);
  return kNatHeaderLength;
}

std::string Request(const char* word, const std::string& rtspSessionId) {
  // The word and the session id are joined by one space, giving for example "DEMAP <id>".
  return std::string(word) + " " + rtspSessionId;
}

}  // namespace

uint16_t NextNatSequence() {
  // On failure, compare_exchange_weak reloads value with the one another thread stored, so the
  // loop recomputes next from the fresh value. The number returned is the one this call moved
  // past. From 65535, next wraps to 0 and is bumped to 1, and 65535 is returned.
  uint16_t value = natSequence.load();
  uint16_t next;
  do {
    next = static_cast<uint16_t>(value + 1);
    if (next == 0) next = 1;
  } while (!natSequence.compare_exchange_weak(value, next));
  return value;
}

void SetNatSequence(uint16_t next) { natSequence = next == 0 ? 1 : next; }

uint32_t FormatDataNatPacket(uint8_t* out, uint32_t capacity, const std::string& text, uint16_t sequence) {
  // 12 header bytes, then the text and its NUL: "HEARTBEAT" gives 22 bytes.
  const uint32_t size = 13 + static_cast<uint32_t>(text.size());
  if (out == nullptr) return size;
  if (capacity < size) return 0;
  out[0] = 0x80;
  // The marker bit is set along with payload type 72. IsNatPacket still accepts it because it
  // masks the marker bit off.
  out[1] = 0xC8;
  Put16(out + 2, sequence);
  Put32(out + 4, 0);
  Put32(out + 8, kNatSsrc);
  std::memcpy(out + 12, text.data(), text.size());
  out[12 + text.size()] = 0;
  return size;
}

uint32_t FormatCtrlNatPacket(uint8_t* out, uint32_t capacity, const std::string& text) {
  // 12 header bytes, the text and its NUL, rounded up to a multiple of 4: (12 + n + 1 + 3) & ~3
  // reduces to this. "HEARTBEAT" gives 24 bytes, with the NUL at 21 and zeros at 22 and 23.
  const uint32_t size = (16 + static_cast<uint32_t>(text.size())) & ~3u;
  if (out == nullptr) return size;
  if (capacity < size) return 0;
  // Clearing the buffer first writes the NUL and the trailing zeros. The text copy below leaves
  // them in place.
  std::memset(out, 0, size);
  out[0] = 0x80;
  out[1] = RTCP_APP;
  // 24 bytes give 5, the value IsNatPacket checks for.
  Put16(out + 2, static_cast<uint16_t>(size / 4 - 1));
  Put32(out + 4, kNatSsrc);
  std::memcpy(out + 8, kNatAppName, 4);
  std::memcpy(out + 12, text.data(), text.size());
  return size;
}

uint32_t FormatDataMapPacket(const std::string& rtspSessionId, uint8_t* out, uint32_t capacity, uint16_t& sequence) {
  // The number is drawn before the size check, so a size query with a null out also uses one up.
  sequence = NextNatSequence();
  return FormatDataNatPacket(out, capacity, Request(kNatMap, rtspSessionId), sequence);
}

uint32_t FormatDataDemapPacket(const std::string& rtspSessionId, uint8_t* out, uint32_t capacity,
                               uint16_t& sequence) {
  sequence = NextNatSequence();
  return FormatDataNatPacket(out, capacity, Request(kNatDemap, rtspSessionId), sequence);
}

uint32_t FormatDataHeartbeatPacket(uint8_t* out, uint32_t capacity) {
  // Draws a number just as the requests do, but does not hand it back to the caller.
  return FormatDataNatPacket(out, capacity, kNatHeartbeat, NextNatSequence());
}

uint32_t FormatCtrlMapPacket(const std::string& rtspSessionId, uint8_t* out, uint32_t capacity) {
  return FormatCtrlNatPacket(out, capacity, Request(kNatMap, rtspSessionId));
}

uint32_t FormatCtrlDemapPacket(const std::string& rtspSessionId, uint8_t* out, uint32_t capacity) {
  return FormatCtrlNatPacket(out, capacity, Request(kNatDemap, rtspSessionId));
}

uint32_t FormatCtrlHeartbeatPacket(uint8_t* out, uint32_t capacity) {
  return FormatCtrlNatPacket(out, capacity, kNatHeartbeat);
}

int IsDataNatPacket(const uint8_t* packet, uint32_t size) { return IsNatPacket(packet, size, false); }
int IsCtrlNatPacket(const uint8_t* packet, uint32_t size) { return IsNatPacket(packet, size, true); }

int MatchDataNatCommand(const uint8_t* packet, uint32_t size, const char* word) {
  return MatchNatCommand(packet, size, word, false);
}
int MatchCtrlNatCommand(const uint8_t* packet, uint32_t size, const char* word) {
  return MatchNatCommand(packet, size, word, true);
}

bool IsDataMapPacket(const uint8_t* packet, uint32_t size) { return MatchDataNatCommand(packet, size, kNatMap) != 0; }
bool IsDataDemapPacket(const uint8_t* packet, uint32_t size) {
  return MatchDataNatCommand(packet, size, kNatDemap) != 0;
}
bool IsDataAckDemapPacket(const uint8_t* packet, uint32_t size) {
  return MatchDataNatCommand(packet, size, kNatAckDemap) != 0;
}
bool IsDataNackDemapPacket(const uint8_t* packet, uint32_t size) {
  return MatchDataNatCommand(packet, size, kNatNackDemap) != 0;
}
bool IsCtrlMapPacket(const uint8_t* packet, uint32_t size) { return MatchCtrlNatCommand(packet, size, kNatMap) != 0; }
bool IsCtrlDemapPacket(const uint8_t* packet, uint32_t size) {
  return MatchCtrlNatCommand(packet, size, kNatDemap) != 0;
}
bool IsCtrlAckDemapPacket(const uint8_t* packet, uint32_t size) {
  return MatchCtrlNatCommand(packet, size, kNatAckDemap) != 0;
}
bool IsCtrlNackDemapPacket(const uint8_t* packet, uint32_t size) {
  return MatchCtrlNatCommand(packet, size, kNatNackDemap) != 0;
}
