// SocketSink: the sink for one remote host and port, which opens the outgoing TCP connection and relays over it.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "framework/Filter.h"
#include "framework/SocketSourceSink.h"
#include "runtime/Event.h"
#include "runtime/Socket.h"
#include "runtime/SocketEvent.h"

namespace nq {

// Connects when the first request arrives (name resolution, a non-blocking connect with
// kConnectTimeoutMs per address, the next address on failure), holds requests while it connects, then
// forwards them over a SocketSourceSink and relays the answers back. When it cannot connect, or loses
// the connection, it answers every pending request 410 and sets its disconnect event, on which the
// owning node destroys it; it never reconnects. Destruction answers what is pending 410.
//
// Runs on the thread of the node that owns it; socket readiness and timers arrive through that
// thread's Dispatch.
class SocketSink : public Filter {
 public:
  static constexpr int kConnectTimeoutMs = 5000;

  // The process-wide proxy: when not empty, every new connection goes to it (a socket parameter text,
  // host[:service]) instead of the request's host. Written and read on the event-loop thread only.
  static std::string Proxy;

  SocketSink();
  ~SocketSink() override;

  // Resolves target (host[:service]) and starts connecting to its first address.
  virtual bool Connect(const std::string& target);
  // Starts a non-blocking connect to one address target; false when it failed at once.
  virtual bool BeginConnect(const std::string& target);
  // Starts connecting to the next resolved address; false when none is left.
  virtual bool ConnectNext();
  // Aborts the attempt or drops the connection, answering what is pending 410.
  virtual void Disconnect();
  bool IsConnected() const { return endpoint_ != nullptr && endpoint_->IsStarted(); }
  bool IsConnecting() const { return socket_ != nullptr; }
  bool IsDisconnected() const { return socket_ == nullptr && endpoint_ == nullptr; }

  // Set when the sink gave up connecting or lost its connection; the owner registers it.
  AsyncEvent& GetDisconnectEvent() { return disconnectEvent_; }
  // The connected endpoint, or null.
  SocketSourceSink* GetEndpoint() const { return endpoint_; }
  // The target of the attempt or connection ("address:service"), empty when idle.
  const std::string& GetTarget() const { return target_; }

 protected:
  void OnRequest(Source* source, protocol::Request* request) override;
  virtual void OnConnected();
  virtual void OnDisconnected();
  // The addresses of host as numeric texts, in resolution order.
  virtual std::vector<std::string> ResolveHost(const std::string& host);

 private:
  void OnConnectReady(Dispatch& dispatch, SocketWriteEvent& event);
  void OnConnectTimeout(Dispatch& dispatch, TimerEvent& event);
  void OnConnectError(Dispatch& dispatch, SocketExceptEvent& event);
  void OnEndpointError(Dispatch& dispatch, AsyncEvent& event);
  // Ends a failed attempt: the next address, or 410 for every pending request and the disconnect event.
  void AttemptFailed(const std::string& error);
  void DeleteAttemptEvents();
  void DeleteEndpoint();
  void AnswerAllPending(int status, const std::string& reason);
  // Forwards a request over the connected endpoint, with "Host" from its URL's authority.
  void ForwardToEndpoint(protocol::Request* request);
  std::string Address(const std::string& address) const;

  std::string target_;
  Socket* socket_ = nullptr;                  // owned; the attempt in progress
  SocketWriteEvent* writeEvent_ = nullptr;    // owned; during an attempt
  SocketExceptEvent* exceptEvent_ = nullptr;  // owned; during an attempt
  AsyncEvent disconnectEvent_;
  SocketSourceSink* endpoint_ = nullptr;  // owned; the connected endpoint
  TimerEvent connectTimer_;
  std::list<std::string> addresses_;  // resolved addresses not tried yet
  std::string service_;
  std::string host_;  // the host name of the target, which TLS would verify
  int lastError_ = SOCKET_SUCCESS;  // socket error of the last attempt that failed at once
  // Requests that arrived while connecting, in arrival order: they go out in this order once connected.
  std::vector<protocol::Request*> queued_;
};

}  // namespace nq
