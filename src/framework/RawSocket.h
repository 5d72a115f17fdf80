// RawSocket: plain reads and writes of a socket endpoint on its non-blocking stream socket.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/Socket.h"

namespace nq {
class IOSourceSink;
}

// One receive or one send per call; turns the socket's results into the endpoint's error codes.
// Used on the endpoint's thread only.
class RawSocket {
 public:
  // socket and owner must outlive the object (the owning endpoint holds all three).
  RawSocket(Socket* socket, nq::IOSourceSink* owner) : socket_(socket), owner_(owner) {}

  // Bytes received; 0 when nothing arrived yet, or after raising an error on the owner.
  int32_t Recv(uint8_t* buffer, int32_t size);
  // Peeks like Recv without consuming the bytes.
  int32_t Peek(uint8_t* buffer, int32_t size);
  // Bytes the socket took; 0 when it has no room now (would block) or after raising an error on the owner.
  int32_t Send(const uint8_t* data, int32_t size);

 private:
  int32_t Receive(uint8_t* buffer, int32_t size, int flags);

  Socket* socket_;
  nq::IOSourceSink* owner_;
};

// The text of a socket error code, as Socket::ErrorText writes it.
std::string SocketErrorText(int code);
