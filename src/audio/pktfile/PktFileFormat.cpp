// Packet-file records: little-endian encodings and stdio position helpers.
#include "audio/pktfile/PktFileFormat.h"

#include <cstring>

#include "rtp/ByteOrder.h"

namespace {

void PutLe32(uint8_t* p, uint32_t v) {
  // The least significant byte comes first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Written out without a loop: headers are decoded once or twice per record read.
uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t GetLe64(const uint8_t* p) {
  // The low word comes from bytes 0..3 and the high word from bytes 4..7.
  return static_cast<uint64_t>(GetLe32(p)) | static_cast<uint64_t>(GetLe32(p + 4)) << 32;
}

}  // namespace

void pktFilePktHdr_t::Encode(uint8_t* out) const {
  // A negative size is stored as its two's-complement bits, and Decode's cast turns it back into
  // the same negative value.
  PutLe32(out, static_cast<uint32_t>(size));
  PutLe32(out + 4, TS);
  PutLe64(out + 8, static_cast<uint64_t>(ET));
}

pktFilePktHdr_t pktFilePktHdr_t::Decode(const uint8_t* in) {
  pktFilePktHdr_t h;
  h.size = static_cast<int32_t>(GetLe32(in));
  h.TS = GetLe32(in + 4);
  h.ET = static_cast<int64_t>(GetLe64(in + 8));
  return h;
}

void compFilePktHdr_t::Encode(uint8_t* out) const {
  // The memset zeroes the padding at bytes 12..15 and 25..31, which the field writes do not cover.
  std::memset(out, 0, kBytes);
  PutLe32(out, static_cast<uint32_t>(size));
  PutLe32(out + 4, TS);
  PutLe32(out + 8, ssrc);
  PutLe64(out + 16, static_cast<uint64_t>(ET));
  out[24] = isAudio;
}

compFilePktHdr_t compFilePktHdr_t::Decode(const uint8_t* in) {
  compFilePktHdr_t h;
  h.size = static_cast<int32_t>(GetLe32(in));
  h.TS = GetLe32(in + 4);
  h.ssrc = GetLe32(in + 8);
  h.ET = static_cast<int64_t>(GetLe64(in + 16));
  h.isAudio = in[24];
  return h;
}

void compFileHdr_t::Encode(uint8_t* out) const {
  PutLe32(out, magic);
  PutLe32(out + 4, reserved);
  PutLe32(out + 8, static_cast<uint32_t>(extra));
}

compFileHdr_t compFileHdr_t::Decode(const uint8_t* in) {
  compFileHdr_t h;
  h.magic = GetLe32(in);
  h.reserved = GetLe32(in + 4);
  // A negative extra survives the round trip; DataStart traces it and treats it as 0.
  h.extra = static_cast<int32_t>(GetLe32(in + 8));
  return h;
}

// Unlike the little-endian record headers, the RTP field is in network order.
uint32_t RtpHeaderSsrc(const uint8_t* rtpHeader) { return nq::rtp::Get32(rtpHeader + 8); }
