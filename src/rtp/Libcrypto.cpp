// OpenSSL 3 EVP cipher behind CryptoDravo, and the module's own provider context.
#include "rtp/Libcrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <bit>

#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace {

const uint8_t kZeroIv[EVP_MAX_IV_LENGTH] = {};

// Spreads 56 key bits (7 bytes, most significant first) over 8 bytes, 7 bits each in the top bits, and
// gives every byte odd parity in its lowest bit, as DES keys are written.
void SpreadDesKey(const uint8_t* derived, uint8_t* key) {
  key[0] = derived[0];
  for (int i = 1; i < 7; ++i) key[i] = static_cast<uint8_t>((derived[i - 1] << (8 - i)) | (derived[i] >> i));
  key[7] = static_cast<uint8_t>(derived[6] << 1);
  for (int i = 0; i < 8; ++i) {
    const uint8_t high = key[i] & 0xFE;
    key[i] = static_cast<uint8_t>(high | (std::popcount(static_cast<unsigned>(high)) % 2 == 0 ? 1 : 0));
  }
}

}  // namespace

CipherProviders& CipherProviders::Instance() {
  // Never destroyed: sessions of other threads may still encrypt while the process exits.
  static CipherProviders* instance = new CipherProviders(nullptr);
  return *instance;
}

CipherProviders::CipherProviders(const char* moduleFolder) {
  context_ = OSSL_LIB_CTX_new();
  if (context_ == nullptr) {
    TRACE_LOG(TRACE_ERROR, "Unable to create the cipher library context");
    return;
  }
  if (moduleFolder != nullptr) OSSL_PROVIDER_set_default_search_path(context_, moduleFolder);
  legacy_ = OSSL_PROVIDER_load(context_, "legacy");
  if (legacy_ == nullptr) TRACE_LOG(TRACE_WARNING, "Unable to load the OpenSSL legacy provider: DES is not available");
  default_ = OSSL_PROVIDER_load(context_, "default");
  if (default_ == nullptr) TRACE_LOG(TRACE_ERROR, "Unable to load the OpenSSL default provider");
}

CipherProviders::~CipherProviders() {
  if (legacy_ != nullptr) OSSL_PROVIDER_unload(legacy_);
  if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
  OSSL_LIB_CTX_free(context_);
}

Libcrypto::Libcrypto(RtpEncryptionType type, CipherProviders& providers) : providers_(providers), type_(type) {
  switch (type) {
    case RTP_ENCRYPTION_AES128: name_ = "AES-128-CBC"; blockSize_ = 16; break;
    case RTP_ENCRYPTION_AES256: name_ = "AES-256-CBC"; blockSize_ = 16; break;
    default: type_ = RTP_ENCRYPTION_DES; name_ = "DES-CBC"; blockSize_ = 8; break;
  }
  if (providers_.GetContext() != nullptr) cipher_ = EVP_CIPHER_fetch(providers_.GetContext(), name_, nullptr);
  if (cipher_ == nullptr) {
    TRACE_LOG(TRACE_ERROR, "Cipher " << name_ << " is not available");
    return;
  }
  blockSize_ = EVP_CIPHER_get_block_size(cipher_);
  encrypt_ = EVP_CIPHER_CTX_new();
  decrypt_ = EVP_CIPHER_CTX_new();
}

Libcrypto::~Libcrypto() {
  EVP_CIPHER_CTX_free(encrypt_);
  EVP_CIPHER_CTX_free(decrypt_);
  EVP_CIPHER_free(cipher_);
  OPENSSL_cleanse(key_, sizeof key_);
}

bool Libcrypto::SetKey(const std::string& passPhrase) {
  keyed_ = false;
  if (cipher_ == nullptr || encrypt_ == nullptr || decrypt_ == nullptr) {
    TRACE_LOG(TRACE_ERROR, "Unable to set the encryption key: cipher " << name_ << " is not available");
    return false;
  }
  EVP_MD* md5 = EVP_MD_fetch(providers_.GetContext(), "MD5", nullptr);
  if (md5 == nullptr) {
    TRACE_LOG(TRACE_ERROR, "Unable to set the encryption key: digest MD5 is not available");
    return false;
  }
  uint8_t derived[EVP_MAX_KEY_LENGTH] = {};
  const int n = EVP_BytesToKey(cipher_, md5, nullptr, reinterpret_cast<const unsigned char*>(passPhrase.data()),
                               static_cast<int>(passPhrase.size()), 1, derived, nullptr);
  EVP_MD_free(md5);
  TRACE_LOG(TRACE_DEBUG1, "Encryption Key size is " << n << " bytes");
  if (n < (type_ == RTP_ENCRYPTION_DES ? 7 : 16)) {
    OPENSSL_cleanse(derived, sizeof derived);
    return false;
  }
  keyLength_ = EVP_CIPHER_get_key_length(cipher_);
  if (type_ == RTP_ENCRYPTION_DES) {
    SpreadDesKey(derived, key_);
  } else {
    // AES-256 repeats the first 16 derived bytes: the peers derive their key the same way.
    for (int i = 0; i < keyLength_ && i < kMaxKeyLength; ++i) key_[i] = derived[i % 16];
  }
  OPENSSL_cleanse(derived, sizeof derived);
  if (EVP_EncryptInit_ex(encrypt_, cipher_, nullptr, key_, kZeroIv) != 1 ||
      EVP_DecryptInit_ex(decrypt_, cipher_, nullptr, key_, kZeroIv) != 1) {
    TRACE_LOG(TRACE_ERROR, "Unable to initialise cipher " << name_);
    return false;
  }
  keyed_ = true;
  return true;
}

bool Libcrypto::ResetEncrypt() {
  return keyed_ && EVP_EncryptInit_ex(encrypt_, nullptr, nullptr, nullptr, kZeroIv) == 1 &&
         EVP_CIPHER_CTX_set_padding(encrypt_, 0) == 1;
}

bool Libcrypto::ResetDecrypt() {
  return keyed_ && EVP_DecryptInit_ex(decrypt_, nullptr, nullptr, nullptr, kZeroIv) == 1 &&
         EVP_CIPHER_CTX_set_padding(decrypt_, 0) == 1;
}

int Libcrypto::Run(EVP_CIPHER_CTX* context, bool encrypt, uint8_t* out, const uint8_t* in, int& length) {
  if (!(encrypt ? ResetEncrypt() : ResetDecrypt())) return kCipherFailed;
  int written = 0;
  int final = 0;
  const int ok = encrypt ? EVP_EncryptUpdate(context, out, &written, in, length) == 1 &&
                               EVP_EncryptFinal_ex(context, out + written, &final) == 1
                         : EVP_DecryptUpdate(context, out, &written, in, length) == 1 &&
                               EVP_DecryptFinal_ex(context, out + written, &final) == 1;
  if (!ok) return kCipherFailed;
  length = written + final;
  return length;
}

int Libcrypto::Encrypt(uint8_t* out, const uint8_t* in, int& length) { return Run(encrypt_, true, out, in, length); }

int Libcrypto::Decrypt(uint8_t* out, const uint8_t* in, int& length) { return Run(decrypt_, false, out, in, length); }

CryptoDravo* NewLibcrypto(RtpEncryptionType type, const char* file, int line) {
  return Allocator(file, line).New<Libcrypto>(type, CipherProviders::Instance());
}
