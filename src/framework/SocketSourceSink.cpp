// SocketSourceSink: the message endpoint over one connected stream socket, plain, TLS or detecting which.
#include "framework/SocketSourceSink.h"

#include <iomanip>

#include "framework/RawSocket.h"
#include "framework/SslSocket.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace nq {

bool IsSslHandshake(const uint8_t* b) {
  if (b == nullptr) return false;
  // Reads four bytes from b, so the caller must pass at least four readable ones; Read passes them
  // only after Peek returned 4.
  TRACE_LOG(TRACE_DEBUG3, std::hex << " Is SSL handshake =>  buffer[0] = " << int(b[0]) << " buffer[1] = " << int(b[1])
                                   << " buffer[2] = " << int(b[2]) << " buffer[3] = " << int(b[3]));
  return (b[0] == 0x16 && b[1] == 0x03) || (b[2] == 0x01 && b[3] == 0x03);
}

SocketSourceSink::SocketSourceSink(Socket& socket, bool server, int32_t mode, const std::string& peerName)
    : mode_(mode), server_(server), peerName_(peerName) {
  // Copied before Detach, so the descriptor stays in socket_ while the caller's Socket lets it go;
  // the endpoint then closes it.
  socket_ = socket;
  socket.Detach();
  SetInputLimit(kDefaultInputLimit);
  SetOutputLimit(kDefaultOutputLimit);
  const int family = socket_.GetFamily();
  if (family == SOCKET_FAMILY_IPV4 || family == SOCKET_FAMILY_IPV6) {
    // Numeric texts: no name look-up ever blocks the thread that runs the endpoint.
    std::string host, service;
    if (socket_.GetPeerName(host, service, false)) {
      remoteAddress_ = host;
      remotePort_ = service;
    }
    // The look-up is numeric, so the remote host is the peer's address text, not a name.
    remoteHost_ = remoteAddress_;
    host.clear();
    service.clear();
    if (socket_.GetLocalName(host, service, false)) {
      localAddress_ = host;
      localPort_ = service;
    }
    // The local host is likewise the numeric local address, empty when GetLocalName failed.
    localHost_ = host;
  }
  // Set before the read and write events are made, so a call on readiness returns instead of
  // blocking the dispatch thread.
  socket_.SetNonBlocking(true);
  const int fd = socket_.GetFd();
  TRACE_LOG(TRACE_DEBUG3, " SocketSourceSink FD = " << fd);
  readEvent_ = NQ_ALLOCATOR.New<SocketReadEvent>(fd);
  writeEvent_ = NQ_ALLOCATOR.New<SocketWriteEvent>(fd);
  // In Detect mode both sockets are made; Read deletes the one not chosen. ssl_ may stay null when
  // no TLS context exists.
  if (mode_ == Detect || mode_ == Ssl) MakeSsl();
  if (mode_ == Detect || mode_ == Raw) MakeRaw();
}

SocketSourceSink::~SocketSourceSink() {
  // Stop runs first so the owner sees the Disconnected error, and the events are unregistered
  // before deletion so no Dispatch keeps a freed pointer.
  Stop();
  for (Event* event : {static_cast<Event*>(readEvent_), static_cast<Event*>(writeEvent_)})
    if (Dispatch* dispatch = event->GetDispatch()) dispatch->Unregister(event);
  NQ_ALLOCATOR.Delete(readEvent_);
  NQ_ALLOCATOR.Delete(writeEvent_);
  readEvent_ = nullptr;
  writeEvent_ = nullptr;
  NQ_ALLOCATOR.Delete(ssl_);
  NQ_ALLOCATOR.Delete(raw_);
}

void SocketSourceSink::MakeSsl() {
  // Does nothing when ssl_ already exists, as when Detect picks TLS and keeps the one the
  // constructor made.
  if (ssl_ != nullptr) return;
  ssl_ = NQ_ALLOCATOR.New<SslSocket>(&socket_, this, server_, peerName_);
  if (!ssl_->IsValid()) {
    // No context for the role (a server role without certificate and key): no TLS on this connection.
    NQ_ALLOCATOR.Delete(ssl_);
    ssl_ = nullptr;
  }
}

void SocketSourceSink::MakeRaw() {
  if (raw_ == nullptr) raw_ = NQ_ALLOCATOR.New<RawSocket>(&socket_, this);
}

std::string SocketSourceSink::GetName() const {
  const int family = socket_.GetFamily();
  std::string peerHost, peerService, localHost, localService;
  if ((family == SOCKET_FAMILY_IPV4 || family == SOCKET_FAMILY_IPV6) &&
      socket_.GetPeerName(peerHost, peerService, false) && socket_.GetLocalName(localHost, localService, false))
    return peerHost + ":" + peerService + "->" + localHost + ":" + localService;
  // Other families, or a failed look-up of either end, fall back to the base name.
  return IOSourceSink::GetName();
}

void SocketSourceSink::Stop() {
  TRACE_LOG(TRACE_DEBUG3, "SocketSourceSink::Stop");
  IOSourceSink::Stop();
  SetError(Disconnected, "Disconnected");
}

int32_t SocketSourceSink::Peek(uint8_t buffer[4]) {
  // Made here if missing, since Peek needs raw_ whatever the mode.
  MakeRaw();
  return raw_->Peek(buffer, 4);
}

int32_t SocketSourceSink::Read(uint8_t* buffer, int32_t size) {
  switch (mode_) {
    case Raw:
      return raw_->Recv(buffer, size);
    case Ssl:
      // MakeSsl dropped the TLS socket because no context fit the role.
      if (ssl_ == nullptr) {
        SetError(InputFailure, "No TLS context for this connection");
        return 0;
      }
      return ssl_->Recv(buffer, size);
    case Detect: {
      uint8_t first[4];
      // With fewer than four bytes the mode stays Detect; nothing is consumed, so a later
      // readiness peeks again from the start.
      if (Peek(first) < 4) return 0;
      if (IsSslHandshake(first)) {
        TRACE_LOG(TRACE_DEBUG3, "SSL");
        // The choice is final: the unused socket goes and mode_ leaves Detect.
        NQ_ALLOCATOR.Delete(raw_);
        raw_ = nullptr;
        mode_ = Ssl;
        MakeSsl();
      } else {
        TRACE_LOG(TRACE_DEBUG3, "RAW");
        NQ_ALLOCATOR.Delete(ssl_);
        ssl_ = nullptr;
        mode_ = Raw;
      }
      // Write unwatched output while detecting, so queued output needs watching again.
      if (!IsOutputEmpty()) WatchOutput();  // output queued while detecting may go now
      // Recurses once only, since mode_ is now Raw or Ssl.
      return Read(buffer, size);
    }
    default:
      TRACE_LOG(TRACE_DEBUG1, " Invalid SocketSourceSink state!");
      return 0;
  }
}

int32_t SocketSourceSink::Write(const uint8_t* data, int32_t size) {
  switch (mode_) {
    case Raw:
      return raw_->Send(data, size);
    case Ssl:
      if (ssl_ == nullptr) {
        SetError(OutputFailure, "No TLS context for this connection");
        return 0;
      }
      return ssl_->Send(data, size);
    case Detect:
      TRACE_LOG(TRACE_DEBUG1, " SocketSourceSink::Write() invoked in detection state");
      // Stops write readiness from firing again and again while nothing can be written.
      UnwatchOutput();  // until the peer's first bytes have chosen the mode
      return 0;
    default:
      TRACE_LOG(TRACE_DEBUG1, " Invalid SocketSourceSink state!");
      return 0;
  }
}

}  // namespace nq
