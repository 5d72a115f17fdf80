// Libcrypto: the CryptoDravo cipher over OpenSSL 3 EVP, with the providers it fetches from. The OpenSSL
// objects stay inside Libcrypto.cpp: no OpenSSL type or header reaches the code that includes this one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "rtp/Encryption.h"

// A library context of this module's own with the "legacy" provider (single DES lives there) and the
// "default" provider. The process-wide default context belongs to the host and is never touched.
class CipherProviders {
 public:
  // The module's context, made on first use and kept for the life of the process.
  static CipherProviders& Instance();

  // moduleFolder null: OpenSSL's own provider folder. A folder without the legacy module leaves DES
  // unavailable (traced) while the AES ciphers keep working.
  explicit CipherProviders(const char* moduleFolder);
  ~CipherProviders();
  CipherProviders(const CipherProviders&) = delete;
  CipherProviders& operator=(const CipherProviders&) = delete;

  bool HasContext() const;
  bool HasLegacy() const;

 private:
  friend class Libcrypto;
  // The library context and the two providers (OpenSSL objects), owned.
  struct Handles;
  std::unique_ptr<Handles> handles_;
};

// DES-CBC, AES-128-CBC or AES-256-CBC keyed with EVP_BytesToKey (MD5, no salt, one round), zero IV, no
// cipher padding. Separate contexts for encryption and decryption; no lock.
class Libcrypto : public CryptoDravo {
 public:
  static constexpr int kMaxKeyLength = 32;

  // The providers must outlive the cipher.
  Libcrypto(RtpEncryptionType type, CipherProviders& providers);
  ~Libcrypto() override;
  Libcrypto(const Libcrypto&) = delete;
  Libcrypto& operator=(const Libcrypto&) = delete;

  bool SetKey(const std::string& passPhrase) override;
  int BlockSize() const override { return blockSize_; }
  int Encrypt(uint8_t* out, const uint8_t* in, int& length) override;
  int Decrypt(uint8_t* out, const uint8_t* in, int& length) override;
  bool ResetEncrypt() override;
  bool ResetDecrypt() override;

  // The installed key bytes (tests compare them with the derivation written out by hand).
  const uint8_t* GetKey() const { return key_; }
  int GetKeyLength() const { return keyLength_; }

 private:
  int Run(bool encrypt, uint8_t* out, const uint8_t* in, int& length);

  CipherProviders& providers_;
  RtpEncryptionType type_;
  const char* name_;  // the OpenSSL cipher name
  // The fetched cipher (null when it is not available) and the encryption and decryption contexts, owned.
  struct Handles;
  std::unique_ptr<Handles> handles_;
  int blockSize_;  // [bytes]
  bool keyed_ = false;
  uint8_t key_[kMaxKeyLength] = {};
  int keyLength_ = 0;
};
