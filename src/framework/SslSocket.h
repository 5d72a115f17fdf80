// SslSocket: one TLS connection over a connected non-blocking socket, for a socket endpoint.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/Socket.h"

typedef struct ssl_st SSL;

namespace nq {
class IOSourceSink;
}

// Client (connect) or server (accept) role. The handshake runs inside the first Recv or Send. Failures
// are raised on the owner (error 1 when the connection is gone, 2 for any other TLS error) and the call
// returns 0. While TLS needs the other direction first, the socket unwatches one direction of the
// owner and marks it held. Used on the owner's thread only.
class SslSocket {
 public:
  // socket and owner must outlive the object. peerName is the host name (or numeric address) the
  // client role verifies the peer's certificate against; empty checks the chain only.
  SslSocket(Socket* socket, nq::IOSourceSink* owner, bool server, const std::string& peerName = "");
  ~SslSocket();
  SslSocket(const SslSocket&) = delete;
  SslSocket& operator=(const SslSocket&) = delete;

  // Bytes read; 0 when nothing was read.
  int32_t Recv(uint8_t* buffer, int32_t size);
  // Bytes written; 0 when nothing was written.
  int32_t Send(const uint8_t* data, int32_t size);

  // False when no TLS connection could be set up (no context for the role).
  bool IsValid() const { return ssl_ != nullptr; }

 private:
  // Raises error 1 on the owner for a read or write that found the connection closed (result n).
  void RaiseClosed(int n, const char* what);

  Socket* socket_;
  SSL* ssl_ = nullptr;  // owned
  nq::IOSourceSink* owner_;
  int32_t pendingWriteSize_ = -1;  // size of a write TLS asked to repeat; -1 none
};
