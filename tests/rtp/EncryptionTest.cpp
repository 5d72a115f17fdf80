// Packet encryption: known answers from the openssl tool, the RTP and RTCP framing, error codes, the
// cipher choice, and decryption of arbitrary bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rtp/Encryption.h"
#include "rtp/Libcrypto.h"
#include "rtp/RtcpFormat.h"
#include "rtp/TraceCapture.h"
#include "runtime/Allocator.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kPassPhrase[] = "meeting-secret";

Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Known answers made with the openssl command-line tool.
// Key derivation (EVP_BytesToKey, MD5, no salt, one round):
//   openssl enc -aes-128-cbc -md md5 -nosalt -pass pass:meeting-secret -P
//     key=754E285F07E0BAD5273B4092534AC4F9  (for DES the tool derives the first 8 of these bytes)
// AES-256 repeats these 16 bytes. DES spreads the first 7 bytes over 8, 7 bits each, with odd parity:
//   python3 -c "d=bytes.fromhex('754E285F07E0BA');
//     k=[d[0]]+[((d[i-1]<<(8-i))|(d[i]>>i))&255 for i in range(1,7)]+[(d[6]<<1)&255];
//     print(bytes((b&254)|(bin(b&254).count('1')%2==0) for b in k).hex())"     -> 75a78a0bf13e8375
// Ciphertexts of the 32 bytes "The quick brown fox jumps over!!" from a zero IV without padding:
// (each command on one line)
//   printf '%s' 'The quick brown fox jumps over!!' | openssl enc -des-cbc -provider legacy -provider default
//     -K 75a78a0bf13e8375 -iv 0000000000000000 -nopad | xxd -p -c 64
//   printf '%s' 'The quick brown fox jumps over!!' | openssl enc -aes-128-cbc
//     -K 754E285F07E0BAD5273B4092534AC4F9 -iv 00000000000000000000000000000000 -nopad | xxd -p -c 64
//   printf '%s' 'The quick brown fox jumps over!!' | openssl enc -aes-256-cbc
//     -K 754E285F07E0BAD5273B4092534AC4F9754E285F07E0BAD5273B4092534AC4F9
//     -iv 00000000000000000000000000000000 -nopad | xxd -p -c 64
struct KnownAnswer {
  RtpEncryptionType type;
  const char* key;
  const char* ciphertext;
};
const KnownAnswer kKnownAnswers[] = {
    {RTP_ENCRYPTION_DES, "75a78a0bf13e8375", "660d02805ee4f69b16b024724858e615afb5568c462427bacfd99a158fd32679"},
    {RTP_ENCRYPTION_AES128, "754e285f07e0bad5273b4092534ac4f9",
     "cbabae9fa4aaa02f5daf5a1789fe37b94dc2728f2c59ea757cd73b757eda889a"},
    {RTP_ENCRYPTION_AES256, "754e285f07e0bad5273b4092534ac4f9754e285f07e0bad5273b4092534ac4f9",
     "53811230cb3f46ee27c1323ccaeea1e39f88d5850c2ca02d494295859ab554b1"},
};
const std::string kPlain = "The quick brown fox jumps over!!";

struct LibcryptoDeleter {
  void operator()(CryptoDravo* crypto) const { NQ_ALLOCATOR.Delete(crypto); }
};
using CryptoPtr = std::unique_ptr<CryptoDravo, LibcryptoDeleter>;

CryptoPtr Keyed(RtpEncryptionType type) {
  CryptoPtr crypto(NewLibcrypto(type, __FILE__, __LINE__));
  EXPECT_TRUE(crypto->SetKey(kPassPhrase));
  return crypto;
}

TEST(Libcrypto, KnownAnswersFromTheOpensslTool) {
  for (const KnownAnswer& answer : kKnownAnswers) {
    Libcrypto crypto(answer.type, CipherProviders::Instance());
    ASSERT_TRUE(crypto.SetKey(kPassPhrase)) << answer.type;
    EXPECT_EQ(Bytes(crypto.GetKey(), crypto.GetKey() + crypto.GetKeyLength()), Hex(answer.key)) << answer.type;

    Bytes data(kPlain.begin(), kPlain.end());
    for (int round = 0; round < 2; ++round) {  // every packet starts again from the zero IV
      Bytes out(data.size());
      int length = static_cast<int>(data.size());
      ASSERT_EQ(crypto.Encrypt(out.data(), data.data(), length), 32) << answer.type;
      EXPECT_EQ(out, Hex(answer.ciphertext)) << answer.type;
    }
    Bytes cipher = Hex(answer.ciphertext);
    int length = 32;
    ASSERT_EQ(crypto.Decrypt(cipher.data(), cipher.data(), length), 32);  // in place
    EXPECT_EQ(std::string(cipher.begin(), cipher.end()), kPlain);
  }
}

