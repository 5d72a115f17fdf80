// Fuzz target: decryption of received RTP packets and RTCP compounds with each cipher type. With bit 3 of the
// first byte set, the rest is a plaintext that the target encrypts first, so that the checks after
// decryption (padding, the last packet of a compound) see well-formed ciphertext; what encrypts must then
// decrypt to the plaintext again.
#include <algorithm>
#include <cstring>

#include "FuzzTarget.h"
#include "rtp/Encryption.h"
#include "rtp/RtcpFormat.h"

namespace {
constexpr char kPassPhrase[] = "fuzz-meeting-key";

// The first byte: the cipher type in bits 0..1 (3 is taken as DES), RTCP in bit 2, plaintext in bit 3.
std::string Encrypted(RtpEncryptionType type, bool rtcp, const std::vector<uint8_t>& packet) {
  Encryption encryption;
  if (!encryption.SetKey(type, kPassPhrase)) return {};
  std::vector<uint8_t> out(packet.size() + 64);
  const int n = rtcp ? encryption.EncryptRtcp(out.data(), static_cast<int>(out.size()), packet.data(),
                                              static_cast<int>(packet.size()))
                     : encryption.EncryptRtp(out.data(), static_cast<int>(out.size()), packet.data(),
                                             static_cast<int>(packet.size()));
  if (n < 0) return {};
  std::string seed(1, static_cast<char>(type | (rtcp ? 4 : 0)));
  seed.append(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
  return seed;
}

std::vector<std::string> Seeds() {
  const std::vector<uint8_t> rtp = {0x80, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0xA0, 0x01, 0x02, 0x03, 0x04,
                                    1,    2,    3,    4,    5,    6,    7};
  std::vector<uint8_t> rr, sdes;
  FormatRtcpReport(201, 0x01020304, 0, 0, {}, {}, rr);
  FormatSdesPacket(0x01020304, {{1, "cname"}}, {}, sdes);
  rr.insert(rr.end(), sdes.begin(), sdes.end());
  std::vector<std::string> seeds;
  for (RtpEncryptionType type : {RTP_ENCRYPTION_DES, RTP_ENCRYPTION_AES128, RTP_ENCRYPTION_AES256})
    for (bool rtcp : {false, true}) {
      std::string seed = Encrypted(type, rtcp, rtcp ? rr : rtp);
      if (!seed.empty()) seeds.push_back(seed);
      const std::vector<uint8_t>& plain = rtcp ? rr : rtp;
      seeds.push_back(std::string(1, static_cast<char>(type | (rtcp ? 4 : 0) | 8)) +
                      std::string(plain.begin(), plain.end()));
    }
  return seeds;
}
}  // namespace

NQ_FUZZ_TARGET(rtp_decrypt, Seeds) {
  if (size == 0) return;
  const int selector = data[0];
  const RtpEncryptionType type = static_cast<RtpEncryptionType>((selector & 3) == 3 ? 0 : selector & 3);
  const bool rtcp = (selector & 4) != 0;
  ++data;
  --size;
  Encryption encryption;
  if (!encryption.SetKey(type, kPassPhrase)) return;  // DES without the legacy provider
  if ((selector & 8) != 0) {
    const int plainLength = static_cast<int>(std::min<size_t>(size, 8192));
    std::vector<uint8_t> cipher(static_cast<size_t>(plainLength) + 64);
    const int n = rtcp ? encryption.EncryptRtcp(cipher.data(), static_cast<int>(cipher.size()), data, plainLength)
                       : encryption.EncryptRtp(cipher.data(), static_cast<int>(cipher.size()), data, plainLength);
    if (n < 0) return;
    std::vector<uint8_t> back(static_cast<size_t>(n));
    const int m = rtcp ? encryption.DecryptRtcp(back.data(), n, cipher.data(), n)
                       : encryption.DecryptRtp(back.data(), n, cipher.data(), n);
    // An RTP packet that was not padded already decrypts to the same bytes (one that says it is padded
    // loses its padding, as the receiver must).
    const bool unpadded = plainLength > 0 && (data[0] & 0x20) == 0;
    if (!rtcp && unpadded && (m != plainLength || std::memcmp(back.data(), data, static_cast<size_t>(plainLength)) != 0))
      __builtin_trap();
    return;
  }
  const int length = static_cast<int>(size);
  // Into a separate buffer of exactly the input's size, then in place in a copy, as the session does.
  std::vector<uint8_t> out(size);
  std::vector<uint8_t> copy(data, data + size);
  if (rtcp) {
    (void)encryption.DecryptRtcp(out.data(), length, data, length);
    (void)encryption.DecryptRtcp(copy.data(), length, copy.data(), length);
  } else {
    (void)encryption.DecryptRtp(out.data(), length, data, length);
    (void)encryption.DecryptRtp(copy.data(), length, copy.data(), length);
  }
}
