// NQAudioController: everything it asks of the bridge client — SETUP and the stream requests, the locators,
// the error handler and reason, the receive encoding, PLAY and PAUSE, and TEARDOWN. All of it runs on the
// thread that owns the framework node (the event loop), which built the controller.
#include "framework/BridgeSource.h"
#include "framework/SocketSink.h"
#include "engine/NQAudioController.h"
#include "protocol/Url.h"
#include "rtp/RtpConnect.h"
#include "runtime/Dispatch.h"
#include "runtime/Timer.h"
#include "runtime/Trace.h"

namespace {

constexpr int kMeetingFullStatus = 503;
constexpr char kMeetingFullReason[] = "Meeting size limit of";
// [ms] the wait for the answer to a TEARDOWN: leaving a call must not hang on a bridge that stays silent, and
// the host's disconnect holds the library's export lock meanwhile.
constexpr int kTeardownWaitMs = 2000;
// [ms] the bound on the bridge requests of a connect together (SETUP with its redirects, then the stream
// requests): each alone may take up to six of its time-outs when the bridge keeps sending provisional answers.
constexpr int64_t kConnectRequestsLimitMs = 60000;

// The bridge client's deadline for the scope of a connect.
class ConnectDeadline {
 public:
  explicit ConnectDeadline(nq::Source& source) : source_(source) {
    source_.SetDeadline(GetTimeUs() / 1000 + kConnectRequestsLimitMs);
  }
  ~ConnectDeadline() { source_.SetDeadline(-1); }
  ConnectDeadline(const ConnectDeadline&) = delete;
  ConnectDeadline& operator=(const ConnectDeadline&) = delete;

 private:
  nq::Source& source_;
};

}  // namespace

void BridgeDelete::operator()(nq::AudioBridgeSource* bridge) const { NQ_ALLOCATOR.Delete(bridge); }

void NQAudioController::CreateBridge() { bridge_.reset(NQ_ALLOCATOR.New<nq::AudioBridgeSource>()); }

bool NQAudioController::BridgeIsSetUp() {
  if (BridgeStandIn* standIn = bridgeStandIn_.load()) return standIn->IsSetUp();
  return bridge_ && bridge_->IsSetUp();
}

bool NQAudioController::BridgeIsCompositing() {
  if (BridgeStandIn* standIn = bridgeStandIn_.load()) return standIn->IsCompositing();
  return bridge_ && bridge_->IsCompositing();
}

bool NQAudioController::BridgeModifyStream(uint32_t id, int32_t gain) {
  if (BridgeStandIn* standIn = bridgeStandIn_.load()) return standIn->ModifyStream(id, gain);
  return bridge_ && bridge_->ModifyStream(id, gain);
}

void NQAudioController::BridgePublishProxy(const std::string& proxy) { nq::SocketSink::Proxy = proxy; }

bool NQAudioController::BridgeSetup(const ConnectionInfo& info) {
  // SETUP and the two stream requests each wait for their answer (bounded by the bridge client), all of them
  // within one bound.
  const ConnectDeadline deadline(*bridge_);
  bridge_->SetAsynchronous(false);
  TRACE_LOG(TRACE_DEBUG2, "Bridge setup, singleport = " << (info.singleport ? "TRUE" : "FALSE"));
  const bool descriptor = !info.meetingCredential.empty() && (info.bridgeFieldEnabled & 0xFF) != 0;
  if (!bridge_->Setup(nq::protocol::Url(info.url), &rtpConnect_->udp_ports, &rtpConnect_->tcp_ports,
                      descriptor ? info.meetingCredential : std::string(), info.singleport)) {
    const std::string reason = BridgeLastReason();
    TRACE_LOG(TRACE_DEBUG2, "RTSP setup failed, error = " << reason);
    SetLastError(reason == "OK" ? "RTSP setup failed" : reason);
    return false;
  }
  if (!bridge_->SetRepeatModeOff() || !bridge_->CreateStream()) {
    TRACE_LOG(TRACE_DEBUG2, "Audio compositor failed");
    const std::string reason = BridgeLastReason();
    SetLastError(reason == "OK" ? "Audio compositor failed" : reason);
    return false;
  }
  bridge_->SetAsynchronous(true);
  // An error left signalled by an earlier connection must not fire the new handler at once.
  bridge_->GetErrorEvent().Set(false);
  if (Dispatch::Instance()->Register(
          &bridge_->GetErrorEvent(),
          Dispatch::MemberCallback<Event, NQAudioController>::Create(this, &NQAudioController::OnRtspError), true))
    rtspErrorRegistered_ = true;
  return true;
}