TEST(Libcrypto, BlockSizesAndPadding) {
  EXPECT_EQ(Keyed(RTP_ENCRYPTION_DES)->BlockSize(), 8);
  CryptoPtr aes = Keyed(RTP_ENCRYPTION_AES256);
  EXPECT_EQ(aes->BlockSize(), 16);
  EXPECT_EQ(aes->PaddingFor(172), 4);
  EXPECT_EQ(aes->PaddingFor(176), 0);
  EXPECT_TRUE(aes->IsAligned(32));
  EXPECT_FALSE(aes->IsAligned(33));
}

TEST(Libcrypto, DesFailsCleanlyWithoutTheLegacyProvider) {
  TraceCapture trace;
  CipherProviders withoutLegacy("/nonexistent-provider-folder");
  EXPECT_FALSE(withoutLegacy.HasLegacy());
  Libcrypto des(RTP_ENCRYPTION_DES, withoutLegacy);
  EXPECT_FALSE(des.SetKey(kPassPhrase));
  Bytes data(16, 1);
  int length = 16;
  EXPECT_EQ(des.Encrypt(data.data(), data.data(), length), CryptoDravo::kCipherFailed);
  EXPECT_TRUE(trace.Has("DES is not available")) << trace.Text();
  EXPECT_TRUE(trace.Has("Cipher DES-CBC is not available")) << trace.Text();

  Libcrypto aes(RTP_ENCRYPTION_AES128, withoutLegacy);  // the default provider still serves AES
  EXPECT_TRUE(aes.SetKey(kPassPhrase));
}

TEST(Libcrypto, PassPhraseIsNeverTraced) {
  TraceCapture trace;
  Encryption encryption;
  ASSERT_TRUE(encryption.SetKey(RTP_ENCRYPTION_AES128, kPassPhrase));
  EXPECT_TRUE(trace.Has("Encryption Key size is 16 bytes")) << trace.Text();
  EXPECT_FALSE(trace.Has(kPassPhrase));
}

TEST(SelectRtpEncryption, Table) {
  struct Case {
    const char* key;
    const char* type;
    bool enabled;
    RtpEncryptionType cipher;
  } cases[] = {
      {"k", "DES", true, RTP_ENCRYPTION_DES},       {"k", "AES128", true, RTP_ENCRYPTION_AES128},
      {"k", "AES256", true, RTP_ENCRYPTION_AES256}, {"k", "none", true, RTP_ENCRYPTION_DES},
      {"k", "", true, RTP_ENCRYPTION_DES},          {"k", "aes128", true, RTP_ENCRYPTION_DES},
      {"k", "NONE", false, RTP_ENCRYPTION_DES},     {"k", "None", false, RTP_ENCRYPTION_DES},
      {"", "AES256", false, RTP_ENCRYPTION_DES},    {"", "DES", false, RTP_ENCRYPTION_DES},
  };
  for (const Case& c : cases) {
    RtpEncryptionType cipher = RTP_ENCRYPTION_DES;
    EXPECT_EQ(SelectRtpEncryption(c.key, c.type, cipher), c.enabled) << c.type << "/" << c.key;
    if (c.enabled) {
      EXPECT_EQ(cipher, c.cipher) << c.type;
    }
  }
  TraceCapture trace;
  RtpEncryptionType cipher = RTP_ENCRYPTION_DES;
  ASSERT_TRUE(SelectRtpEncryption("secret-key", "AES256", cipher));
  EXPECT_TRUE(trace.Has("RTP encryption type: AES256 (2)")) << trace.Text();
  EXPECT_FALSE(trace.Has("secret-key"));
}

Bytes RtpPacket(size_t length) {
  Bytes packet(length);
  for (size_t i = 0; i < length; ++i) packet[i] = static_cast<uint8_t>(i * 7 + 3);
  packet[0] = 0x80;
  return packet;
}

