// OpenSSL 3 EVP cipher behind CryptoDravo, and the module's own provider context.
#include "rtp/Libcrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <bit>

#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace {

// Sized for the largest IV OpenSSL knows, so it serves both the 8-byte DES and the 16-byte AES
// vectors. Every reset reloads it, so no chaining state carries over from one packet to the next.
const uint8_t kZeroIv[EVP_MAX_IV_LENGTH] = {};

// Spreads 56 key bits (7 bytes, most significant first) over 8 bytes, 7 bits each in the top bits, and
// gives every byte odd parity in its lowest bit, as DES keys are written.
void SpreadDesKey(const uint8_t* derived, uint8_t* key) {
  key[0] = derived[0];
  // Byte i takes the low i bits of derived[i-1] as its top bits and the top 8-i bits of derived[i]
  // below them. Its lowest bit is overwritten by the parity step.
  for (int i = 1; i < 7; ++i) key[i] = static_cast<uint8_t>((derived[i - 1] << (8 - i)) | (derived[i] >> i));
  // The low 7 bits of derived[6] fill the top of the eighth byte, which completes the 56 bits.
  key[7] = static_cast<uint8_t>(derived[6] << 1);
  for (int i = 0; i < 8; ++i) {
    const uint8_t high = key[i] & 0xFE;
    // Sets the low bit when the other seven bits hold an even number of ones, so each byte ends up
    // with an odd count. With every derived byte 0xFF, each high part is 0xFE, which already has
    // seven ones, so every key byte stays 0xFE.
    key[i] = static_cast<uint8_t>(high | (std::popcount(static_cast<unsigned>(high)) % 2 == 0 ? 1 : 0));
  }
}

}  // namespace

struct CipherProviders::Handles {
  OSSL_LIB_CTX* context = nullptr;   // null when it could not be made
  OSSL_PROVIDER* legacy = nullptr;   // null when the legacy provider could not be loaded
  OSSL_PROVIDER* fallback = nullptr;  // the "default" provider
};

struct Libcrypto::Handles {
  EVP_CIPHER* cipher = nullptr;  // null when the cipher is not available
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
};

CipherProviders& CipherProviders::Instance() {
  // Never destroyed: sessions of other threads may still encrypt while the process exits.
  static CipherProviders* instance = new CipherProviders(nullptr);
  return *instance;
}

CipherProviders::CipherProviders(const char* moduleFolder) : handles_(std::make_unique<Handles>()) {
  Handles& h = *handles_;
  // When the context cannot be made, the providers stay null and HasContext is false. Every
  // Libcrypto built on these providers then reports its cipher as not available.
  h.context = OSSL_LIB_CTX_new();
  if (h.context == nullptr) {
    TRACE_LOG(TRACE_ERROR, "Unable to create the cipher library context");
    return;
  }
  if (moduleFolder != nullptr) OSSL_PROVIDER_set_default_search_path(h.context, moduleFolder);
  h.legacy = OSSL_PROVIDER_load(h.context, "legacy");
  if (h.legacy == nullptr) TRACE_LOG(TRACE_WARNING, "Unable to load the OpenSSL legacy provider: DES is not available");
  // Loading any provider into a context by hand stops OpenSSL from loading "default" there by
  // itself, so it is loaded here. AES and the MD5 digest that SetKey uses come from it.
  h.fallback = OSSL_PROVIDER_load(h.context, "default");
  if (h.fallback == nullptr) TRACE_LOG(TRACE_ERROR, "Unable to load the OpenSSL default provider");
}

CipherProviders::~CipherProviders() {
  Handles& h = *handles_;
  if (h.legacy != nullptr) OSSL_PROVIDER_unload(h.legacy);
  if (h.fallback != nullptr) OSSL_PROVIDER_unload(h.fallback);
  OSSL_LIB_CTX_free(h.context);
}

bool CipherProviders::HasContext() const { return handles_->context != nullptr; }

bool CipherProviders::HasLegacy() const { return handles_->legacy != nullptr; }

Libcrypto::Libcrypto(RtpEncryptionType type, CipherProviders& providers)
    : providers_(providers), type_(type), handles_(std::make_unique<Handles>()) {
  // The block size set in this switch only stands when the cipher cannot be fetched, so BlockSize
  // still answers. A fetched cipher's own size replaces it. Any type other than the two AES values
  // is stored as DES, which also picks the DES key path in SetKey.
  switch (type) {
    case RTP_ENCRYPTION_AES128: name_ = "AES-128-CBC"; blockSize_ = 16; break;
    case RTP_ENCRYPTION_AES256: name_ = "AES-256-CBC"; blockSize_ = 16; break;
    default: type_ = RTP_ENCRYPTION_DES; name_ = "DES-CBC"; blockSize_ = 8; break;
  }
  Handles& h = *handles_;
  OSSL_LIB_CTX* context = providers_.handles_->context;
  if (context != nullptr) h.cipher = EVP_CIPHER_fetch(context, name_, nullptr);
  if (h.cipher == nullptr) {
    TRACE_LOG(TRACE_ERROR, "Cipher " << name_ << " is not available");
    return;
  }
  blockSize_ = EVP_CIPHER_get_block_size(h.cipher);
  h.encrypt = EVP_CIPHER_CTX_new();
  h.decrypt = EVP_CIPHER_CTX_new();
}

