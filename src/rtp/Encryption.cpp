// RTP and RTCP encryption framing (RFC 3550 section 9.1) and the choice of cipher.
#include "rtp/Encryption.h"

#include <cstring>

#include "rtp/ByteOrder.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

using nq::rtp::Get16;
using nq::rtp::Put16;

namespace {

// [bytes] of an RTCP packet by its length field.
uint32_t PacketSize(const uint8_t* packet) { return (Get16(packet + 2) + 1u) * 4; }

// Finds the start of the last packet of a compound of length bytes. False when a header does not fit or
// the lengths run past the end.
bool FindLastPacket(const uint8_t* compound, uint32_t length, uint32_t& last) {
  // Each step takes the packet length at offset 2 and moves on by (length+1)*4 bytes. For example,
  // a 20-byte compound holding an 8-byte packet (length field 1) and a 12-byte packet (length
  // field 2) visits positions 0, 8 and 20, and ends with last = 8.
  uint32_t position = 0;
  last = 0;
  while (position < length) {
    // This check comes before PacketSize, so the length field is only read when a whole 4-byte
    // header lies inside the buffer.
    if (position + 4 > length) return false;
    last = position;
    position += PacketSize(compound + position);
    if (position > length) return false;
  }
  return true;
}

}  // namespace

bool SelectRtpEncryption(const std::string& key, const std::string& type, RtpEncryptionType& cipher) {
  // An empty key turns encryption off whatever the type. Any other type text, unknown names
  // included, selects DES.
  if (type == "NONE" || type == "None" || key.empty()) return false;
  if (type == "AES128")
    cipher = RTP_ENCRYPTION_AES128;
  else if (type == "AES256")
    cipher = RTP_ENCRYPTION_AES256;
  else
    cipher = RTP_ENCRYPTION_DES;
  TRACE_LOG(TRACE_DEBUG2, "RTP encryption type: " << type << " (" << static_cast<int>(cipher) << ")");
  return true;
}

Encryption::~Encryption() { Release(); }

void Encryption::Release() {
  // Setting crypto_ to null afterwards means crypto_ never points at released memory, whether
  // Release runs from SetKey or from the destructor.
  NQ_ALLOCATOR.Delete(crypto_);
  crypto_ = nullptr;
}

bool Encryption::SetKey(RtpEncryptionType type, const std::string& passPhrase) {
  // The old cipher is released first, so after a failed SetKey every encrypt or decrypt call
  // returns kCipherFailed.
  Release();
  CryptoDravo* crypto = NewLibcrypto(type, __FILE__, __LINE__);
  if (!crypto->SetKey(passPhrase)) {
    NQ_ALLOCATOR.Delete(crypto);
    return false;
  }
  crypto_ = crypto;
  return true;
}

int Encryption::EncryptRtp(uint8_t* out, int capacity, const uint8_t* in, int length) {
  if (crypto_ == nullptr) return CryptoDravo::kCipherFailed;
  if (in == nullptr || out == nullptr || length < 12) return -2;
  // If PaddingFor(20) gave 4, bytes 20 to 22 would be zero, byte 23 would hold 4, the P bit (0x20)
  // would be set, and 24 bytes would be encrypted.
  const int pad = crypto_->PaddingFor(static_cast<uint32_t>(length));
  if (capacity < length + pad) return -3;
  // memmove allows in and out to overlap; when they are the same buffer, no copy is made.
  if (out != in) std::memmove(out, in, static_cast<size_t>(length));
  if (pad > 0) {
    out[0] |= 0x20;
    std::memset(out + length, 0, static_cast<size_t>(pad - 1));
    out[length + pad - 1] = static_cast<uint8_t>(pad);
  }
  int total = length + pad;
  if (!crypto_->IsAligned(static_cast<uint32_t>(total))) return -4;
  if (capacity < total) return -5;
  return crypto_->Encrypt(out, out, total);
}

