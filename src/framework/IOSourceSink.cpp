// IOSourceSink: the message endpoint at the local end of one byte-stream connection, a source and a sink at once.
#include "framework/IOSourceSink.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "framework/EndpointSession.h"
#include "protocol/Session.h"
#include "protocol/UrlForm.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"
#include "runtime/Text.h"
#include "runtime/Trace.h"

namespace nq {

namespace {

using Origin = EndpointSession::Origin;

// These placeholders are written into trace text in place of credential values and of bodies that
// are not text.
const char kHidden[] = "<hidden>";
const char kBinaryBody[] = "<binary data - not displayed>";

// The header fields whose values are credentials and never reach the trace.
bool IsCredentialField(const std::string& name) {
  return CompareNoCase(name, protocol::HeaderFieldNames::Nq) == 0 ||
         CompareNoCase(name, protocol::HeaderFieldNames::Authorization) == 0 ||
         CompareNoCase(name, protocol::HeaderFieldNames::ProxyAuthorization) == 0;
}

bool IsBinary(const std::string& body) {
  // Only the first 255 bytes are examined. A byte above 0x7F, or a control byte other than tab, CR
  // or LF, marks the body binary. Example: "abc\x01" is binary at its fourth byte, and an empty
  // body is never binary.
  const size_t n = std::min<size_t>(body.size(), 255);
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c > 0x7F) return true;
    if (!(c >= 0x20 && c < 0x7F) && c != ' ' && c != '\t' && c != '\r' && c != '\n') return true;
  }
  return false;
}

template <typename Message>
std::string MaskedText(Message copy) {
  // The message is taken by value, so masking credentials and binary bodies changes only the
  // printed copy, never the message being sent.
  for (auto& [name, value] : copy.fields_)
    if (IsCredentialField(name)) value = kHidden;
  if (!copy.body_.empty() && IsBinary(copy.body_)) copy.body_ = kBinaryBody;
  return copy.ToString();
}

std::string MakeName() {
  char text[32];
  // The name carries a random number from 1 to 0xFFFFFFFE, printed as ten zero-padded digits.
  std::snprintf(text, sizeof(text), "IOSourceSink<%10.10u>", RandomUniform(1, 0xFFFFFFFEu));
  return text;
}

// An absent field reads as empty text.
std::string Field(const protocol::Fields& fields, const std::string& name) { return fields.GetOr(name, std::string()); }

}  // namespace

std::ostream& ErrorText(std::ostream& out, int32_t code) {
  switch (code) {
    case NoError: return out << "No error has occurred";
    case Disconnected: return out << "Disconnected";
    case InputFailure: return out << "Input failure";
    case OutputFailure: return out << "Output failure";
    case InputTimedOut: return out << "Input timed-out";
    case OutputTimedOut: return out << "Output timed-out";
    case InputOverflowed: return out << "Input overflowed";
    case OutputOverflowed: return out << "Output overflowed";
    case UnknownError: return out << "Unknown error";
    // Codes outside the known set still give text, with the number shown.
    default: return out << "Unknown error (" << code << ")";
  }
}

std::string ErrorText(int32_t code) {
  std::ostringstream text;
  ErrorText(text, code);
  return text.str();
}

std::string IOSourceSink::DumpText(const protocol::Request& request) { return MaskedText(request); }
std::string IOSourceSink::DumpText(const protocol::Response& response) { return MaskedText(response); }

IOSourceSink::IOSourceSink() : inputTimer_(-1), outputTimer_(-1) {
  TRACE_LOG(TRACE_DEBUG3, " IOSourceSink - CREATE -> " << static_cast<const void*>(this));
  sessionId_ = protocol::SessionId().Text();
  name_ = MakeName();
  errorEvent_ = NQ_ALLOCATOR.New<AsyncEvent>();
  // A session under this endpoint's fresh id is made and bound to it during construction.
  EndpointSessions::FindOrCreate(sessionId_)->SetEndpoint(this);
}

IOSourceSink::~IOSourceSink() {
  TRACE_LOG(TRACE_DEBUG3, " IOSourceSink - DESTROY -> " << static_cast<const void*>(this));
  // StopEndpoint returns early for an endpoint that was never started, so the sessions are
  // forgotten here again. The error event is unregistered from its Dispatch before it is deleted.
  StopEndpoint();
  EndpointSessions::ForgetEndpoint(this);
  if (Dispatch* dispatch = errorEvent_->GetDispatch()) dispatch->Unregister(errorEvent_);
  NQ_ALLOCATOR.Delete(errorEvent_);
}

