// SslSocket: one TLS connection over a connected non-blocking socket, for a socket endpoint.
#include "framework/SslSocket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "framework/IOSourceSink.h"
#include "framework/SslManager.h"
#include "platform/SocketCalls.h"
#include "runtime/Trace.h"

namespace {

// The TLS library reads and writes through the Socket wrapper rather than on the bare descriptor:
// its sends never raise SIGPIPE when the peer has reset the connection.
int BioWrite(BIO* bio, const char* data, int size) {
  // The BIO's data is the Socket attached by the constructor. Retry flags are cleared first, so a
  // retry mark from an earlier call does not carry over.
  auto* socket = static_cast<Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int sent = socket->Send(data, size, 0);
  while (sent == -1 && Socket::GetLastError() == SOCKET_INTERRUPTED) sent = socket->Send(data, size, 0);
  // Only a would-block failure marks the BIO for retry, which SSL_write reports as
  // SSL_ERROR_WANT_WRITE; any other negative result is a hard error.
  if (sent < 0 && Socket::GetLastError() == SOCKET_WOULD_BLOCK) BIO_set_retry_write(bio);
  return sent;
}

int BioRead(BIO* bio, char* buffer, int size) {
  auto* socket = static_cast<Socket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  int received = socket->Receive(buffer, size, 0);
  while (received == -1 && Socket::GetLastError() == SOCKET_INTERRUPTED) received = socket->Receive(buffer, size, 0);
  if (received < 0 && Socket::GetLastError() == SOCKET_WOULD_BLOCK) BIO_set_retry_read(bio);
  return received;
}

// Writes go straight to the socket, so a flush has nothing to do and reports success; every other
// control command answers 0.
long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
  // Only marks the BIO ready; the socket pointer is attached afterwards by the constructor with
  // BIO_set_data.
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  // Built once on first use, since initialisation of a function-local static happens once, and
  // never freed. A null result is checked by the constructor.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nq socket");
    if (m != nullptr) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_ctrl(m, BioControl);
      BIO_meth_set_create(m, BioCreate);
    }
    return m;
  }();
  return method;
}

}  // namespace

SslSocket::SslSocket(Socket* socket, nq::IOSourceSink* owner, bool server, const std::string& peerName)
    : socket_(socket), owner_(owner) {
  SslManager& manager = SslManager::Instance();
  SSL_CTX* context = server ? manager.ServerContext() : manager.ClientContext();
  // Every early return leaves ssl_ null; Recv and Send then report InputFailure on the owner.
  if (context == nullptr || SocketBioMethod() == nullptr) return;
  ssl_ = SSL_new(context);
  if (ssl_ == nullptr) {
    TRACE_LOG(TRACE_ERROR, " Unable to make a TLS connection: " << SslManager::TakeErrorText());
    return;
  }
  if (server) {
    SSL_set_accept_state(ssl_);
  } else {
    SSL_set_connect_state(ssl_);
    // A numeric address must match the certificate's IP entries. A name is sent as SNI and set as
    // the name the certificate must match. An empty peerName leaves only the chain checked.
    if (!peerName.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (nq::platform::IsNumericAddress(peerName)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, peerName.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl_, peerName.c_str());
        SSL_set1_host(ssl_, peerName.c_str());
      }
    }
  }
  BIO* bio = BIO_new(SocketBioMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, socket_);
  // One BIO serves both directions; SSL_set_bio hands it to ssl_, so SSL_free releases it.
  SSL_set_bio(ssl_, bio, bio);
}

SslSocket::~SslSocket() {
  if (ssl_ == nullptr) return;
  // close_notify is sent only after a finished handshake. Its result is ignored, and the error
  // queue is cleared so nothing from this connection reaches a later TLS call on the thread.
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  SSL_free(ssl_);
  ERR_clear_error();
}

void SslSocket::RaiseClosed(int n, const char* what) {
  // SSL_ERROR_ZERO_RETURN is the peer's orderly close, traced quietly; anything else is an abrupt
  // drop. Both end as Disconnected on the owner.
  if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN)
    TRACE_LOG(TRACE_DEBUG3, " SSL_ERROR_ZERO_RETURN");
  else
    TRACE_LOG(TRACE_DEBUG1, " SSL " << what << " error(disconnected) " << SslManager::TakeErrorText());
  owner_->SetError(nq::Disconnected, " Disconnected");
}