Libcrypto::~Libcrypto() {
  EVP_CIPHER_CTX_free(handles_->encrypt);
  EVP_CIPHER_CTX_free(handles_->decrypt);
  EVP_CIPHER_free(handles_->cipher);
  // Wipes the key bytes so they do not linger in freed memory.
  OPENSSL_cleanse(key_, sizeof key_);
}

bool Libcrypto::SetKey(const std::string& passPhrase) {
  // Cleared first, so that any failed rekeying, even after an earlier success, leaves the cipher
  // unkeyed. Every Encrypt and Decrypt then fails with kCipherFailed.
  keyed_ = false;
  Handles& h = *handles_;
  if (h.cipher == nullptr || h.encrypt == nullptr || h.decrypt == nullptr) {
    TRACE_LOG(TRACE_ERROR, "Unable to set the encryption key: cipher " << name_ << " is not available");
    return false;
  }
  EVP_MD* md5 = EVP_MD_fetch(providers_.handles_->context, "MD5", nullptr);
  if (md5 == nullptr) {
    TRACE_LOG(TRACE_ERROR, "Unable to set the encryption key: digest MD5 is not available");
    return false;
  }
  uint8_t derived[EVP_MAX_KEY_LENGTH] = {};
  // There is no salt and only one round, so the same pass phrase always gives the same key. n is
  // the cipher's key length: 8 for DES, and 16 or 32 for AES.
  const int n = EVP_BytesToKey(h.cipher, md5, nullptr, reinterpret_cast<const unsigned char*>(passPhrase.data()),
                               static_cast<int>(passPhrase.size()), 1, derived, nullptr);
  EVP_MD_free(md5);
  TRACE_LOG(TRACE_DEBUG1, "Encryption Key size is " << n << " bytes");
  // DES needs 7 bytes to spread into its 8-byte key. AES needs 16, which AES-256 repeats.
  if (n < (type_ == RTP_ENCRYPTION_DES ? 7 : 16)) {
    OPENSSL_cleanse(derived, sizeof derived);
    return false;
  }
  keyLength_ = EVP_CIPHER_get_key_length(h.cipher);
  if (type_ == RTP_ENCRYPTION_DES) {
    SpreadDesKey(derived, key_);
  } else {
    // AES-256 repeats the first 16 derived bytes: the peers derive their key the same way.
    for (int i = 0; i < keyLength_ && i < kMaxKeyLength; ++i) key_[i] = derived[i % 16];
  }
  OPENSSL_cleanse(derived, sizeof derived);
  // The key is loaded here only. The resets pass a null cipher and key, so they keep this key and
  // only reload the zero IV.
  if (EVP_EncryptInit_ex(h.encrypt, h.cipher, nullptr, key_, kZeroIv) != 1 ||
      EVP_DecryptInit_ex(h.decrypt, h.cipher, nullptr, key_, kZeroIv) != 1) {
    TRACE_LOG(TRACE_ERROR, "Unable to initialise cipher " << name_);
    return false;
  }
  keyed_ = true;
  return true;
}

bool Libcrypto::ResetEncrypt() {
  // Padding is switched off after each init, so Final adds no block when encrypting and strips
  // none when decrypting. Input that is not a whole number of blocks then makes Final fail, and
  // Run reports that as kCipherFailed.
  return keyed_ && EVP_EncryptInit_ex(handles_->encrypt, nullptr, nullptr, nullptr, kZeroIv) == 1 &&
         EVP_CIPHER_CTX_set_padding(handles_->encrypt, 0) == 1;
}

bool Libcrypto::ResetDecrypt() {
  return keyed_ && EVP_DecryptInit_ex(handles_->decrypt, nullptr, nullptr, nullptr, kZeroIv) == 1 &&
         EVP_CIPHER_CTX_set_padding(handles_->decrypt, 0) == 1;
}

int Libcrypto::Run(bool encrypt, uint8_t* out, const uint8_t* in, int& length) {
  // Resetting before every call restarts CBC from the zero IV, so each packet is processed on its
  // own, whatever came before it.
  if (!(encrypt ? ResetEncrypt() : ResetDecrypt())) return kCipherFailed;
  EVP_CIPHER_CTX* context = encrypt ? handles_->encrypt : handles_->decrypt;
  int written = 0;
  int final = 0;
  const int ok = encrypt ? EVP_EncryptUpdate(context, out, &written, in, length) == 1 &&
                               EVP_EncryptFinal_ex(context, out + written, &final) == 1
                         : EVP_DecryptUpdate(context, out, &written, in, length) == 1 &&
                               EVP_DecryptFinal_ex(context, out + written, &final) == 1;
  if (!ok) return kCipherFailed;
  // Written only on success: on failure, length keeps its input value.
  length = written + final;
  return length;
}

int Libcrypto::Encrypt(uint8_t* out, const uint8_t* in, int& length) { return Run(true, out, in, length); }

int Libcrypto::Decrypt(uint8_t* out, const uint8_t* in, int& length) { return Run(false, out, in, length); }

CryptoDravo* NewLibcrypto(RtpEncryptionType type, const char* file, int line) {
  // Every cipher shares the one process-wide provider context.
  return Allocator(file, line).New<Libcrypto>(type, CipherProviders::Instance());
}
