// SocketSourceSink: the message endpoint over one connected stream socket, plain, TLS or detecting which.
#pragma once

#include <cstdint>
#include <string>

#include "framework/IOSourceSink.h"
#include "runtime/Socket.h"
#include "runtime/SocketEvent.h"

class RawSocket;
class SslSocket;

namespace nq {

// True when the first four bytes a peer sent open a TLS handshake: a handshake record of major version
// 3 (16 03), or an SSL 2.0-format ClientHello offering version 3 (any two bytes, then 01 03).
bool IsSslHandshake(const uint8_t* first4);

// Reads and writes through a RawSocket or an SslSocket. In Detect mode the first four bytes the peer
// sends choose between them (once); output waits meanwhile. Stopping always ends in error 1
// "Disconnected", which sets the error event for the owner.
class SocketSourceSink : public IOSourceSink {
 public:
  enum Mode : int32_t { Detect = 0, Raw = 1, Ssl = 2 };

  // Unparsed input and queued output a peer can make this endpoint hold.
  static constexpr uint32_t kDefaultInputLimit = 1u << 20;
  static constexpr uint32_t kDefaultOutputLimit = 4u << 20;

  // Takes over the connected socket's descriptor (the given socket is detached). server selects the
  // TLS role; peerName is the host name or address the TLS client role verifies the certificate for.
  SocketSourceSink(Socket& socket, bool server, int32_t mode, const std::string& peerName = "");
  ~SocketSourceSink() override;

  std::string GetName() const override;
  std::string GetTransport() const override { return mode_ == Ssl ? "ssl" : "raw"; }
  void Stop() override;
  int32_t GetMode() const { return mode_; }

  bool GetRemoteAddress(std::string& text) const override { return Copy(remoteAddress_, text); }
  bool GetRemotePort(std::string& text) const override { return Copy(remotePort_, text); }
  bool GetRemoteHost(std::string& text) const override { return Copy(remoteHost_, text); }
  bool GetLocalHost(std::string& text) const override { return Copy(localHost_, text); }
  bool GetLocalAddress(std::string& text) const override { return Copy(localAddress_, text); }
  bool GetLocalPort(std::string& text) const override { return Copy(localPort_, text); }
  bool IsStream() const override { return true; }

 protected:
  Event* GetInputEvent() override { return readEvent_; }
  Event* GetOutputEvent() override { return writeEvent_; }
  int32_t Read(uint8_t* buffer, int32_t size) override;
  int32_t Write(const uint8_t* data, int32_t size) override;
  // Peeks at the first four bytes without consuming them; how many there are (0 after an error).
  int32_t Peek(uint8_t buffer[4]);

 private:
  static bool Copy(const std::string& from, std::string& to) {
    if (from.empty()) return false;
    to = from;
    return true;
  }
  void MakeSsl();
  void MakeRaw();

  mutable Socket socket_;  // owned; closed with the endpoint (the name look-ups are made on it)
  RawSocket* raw_ = nullptr;  // owned
  SslSocket* ssl_ = nullptr;  // owned
  std::string remoteHost_;
  std::string remoteAddress_;
  std::string remotePort_;
  std::string localHost_;
  std::string localAddress_;
  std::string localPort_;
  SocketReadEvent* readEvent_ = nullptr;    // owned
  SocketWriteEvent* writeEvent_ = nullptr;  // owned
  int32_t mode_;
  bool server_;
  std::string peerName_;
};

}  // namespace nq