TEST(Encryption, RtpPaddingTable) {
  struct Case {
    RtpEncryptionType type;
    size_t length;
    int pad;
  } cases[] = {
      {RTP_ENCRYPTION_AES128, 172, 4}, {RTP_ENCRYPTION_AES128, 176, 0}, {RTP_ENCRYPTION_AES256, 12, 4},
      {RTP_ENCRYPTION_AES256, 33, 15}, {RTP_ENCRYPTION_DES, 160, 0},    {RTP_ENCRYPTION_DES, 161, 7},
      {RTP_ENCRYPTION_DES, 12, 4},
  };
  for (const Case& c : cases) {
    Encryption encryption;
    ASSERT_TRUE(encryption.SetKey(c.type, kPassPhrase));
    const Bytes packet = RtpPacket(c.length);
    Bytes wire(c.length + 32, 0xEE);  // stale bytes must not reach the ciphertext
    const int total = encryption.EncryptRtp(wire.data(), static_cast<int>(wire.size()), packet.data(),
                                            static_cast<int>(packet.size()));
    ASSERT_EQ(total, static_cast<int>(c.length) + c.pad) << c.type << " " << c.length;

    // What the peer's cipher sees: the P bit, zero padding and the count in the last byte.
    CryptoPtr peer = Keyed(c.type);
    Bytes plain(wire.begin(), wire.begin() + total);
    int length = total;
    ASSERT_EQ(peer->Decrypt(plain.data(), plain.data(), length), total);
    EXPECT_EQ((plain[0] & 0x20) != 0, c.pad > 0) << c.type << " " << c.length;
    if (c.pad > 0) {
      EXPECT_EQ(plain[total - 1], c.pad);
      EXPECT_TRUE(std::all_of(plain.begin() + c.length, plain.end() - 1, [](uint8_t b) { return b == 0; }));
    }

    Bytes back(total);
    ASSERT_EQ(encryption.DecryptRtp(back.data(), total, wire.data(), total), static_cast<int>(c.length));
    back.resize(c.length);
    EXPECT_EQ(back, packet) << c.type << " " << c.length;  // P bit cleared again
  }
}

TEST(Encryption, RtpInPlaceRoundTrip) {
  Encryption encryption;
  ASSERT_TRUE(encryption.SetKey(RTP_ENCRYPTION_DES, kPassPhrase));
  const Bytes packet = RtpPacket(172);
  Bytes buffer = packet;
  buffer.resize(8192);
  const int total = encryption.EncryptRtp(buffer.data(), 8192, buffer.data(), 172);
  ASSERT_EQ(total, 176);
  ASSERT_EQ(encryption.DecryptRtp(buffer.data(), 8192, buffer.data(), total), 172);
  buffer.resize(172);
  EXPECT_EQ(buffer, packet);
}

Bytes Compound52() {
  rtp_ReportBlock block;
  block.ssrc = 9;
  block.cumulativeLost = 5;
  Bytes sr;
  FormatRtcpReport(RTCP_SR, 0x1234, 10, 1600, {block.Write()}, {}, sr);
  return sr;
}

TEST(Encryption, RtcpPrefixAndPadding) {
  const Bytes compound = Compound52();
  ASSERT_EQ(compound.size(), 52u);
  Encryption encryption;
  ASSERT_TRUE(encryption.SetKey(RTP_ENCRYPTION_AES128, kPassPhrase));
  Bytes wire(128, 0xEE);
  ASSERT_EQ(encryption.EncryptRtcp(wire.data(), 128, compound.data(), 52), 64);

  CryptoPtr peer = Keyed(RTP_ENCRYPTION_AES128);
  Bytes plain(wire.begin(), wire.begin() + 64);
  int length = 64;
  ASSERT_EQ(peer->Decrypt(plain.data(), plain.data(), length), 64);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 4), Bytes(4, 0));  // prefix
  EXPECT_EQ(plain[4], 0x81 | 0x20);                                 // P set on the last (only) packet
  EXPECT_EQ(plain[7], 12 + 2);                                      // length field grew by 2 words
  EXPECT_EQ(Bytes(plain.begin() + 56, plain.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 8}));

  Bytes back(64);
  ASSERT_EQ(encryption.DecryptRtcp(back.data(), 64, wire.data(), 64), 52);
  back.resize(52);
  EXPECT_EQ(back, compound);
}