void IOSourceSink::SetError(int32_t code, const std::string& text) {
  error_ = code;
  errorText_ = text;
  // Setting NoError also goes through OnErrorChanged, which then clears the error event instead of
  // setting it.
  OnErrorChanged(code != NoError);
}

void IOSourceSink::OnErrorChanged(bool failed) {
  if (failed) {
    // A failure stops watching both directions, except a direction that is held.
    UnwatchInput();
    UnwatchOutput();
  }
  errorEvent_->Set(failed, false);
}

bool IOSourceSink::Start() {
  // A second Start is refused. Timers exist only for stream endpoints. Output that Send queued
  // before Start, when it was not watched, is watched now.
  if (started_) return false;
  WatchInput();
  if (IsStream()) {
    RearmTimers();
    Dispatch::RegisterMember(inputTimer_, this, &IOSourceSink::OnInputTimeout);
    Dispatch::RegisterMember(outputTimer_, this, &IOSourceSink::OnOutputTimeout);
  }
  started_ = true;
  if (!output_.empty()) WatchOutput();
  return true;
}

void IOSourceSink::Stop() { StopEndpoint(); }

void IOSourceSink::StopEndpoint() {
  TRACE_LOG(TRACE_DEBUG3, "IOSourceSink::Stop");
  if (!started_) return;
  // Buffers are emptied and watches and timers removed before the sessions and the peer's copies
  // are dropped.
  ClearInput();
  ClearOutput();
  UnwatchInput();
  if (Dispatch* dispatch = inputTimer_.GetDispatch()) dispatch->Unregister(&inputTimer_);
  UnwatchOutput();
  if (Dispatch* dispatch = outputTimer_.GetDispatch()) dispatch->Unregister(&outputTimer_);
  started_ = false;
  // The sessions go first: none may keep a request freed below or this endpoint.
  EndpointSessions::ForgetEndpoint(this);
  // The member is copied and cleared first, so any call reached from Cancel finds these requests
  // gone from copies_. A copy the source side still holds is cancelled before it is freed.
  const std::set<protocol::Request*> copies = copies_;
  copies_.clear();
  for (protocol::Request* request : copies) {
    if (Source::IsPending(request)) Source::Cancel(request);
    NQ_ALLOCATOR.Delete(request);
  }
}

uint32_t IOSourceSink::GetInputSpace() const {
  // Example: a limit of 100 with 30 bytes held gives 70, and 120 bytes held gives 0 rather than a
  // wrapped value.
  if (inputLimit_ == kNoLimit) return kNoLimit;
  return inputLimit_ > input_.size() ? inputLimit_ - static_cast<uint32_t>(input_.size()) : 0;
}

uint32_t IOSourceSink::GetOutputSpace() const {
  if (outputLimit_ == kNoLimit) return kNoLimit;
  return outputLimit_ > output_.size() ? outputLimit_ - static_cast<uint32_t>(output_.size()) : 0;
}

void IOSourceSink::ClearOutput() {
  output_.clear();
  outputOffset_ = 0;  // an offset beyond the emptied buffer would point the next write past its end
}

bool IOSourceSink::WatchInput() {
  Event* event = GetInputEvent();
  if (inputHeld_ || event == nullptr) return false;
  if (event->GetDispatch() == nullptr) Dispatch::RegisterMember(*event, this, &IOSourceSink::OnReadable);
  return true;
}

bool IOSourceSink::UnwatchInput() {
  Event* event = GetInputEvent();
  if (inputHeld_ || event == nullptr) return false;
  if (Dispatch* dispatch = event->GetDispatch()) dispatch->Unregister(event);
  return true;
}

bool IOSourceSink::WatchOutput() {
  Event* event = GetOutputEvent();
  if (outputHeld_ || event == nullptr) return false;
  if (event->GetDispatch() == nullptr) Dispatch::RegisterMember(*event, this, &IOSourceSink::OnWritable);
  return true;
}

bool IOSourceSink::UnwatchOutput() {
  Event* event = GetOutputEvent();
  if (outputHeld_ || event == nullptr) return false;
  if (Dispatch* dispatch = event->GetDispatch()) dispatch->Unregister(event);
  return true;
}

