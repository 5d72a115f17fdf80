// nq::BridgeSource and nq::AudioBridgeSource: the control session with the audio bridge.
#include "framework/BridgeSource.h"

#include <sstream>

#include "framework/SocketSink.h"

#include "protocol/Session.h"
#include "protocol/Vocabulary.h"
#include "runtime/Allocator.h"
#include "runtime/Dispatch.h"
#include "runtime/Socket.h"
#include "runtime/Trace.h"

namespace nq {

using protocol::Response;
using protocol::Url;
namespace Methods = protocol::Methods;
namespace Fields = protocol::HeaderFieldNames;

namespace {

// The status a SETUP reply that names no usable transport leaves on the source.
constexpr int kNoUsableTransportStatus = 461;
// The same text goes to the trace and, as the reason, to the status that a SETUP reply with no
// usable transport sets on the source.
const char kNoUsableTransport[] = "No usable transport in SETUP reply";

// Characters that would end a body line or a header value early.
bool HasControlCharacters(const std::string& text) {
  // Bytes are read as unsigned so that characters of 0x80 and above count as allowed rather than
  // as negative values below 0x20; only 0x00 to 0x1F and DEL are refused, which covers CR, LF and
  // tab.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// A missing answer reads as status -1, so the failure handlers still get a status when a request
// ended without a response.
protocol::Status StatusOf(const Response* response) {
  return response != nullptr ? response->status_ : protocol::Status(-1);
}

protocol::Reason ReasonOf(const Response* response) {
  return response != nullptr ? response->reason_ : protocol::Reason(std::string());
}

// The first name and value of a text/parameters body; empty when it holds none.
protocol::TextParameters::Pair FirstParameter(const Response* response) {
  // Only the first pair of the body is reported; a missing response or a body with no pairs gives
  // a default-constructed pair.
  protocol::TextParameters parameters;
  if (response != nullptr) parameters.FromString(response->body_);
  return parameters.pairs_.empty() ? protocol::TextParameters::Pair() : parameters.pairs_.front();
}

}  // namespace

BridgeSource::BridgeSource() = default;

BridgeSource::~BridgeSource() {
  // localOnly clears the session state without sending TEARDOWN; when the session was never set up
  // this returns at once and clears nothing.
  Teardown(true);
  // What is still in flight (a SETUP, for one) is withdrawn here, while this object can still free it.
  CancelAll();
  while (!ownRequests_.empty()) FreeRequest(*ownRequests_.begin());
  // Teardown returns early when not set up, so the timer is unregistered here whatever the session
  // state was.
  StopKeepalive();
}

bool BridgeSource::IsSuccess(const Response* response) {
  return response != nullptr && response->status_.IsSuccess();
}

protocol::Request* BridgeSource::NewRequest(const protocol::Method& method) {
  // A SETUP is built with a default-constructed version and no Session field, since no session
  // exists yet; every other method is stamped RTSP and carries sessionId_, which is empty until a
  // SETUP succeeds.
  const bool setup = method == Methods::SETUP;
  auto* request =
      NQ_ALLOCATOR.New<protocol::Request>(method, targetUrl_, setup ? protocol::Version() : protocol::Versions::RTSP);
  if (!setup) request->fields_.Set(Fields::Session, sessionId_, true);
  // Membership in ownRequests_ is what OnResponse routes on and what FreeRequest checks before
  // deleting.
  ownRequests_.insert(request);
  return request;
}

void BridgeSource::FreeRequest(protocol::Request* request) {
  // Out of the set first: destroying a pending request cancels it, and Cancel frees own requests.
  if (ownRequests_.erase(request) == 0) return;
  NQ_ALLOCATOR.Delete(request);
}

bool BridgeSource::Send(protocol::Request* request, int timeoutSeconds) {
  // -1 becomes kRequestTimeoutSeconds (10 s); other values pass through, e.g. Ping passes
  // pingTimeoutSeconds_, 60 by default.
  const bool result = Source::Request(request, timeoutSeconds == -1 ? kRequestTimeoutSeconds : timeoutSeconds);
  // In synchronous mode the request is freed here once Source::Request returns; in asynchronous
  // mode OnResponse frees it after the final answer, so each own request is freed once.
  if (!IsAsynchronous()) FreeRequest(request);
  return result;
}

bool BridgeSource::Cancel(protocol::Request* request) {
  // FreeRequest ignores requests this source did not make, so only own requests are freed after
  // cancelling.
  const bool result = Source::Cancel(request);
  FreeRequest(request);
  return result;
}

bool BridgeSource::Setup(const Url& url, const LocalPorts* udp, const LocalPorts* tcp, const std::string& credential,
                         bool singleport, const Headers& extra) {
  // A connect starts afresh: redirects an earlier bridge gave steer none of its requests.
  GetRedirects().Clear();
  // Set before NewRequest, which builds the request with targetUrl_.
  targetUrl_ = url;
  protocol::Request* request = NewRequest(Methods::SETUP);
  const std::string descriptor = MakeBridgeDescriptor(credential);
  // An empty descriptor, from an empty credential or one that cannot be written, sends SETUP
  // without an "Nq" field.
  if (!descriptor.empty()) request->fields_.Set(Fields::Nq, descriptor, true);
  TRACE_LOG(TRACE_DEBUG3, " udp singleport = " << (singleport ? "true" : "false"));
  if (singleport) request->fields_.Set(Fields::UdpSingleport, "true", true);
  const std::string offer = WriteTransportOffer(udp, tcp, singleport);
  // With neither port set the offer is empty and the SETUP goes out with no Transport field.
  if (!offer.empty()) request->fields_.Set(Fields::Transport, offer, true);
  // The extra fields are set last with replacement, so one named like "Nq" or "Transport"
  // overrides the value set above.
  for (const auto& [name, value] : extra) request->fields_.Set(name, value, true);
  // OnSetupResponse reads udpPorts_.set and tcpPorts_.set to decide which kinds of reply entries
  // to take; a null pointer stores a default-constructed LocalPorts.
  udpPorts_ = udp != nullptr ? *udp : LocalPorts();
  tcpPorts_ = tcp != nullptr ? *tcp : LocalPorts();
  // Cleared before sending so that a waiter sees only the outcome of this SETUP.
  setupDone_.Set(false, false);
  teardownDone_.Set(false, false);
  const bool sent = Send(request, -1);
  // A reply without a usable transport arrives as a success but leaves the session down.
  return IsAsynchronous() ? sent : sent && setUp_;
}

bool BridgeSource::ParseAddress(const Url& url, const std::string& localAddress, const std::string& credential,
                                bool singleport, const Headers& extra) {
  std::string host;
  uint16_t port = 0;
  int family = 0, type = 0, protocol = 0;
  // A text that yields no host, port and socket type fails here, before any request is made.
  if (!Socket::GetParameterInfo(localAddress, host, port, family, type, protocol)) return false;
  LocalPorts ports;
  ports.host = host;
  ports.dataPort = port;
  // The control port is the data port plus one, e.g. 46000 gives 46001.
  ports.ctrlPort = port + 1;
  ports.set = true;
  // A stream socket is offered as TCP and a datagram socket as UDP; any other type returns false
  // without sending.
  if (type == SOCKET_TYPE_STREAM) return Setup(url, nullptr, &ports, credential, singleport, extra);
  if (type == SOCKET_TYPE_DATAGRAM) return Setup(url, &ports, nullptr, credential, singleport, extra);
  return false;
}

bool BridgeSource::Teardown(bool localOnly) {
  if (!setUp_) return true;
  // Pending requests are cancelled first so that none of their answers is handled against the
  // state cleared below.
  CancelAll();
  // Made before sessionId_ and targetUrl_ are cleared, because NewRequest copies both into the
  // TEARDOWN.
  protocol::Request* request = NewRequest(Methods::TEARDOWN);
  targetUrl_ = Url();
  tcpLocator_.clear();
  udpLocator_.clear();
  sessionId_.clear();
  singlePortGranted_ = false;
  setUp_.store(false);
  playing_ = recording_ = paused_ = false;
  for (AsyncEvent* event : {&setupDone_, &teardownDone_, &playDone_, &recordDone_, &pauseDone_, &setParameterDone_,
                            &getParameterDone_, &pingDone_})
    event->Set(false, false);
  StopKeepalive();
  // Clearing the kept parameters and calling OnParametersChanged lets a subclass recompute what it
  // derives from them, e.g. the repeat mode of AudioBridgeSource becomes false.
  parameters_.clear();
  OnParametersChanged();
  // A local teardown frees the unsent request and signals teardownDone_ at once.
  if (localOnly) {
    FreeRequest(request);
    teardownDone_.Set(true, false);
    return true;
  }
  return Send(request, -1);
}

bool BridgeSource::Play() {
  protocol::Request* request = NewRequest(Methods::PLAY);
  // Each request clears its done event before sending, so the event reflects only the latest
  // request of that kind.
  playDone_.Set(false, false);
  return Send(request, -1);
}

bool BridgeSource::Record() {
  protocol::Request* request = NewRequest(Methods::RECORD);
  recordDone_.Set(false, false);
  return Send(request, -1);
}

bool BridgeSource::Pause() {
  protocol::Request* request = NewRequest(Methods::PAUSE);
  pauseDone_.Set(false, false);
  return Send(request, -1);
}

bool BridgeSource::SetParameter(const std::string& name, const std::string& value) {
  // An empty name is refused as well; an empty value is allowed.
  if (name.empty() || HasControlCharacters(name) || HasControlCharacters(value)) {
    // A line end would add lines of its own to the body the bridge reads.
    TRACE_LOG(TRACE_WARNING, "Refused parameter with control characters");
    return false;
  }
  protocol::Request* request = NewRequest(Methods::SET_PARAMETER);
  request->fields_.Set(Fields::ContentType, protocol::MediaTypes::TextParameters.ToString(), true);
  request->body_ = protocol::TextParameters(name, value).ToString();
  setParameterDone_.Set(false, false);
  // The value is kept before the bridge answers and stays kept when the bridge refuses, since the
  // failure handler only sets the status.
  parameters_[name] = value;
  OnParametersChanged();
  return Send(request, -1);
}

std::string BridgeSource::GetParameter(const std::string& name) {
  std::string value;
  // A name with no kept value leaves value empty.
  GetParameter(name, value);
  return value;
}

bool BridgeSource::GetParameter(const std::string& name, std::string& value) {
  protocol::Fields fields;
  return GetParameter(name, value, fields, false);
}

bool BridgeSource::GetParameter(const std::string& name, std::string& value, protocol::Fields& fields, bool refresh) {
  if (refresh) {
    // Only the name goes into the body, so only the name is checked here.
    if (name.empty() || HasControlCharacters(name)) return false;
    protocol::Request* request = NewRequest(Methods::GET_PARAMETER);
    const std::string parameters = protocol::MediaTypes::TextParameters.ToString();
    request->fields_.Set(Fields::ContentType, parameters, true);
    request->fields_.Set(Fields::Accept, parameters, true);
    // The body is the bare name ended by CR LF, e.g. "repeat_mode\r\n".
    request->body_ = name + "\r\n";
    getParameterDone_.Set(false, false);
    if (!Send(request, -1)) return false;
  }
  // Without refresh these are the header fields of the last successful GET_PARAMETER answer,
  // however old.
  fields = parameterFields_;
  const auto found = parameters_.find(name);
  // The lookup is in the local store, which OnParameterGot updates with the first pair of a
  // successful answer.
  if (found == parameters_.end()) return false;
  value = found->second;
  return true;
}

bool BridgeSource::Ping() {
  protocol::Request* request = NewRequest(Methods::PING);
  pingDone_.Set(false, false);
  return Send(request, pingTimeoutSeconds_);
}

// The interval is kept in milliseconds: 30 s becomes 30000.
void BridgeSource::SetKeepaliveInterval(int seconds) { keepaliveTimer_.SetInterval(seconds * 1000); }

// Integer division drops a part second, e.g. 1500 ms reads as 1.
int BridgeSource::GetKeepaliveInterval() const { return keepaliveTimer_.GetInterval() / 1000; }

void BridgeSource::StartKeepalive() {
  // Unregistering first keeps a timer that is already registered from being registered twice.
  Dispatch::Instance()->Unregister(&keepaliveTimer_);
  keepaliveTimer_.Rearm(false);
  Dispatch::RegisterMember(keepaliveTimer_, this, &BridgeSource::OnKeepaliveTimer);
}

void BridgeSource::StopKeepalive() {
  Dispatch* dispatch = keepaliveTimer_.GetDispatch();
  // A timer that is not registered has no dispatch, and nothing is done.
  if (dispatch != nullptr) dispatch->Unregister(&keepaliveTimer_);
}

void BridgeSource::OnKeepaliveTimer(Dispatch& dispatch, TimerEvent& timer) {
  // The timer is one-shot per use: it unregisters itself, and OnPingResponse re-arms it, so the
  // next ping is timed from the answer to this one.
  dispatch.Unregister(&timer);
  Ping();
}

void BridgeSource::OnResponse(protocol::Request* request, Response* response) {
  // Requests this source did not make are handed to Source unchanged.
  if (ownRequests_.count(request) == 0) {
    Source::OnResponse(request, response);
    return;
  }
  const protocol::Method& method = request->method_;
  if (method == Methods::SETUP)
    OnSetupResponse(response);
  else if (method == Methods::TEARDOWN)
    OnTeardownResponse(response);
  else if (method == Methods::PLAY)
    OnPlayResponse(response);
  else if (method == Methods::RECORD)
    OnRecordResponse(response);
  else if (method == Methods::PAUSE)
    OnPauseResponse(response);
  else if (method == Methods::SET_PARAMETER)
    OnSetParameterResponse(response);
  else if (method == Methods::GET_PARAMETER)
    OnGetParameterResponse(response);
  else if (method == Methods::PING)
    OnPingResponse(response);
  else
    Source::OnResponse(request, response);
  // In synchronous mode Send frees the request instead.
  if (IsAsynchronous()) FreeRequest(request);
}

void BridgeSource::OnSetupResponse(Response* response) {
  if (!IsSuccess(response)) {
    OnSetupFailed(StatusOf(response), ReasonOf(response));
    return;
  }
  // The proxy of SocketSink, when set, replaces the host of every locator.
  const SetupReply reply =
      ReadSetupReply(response->fields_.GetOr(Fields::Session, std::string()),
                     response->fields_.GetOr(Fields::Transport, std::string()), udpPorts_.set, tcpPorts_.set,
                     targetUrl_, SocketSink::Proxy);
  // A success status without a usable locator is handled as a failure with status 461, so setUp_
  // stays false and Setup returns false in synchronous mode.
  if (!reply.HasTransport()) {
    TRACE_LOG(TRACE_WARNING, kNoUsableTransport);
    OnSetupFailed(protocol::Status(kNoUsableTransportStatus), protocol::Reason(std::string(kNoUsableTransport)));
    return;
  }
  SetTransportLocators(reply);
}

void BridgeSource::SetTransportLocators(const SetupReply& reply) {
  // Only non-empty locators overwrite, so a kind the reply did not name keeps its previous value,
  // which Teardown cleared.
  if (!reply.tcpLocator.empty()) {
    tcpLocator_ = reply.tcpLocator;
    TRACE_LOG(TRACE_DEBUG3, " TCP host = " << tcpLocator_);
  }
  if (!reply.udpLocator.empty()) {
    udpLocator_ = reply.udpLocator;
    TRACE_LOG(TRACE_DEBUG3, " UDP host = " << udpLocator_);
  }
  singlePortGranted_ = reply.singlePortGranted;
  sessionId_ = reply.sessionId;
  // setUp_ is set before setupDone_ is signalled, so a waiter woken by the event sees IsSetUp
  // true.
  setUp_.store(true);
  setupDone_.Set(true, false);
  StartKeepalive();
}

void BridgeSource::OnTeardownResponse(Response* response) {
  if (IsSuccess(response))
    OnTeardownDone();
  else
    OnTeardownFailed(StatusOf(response), ReasonOf(response));
}

void BridgeSource::OnPlayResponse(Response* response) {
  if (IsSuccess(response))
    OnPlayDone();
  else
    OnPlayFailed(StatusOf(response), ReasonOf(response));
}

void BridgeSource::OnRecordResponse(Response* response) {
  if (IsSuccess(response))
    OnRecordDone();
  else
    OnRecordFailed(StatusOf(response), ReasonOf(response));
}

void BridgeSource::OnPauseResponse(Response* response) {
  if (IsSuccess(response))
    OnPauseDone();
  else
    OnPauseFailed(StatusOf(response), ReasonOf(response));
}

void BridgeSource::OnSetParameterResponse(Response* response) {
  if (IsSuccess(response)) {
    // The name and value come from the reply body, which may hold no pair; the value stored by
    // SetParameter is not touched here.
    const auto [name, value] = FirstParameter(response);
    OnParameterSet(name, value);
  } else {
    OnSetParameterFailed(StatusOf(response), ReasonOf(response));
  }
}

void BridgeSource::OnGetParameterResponse(Response* response) {
  if (IsSuccess(response)) {
    // Header fields are kept only from a successful answer.
    parameterFields_ = response->fields_;
    const auto [name, value] = FirstParameter(response);
    OnParameterGot(name, value);
  } else {
    OnGetParameterFailed(StatusOf(response), ReasonOf(response));
  }
}

void BridgeSource::OnPingResponse(Response* response) {
  if (IsSuccess(response))
    OnPingDone();
  else
    OnPingFailed(StatusOf(response), ReasonOf(response));
  // The keepalive goes on whatever the answer, while the session is up.
  if (setUp_) StartKeepalive();
}

void BridgeSource::OnSetupFailed(const protocol::Status& status, const protocol::Reason& reason) {
  // Each failure handler only records the status and reason; the flags stay as they were and the
  // done event stays cleared.
  SetStatus(status, reason);
}

void BridgeSource::OnTeardownDone() { teardownDone_.Set(true, false); }

void BridgeSource::OnTeardownFailed(const protocol::Status& status, const protocol::Reason& reason) {
  SetStatus(status, reason);
}

void BridgeSource::OnPlayDone() {
  // Playing and recording exclude each other; a successful PLAY also ends the paused state.
  playing_ = true;
  recording_ = paused_ = false;
  playDone_.Set(true, false);
}

void BridgeSource::OnPlayFailed(const protocol::Status& status, const protocol::Reason& reason) {
  SetStatus(status, reason);
}

void BridgeSource::OnRecordDone() {
  recording_ = true;
  playing_ = paused_ = false;
  recordDone_.Set(true, false);
}

void BridgeSource::OnRecordFailed(const protocol::Status& status, const protocol::Reason& reason) {
  SetStatus(status, reason);
}

void BridgeSource::OnPauseDone() {
  // Pause leaves playing_ and recording_ as they were, so IsPaused and IsPlaying can both be true.
  paused_ = true;
  pauseDone_.Set(true, false);
}

void BridgeSource::OnPauseFailed(const protocol::Status& status, const protocol::Reason& reason) {
  SetStatus(status, reason);
}

void BridgeSource::OnParameterSet(const std::string&, const std::string&) { setParameterDone_.Set(true, false); }

void BridgeSource::OnSetParameterFailed(const protocol::Status& status, const protocol::Reason& reason) {
  SetStatus(status, reason);
}

void BridgeSource::OnParameterGot(const std::string& name, const std::string& value) {
  // Stored under the name the bridge answered with, which need not be the name asked for.
  parameters_[name] = value;
  OnParametersChanged();
  getParameterDone_.Set(true, false);
}

void BridgeSource::OnGetParameterFailed(const protocol::Status& status, const protocol::Reason& reason) {
  SetStatus(status, reason);
}

void BridgeSource::OnPingDone() { pingDone_.Set(true, false); }

void BridgeSource::OnPingFailed(const protocol::Status& status, const protocol::Reason& reason) {
  SetStatus(status, reason);
}

bool AudioBridgeSource::SetRepeatModeOff() { return SetParameter("repeat_mode", "off"); }

bool AudioBridgeSource::CreateStream() { return SetParameter("create_stream", "0"); }

bool AudioBridgeSource::ModifyStream(uint32_t streamId, int32_t volume) {
  std::ostringstream value;
  // E.g. stream 3 at volume 256 gives the value "0 3 256".
  value << "0 " << streamId << " " << volume;
  return SetParameter("modify_stream", value.str());
}

bool AudioBridgeSource::SetEncoding(const std::string& encodingName) {
  // The name is checked before it goes into the SET_PARAMETER body.
  if (!IsValidEncodingName(encodingName)) {
    TRACE_LOG(TRACE_WARNING, "Refused encoding name that is not an audio format name");
    return false;
  }
  return SetParameter("set_encoding", "0 " + encodingName);
}

void AudioBridgeSource::OnParametersChanged() {
  const auto found = parameters_.find("repeat_mode");
  // Only the exact value "on" turns repeat mode on; a missing entry or any other value turns it
  // off.
  repeatMode_.store(found != parameters_.end() && found->second == "on");
}

bool AudioBridgeSource::IsRepeatMode() { return repeatMode_.load(); }

// Compositing needs a live session, so a torn-down source reports false even with repeat mode off.
bool AudioBridgeSource::IsCompositing() { return IsSetUp() && !IsRepeatMode(); }

}  // namespace nq
