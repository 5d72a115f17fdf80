// The RTCP packets exchanged with the bridge, byte by byte: report block, SR, RR with the amplitude
// extension, SDES with private items, BYE, APP recognition, and the RTCP report interval.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum RtcpPacketType : uint8_t {
  RTCP_SR = 200,
  RTCP_RR = 201,
  RTCP_SDES = 202,
  RTCP_BYE = 203,
  RTCP_APP = 204,
};

enum RtcpSdesType : int {
  RTCP_SDES_END = 0,
  RTCP_SDES_CNAME = 1,
  RTCP_SDES_NAME = 2,
  RTCP_SDES_EMAIL = 3,
  RTCP_SDES_PHONE = 4,
  RTCP_SDES_LOC = 5,
  RTCP_SDES_TOOL = 6,
  RTCP_SDES_NOTE = 7,
  RTCP_SDES_PRIV = 8,
};

// The private SDES items this system sends (all stored under item type 8).
inline constexpr const char* rtp_PrivItemNames[] = {"Encoding",    "Protocol",    "Latency",
                                                    "DroppedCtrl", "DroppedData", "NativeSize"};

// One 24-byte report block as it travels.
using rtp_ReportBlockBytes = std::array<uint8_t, 24>;

// The fields of a report block. On the wire the second word (cumulative loss in bytes 4..6, fraction lost
// in byte 7) is least significant byte first, unlike RFC 3550: the bridge and its members read it so.
// Every other field is big-endian.
struct rtp_ReportBlock {
  static constexpr uint32_t kSize = 24;
  static constexpr int32_t kMaxLost = 0x7FFFFF;

  uint32_t ssrc = 0;             // the source reported on
  int32_t cumulativeLost = 0;    // clamped to -0x7FFFFF..0x7FFFFF when written
  uint8_t fractionLost = 0;      // loss percentage since the previous report x 255 / 100
  uint32_t extendedHighest = 0;  // cycle count (a multiple of 65536) | highest sequence number
  uint32_t jitter = 0;           // [90 kHz units]
  uint32_t lsr = 0;              // middle 32 bits of the NTP time of the last SR received, 0 when none
  uint32_t dlsr = 0;             // [1/65536 s] since that SR

  rtp_ReportBlockBytes Write() const;
  // Reads the 24 bytes at block; the cumulative loss is sign-extended from 24 bits.
  static rtp_ReportBlock Read(const uint8_t* block);
  // (integer) (percent x 255 / 100).
  static uint8_t FractionFromPercent(double percent);
  // The milliseconds since the last SR in 1/65536 s: ((ms << 16) modulo 2^32) / 1000, wrapping after 65.536 s.
  static uint32_t DlsrFromMs(uint32_t ms);
};

// Builds an SR (type 200: 28-byte header, NTP and RTP timestamps 0) or an RR (type 201: 8-byte header)
// into out, replacing its contents, with the first 31 of blocks. An RR carries the amplitude extension when
// blocks is not empty and amplitudes (ascending SSRC) has exactly one entry per block. Any other type is
// built like an RR with a header of 8 bytes (202, 204) or 4 bytes (the SSRC then has no room and is left out).
void FormatRtcpReport(int type, uint32_t ssrc, uint32_t packetCount, uint32_t octetCount,
                      const std::vector<rtp_ReportBlockBytes>& blocks, const std::map<uint32_t, uint32_t>& amplitudes,
                      std::vector<uint8_t>& out);

// The key of a private item: a length byte followed by the text of "%8.8X%s" applied to type and name.
std::string MakePrivItemKey(int type, const std::string& name);

// Builds the one-chunk SDES packet into out: items 1..7 in type order (CNAME always, even empty) cut to
// 255 bytes, then one PRIV item per private item in key order, then 1..4 zero bytes to the next word.
// A private item whose key and value together exceed 255 bytes is cut to 255, so its length byte is true.
void FormatSdesPacket(uint32_t ssrc, const std::map<int, std::string>& items,
                      const std::map<std::string, std::string>& privItems, std::vector<uint8_t>& out);

// Builds the 8-byte BYE (no reason text) into out.
void FormatByePacket(uint32_t ssrc, std::vector<uint8_t>& out);

// Appends the amplitudes of an RR of length bytes, one per report block, to values; false when the RR has
// no amplitude extension. Nothing beyond the packet (declared or received, the shorter) is read.
bool ReadAmplitudeExtension(const uint8_t* rr, uint32_t length, std::vector<uint16_t>& values);

// True when the bytes are exactly one APP packet (version 2, type 204, length field matching length)
// whose bytes from offset 8 on begin with name; the subtype is not examined.
bool IsAppPacket(const char* name, const uint8_t* packet, uint32_t length);

// [s] the time between compounds: n x averageSize / bandwidth with n = senders and a quarter of the
// bandwidth when senders are at most a quarter of the members, else n = members; at least 5.0.
// No randomisation. A bandwidth that is not positive gives the minimum.
double ComputeRtcpInterval(int members, int senders, double rtcpBandwidth, double averageSize);