int32_t SslSocket::Recv(uint8_t* buffer, int32_t size) {
  if (ssl_ == nullptr) {
    owner_->SetError(nq::InputFailure, "No TLS context for this connection");
    return 0;
  }
  // A write that stopped on WANT_READ unwatched output. This read may supply what that write
  // needs, so output is watched again first.
  if (owner_->IsOutputHeld()) {
    owner_->SetOutputHeld(false);
    owner_->WatchOutput();  // a write that waited for this read may go on
  }
  ERR_clear_error();
  const int n = SSL_read(ssl_, buffer, size);
  // Every other path returns 0, both for "try later" and for errors; only the owner's error state
  // tells them apart.
  if (n > 0) return n;
  const int error = SSL_get_error(ssl_, n);
  if (error == SSL_ERROR_WANT_READ) {
    TRACE_LOG(TRACE_DEBUG3, " SSL_ERROR_WANT_READ");
    return 0;
  }
  // A read that must write first stops watching input. The next Send re-watches it, so the read
  // does not spin on a readable socket.
  if (error == SSL_ERROR_WANT_WRITE) {
    TRACE_LOG(TRACE_DEBUG3, " SSL_ERROR_WANT_WRITE");
    if (!owner_->IsInputHeld()) {
      owner_->UnwatchInput();
      owner_->SetInputHeld(true);
    }
    return 0;
  }
  // SSL_ERROR_SYSCALL with an empty error queue is an end of stream without close_notify, so it is
  // handled as a disconnect like 0 and ZERO_RETURN.
  if (n == 0 || error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
    RaiseClosed(n, "read");
    return 0;
  }
  const std::string text = SslManager::TakeErrorText();
  TRACE_LOG(TRACE_DEBUG1, " SSL read error " << text);
  owner_->SetError(nq::InputFailure, text);
  return 0;
}

int32_t SslSocket::Send(const uint8_t* data, int32_t size) {
  if (ssl_ == nullptr) {
    owner_->SetError(nq::InputFailure, "No TLS context for this connection");
    return 0;
  }
  if (pendingWriteSize_ != -1) {
    // TLS wants a repeated write to be of the same size.
    size = pendingWriteSize_;
    // The next Send is forced to the remembered size, so the caller must offer the same data
    // again.
    pendingWriteSize_ = -1;
  }
  // Any Send re-enables input that a read held back while it waited to write.
  if (owner_->IsInputHeld()) {
    owner_->SetInputHeld(false);
    owner_->WatchInput();
  }
  ERR_clear_error();
  const int n = SSL_write(ssl_, data, size);
  if (n > 0) {
    // A successful write releases output held by an earlier WANT_READ.
    if (owner_->IsOutputHeld()) {
      owner_->SetOutputHeld(false);
      owner_->WatchOutput();
    }
    return n;
  }
  const int error = SSL_get_error(ssl_, n);
  if (error == SSL_ERROR_WANT_READ) {
    TRACE_LOG(TRACE_DEBUG3, " SSL_ERROR_WANT_READ");
    // A write that needs peer data first, as in a handshake, stops watching output until the next
    // Recv re-watches it.
    if (!owner_->IsOutputHeld()) {
      owner_->UnwatchOutput();
      owner_->SetOutputHeld(true);
    }
    return 0;
  }
  if (error == SSL_ERROR_WANT_WRITE) {
    TRACE_LOG(TRACE_DEBUG3, " SSL_ERROR_WANT_WRITE");
    // Remembered for the repeated write, whatever size the caller passes next time.
    pendingWriteSize_ = size;
    return 0;
  }
  if (n == 0 || error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
    RaiseClosed(n, "write");
    return 0;
  }
  const std::string text = SslManager::TakeErrorText();
  TRACE_LOG(TRACE_DEBUG1, " SSL write error (" << text);
  owner_->SetError(nq::InputFailure, text);
  return 0;
}
