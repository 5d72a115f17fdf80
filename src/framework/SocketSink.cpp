// SocketSink: the sink for one remote host and port, which opens the outgoing TCP connection and relays over it.
#include "framework/SocketSink.h"

#include <algorithm>

#include "framework/RawSocket.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"
#include "runtime/Trace.h"

namespace nq {

// When non-empty, every connection goes to this host:port instead of the host named by the
// request.
std::string SocketSink::Proxy;

namespace {

#define CONNECTION_TRACE(level, prefix, target, detail) \
  TRACE_LOG(level, prefix << '"' << (target) << '"' << " : " << detail)

// An event with no dispatch is left alone, so this is called freely on events that were never
// registered.
void UnregisterEvent(Event* event) {
  if (event == nullptr) return;
  if (Dispatch* dispatch = event->GetDispatch()) dispatch->Unregister(event);
}

}  // namespace

SocketSink::SocketSink() : connectTimer_(-1) {}

// Disconnect answers every pending request with 410 and frees the attempt or the endpoint; the
// member events are then taken off their dispatch before they are destroyed with the object.
SocketSink::~SocketSink() {
  Disconnect();
  UnregisterEvent(&disconnectEvent_);
  UnregisterEvent(&connectTimer_);
}

std::vector<std::string> SocketSink::ResolveHost(const std::string& host) { return Socket::GetHostAddresses(host); }

// An address containing a colon is bracketed as an IPv6 literal before the service is appended;
// for example "::1" with service "554" gives "[::1]:554", and an empty service adds nothing.
std::string SocketSink::Address(const std::string& address) const {
  std::string target = address.find(':') != std::string::npos ? "[" + address + "]" : address;
  if (!service_.empty()) target += ":" + service_;
  return target;
}

// The queue is emptied after the answers, so no answered request is forwarded when a connection
// later comes up.
void SocketSink::AnswerAllPending(int status, const std::string& reason) {
  Sink::RespondAll(protocol::Status(status), protocol::Reason(reason));
  queued_.clear();
}

// The Host field is set from the URL's authority only when the URL has one; otherwise the request
// keeps whatever Host field it carried.
void SocketSink::ForwardToEndpoint(protocol::Request* request) {
  if (!request->url_.Authority().empty())
    request->fields_.Set(protocol::HeaderFieldNames::Host, request->url_.Authority(), true);
  Forward(request, request->url_);
}

// Three states: connected, the request goes straight out; connecting, it waits in the queue; idle,
// a target is chosen and a connection started.
void SocketSink::OnRequest(Source*, protocol::Request* request) {
  if (IsConnected()) {
    ForwardToEndpoint(request);
    return;
  }
  if (IsConnecting()) {
    TRACE_LOG(TRACE_DEBUG1, " DEBUG request will be processes when connection attempt completes...");
    queued_.push_back(request);
    return;
  }
  // The target is the proxy when set, else host and port from the URL, else from the Host field
  // read as the authority of an nq URL; no host at all answers 404 "Invalid URL".
  std::string target = Proxy;
  if (target.empty()) {
    std::string host, port;
    bool found = request->url_.GetHostPort(host, port);
    std::string hostField;
    if (!found && request->fields_.Get(protocol::HeaderFieldNames::Host, hostField)) {
      protocol::Url url;
      url.SetScheme(protocol::Schemes::nq);
      url.SetAuthority(hostField);
      found = url.GetHostPort(host, port);
    }
    if (!found || host.empty()) {
      protocol::Response answer(request->version_, protocol::Status(404), protocol::Reason(std::string("Invalid URL")));
      Sink::Respond(request, &answer);
      return;
    }
    target = port.empty() ? host : host + ":" + port;
  }
  // The request is queued before connecting because a connection that completes at once forwards
  // the queue from within Connect; on failure it is taken out again and answered 503 with the last
  // socket error.
  queued_.push_back(request);
  if (!Connect(target)) {
    queued_.erase(std::remove(queued_.begin(), queued_.end(), request), queued_.end());
    protocol::Response answer(request->version_, protocol::Status(503), protocol::Reason(SocketErrorText(lastError_)));
    Sink::Respond(request, &answer);
  }
}

// The host is resolved into addresses_; the first address is tried and the rest are kept for
// ConnectNext. When resolution yields nothing, the target string itself is tried.
bool SocketSink::Connect(const std::string& target) {
  std::string host, service;
  Socket::GetParameterInfo(target, host, service);
  service_ = service;
  host_ = host;
  addresses_.clear();
  for (const std::string& address : ResolveHost(host)) addresses_.push_back(address);
  std::string first = target;
  if (!addresses_.empty()) {
    TRACE_LOG(TRACE_DEBUG1, " Host " << target << " resolves into " << addresses_.size() << " ip addresses");
    first = Address(addresses_.front());
    addresses_.pop_front();
  }
  if (BeginConnect(first)) return true;
  // Every further address that also fails at once is tried before giving up.
  return ConnectNext();
}

// Only one attempt or connection exists at a time: a live socket or endpoint makes this refuse.
bool SocketSink::BeginConnect(const std::string& target) {
  if (socket_ != nullptr || endpoint_ != nullptr) {
    TRACE_LOG(TRACE_DEBUG1, " already connecting...");
    return false;
  }
  // The disconnect event is cleared for the new attempt; OnDisconnected sets it again.
  disconnectEvent_.Set(false, false);
  TRACE_LOG(TRACE_DEBUG2, "Connecting to " << target);
  auto* socket = NQ_ALLOCATOR.New<Socket>();
  if (!socket->SetNonBlocking(true)) {
    lastError_ = Socket::GetLastError();
    TRACE_LOG(TRACE_WARNING, "Unable to set non blocking mode");
    CONNECTION_TRACE(TRACE_WARNING, "Outgoing Connection TO ", target, SocketErrorText(lastError_));
    OnDisconnected();
    NQ_ALLOCATOR.Delete(socket);
    return false;
  }
  // A connection that completes at once goes through OnConnected immediately, which still checks
  // the socket's pending error.
  if (socket->Connect(target)) {
    socket_ = socket;
    target_ = target;
    OnConnected();
    return true;
  }
  lastError_ = Socket::GetLastError();
  // Would-block means the connection is in progress: write readiness reports completion, the
  // except event reports failure, and the timer bounds the wait at kConnectTimeoutMs; the timer is
  // registered only once and only rearmed afterwards.
  if (lastError_ == SOCKET_WOULD_BLOCK) {
    socket_ = socket;
    target_ = target;
    writeEvent_ = NQ_ALLOCATOR.New<SocketWriteEvent>(socket->GetFd());
    Dispatch::RegisterMember(*writeEvent_, this, &SocketSink::OnConnectReady);
    connectTimer_.SetInterval(kConnectTimeoutMs);
    connectTimer_.Rearm(false);
    if (connectTimer_.GetDispatch() == nullptr)
      Dispatch::RegisterMember(connectTimer_, this, &SocketSink::OnConnectTimeout);
    exceptEvent_ = NQ_ALLOCATOR.New<SocketExceptEvent>(socket->GetFd());
    Dispatch::RegisterMember(*exceptEvent_, this, &SocketSink::OnConnectError);
    return true;
  }
  TRACE_LOG(TRACE_DEBUG1, "BeginConnect - failed");
  CONNECTION_TRACE(TRACE_DEBUG1, "Outgoing Connection TO ", target, SocketErrorText(lastError_));
  // With no endpoint, OnDisconnected only signals the disconnect event; the caller then moves on
  // to the next address.
  OnDisconnected();
  NQ_ALLOCATOR.Delete(socket);
  return false;
}

// Remaining addresses are tried in order until one starts; false when every one fails at once.
bool SocketSink::ConnectNext() {
  while (!addresses_.empty()) {
    const std::string target = Address(addresses_.front());
    addresses_.pop_front();
    TRACE_LOG(TRACE_DEBUG2, " Attempting to connect to other ip address = " << target);
    if (BeginConnect(target)) return true;
  }
  return false;
}

// Both readiness events are unregistered before deletion, so the dispatch no longer calls them.
void SocketSink::DeleteAttemptEvents() {
  UnregisterEvent(writeEvent_);
  UnregisterEvent(exceptEvent_);
  NQ_ALLOCATOR.Delete(writeEvent_);
  NQ_ALLOCATOR.Delete(exceptEvent_);
  writeEvent_ = nullptr;
  exceptEvent_ = nullptr;
}

// endpoint_ is cleared before the delete, so any call back into this sink during the delete finds
// no endpoint.
void SocketSink::DeleteEndpoint() {
  if (endpoint_ == nullptr) return;
  UnregisterAll(endpoint_);
  UnregisterEvent(endpoint_->GetErrorEvent());
  SocketSourceSink* endpoint = endpoint_;
  endpoint_ = nullptr;
  NQ_ALLOCATOR.Delete(endpoint);
}

void SocketSink::OnConnected() {
  DeleteAttemptEvents();
  UnregisterEvent(&connectTimer_);
  // A writable socket does not mean success: the pending error decides. On error the next address
  // is tried, and only when none starts are the pending requests answered 410.
  const SocketError error = socket_->GetError();
  if (error != SOCKET_SUCCESS) {
    CONNECTION_TRACE(TRACE_DEBUG1, "OnConnected - Outgoing Connection TO ", target_, SocketErrorText(error));
    NQ_ALLOCATOR.Delete(socket_);
    socket_ = nullptr;
    target_.clear();
    if (!ConnectNext()) {
      AnswerAllPending(410, SocketErrorText(error));
      OnDisconnected();
    }
    return;
  }
  // The endpoint takes over the descriptor; the attempt's socket object is detached by it.
  endpoint_ = NQ_ALLOCATOR.New<SocketSourceSink>(*socket_, false, SocketSourceSink::Raw, host_);
  NQ_ALLOCATOR.Delete(socket_);
  socket_ = nullptr;
  // A failed start deletes the endpoint and answers everything pending with 410 "Unknown error".
  if (!endpoint_->Start()) {
    CONNECTION_TRACE(TRACE_DEBUG1, "Outgoing Connection TO ", target_, "Unknown error");
    DeleteEndpoint();
    target_.clear();
    AnswerAllPending(410, "Unknown error");
    OnDisconnected();
    return;
  }
  TRACE_LOG(TRACE_DEBUG1, "Connected TO " << '"' << target_ << '"');
  // The endpoint is registered as the sink for the empty Url, so forwarded requests go through it;
  // its error event reports the loss of the connection.
  Register(protocol::Url(), static_cast<Sink*>(endpoint_), false);
  Dispatch::RegisterMember(*endpoint_->GetErrorEvent(), this, &SocketSink::OnEndpointError);

  // What waited for the connection goes out in arrival order; requests cancelled meanwhile have left
  // the source table and stay behind.
  std::vector<protocol::Request*> queued;
  queued.swap(queued_);
  for (protocol::Request* request : queued)
    if (SourceTable::Find(request) != nullptr && !IsForwarded(request) && endpoint_ != nullptr)
      ForwardToEndpoint(request);
  // A second pass catches held requests that were never queued and are not yet forwarded.
  for (protocol::Request* request : SourceTable::List())
    if (!IsForwarded(request) && endpoint_ != nullptr) ForwardToEndpoint(request);
}

// The disconnect event is signalled in every case, also after a failed attempt with no endpoint;
// requests are answered only when an endpoint existed.
void SocketSink::OnDisconnected() {
  UnregisterEvent(&connectTimer_);
  if (endpoint_ != nullptr) {
    // The error text is read before the endpoint is deleted, since it comes from the endpoint.
    const std::string text = ErrorText(endpoint_->GetError());
    CONNECTION_TRACE(TRACE_DEBUG1, "OnDisconnected - Outgoing Connection TO ", target_, text);
    // The requests on the connection get the reason too, back through this filter.
    static_cast<Sink*>(endpoint_)->RespondAll(protocol::Status(410), protocol::Reason(text));
    DeleteEndpoint();
    target_.clear();
    AnswerAllPending(410, text);
  }
  disconnectEvent_.Set(true, false);
}

// Does nothing when idle. It aborts an attempt or closes the connection and answers everything
// pending with 410 and an empty reason, without signalling the disconnect event.
void SocketSink::Disconnect() {
  if (socket_ == nullptr && endpoint_ == nullptr) return;
  UnregisterEvent(&connectTimer_);
  if (socket_ != nullptr) {
    CONNECTION_TRACE(TRACE_ERROR, "Outgoing Connection TO ", target_, "Aborted");
    DeleteAttemptEvents();
    NQ_ALLOCATOR.Delete(socket_);
    socket_ = nullptr;
  } else {
    DeleteEndpoint();
    TRACE_LOG(TRACE_DEBUG1, "Outgoing Connection TO " << '"' << target_ << '"' << ": Disconnected");
  }
  target_.clear();
  AnswerAllPending(410, std::string());
}

// Shared by the timeout and the except event: the failed attempt is dropped and the next address
// tried; only when none starts are pending requests answered with this error.
void SocketSink::AttemptFailed(const std::string& error) {
  UnregisterEvent(&connectTimer_);
  DeleteAttemptEvents();
  NQ_ALLOCATOR.Delete(socket_);
  socket_ = nullptr;
  target_.clear();
  if (!ConnectNext()) {
    AnswerAllPending(410, error);
    OnDisconnected();
  }
}

// Write readiness ends the attempt either way; OnConnected tells success from failure.
void SocketSink::OnConnectReady(Dispatch&, SocketWriteEvent&) { OnConnected(); }

void SocketSink::OnConnectTimeout(Dispatch&, TimerEvent&) {
  const std::string error = SocketErrorText(SOCKET_TIMED_OUT);
  TRACE_LOG(TRACE_ERROR, "OnConnectTimeout - Outgoing Connection TO " << '"' << target_ << '"' << " : " << error
                                                                      << " ip address count = " << addresses_.size());
  AttemptFailed(error);
}

void SocketSink::OnConnectError(Dispatch&, SocketExceptEvent&) {
  std::string error = "Unknown error";
  if (socket_ != nullptr) {
    error = SocketErrorText(socket_->GetError());
    CONNECTION_TRACE(TRACE_ERROR, "OnConnectError - Outgoing Connection TO ", target_, error);
  }
  AttemptFailed(error);
}

// The error event is cleared and unregistered before OnDisconnected, so it is handled once per
// connection and OnDisconnected can delete the endpoint that owns it.
void SocketSink::OnEndpointError(Dispatch& dispatch, AsyncEvent& event) {
  event.Set(false, false);
  dispatch.Unregister(&event);
  OnDisconnected();
}

}  // namespace nq
