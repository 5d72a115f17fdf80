// SslManager: the process-wide TLS library state and the TLS contexts of the client and server roles.
#pragma once

#include <mutex>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// Made on first use. The client context verifies the peer against the system's trust store (and any
// trust file set here); the server context exists only once a certificate and a key have been set.
class SslManager {
 public:
  static SslManager& Instance();

  // Initialises the TLS library and makes the client context, once; a failure is tried again on the
  // next call. True when the client context exists.
  bool Initialize();

  // Settings of the server role: PEM files of the certificate (chain) and the private key. Both are
  // needed before a server-role connection can be made; there are no built-in paths.
  void SetServerCertificate(const std::string& certificatePath, const std::string& keyPath);
  // An extra PEM file of trusted certificates for the client role, beside the system's trust store.
  void SetTrustFile(const std::string& path);

  // The contexts; null when they cannot be made (traced). Not owned by the caller.
  SSL_CTX* ClientContext();
  SSL_CTX* ServerContext();

  // The text of the oldest queued TLS library error, emptying the queue; "Unknown TLS error" when none.
  static std::string TakeErrorText();

 private:
  SslManager() = default;
  ~SslManager() = delete;
  SslManager(const SslManager&) = delete;
  SslManager& operator=(const SslManager&) = delete;

  bool InitClientContext();
  bool InitServerContext();

  std::mutex mutex_;  // guards every member below
  std::string certificatePath_;
  std::string keyPath_;
  std::string trustFile_;
  SSL_CTX* clientContext_ = nullptr;  // owned
  SSL_CTX* serverContext_ = nullptr;  // owned
  bool initialized_ = false;
};