TEST(Encryption, RtcpPaddingGoesOnTheLastPacket) {
  Bytes compound = Compound52();
  Bytes sdes;
  FormatSdesPacket(0x1234, {{RTCP_SDES_CNAME, "abc"}}, {}, sdes);  // 16 bytes
  compound.insert(compound.end(), sdes.begin(), sdes.end());
  Encryption encryption;
  ASSERT_TRUE(encryption.SetKey(RTP_ENCRYPTION_DES, kPassPhrase));
  Bytes wire(compound);
  wire.resize(256);
  const int total = encryption.EncryptRtcp(wire.data(), 256, wire.data(), static_cast<int>(compound.size()));
  ASSERT_EQ(total, 72 + 0);  // 4 + 68 is already whole DES blocks
  ASSERT_EQ(encryption.DecryptRtcp(wire.data(), 256, wire.data(), total), 68);
  wire.resize(68);
  EXPECT_EQ(wire, compound);

  Bytes padded = compound;
  padded.resize(256);
  ASSERT_TRUE(encryption.SetKey(RTP_ENCRYPTION_AES256, kPassPhrase));
  const int aesTotal = encryption.EncryptRtcp(padded.data(), 256, padded.data(), 68);
  ASSERT_EQ(aesTotal, 80);  // pad 8 on the SDES packet
  CryptoPtr peer = Keyed(RTP_ENCRYPTION_AES256);
  Bytes plain(padded.begin(), padded.begin() + 80);
  int length = 80;
  ASSERT_EQ(peer->Decrypt(plain.data(), plain.data(), length), 80);
  EXPECT_EQ(plain[4], 0x81);                   // SR untouched
  EXPECT_EQ(plain[4 + 52], 0x81 | 0x20);       // SDES carries P
  EXPECT_EQ(plain[4 + 52 + 3], 3 + 2);         // and the padding in its length
  ASSERT_EQ(encryption.DecryptRtcp(padded.data(), 256, padded.data(), 80), 68);
  padded.resize(68);
  EXPECT_EQ(padded, compound);
}

// Encrypts chosen plain bytes with a raw cipher, as a hostile or broken peer would.
Bytes PeerEncrypt(RtpEncryptionType type, Bytes plain) {
  CryptoPtr peer = Keyed(type);
  int length = static_cast<int>(plain.size());
  EXPECT_EQ(peer->Encrypt(plain.data(), plain.data(), length), static_cast<int>(plain.size()));
  return plain;
}