int Encryption::Decrypt(uint8_t* out, int capacity, const uint8_t* in, int length) {
  if (crypto_ == nullptr) return CryptoDravo::kCipherFailed;
  if (in == nullptr || out == nullptr || length < 0 || !crypto_->IsAligned(static_cast<uint32_t>(length))) {
    TRACE_LOG(TRACE_DEBUG2, " Buffer not aligned");
    return -4;
  }
  if (capacity < length) {
    TRACE_LOG(TRACE_DEBUG2, " Buffer too small");
    return -5;
  }
  return crypto_->Decrypt(out, in, length);
}

int Encryption::DecryptRtp(uint8_t* out, int capacity, const uint8_t* in, int length) {
  int n = Decrypt(out, capacity, in, length);
  // Results of 11 or less are errors or too short for an RTP header, so they pass through
  // unchanged. With the P bit set, the last byte gives the padding count: n = 32 with a last byte
  // of 8 returns 24.
  if (n <= 11) return n;
  if ((out[0] & 0x20) == 0) return n;
  if (n == 12) return -2;
  n -= out[n - 1];
  if (n < 12) return -3;
  out[0] &= ~0x20;
  return n;
}

int Encryption::EncryptRtcp(uint8_t* out, int capacity, const uint8_t* in, int length) {
  if (crypto_ == nullptr) return CryptoDravo::kCipherFailed;
  if (in == nullptr || out == nullptr || length < 4) return -2;
  // The 4-byte zero prefix counts towards the alignment and is encrypted along with the packets.
  const int pad = crypto_->PaddingFor(static_cast<uint32_t>(length) + 4);
  int total = 4 + length + pad;
  if (capacity < total) return -3;
  std::memmove(out + 4, in, static_cast<size_t>(length));
  std::memset(out, 0, 4);
  if (pad > 0) {
    uint8_t* compound = out + 4;
    uint32_t last = 0;
    if (!FindLastPacket(compound, static_cast<uint32_t>(length), last)) return -6;
    std::memset(compound + length, 0, static_cast<size_t>(pad - 1));
    compound[length + pad - 1] = static_cast<uint8_t>(pad);
    compound[last] |= 0x20;
    // The padding is added to the last packet. For length 20, last 8 and pad 4, the length field
    // becomes (20+4-8)/4-1 = 3, so that packet grows from 12 to 16 bytes.
    Put16(compound + last + 2, static_cast<uint16_t>((length + pad - last) / 4 - 1));
  }
  if (!crypto_->IsAligned(static_cast<uint32_t>(total))) return -4;
  if (capacity < total) return -5;
  return crypto_->Encrypt(out, out, total);
}

int Encryption::DecryptRtcp(uint8_t* out, int capacity, const uint8_t* in, int length) {
  const int r = Decrypt(out, capacity, in, length);
  if (r - 4 < 0) return r - 4;
  // After the prefix is dropped, at least one RTCP header must remain.
  if (r - 4 < 4) return -1;
  const int n = r - 4;
  std::memmove(out, out + 4, static_cast<size_t>(n));
  uint32_t last = 0;
  if (!FindLastPacket(out, static_cast<uint32_t>(n), last)) {
    TRACE_LOG(TRACE_DEBUG2, " Decrypted packet is invalid, decrypted_length = " << n);
    return -3;
  }
  if ((out[last] & 0x20) == 0) return n;
  if (n == 4) {
    TRACE_LOG(TRACE_DEBUG2, " Missing padding length, decrypted_length = " << n);
    return -2;
  }
  // With n = 24, last = 8 and npad = 4, lastSize is 16, so the padding is accepted. The length
  // field goes from 3 to 2, and 20 is returned.
  const int npad = out[n - 1];
  // The padding must also leave the last packet its header, or its length field would wrap.
  const int lastSize = n - static_cast<int>(last);
  if (n - npad < 4 || npad % 4 != 0 || npad > lastSize - 4) {
    TRACE_LOG(TRACE_DEBUG2, " Invalid padding length, npad = " << npad << ", decrypted_length = " << n);
    return -6;
  }
  out[last] &= ~0x20;
  Put16(out + last + 2, static_cast<uint16_t>(Get16(out + last + 2) - npad / 4));
  return n - npad;
}
