// Packet-file records: the plain record header, the composite record header and the composite file header,
// with their little-endian encodings and the limits readers rely on.
#pragma once

#include <cstdint>

#include "platform/Files.h"

// Header of one record of a plain packet file (".pkt"): 16 bytes, followed by the RTP packet.
struct pktFilePktHdr_t {
  static constexpr int32_t kBytes = 16;

  int32_t size = 0;  // [bytes] packet bytes following the header
  uint32_t TS = 0;   // RTP timestamp of the packet
  int64_t ET = 0;    // [ms since 1970] time the record was written

  void Encode(uint8_t* out) const;  // kBytes, little-endian
  static pktFilePktHdr_t Decode(const uint8_t* in);
};

// Header of one record of a composite packet file (".nqm"): 32 bytes, followed by the RTP packet.
// Bytes 12..15 and 25..31 are padding: written as zero, never read.
struct compFilePktHdr_t {
  static constexpr int32_t kBytes = 32;

  int32_t size = 0;   // [bytes] packet bytes following the header
  uint32_t TS = 0;    // RTP timestamp of the packet
  uint32_t ssrc = 0;  // the stream the record belongs to
  int64_t ET = 0;     // [ms since 1970] time the record was written
  uint8_t isAudio = 0;

  void Encode(uint8_t* out) const;  // kBytes, little-endian
  static compFilePktHdr_t Decode(const uint8_t* in);
};

// Optional header at the start of a composite file; readers skip it, this library never writes it.
struct compFileHdr_t {
  static constexpr int32_t kBytes = 12;
  static constexpr uint32_t kMagic = 0xBABEFACE;  // stored as the bytes CE FA BE BA

  uint32_t magic = 0;
  uint32_t reserved = 0;  // not interpreted
  int32_t extra = 0;      // [bytes] further header bytes after these 12

  void Encode(uint8_t* out) const;
  static compFileHdr_t Decode(const uint8_t* in);
};

// Packets in a packet file are whole RTP packets: a 12-byte fixed header and at least one more byte,
// at most 1400 bytes. A record claiming any other size is damage.
constexpr int32_t kPktFileMinPacket = 13;
constexpr int32_t kPktFileMaxPacket = 1400;
// The part of a packet that validity checks read: the RTP fixed header.
constexpr int32_t kRtpFixedHeaderBytes = 12;

inline bool IsPktFilePacketSize(int32_t size) {
  return size >= kPktFileMinPacket && size <= kPktFileMaxPacket;
}

// [ms] later - earlier for recording times read from a file, in wrapping 64-bit arithmetic: the times
// are outside input and may lie anywhere in the int64 range.
inline int64_t EtDifference(int64_t later, int64_t earlier) {
  return static_cast<int64_t>(static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier));
}

// The SSRC field of an RTP fixed header (bytes 8..11, network order), in host order.
uint32_t RtpHeaderSsrc(const uint8_t* rtpHeader);
// The size field that both record headers begin with (bytes 0..3, little-endian), without decoding the rest.
inline int32_t RecordSizeField(const uint8_t* recordHeader) {
  return static_cast<int32_t>(static_cast<uint32_t>(recordHeader[0]) | static_cast<uint32_t>(recordHeader[1]) << 8 |
                              static_cast<uint32_t>(recordHeader[2]) << 16 | static_cast<uint32_t>(recordHeader[3]) << 24);
}

// Small helpers over a packet file's 64-bit positions: -1 on failure. Inline: the readers call them a few
// times per record.
inline int64_t FileTell(const nq::platform::ReadOnlyFile* file) { return file->Tell(); }
inline bool FileSeek(nq::platform::ReadOnlyFile* file, int64_t position) { return file->Seek(position); }
inline bool FileSkip(nq::platform::ReadOnlyFile* file, int64_t bytes) {
  const int64_t here = FileTell(file);
  // A skip that would overflow the position is damage, like any other impossible seek.
  return here >= 0 && bytes <= INT64_MAX - here && FileSeek(file, here + bytes);
}
inline int64_t FileSize(const nq::platform::ReadOnlyFile* file) { return file->Size(); }  // moves nothing
// Reads exactly n bytes; false (the position wherever the short read left it) when fewer came.
inline bool FileReadAll(nq::platform::ReadOnlyFile* file, void* out, size_t n) { return file->Read(out, n) == n; }