TEST(Encryption, ErrorCodes) {
  TraceCapture trace;
  Encryption encryption;
  Bytes buffer(64, 0);
  EXPECT_EQ(encryption.EncryptRtp(buffer.data(), 64, buffer.data(), 20), CryptoDravo::kCipherFailed);  // no key
  EXPECT_EQ(encryption.DecryptRtcp(buffer.data(), 64, buffer.data(), 16), CryptoDravo::kCipherFailed - 4);

  ASSERT_TRUE(encryption.SetKey(RTP_ENCRYPTION_DES, kPassPhrase));
  const Bytes rtp = RtpPacket(20);
  EXPECT_EQ(encryption.EncryptRtp(buffer.data(), 64, rtp.data(), 11), -2);
  EXPECT_EQ(encryption.EncryptRtp(buffer.data(), 23, rtp.data(), 20), -3);  // needs 24
  EXPECT_EQ(encryption.EncryptRtcp(buffer.data(), 64, rtp.data(), 3), -2);
  const Bytes compound = Compound52();
  EXPECT_EQ(encryption.EncryptRtcp(buffer.data(), 55, compound.data(), 52), -3);  // needs 56
  Bytes overshoot = compound;
  overshoot[3] = 14;  // claims 60 bytes of 52, and the compound needs padding under AES
  ASSERT_TRUE(encryption.SetKey(RTP_ENCRYPTION_AES128, kPassPhrase));
  EXPECT_EQ(encryption.EncryptRtcp(buffer.data(), 64, overshoot.data(), 52), -6);

  ASSERT_TRUE(encryption.SetKey(RTP_ENCRYPTION_DES, kPassPhrase));
  EXPECT_EQ(encryption.Decrypt(buffer.data(), 64, buffer.data(), 15), -4);
  EXPECT_TRUE(trace.Has(" Buffer not aligned"));
  EXPECT_EQ(encryption.DecryptRtcp(buffer.data(), 64, buffer.data(), 15), -8);
  EXPECT_EQ(encryption.Decrypt(buffer.data(), 8, buffer.data(), 16), -5);
  EXPECT_TRUE(trace.Has(" Buffer too small"));
  EXPECT_EQ(encryption.DecryptRtcp(buffer.data(), 8, buffer.data(), 16), -9);
  EXPECT_EQ(encryption.DecryptRtp(buffer.data(), 8, buffer.data(), 16), -5);

  struct Case {
    const char* what;
    Bytes plain;
    bool rtcp;
    int result;
    const char* trace;
  } cases[] = {
      // RTP: 16 bytes with P set whose count leaves less than a header.
      {"rtp count too large", Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, false, -3, nullptr},
      {"rtp count 255", Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255}, false, -3, nullptr},
      {"rtp count 4", Bytes{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, false, 12, nullptr},
      // RTCP: prefix, then a compound whose lengths run past the end.
      {"rtcp lengths", Bytes{0, 0, 0, 0, 0x80, 200, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, true, -3,
       " Decrypted packet is invalid, decrypted_length = 12"},
      {"rtcp padding only header", Bytes{0, 0, 0, 0, 0xA0, 203, 0, 0}, true, -2,
       " Missing padding length, decrypted_length = 4"},
      {"rtcp odd padding", Bytes{0, 0, 0, 0, 0xA1, 203, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3}, true, -6,
       " Invalid padding length, npad = 3, decrypted_length = 12"},
      {"rtcp padding beyond the last packet",
       Bytes{0, 0, 0, 0, 0x81, 203, 0, 1, 0, 0, 0, 1, 0xA0, 204, 0, 2, 0, 0, 0, 0, 0, 0, 0, 12}, true, -6,
       " Invalid padding length, npad = 12, decrypted_length = 20"},
  };
  for (const Case& c : cases) {
    TraceCapture caseTrace;
    Bytes wire = PeerEncrypt(RTP_ENCRYPTION_DES, c.plain);
    Bytes out(wire.size());
    const int length = static_cast<int>(wire.size());
    const int result = c.rtcp ? encryption.DecryptRtcp(out.data(), length, wire.data(), length)
                              : encryption.DecryptRtp(out.data(), length, wire.data(), length);
    EXPECT_EQ(result, c.result) << c.what;
    if (c.trace != nullptr) {
      EXPECT_TRUE(caseTrace.Has(c.trace)) << c.what << ": " << caseTrace.Text();
    }
  }
}

TEST(Encryption, DecryptionSurvivesAnyBytes) {
  std::mt19937 random(99);
  for (RtpEncryptionType type : {RTP_ENCRYPTION_DES, RTP_ENCRYPTION_AES128, RTP_ENCRYPTION_AES256}) {
    Encryption encryption;
    ASSERT_TRUE(encryption.SetKey(type, kPassPhrase));
    for (int round = 0; round < 3000; ++round) {
      const int length = static_cast<int>(random() % 100);
      // Exactly sized blocks, so that ASan reports any access outside them.
      std::unique_ptr<uint8_t[]> in(new uint8_t[length + 1]);
      std::unique_ptr<uint8_t[]> out(new uint8_t[length + 1]);
      for (int i = 0; i < length; ++i) in[i] = static_cast<uint8_t>(random());
      const int rtp = encryption.DecryptRtp(out.get(), length, in.get(), length);
      EXPECT_LE(rtp, length);
      const int rtcp = encryption.DecryptRtcp(out.get(), length, in.get(), length);
      EXPECT_LE(rtcp, length);
      // Plain bytes shaped like packets, encrypted by a peer: the framing checks run on them.
      if (length >= 16 && length % 16 == 0) {
        Bytes plain(in.get(), in.get() + length);
        plain[0] = static_cast<uint8_t>(0x80 | (plain[0] & 0x3F));
        plain[4] = static_cast<uint8_t>(0x80 | (plain[4] & 0x3F));
        Bytes wire = PeerEncrypt(type, plain);
        EXPECT_LE(encryption.DecryptRtp(out.get(), length, wire.data(), length), length);
        EXPECT_LE(encryption.DecryptRtcp(out.get(), length, wire.data(), length), length);
      }
    }
  }
}

}  // namespace
