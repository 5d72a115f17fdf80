// Packet encryption: the cipher interface CryptoDravo, the RFC 3550 section 9.1 framing of RTP packets and
// RTCP compounds (Encryption), and the choice of cipher from a session's type and key texts.
#pragma once

#include <cstdint>
#include <string>

enum RtpEncryptionType : int {
  RTP_ENCRYPTION_DES = 0,     // DES-CBC
  RTP_ENCRYPTION_AES128 = 1,  // AES-128-CBC
  RTP_ENCRYPTION_AES256 = 2,  // AES-256-CBC
};

// The cipher for a session's key and type texts: false (encryption off) for the type "NONE" or "None" or
// an empty key; otherwise "AES128", "AES256", and DES for "DES" and any other text, traced at level 5
// (the type text and the cipher number, never the key).
bool SelectRtpEncryption(const std::string& key, const std::string& type, RtpEncryptionType& cipher);

// A block cipher in CBC mode, keyed from a pass phrase. Every Encrypt and Decrypt starts again from the
// installed key and an all-zero initial vector, without cipher padding: each packet stands alone.
class CryptoDravo {
 public:
  // Result of Encrypt and Decrypt when the cipher has no usable key or the cipher library fails.
  static constexpr int kCipherFailed = -7;

  virtual ~CryptoDravo() = default;
  // Derives and installs the key. False (traced) when the cipher is not available; the pass phrase is
  // never traced.
  virtual bool SetKey(const std::string& passPhrase) = 0;
  // [bytes] 8 for DES, 16 for AES.
  virtual int BlockSize() const = 0;
  virtual bool IsAligned(uint32_t length) const { return length % BlockSize() == 0; }
  // Bytes to add to length to reach a whole number of blocks.
  virtual int PaddingFor(uint32_t length) const {
    const int block = BlockSize();
    return (block - static_cast<int>(length % block)) % block;
  }
  // Processes length bytes from in to out (which may be in); length becomes the output length, which is
  // also returned; kCipherFailed on failure.
  virtual int Encrypt(uint8_t* out, const uint8_t* in, int& length) = 0;
  virtual int Decrypt(uint8_t* out, const uint8_t* in, int& length) = 0;
  virtual bool ResetEncrypt() = 0;
  virtual bool ResetDecrypt() = 0;
};

// The OpenSSL cipher for the type (anything but AES-128 and AES-256 is DES), allocated through
// MemoryManager with the caller's file and line; raises std::bad_alloc when no memory is left.
CryptoDravo* NewLibcrypto(RtpEncryptionType type, const char* file, int line);

// The cipher of a session and the framing of its packets. out may equal in; the bytes the framing adds
// (RTP padding before its count, the RTCP prefix, RTCP padding) are zero. Results are the output length or
// a negative code: -2 too short, -3 no room / lengths that do not add up / bad padding count, -4 not whole
// blocks, -5 no room, -6 RTCP lengths overshoot or bad padding, -7 no usable cipher; DecryptRtcp gives a
// failed decryption's code minus 4. Decryption accepts any bytes. Used on the session thread only.
class Encryption {
 public:
  Encryption() = default;
  ~Encryption();
  Encryption(const Encryption&) = delete;
  Encryption& operator=(const Encryption&) = delete;

  // Replaces the cipher by a new one of the type keyed from the pass phrase. False when the cipher cannot
  // be keyed: then no cipher is installed and every operation fails with -7, so nothing leaves in the clear.
  bool SetKey(RtpEncryptionType type, const std::string& passPhrase);
  bool HasCipher() const { return crypto_ != nullptr; }

  int EncryptRtp(uint8_t* out, int capacity, const uint8_t* in, int length);
  int DecryptRtp(uint8_t* out, int capacity, const uint8_t* in, int length);
  int EncryptRtcp(uint8_t* out, int capacity, const uint8_t* in, int length);
  int DecryptRtcp(uint8_t* out, int capacity, const uint8_t* in, int length);
  // The common decryption step: whole blocks only, and room for them.
  int Decrypt(uint8_t* out, int capacity, const uint8_t* in, int length);

 private:
  void Release();

  CryptoDravo* crypto_ = nullptr;  // owned, MemoryManager block; null until SetKey succeeds
};
