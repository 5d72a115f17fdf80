// SslManager: the process-wide TLS library state and the TLS contexts of the client and server roles.
#include "framework/SslManager.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <iostream>

#include "runtime/Trace.h"

SslManager& SslManager::Instance() {
  // Never destroyed: the TLS library cleans itself up at exit, and a context freed after that would
  // touch released library state.
  static SslManager* instance = new SslManager;
  return *instance;
}

std::string SslManager::TakeErrorText() {
  // ERR_get_error pops the oldest queued error, and ERR_clear_error drops any later ones, so each
  // call reports one error and leaves the queue empty for the next TLS call.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "Unknown TLS error";
  char text[256];
  // ERR_error_string_n truncates the text to fit the 256-byte buffer and terminates it.
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

bool SslManager::Initialize() {
  // The lock spans the whole initialisation, so concurrent first calls make one client context. A
  // failed attempt leaves initialized_ false, and the next call tries again.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) {
    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
        InitClientContext()) {
      initialized_ = true;
    } else {
      std::cerr << " ERROR:  occured while creating client SSL context\n\n";
    }
  }
  // Traced on every call, not only on the first.
  if (initialized_)
    TRACE_LOG(TRACE_INFO, " SSL Manager Initialized Successfully ");
  else
    TRACE_LOG(TRACE_ERROR, " SSL Manager failed to initialize ");
  return initialized_;
}

bool SslManager::InitClientContext() {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) {
    TRACE_LOG(TRACE_ERROR, " Error initialzing SSL client context" << TakeErrorText());
    return false;
  }
  // The peer proves who it is: a chain to a trusted root; the host name is checked per connection.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  // Failing to load trust stores only warns: the context is still kept, and peers can then be
  // verified only against whatever roots did load.
  if (SSL_CTX_set_default_verify_paths(context) != 1)
    TRACE_LOG(TRACE_WARNING, " Unable to load the system trust store: " << TakeErrorText());
  // A trust file set before first use is loaded here; one set later is added by SetTrustFile.
  if (!trustFile_.empty() && SSL_CTX_load_verify_locations(context, trustFile_.c_str(), nullptr) != 1)
    TRACE_LOG(TRACE_WARNING, " Unable to load the trust file " << trustFile_ << ": " << TakeErrorText());
  clientContext_ = context;
  return true;
}

bool SslManager::InitServerContext() {
  // Runs under mutex_ from ServerContext. Every failure leaves serverContext_ null, so the next
  // ServerContext call tries again.
  if (certificatePath_.empty() || keyPath_.empty()) {
    TRACE_LOG(TRACE_ERROR, " No certificate and key set for the server role of TLS");
    return false;
  }
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) {
    TRACE_LOG(TRACE_ERROR, " Error initialzing SSL server context" << TakeErrorText());
    return false;
  }
  if (SSL_CTX_use_certificate_chain_file(context, certificatePath_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, keyPath_.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    TRACE_LOG(TRACE_ERROR, " Unable to load the server certificate " << certificatePath_ << " or its key: "
                                                                     << TakeErrorText());
    SSL_CTX_free(context);
    return false;
  }
  serverContext_ = context;
  return true;
}

void SslManager::SetServerCertificate(const std::string& certificatePath, const std::string& keyPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  certificatePath_ = certificatePath;
  keyPath_ = keyPath;
  // Dropping the context makes ServerContext rebuild it from the new paths on its next call.
  // SSL_CTX_free does nothing on null.
  SSL_CTX_free(serverContext_);  // connections made with it keep their own reference
  serverContext_ = nullptr;
}

void SslManager::SetTrustFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  trustFile_ = path;
  // Added to an existing client context at once. Without a client context yet, InitClientContext
  // loads it later from trustFile_.
  if (clientContext_ != nullptr && !path.empty() &&
      SSL_CTX_load_verify_locations(clientContext_, path.c_str(), nullptr) != 1)
    TRACE_LOG(TRACE_WARNING, " Unable to load the trust file " << path << ": " << TakeErrorText());
}

SSL_CTX* SslManager::ClientContext() {
  // Initialize takes and releases mutex_ itself; std::mutex is not recursive, so the lock here
  // must come after that call, not around it.
  if (!Initialize()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  return clientContext_;
}

SSL_CTX* SslManager::ServerContext() {
  if (!Initialize()) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Made on the first call after the paths are set, and retried on each call while it fails.
  if (serverContext_ == nullptr) InitServerContext();
  return serverContext_;
}
