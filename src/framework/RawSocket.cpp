// RawSocket: plain reads and writes of a socket endpoint on its non-blocking stream socket.
#include "framework/RawSocket.h"

#include <sstream>

#include "framework/IOSourceSink.h"
#include "runtime/Trace.h"

namespace {

// Resources, handle, argument, permission and unsupported operation, network unreachable: these point
// at a fault of the socket set-up rather than at the peer.
bool IsUnexpected(int code) {
  return (code >= SOCKET_NO_RESOURCES && code <= SOCKET_UNSUPPORTED) || code == SOCKET_NETWORK_UNREACHABLE;
}

}  // namespace

std::string SocketErrorText(int code) {
  std::ostringstream text;
  Socket::ErrorText(text, code);
  return text.str();
}

int32_t RawSocket::Recv(uint8_t* buffer, int32_t size) { return Receive(buffer, size, 0); }

int32_t RawSocket::Peek(uint8_t* buffer, int32_t size) { return Receive(buffer, size, Socket::kFlagPeek); }

int32_t RawSocket::Receive(uint8_t* buffer, int32_t size, int flags) {
  int received = socket_->Receive(buffer, size, flags);
  while (received == -1 && Socket::GetLastError() == SOCKET_INTERRUPTED) received = socket_->Receive(buffer, size, flags);
  if (received > 0) return received;
  if (received == 0) {
    TRACE_LOG(TRACE_DEBUG3, "Recv of zero bytes");
    owner_->SetError(nq::Disconnected, "Disconnected");
    return 0;
  }
  const int code = Socket::GetLastError();
  TRACE_LOG(TRACE_DEBUG3, "Recv error : " << SocketErrorText(code));
  int error = nq::InputFailure;
  if (IsUnexpected(code)) {
    TRACE_LOG(TRACE_WARNING, "Unexpected socket error: " << SocketErrorText(code));
  } else if (code == SOCKET_CONNECTION_RESET || code == SOCKET_CONNECTION_ENDED) {
    error = nq::Disconnected;
  } else if (code == SOCKET_WOULD_BLOCK) {
    return 0;
  }
  owner_->SetError(error, SocketErrorText(code));
  return 0;
}

int32_t RawSocket::Send(const uint8_t* data, int32_t size) {
  int sent = socket_->Send(data, size, 0);
  while (sent == -1 && Socket::GetLastError() == SOCKET_INTERRUPTED) sent = socket_->Send(data, size, 0);
  if (sent > 0) return sent;
  if (sent == 0) {
    TRACE_LOG(TRACE_DEBUG3, "Sent zero bytes");
    owner_->SetError(nq::Disconnected, "Disconnected");
    return 0;
  }
  // The send's own error says why; a full send buffer is no lost connection: the output stays queued
  // and watched until the socket has room again.
  int code = Socket::GetLastError();
  if (code == SOCKET_WOULD_BLOCK) return 0;
  TRACE_LOG(TRACE_DEBUG3, "Send error : " << SocketErrorText(code));
  if (code == SOCKET_SUCCESS) code = socket_->GetError();
  if (IsUnexpected(code)) TRACE_LOG(TRACE_WARNING, "Unexpected socket error: " << SocketErrorText(code));
  owner_->SetError(nq::Disconnected, SocketErrorText(code));
  return 0;
}