std::string NQAudioController::BridgeUdpLocator() { return bridge_ ? bridge_->GetUdpLocator() : std::string(); }

std::string NQAudioController::BridgeTcpLocator() { return bridge_ ? bridge_->GetTcpLocator() : std::string(); }

std::string NQAudioController::BridgeSessionId() { return bridge_ ? bridge_->GetSession() : std::string(); }

bool NQAudioController::BridgeSinglePortGranted() { return bridge_ && bridge_->IsSinglePortGranted(); }

std::string NQAudioController::BridgeLastReason() {
  if (!bridge_) return "OK";
  const std::string reason = bridge_->GetReason().Text();
  return reason.empty() ? "OK" : reason;
}

bool NQAudioController::BridgeSetEncoding(const std::string& encoding) {
  if (!bridge_) return false;
  bridge_->SetAsynchronous(false);
  const bool answered = bridge_->SetEncoding(encoding);
  bridge_->SetAsynchronous(true);
  return answered;
}

void NQAudioController::BridgePlay(bool play) {
  if (!BridgeIsSetUp()) return;
  if (play)
    bridge_->Play();
  else
    bridge_->Pause();
}

void NQAudioController::TeardownBridge() {
  if (!BridgeIsSetUp()) return;
  // Sent asynchronously so that the wait is ours to bound (the bridge client's own bound is 10 s). The status
  // of the request that ended the call stays readable when the TEARDOWN succeeds.
  const nq::protocol::Status status = bridge_->GetStatus();
  const nq::protocol::Reason reason = bridge_->GetReason();
  bridge_->SetAsynchronous(true);
  bridge_->Teardown(false);
  // While it is pending the error event is clear: either event tells that the answer came.
  Event* answered[] = {&bridge_->TeardownEvent(), &bridge_->GetErrorEvent()};
  if (!bridge_->List().empty()) Dispatch::Instance()->Run(2, answered, nullptr, kTeardownWaitMs);
  if (bridge_->TeardownEvent().IsSignalled()) {
    bridge_->SetStatus(status, reason);
    return;
  }
  if (bridge_->List().empty()) return;
  TRACE_LOG(TRACE_WARNING, "TEARDOWN not answered within " << kTeardownWaitMs << " ms");
  bridge_->CancelAll();
  bridge_->SetStatus(nq::protocol::Status(408), nq::protocol::Reason(std::string("Request Timeout")));
}

void NQAudioController::UnregisterRtspError() {
  if (!rtspErrorRegistered_) return;
  rtspErrorRegistered_ = false;
  Dispatch::Instance()->Unregister(&bridge_->GetErrorEvent());
}

void NQAudioController::OnRtspError(Dispatch& /*dispatch*/, Event& /*event*/) {
  // Once per connect: the handler goes with this call.
  UnregisterRtspError();
  const std::string reason = BridgeLastReason();
  TRACE_LOG(TRACE_ERROR, "RTSP error - " << reason);
  if (IsMeetingFull()) EndCall(reason);
}

bool NQAudioController::IsMeetingFull() {
  return bridge_ && bridge_->GetErrorEvent().IsSignalled() && bridge_->GetStatus() == kMeetingFullStatus &&
         bridge_->GetReason().Text().find(kMeetingFullReason) != std::string::npos;
}