void IOSourceSink::RearmTimers() {
  inputTimer_.Rearm(false);
  outputTimer_.Rearm(false);
}

void IOSourceSink::OnReadable(Dispatch&, Event&) { ReadInput(); }

bool IOSourceSink::ReadInput() {
  if (IsInputFull()) {
    // A full buffer sets InputOverflowed, which also stops input from being watched.
    SetError(InputOverflowed, "Input buffer full");
    return false;
  }
  uint32_t n = GetInputSpace();
  // One read takes at most readSize_ bytes and never more than the space left. Example: with 70
  // bytes of space and readSize_ 4096, it reads 70.
  if (n == kNoLimit || n > readSize_) n = readSize_;
  if (scratch_.size() < readSize_) scratch_.resize(readSize_);
  const int32_t got = Read(scratch_.data(), static_cast<int32_t>(n));
  // An empty or failed read leaves the buffer and the timers untouched.
  if (got <= 0) return false;
  input_.append(reinterpret_cast<const char*>(scratch_.data()), static_cast<size_t>(got));
  RearmTimers();

  // A request is tried first: data that read as both are a request.
  while (!input_.empty() && error_ == NoError) {
    protocol::Request request;
    if (Parse(request)) {
      OnRequestRead(request);
      continue;
    }
    protocol::Response response;
    if (Parse(response)) {
      OnResponseRead(response);
      continue;
    }
    break;
  }
  // Parsing stops at the first text that is neither message, or at an error. A non-stream endpoint
  // then drops whatever stayed unparsed, while a stream keeps it for the next read.
  if (!IsStream()) ClearInput();
  return true;
}

template <typename Message>
bool IOSourceSink::ParseMessage(Message& message) {
  // Parsing starts at the beginning of the buffer. On success the consumed bytes are removed. The
  // whole buffer is cleared when the stream hit its end or failed, consumed nothing, or consumed
  // all of it. Example: 150 bytes holding a 100-byte message leave 50.
  protocol::IStream in(input_);
  if (!message.Read(in)) return false;
  if ((in.State() & (protocol::IStream::End | protocol::IStream::Fail)) != 0 || in.Position() == 0 ||
      in.Position() >= input_.size())
    input_.clear();
  else
    input_.erase(0, in.Position());
  return true;
}

bool IOSourceSink::Parse(protocol::Response& response) { return ParseMessage(response); }
bool IOSourceSink::Parse(protocol::Request& request) { return ParseMessage(request); }

template <typename Message>
bool IOSourceSink::SendMessage(const Message& message) {
  std::string text;
  {
    // The stream ends with this block, after the flush, so text is complete before Send.
    protocol::OStream out(text);
    message.Write(out);
    out.Flush();
  }
  return Send(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
}

bool IOSourceSink::Send(const protocol::Response& response) { return SendMessage(response); }
bool IOSourceSink::Send(const protocol::Request& request) { return SendMessage(request); }

bool IOSourceSink::Send(const uint8_t* data, int32_t size) {
  TRACE_LOG(TRACE_DEBUG3, " write buffer ");
  // Nothing to send counts as success.
  if (size <= 0) return true;
  // Bytes written already are dropped before the limit check, so only unwritten bytes count
  // against the limit. Example: 800 bytes held with 500 written leave 300, and with a limit of
  // 1000, 600 more then fit.
  if (outputOffset_ > 0) {
    output_.erase(0, outputOffset_);
    outputOffset_ = 0;
  }
  if (outputLimit_ != kNoLimit && output_.size() + static_cast<size_t>(size) > outputLimit_) {
    SetError(OutputOverflowed, "Output buffer full");
    return false;
  }
  output_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  // Before Start, output is only queued, and Start watches it when it finds some.
  if (!output_.empty() && started_) WatchOutput();
  RearmTimers();
  return true;
}

void IOSourceSink::OnWritable(Dispatch&, Event&) {
  if (!output_.empty()) {
    // A partial write only moves the offset. The buffer is cleared once all of it has gone out.
    const int32_t taken = Write(reinterpret_cast<const uint8_t*>(output_.data()) + outputOffset_,
                                static_cast<int32_t>(output_.size() - outputOffset_));
    if (taken > 0) {
      outputOffset_ += static_cast<uint32_t>(taken);
      if (outputOffset_ >= output_.size()) ClearOutput();
      RearmTimers();
    }
  }
  // Output is unwatched once nothing is left to write.
  if (output_.empty()) UnwatchOutput();
}

void IOSourceSink::OnInputTimeout(Dispatch& dispatch, TimerEvent& timer) {
  // The timer is unregistered first, so it fires once for this error.
  dispatch.Unregister(&timer);
  SetError(InputTimedOut, "Input timed out");
}

void IOSourceSink::OnOutputTimeout(Dispatch& dispatch, TimerEvent& timer) {
  dispatch.Unregister(&timer);
  SetError(OutputTimedOut, "Output timed out");
}

void IOSourceSink::TraceRequest(const std::string& prefix, const protocol::Request& request) const {
  // The text is built only when either trace level reaches DEBUG3. DumpText masks credentials and
  // binary bodies.
  if (TraceGetHistoryLevel() < TRACE_DEBUG3 && TraceGetVerboseLevel() < TRACE_DEBUG3) return;
  TRACE_LOG(TRACE_DEBUG3, prefix << DumpText(request));
}

void IOSourceSink::TraceResponse(const std::string& prefix, const protocol::Response& response,
                                 const protocol::Request* request) const {
  if (TraceGetHistoryLevel() < TRACE_DEBUG3 && TraceGetVerboseLevel() < TRACE_DEBUG3) return;
  std::ostringstream text;
  text << prefix << static_cast<const void*>(request);
  if (request != nullptr && request->url_.IsValid()) text << " " << request->url_.ToString();
  text << ")\r\n" << DumpText(response);
  TRACE_LOG(TRACE_DEBUG3, text.str());
}

// ---- Messages read from the peer ----

void IOSourceSink::OnResponseRead(protocol::Response& response) {
  // 1xx answers are updates, 3xx answers are redirects, and anything else is final.
  if (response.status_.IsInformational())
    ReceiveUpdate(response);
  else if (response.status_.IsRedirect())
    ReceiveRedirect(response);
  else
    ReceiveResponse(response);
}

void IOSourceSink::OnRequestRead(protocol::Request& request) {
  // A request over ssl transport is marked secure, and a chunked Transfer-Encoding field is
  // removed from the request passed on.
  if (GetTransport() == "ssl") request.secure_ = true;
  request.receiver_ = this;
  std::string encoding;
  if (request.fields_.Get(protocol::HeaderFieldNames::TransferEncoding, encoding) && encoding == "chunked")
    request.fields_.Remove(protocol::HeaderFieldNames::TransferEncoding);
  // A CANCEL is handled before any session look-up.
  if (request.method_.Equals(protocol::Methods::CANCEL)) {
    ReceiveCancel(request);
    return;
  }
  // A request repeating the CSeq of one the peer still has pending in its session is that
  // request's keepalive. Find never makes a session for it.
  const EndpointSession* session = EndpointSessions::Find(this, request.fields_);
  if (session != nullptr &&
      session->FindPending(Origin::Peer, Field(request.fields_, protocol::HeaderFieldNames::CSeq)) != nullptr)
    ReceiveKeepalive(request);
  else
    ReceiveRequest(request);
}

void IOSourceSink::ReceiveRequest(protocol::Request& request) {
  // The heap copy is what local sinks see. copies_ owns it until it is answered, cancelled, or the
  // endpoint stops.
  auto* copy = NQ_ALLOCATOR.New<protocol::Request>(request);
  copy->secure_ = request.secure_;
  copy->receiver_ = request.receiver_;
  std::string remote;
  TraceRequest(GetRemoteAddress(remote) ? "Received REQUEST from " + remote : "Received local REQUEST", *copy);

  // The refusal is prepared from the copy, which is then freed. On these paths the copy never
  // enters copies_ or a session.
  auto refuse = [this, copy](int status, const std::string& reason) {
    protocol::Response refusal(copy->version_, protocol::Status(status));
    if (!reason.empty()) refusal.reason_ = protocol::Reason(reason);
    refusal.Prepare(*copy);
    NQ_ALLOCATOR.Delete(copy);
    Send(refusal);
  };

  // A peer never reaches local files or programs through this connection.
  const std::string scheme = ToLower(copy->url_.Scheme());
  if (scheme == protocol::Schemes::file || scheme == protocol::Schemes::web || scheme == protocol::Schemes::cgi) {
    TRACE_LOG(TRACE_INFO, "Rejecting request " << static_cast<const void*>(copy));
    refuse(403, std::string());
    return;
  }

  // Each "Channel" value the peer names may make a session on this connection: a bounded number of them.
  EndpointSession* session = EndpointSessions::Get(this, copy->fields_, kMaxPeerSessions);
  if (session == nullptr) {
    TRACE_LOG(TRACE_WARNING, "Refusing request " << static_cast<const void*>(copy) << ": " << kMaxPeerSessions
                                                 << " sessions on this connection already");
    refuse(503, "Too many sessions on this connection");
    return;
  }
  // A POST whose query names a "method" is handled as that method.
  if (copy->method_.Equals(protocol::Methods::POST)) {
    const std::string method = protocol::UrlFormData(copy->url_.GetQuery()).Get("method", std::string());
    if (!method.empty()) copy->method_ = protocol::Method(method);
  }

  using namespace protocol::HeaderFieldNames;
  // Each connection fact is set under its Remote- or Local- name, replacing any value the peer
  // sent, and under its twin name only when the peer sent none. Facts the transport cannot give,
  // or gives as empty, are skipped.
  auto add = [copy](bool given, const std::string& text, const std::string& set, const std::string& twin) {
    if (!given || text.empty()) return;
    copy->fields_.Set(set, text, true);
    if (!copy->fields_.Has(twin)) copy->fields_.Set(twin, text, false);
  };
  std::string text;
  add(GetRemoteHost(text), text, "Remote-Host", "Client-Host");
  add(GetRemoteAddress(text), text, "Remote-Addr", "Client-Addr");
  add(GetRemotePort(text), text, "Remote-Port", "Client-Port");
  add(GetLocalHost(text), text, "Local-Host", "Server-Host");
  add(GetLocalAddress(text), text, "Local-Addr", "Server-Addr");
  add(GetLocalPort(text), text, "Local-Port", "Server-Port");
  const std::string path = copy->url_.GetPath().ToString();
  copy->fields_.Set("Local-Path", path, true);
  if (!copy->fields_.Has("Server-Path")) copy->fields_.Set("Server-Path", path, false);

  // An absolute URL from the peer becomes a path-only URL, and its authority moves into the Host
  // field.
  if (!copy->url_.Authority().empty()) {
    copy->fields_.Set(Host, copy->url_.Authority(), true);
    copy->url_.SetNetworkType(std::string());
    copy->url_.SetAuthority(std::string());
    copy->url_.SetScheme(std::string());
  }

  const std::string cseq = Field(copy->fields_, CSeq);
  if (!session->AddPending(Origin::Peer, cseq, copy)) {
    // A request under the CSeq of one still pending is that one's keepalive, told apart before; this is
    // a guard, so that an entry never stands for two requests.
    TRACE_LOG(TRACE_WARNING, "Refusing request " << static_cast<const void*>(copy) << ": CSeq " << cseq
                                                 << " pending already");
    refuse(400, "CSeq in use");
    return;
  }
  // The copy is marked as owned before Reissue, because FinishPeerRequest frees only copies it
  // finds in copies_.
  copies_.insert(copy);
  // The local answer may arrive inside this call: the session entry is made before.
  Source::Reissue(copy);
}

void IOSourceSink::ReceiveKeepalive(protocol::Request& request) {
  TRACE_LOG(TRACE_DEBUG3, "Received keepalive:" << DumpText(request));
  EndpointSession* session = EndpointSessions::Find(this, request.fields_);
  protocol::Request* pending =
      session != nullptr ? session->FindPending(Origin::Peer, Field(request.fields_, protocol::HeaderFieldNames::CSeq))
                         : nullptr;
  // Only a request still owned here is kept alive; one already answered is gone from copies_.
  if (pending != nullptr && copies_.count(pending) != 0)
    Source::Keepalive(pending);
  else
    TRACE_LOG(TRACE_DEBUG1, "Discarding keepalive (request not found)");
}

void IOSourceSink::ReceiveCancel(protocol::Request& request) {
  TRACE_LOG(TRACE_DEBUG3, "Received cancellation:" << DumpText(request));
  EndpointSession* session = EndpointSessions::Find(this, request.fields_);
  const std::string cseq = Field(request.fields_, protocol::HeaderFieldNames::CSeq);
  // Only a request the peer itself sent can be cancelled by it: the local sources' requests are in the
  // other table.
  protocol::Request* pending = session != nullptr ? session->FindPending(Origin::Peer, cseq) : nullptr;
  if (pending == nullptr || copies_.count(pending) == 0) {
    TRACE_LOG(TRACE_DEBUG1, "Discarding cancellation (request not found)");
    return;
  }
  // The copy leaves copies_ and its session entry, is cancelled when the source side still holds
  // it, and is then freed.
  copies_.erase(pending);
  session->RemovePending(Origin::Peer, cseq);
  if (Source::IsPending(pending)) Source::Cancel(pending);
  NQ_ALLOCATOR.Delete(pending);
}

// ---- Local answers to the peer's requests ----

void IOSourceSink::FinishPeerRequest(protocol::Request* request) {
  // The session may have timed out meanwhile; it is not made again for an entry already gone.
  EndpointSession* session = EndpointSessions::Find(this, request->fields_);
  std::string cseq;
  // Both the session entry and the owned copy are removed. A request not found in copies_ is left
  // alone.
  if (session != nullptr && session->FindCSeq(Origin::Peer, request, cseq)) session->RemovePending(Origin::Peer, cseq);
  if (copies_.erase(request) != 0) NQ_ALLOCATOR.Delete(request);
}

void IOSourceSink::OnRedirect(protocol::Request* request, const protocol::Url& newUrl) {
  protocol::Url target = newUrl;
  // A Location without a host takes the request's Host. One without a scheme takes it from the
  // protocol: HTTP gives http, RTSP gives rtsp, anything else gives nq.
  if (target.Authority().empty()) target.SetAuthority(Field(request->fields_, protocol::HeaderFieldNames::Host));
  if (target.Scheme().empty()) {
    const std::string& version = request->version_.Name();
    target.SetScheme(version == "HTTP" ? protocol::Schemes::http
                     : version == "RTSP" ? protocol::Schemes::rtsp
                                         : protocol::Schemes::nq);
  }
  TRACE_LOG(TRACE_DEBUG3, "Redirecting request " << static_cast<const void*>(request) << DumpText(*request));
  protocol::Response response(request->version_, protocol::Status(301));
  response.fields_.Set(protocol::HeaderFieldNames::Location, target.ToString(), true);
  // Every Set-Cookie value on the request is carried onto the 301 as a field of its own.
  for (const std::string& cookie : request->fields_.GetAll(protocol::HeaderFieldNames::SetCookie))
    response.fields_.Set(protocol::HeaderFieldNames::SetCookie, cookie, false);
  response.Prepare(*request);
  Send(response);
  // The redirect is final for the peer, so the request is finished and freed once it is sent.
  FinishPeerRequest(request);
}

void IOSourceSink::OnUpdate(protocol::Request* request, protocol::Response* response) {
  // An update keeps the request open, and a null update is ignored.
  if (response == nullptr) return;
  TRACE_LOG(TRACE_DEBUG3, "Updating request " << static_cast<const void*>(request) << DumpText(*response));
  Send(*response);
}

void IOSourceSink::OnResponse(protocol::Request* request, protocol::Response* response) {
  // A null response sends nothing to the peer, but the request is still finished and freed.
  if (response != nullptr) {
    std::string remote;
    GetRemoteAddress(remote);
    TraceResponse("RESPONDING to " + remote + " ", *response, request);
    Send(*response);
  }
  FinishPeerRequest(request);
}

// ---- Local requests to the peer ----

void IOSourceSink::OnRequest(Source*, protocol::Request* request) {
  using namespace protocol::HeaderFieldNames;
  // The peer is sent a copy carrying its own CSeq. The session entry holds the source's request,
  // which is left unmodified.
  protocol::Request copy(*request);
  // An empty URL is sent as "/".
  if (request->url_.ToString().empty()) {
    protocol::Path root;
    root.FromString("/");
    copy.url_.SetPath(root);
  }
  std::string address, port;
  const bool hasAddress = GetRemoteAddress(address) && GetRemotePort(port);
  // An HTTP request without Host gets the peer's address and port, when both are known.
  if (copy.version_.Name() == "HTTP" && !request->fields_.Has(Host) && hasAddress)
    copy.fields_.Set(Host, address + ":" + port, true);
  // An RTSP request gets an absolute rtsp URL, with its authority taken from Host or else from the
  // peer's address.
  if (copy.version_.Name() == "RTSP" && copy.url_.Authority().empty()) {
    copy.url_.SetScheme(protocol::Schemes::rtsp);
    std::string host;
    if (copy.fields_.Get(Host, host))
      copy.url_.SetAuthority(host);
    else if (hasAddress)
      copy.url_.SetAuthority(address + ":" + port);
  }
  // No session limit is passed here, so local requests are not bounded by the limit on the peer's
  // sessions.
  EndpointSession* session = EndpointSessions::Get(this, copy.fields_);
  // Numbered for the whole life of the connection, never again from 1: a late answer to an earlier
  // request cannot be taken for a later one.
  const std::string cseq = std::to_string(nextCSeq_++);
  copy.fields_.Set(CSeq, cseq, true);
  if (!session->AddPending(Origin::Local, cseq, request)) {
    // Never sent: an answer under that CSeq would be taken for the other request's.
    TRACE_LOG(TRACE_WARNING, "Not sending request " << static_cast<const void*>(request) << ": CSeq " << cseq
                                                    << " pending already");
    protocol::Response failure(request->version_, protocol::Status(500), protocol::Reason(std::string("CSeq in use")));
    Sink::Respond(request, &failure);
    return;
  }
  TraceRequest("Sending request", copy);
  Send(copy);
}

void IOSourceSink::OnKeepalive(Source*, protocol::Request* request) {
  protocol::Request copy(*request);
  // When the request's entry is not found, the keepalive goes out with an empty CSeq.
  std::string cseq;
  if (const EndpointSession* session = EndpointSessions::Find(this, request->fields_))
    session->FindCSeq(Origin::Local, request, cseq);
  copy.fields_.Set(protocol::HeaderFieldNames::CSeq, cseq, true);
  TRACE_LOG(TRACE_DEBUG3, "Sending keepalive for request " << static_cast<const void*>(request) << DumpText(copy));
  Send(copy);
}

void IOSourceSink::OnCancel(Source*, protocol::Request* request) {
  using namespace protocol::HeaderFieldNames;
  EndpointSession* session = EndpointSessions::Find(this, request->fields_);
  std::string cseq;
  // The peer may answer the request (or the CANCEL, under the same CSeq) still: such an answer is known
  // for what it is when it comes.
  if (session != nullptr && session->FindCSeq(Origin::Local, request, cseq)) session->Withdraw(cseq);
  // The CANCEL carries the withdrawn CSeq and copies only Call-ID, To and From from the request.
  protocol::Request cancel(protocol::Methods::CANCEL, request->url_, request->version_);
  cancel.fields_.Set(CSeq, cseq, true);
  for (const std::string* name : {&CallID, &To, &From}) {
    std::string value;
    if (request->fields_.Get(*name, value)) cancel.fields_.Set(*name, value, true);
  }
  TRACE_LOG(TRACE_DEBUG3, "Canceling request " << static_cast<const void*>(request) << DumpText(cancel));
  Send(cancel);
}

// ---- The peer's answers to local requests ----

namespace {

// The local request pending under the answer's CSeq, when it is one this endpoint sent out.
protocol::Request* FindSent(EndpointSession* session, const std::string& cseq, const SourceTable& sent) {
  // An answer matches only when its CSeq names a local entry and that request is still in this
  // endpoint's source table.
  if (session == nullptr) return nullptr;
  protocol::Request* request = session->FindPending(Origin::Local, cseq);
  return request != nullptr && sent.Find(request) != nullptr ? request : nullptr;
}

}  // namespace

void IOSourceSink::ReceiveRedirect(protocol::Response& response) {
  TRACE_LOG(TRACE_DEBUG3, "Received redirect:" << DumpText(response));
  const std::string cseq = Field(response.fields_, protocol::HeaderFieldNames::CSeq);
  EndpointSession* session = EndpointSessions::Find(this, response.fields_);
  protocol::Request* request = FindSent(session, cseq, *this);
  if (request == nullptr) {
    TRACE_LOG(TRACE_DEBUG1, "Discarding redirect (request not found)");
    return;
  }
  // The entry is removed before the target is checked, so each path below ends the request with
  // either a redirect or a final answer.
  session->RemovePending(Origin::Local, cseq);
  protocol::Url target(Field(response.fields_, protocol::HeaderFieldNames::Location));
  if (!target.IsValid()) {
    // The source would otherwise hear nothing more: the redirect itself becomes its final answer.
    TRACE_LOG(TRACE_DEBUG1, "Discarding redirect (invalid \"Location\" field)");
    protocol::Response answer(response);
    Sink::Respond(request, &answer);
    return;
  }
  auto refuse = [this, request](const std::string& reason) {
    protocol::Response refusal(request->version_, protocol::Status(502), protocol::Reason(reason));
    refusal.Prepare(*request);
    Sink::Respond(request, &refusal);
  };
  // A peer may send a request on to another bridge, never into this process: a redirect to a local file,
  // page or program would hand the request, credentials included, to the node's local sinks.
  if (ToLower(target.Scheme()) != protocol::Schemes::rtsp || target.Authority().empty()) {
    TRACE_LOG(TRACE_WARNING, "Refusing redirect to " << target.Scheme() << ": (only rtsp to a host is followed)");
    refuse("Redirect refused");
    return;
  }
  if (target.IsPortOutOfRange()) {
    // The socket layer would cut the number to 16 bits and connect to another port.
    std::string port;
    target.GetPort(port);
    TRACE_LOG(TRACE_WARNING, "Refusing redirect to port " << port << ": above 65535");
    refuse("Redirect refused: invalid port " + port + " (above 65535)");
    return;
  }
  // Only an rtsp URL with a host and a port in range reaches the source as a redirect.
  Sink::Redirect(request, target);
}

void IOSourceSink::ReceiveUpdate(protocol::Response& response) {
  TRACE_LOG(TRACE_DEBUG3, "Received update:" << DumpText(response));
  const std::string cseq = Field(response.fields_, protocol::HeaderFieldNames::CSeq);
  protocol::Request* request = FindSent(EndpointSessions::Find(this, response.fields_), cseq, *this);
  if (request == nullptr) {
    TRACE_LOG(TRACE_DEBUG1, "Discarding update (request not found)");
    return;
  }
  // The request stays pending. The peer's CSeq is replaced by the request's own, or removed when
  // the request had none.
  protocol::Response update(response);
  std::string own;
  if (request->fields_.Get(protocol::HeaderFieldNames::CSeq, own))
    update.fields_.Set(protocol::HeaderFieldNames::CSeq, own, true);
  else
    update.fields_.Remove(protocol::HeaderFieldNames::CSeq);
  Sink::Update(request, &update);
}

void IOSourceSink::ReceiveResponse(protocol::Response& response) {
  using namespace protocol::HeaderFieldNames;
  std::string cseq = Field(response.fields_, CSeq);
  // An answer never makes a session: one to nothing sent through this connection is dropped below.
  EndpointSession* session = EndpointSessions::Find(this, response.fields_);
  if (cseq.empty() && session != nullptr) {
    // An answer without CSeq belongs to the only request in flight, when there is one.
    const std::set<protocol::Request*> sent = SourceTable::List();
    if (sent.size() == 1) session->FindCSeq(Origin::Local, *sent.begin(), cseq);
  }
  protocol::Request* request = FindSent(session, cseq, *this);
  if (request == nullptr) {
    TraceResponse("Received RESPONSE( for REQUEST ", response, nullptr);
    // TakeWithdrawn may free the session, so the session is not used after it.
    if (session != nullptr && session->TakeWithdrawn(cseq))
      TRACE_LOG(TRACE_DEBUG1, "Discarding response to a withdrawn request");
    else
      TRACE_LOG(TRACE_DEBUG1, "Discarding response (request not found)");
    return;
  }
  session->RemovePending(Origin::Local, cseq);
  protocol::Response answer(response);
  // The peer's Connection field is compared in upper case, so "close" in any case stops the
  // endpoint.
  const bool close = ToUpper(Field(response.fields_, Connection)) == "CLOSE";
  TraceResponse("Received RESPONSE( for REQUEST ", response, request);
  // An HTTP/1.0 answer without Connection is marked Close for the source, and answers to POST are
  // marked no-cache.
  if (response.version_.Equals(protocol::Versions::HTTP10) && !response.fields_.Has(Connection))
    answer.fields_.Set(Connection, "Close", true);
  if (request->method_.Equals(protocol::Methods::POST)) answer.fields_.Set(CacheControl, "no-cache", true);
  std::string own;
  // The source sees its own CSeq, not the one used on this connection.
  if (request->fields_.Get(CSeq, own) && !own.empty()) answer.fields_.Set(CSeq, own, true);
  Sink::Respond(request, &answer);
  // The endpoint stops only after the source has its answer.
  if (close) {
    TRACE_LOG(TRACE_DEBUG3, " Stopping connection ");
    Stop();
  }
}

}  // namespace nq
