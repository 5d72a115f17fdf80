// NQAudioController: construction and destruction, the controller thread and its tick, the meters, the WebM
// hand-over, and connecting to and disconnecting from the bridge.
#include "engine/NQAudioController.h"

#include <algorithm>

#include "audio/aec/EchoCancellerManager.h"
#include "audio/codec/RxCodec.h"
#include "audio/codec/TxCodec.h"
#include "audio/file/AudioConfigPlayer.h"
#include "audio/queue/AudioQueue.h"
#include "audio/util/AudioUtilities.h"
#include "audio/webm/audioPktFrameWriter.h"
#include "rtp/RtpConnect.h"
#include "runtime/Dispatch.h"
#include "runtime/Socket.h"
#include "runtime/Trace.h"

using nq::audio::AudioFormat;
using nq::audio::L16_AudioFormat;

namespace {

constexpr int kConnectTimeoutMs = 10000;
constexpr int kSessionThreadPriority = 2;
constexpr double kSenderBitrate = 64000.0;  // [bit/s]
// While the writer has not started its stream, it keeps only so much of each side; the staging needs no more.
constexpr uint32_t kStageLimitMs = audioPktFrameWriter::kInputLimitMs;

const char* Bool(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

NQAudioController::NQAudioController() {
  CreateBridge();
  deviceManager_.reset(NQ_ALLOCATOR.New<AudioDeviceManager>());
  deviceManager_->SetCallback(this);
  if (deviceManager_->IsInvalid()) {
    deviceManager_->SetCallback(nullptr);
    deviceManager_.reset();
    TRACE_LOG(TRACE_WARNING, "Unable to create audio device manager");
  }
  Create(nullptr);
}

NQAudioController::~NQAudioController() {
  Terminate();
  UnregisterCallEvents();
  TeardownBridge();
  {
    SingleLock lock(&deviceMutex_);
    if (deviceManager_) {
      deviceManager_->SetCallback(nullptr);
      deviceManager_.reset();
    }
    // Only when the thread never ran its end hook: the process-wide echo canceller must not outlive us.
    if (echoCanceller_ != nullptr) ClearEchoCanceller();
  }
  rtpConnect_.reset();
  bridge_.reset();
}

// --- Thread ---

bool NQAudioController::OnStart(void* /*param*/) {
  SetName("AudioController");
  SetThreadName("AudioController");
  SetPriority(2);
  SingleLock lock(&deviceMutex_);
  tickSchedule_.Start();
  return true;
}

int NQAudioController::Tick(bool /*woken*/) {
  int32_t waitMs;
  {
    SingleLock lock(&deviceMutex_);
    if (deviceManager_) {
      bool opened = false;
      if (!captureQueue_) opened = OpenTxCodec(L16_AudioFormat(deviceManager_->RecordingFormat())) || opened;
      if (!renderQueue_) opened = OpenRxCodec(L16_AudioFormat(deviceManager_->PlayoutFormat())) || opened;
      if (opened) {
        if (captureQueue_ && renderQueue_)
          echoCanceller_ = GetEchoCancellerInstance(renderQueue_->Format(), captureQueue_->Format(), aecEnabled_);
        else if (captureQueue_)
          TRACE_LOG(TRACE_DEBUG2, "Unable to update echo canceller, waiting for output format to be specified");
        else
          TRACE_LOG(TRACE_DEBUG2, "Unable to update echo canceller, waiting for input format to be specified");
        if (audioTimer_.IsRunning()) {
          const uint32_t elapsed = audioTimer_.Stop();
          audioTimer_.Start();
          audioTimer_.Restart();
          TRACE_LOG(TRACE_DEBUG2, "Restart audio timer, elapsed = " << elapsed);
        }
      }
    }
    audioTimer_.Restart();
    if (frameWriterActive_) {
      // Taken here, handed over below: the writer encodes and calls the host without deviceMutex_.
      for (auto [stage, out] : {std::pair{&webmTxStage_, &webmTxOut_}, std::pair{&webmRxStage_, &webmRxOut_}}) {
        if (!*stage || (*stage)->IsEmpty()) continue;
        if (!*out || (*out)->Format() != (*stage)->Format())
          out->reset(NQ_ALLOCATOR.New<AudioQueue>((*stage)->Format()));
        (*out)->MoveAllFrom(**stage);
      }
    }
    waitMs = tickSchedule_.Next();
  }
  ExportFrames();
  return waitMs;
}

void NQAudioController::OnDestroy() {
  TRACE_LOG(TRACE_DEBUG2, "Stop sending and receiving audio");
  {
    SingleLock lock(&deviceMutex_);
    StopSession();
    ClearEchoCanceller();
    StopFrameWriter();
  }
  webmTxOut_.reset();
  webmRxOut_.reset();
  DropRxCodec();
}

void NQAudioController::StopSession() {
  rtp_Session* session = session_.exchange(nullptr);
  if (session == nullptr) return;
  {
    SingleLock lock(&session->sources_lock);
    session->callback = nullptr;
  }
  session->Destroy();
}

void NQAudioController::DropRxCodec() {
  SingleLock lock(&deviceMutex_);
  // A render queue means the tick has reopened the path since it was cleared, with a receive codec of its own.
  if (renderQueue_) return;
  SingleLock rxLock(&rxMutex_);
  rxCodec_.reset();
}

// --- Meters ---

void NQAudioController::UpdateInputLevel() {
  const int32_t level = txQueue_ ? LevelToPercent(static_cast<int32_t>(QueuePeakLevel(*txQueue_))) : 0;
  Callback* callback = callback_.load();
  int32_t report = 0;
  if (inputMeter_.Update(level, callback != nullptr, report)) callback->OnInputMeter(report);
}

void NQAudioController::UpdateOutputLevel() {
  const int32_t level = renderQueue_ ? LevelToPercent(static_cast<int32_t>(QueuePeakLevel(*renderQueue_))) : 0;
  Callback* callback = callback_.load();
  int32_t report = 0;
  if (outputMeter_.Update(level, callback != nullptr, report)) callback->OnOutputMeter(report);
}

// --- WebM stream ---

bool NQAudioController::StartFrameWriter(const std::string& location) {
  StopFrameWriter();
  Tracked<audioPktFrameWriter> writer(NQ_ALLOCATOR.New<audioPktFrameWriter>(location, -1));
  if (writer->IsInvalid()) return false;
  {
    SingleLock lock(&frameWriterMutex_);
    frameWriter_ = std::move(writer);
  }
  frameWriterActive_ = true;
  return true;
}

void NQAudioController::StopFrameWriter() {
  frameWriterActive_ = false;
  if (webmTxStage_) webmTxStage_->Clear();
  if (webmRxStage_) webmRxStage_->Clear();
  SingleLock lock(&frameWriterMutex_);
  frameWriter_.reset();
}

void NQAudioController::StageFrames(Tracked<AudioQueue>& stage, const AudioQueue& block, bool silent) {
  if (!frameWriterActive_ || !stage || stage->Format() != block.Format()) return;
  if (silent)
    stage->PushSilence(block.FrameCount());
  else
    stage->PushFrom(block.FrameCount(), block);
  // A stalled tick must not let the copies grow without bound: the writer would drop the excess anyway.
  const uint32_t limit = stage->FramesForMsec(kStageLimitMs);
  if (stage->FrameCount() > limit) stage->ConsumeFrames(stage->FrameCount() - limit);
}

void NQAudioController::ExportFrames() {
  SingleLock lock(&frameWriterMutex_);
  if (!frameWriter_) {
    if (webmTxOut_) webmTxOut_->Clear();
    if (webmRxOut_) webmRxOut_->Clear();
    return;
  }
  if (webmTxOut_ && !webmTxOut_->IsEmpty()) {
    frameWriter_->AddTxAudio(*webmTxOut_, true);
    webmTxOut_->Clear();
  }
  if (webmRxOut_ && !webmRxOut_->IsEmpty()) {
    frameWriter_->AddRxAudio(*webmRxOut_);
    webmRxOut_->Clear();
  }
  frameWriter_->Export();
}

// --- Connecting ---

void NQAudioController::SetLastError(const std::string& reason) {
  SingleLock lock(&textMutex_);
  lastError_ = reason;
}

bool NQAudioController::Refuse(const std::string& reason) {
  TRACE_LOG(TRACE_WARNING, "Refused: " << reason);
  SingleLock lock(&textMutex_);
  refusal_ = reason;
  return false;
}

std::string NQAudioController::TakeRefusal() {
  SingleLock lock(&textMutex_);
  std::string reason;
  reason.swap(refusal_);
  return reason;
}

std::string& NQAudioController::GetLastErrorReason(std::string& reason) {
  {
    SingleLock lock(&textMutex_);
    reason = lastError_;
  }
  if (reason.empty()) reason = BridgeLastReason();
  return reason;
}

bool NQAudioController::Connect(ConnectionInfo info) {
  // The meeting credential is a secret and stays out of the trace.
  TRACE_LOG(TRACE_DEBUG2, "Connect(url = " << info.url << ", rtpProtocol = " << info.rtpProtocol
                                           << ", proxy = " << info.proxy << ", siteName = " << info.siteName
                                           << ", email = " << info.email << ", encryptionType = "
                                           << info.encryptionType << ", dscp = " << info.dscp
                                           << ", singleport = " << Bool(info.singleport) << ")");
  SetLastError(std::string());
  callUp_ = false;
  {
    SingleLock lock(&deviceMutex_);
    if (deviceManager_) {
      deviceManager_->SetInputSharedMemoryId(info.inputShmid);
      deviceManager_->SetOutputSharedMemoryId(info.outputShmid);
    }
  }
  if (!info.proxy.empty()) {
    std::string host;
    std::string service;
    if (!Socket::GetParameterInfo(info.proxy, host, service)) {
      const std::string reason = "Socket::GetParameterInfo(" + info.proxy + ") failed!";
      TRACE_LOG(TRACE_DEBUG2, reason);
      SetLastError(reason);
      return false;
    }
    BridgePublishProxy(info.proxy);
    TRACE_LOG(TRACE_INFO, "Proxy = " << info.proxy);
  }
  // A Disconnect stopped the thread; connecting again brings the audio path back.
  if (!IsRunning()) Create(nullptr);
  if (info.url.empty()) {
    TRACE_LOG(TRACE_INFO, "No connection Info provided.  Access to audio grid unavailable.");
    return true;
  }
  // An earlier connection goes before a new race starts.
  if (rtpConnect_ || BridgeIsSetUp()) {
    {
      SingleLock lock(&deviceMutex_);
      StopSession();
    }
    AbandonConnect();
  }

  {
    // Losses reported by sessions of earlier connects, all gone now: a new session may take their address.
    SingleLock lock(&lostMutex_);
    lostBeforeAdopted_.clear();
  }
  if (info.url.find("://") == std::string::npos) {
    // A media locator's port past 65535 names no port; the socket layer refuses it too, but the host is told
    // which port it was.
    std::string host;
    std::string service;
    if (Socket::GetParameterInfo(info.url, host, service) && Socket::IsPortOutOfRange(service)) {
      const std::string reason = "Invalid port " + service + " (above 65535)";
      TRACE_LOG(TRACE_WARNING, reason);
      SetLastError(reason);
      return false;
    }
  }
  rtpConnect_.reset(NQ_ALLOCATOR.New<nq::RtpConnect>());
  if (!rtpConnect_->Initialize(info.rtpProtocol, info.dscp)) {
    TRACE_LOG(TRACE_DEBUG2, "Connection initialization failed");
    SetLastError("Connection initialization failed");
    rtpConnect_.reset();
    return false;
  }
  if (info.url.find("://") != std::string::npos) {
    TRACE_LOG(TRACE_INFO, "Retrieving " << info.url << "...");
    if (!BridgeSetup(info)) {
      AbandonConnect();
      return false;
    }
  }

  TRACE_LOG(TRACE_INFO, "Connecting to the audio grid...");
  std::string udpLocator = BridgeUdpLocator();
  const std::string tcpLocator = BridgeTcpLocator();
  if (udpLocator.empty() && tcpLocator.empty()) udpLocator = info.url;
  rtpConnect_->Connect(tcpLocator, udpLocator, std::string(), info.meetingCredential, info.encryptionType,
                       BridgeSessionId(), BridgeSinglePortGranted(), info.dscp, kSessionThreadPriority, this);
  TRACE_LOG(TRACE_DEBUG2, "Waiting for signal from the connection thread...");
  {
    SingleLock lock(&rtpConnect_->state_mutex);
  }
  if (!rtpConnect_->connected_point.Wait(kConnectTimeoutMs)) {
    TRACE_LOG(TRACE_ERROR, "RTP Connect Algorithm Timeout");
    SetLastError("RTP Connect Algorithm Timeout");
    AbandonConnect();
    return false;
  }
  bool success;
  {
    SingleLock lock(&rtpConnect_->state_mutex);
    success = rtpConnect_->success;
  }
  if (!success) {
    TRACE_LOG(TRACE_DEBUG2, "RTP connect failed");
    SetLastError("RTP connect failed");
    AbandonConnect();
    return false;
  }
  rtp_Session* session = rtpConnect_->GetSession();
  if (session == nullptr) {
    TRACE_LOG(TRACE_DEBUG2, "RTP initialization failed");
    SetLastError("RTP initialization failed");
    AbandonConnect();
    return false;
  }
  const uint32_t ssrc = session->CreateSender(info.siteName, info.email);
  if (!session->SetSenderBitrate(ssrc, kSenderBitrate))
    TRACE_LOG(TRACE_DEBUG2, "Unable to set bitrate for sender " << ssrc);
  AdoptSession(session, ssrc);
  // Watched by the dispatcher that watches the bridge session; a call on a bare media locator is not (it may be
  // made on a thread without a dispatcher). A loss the winner reported before now still counts.
  if (BridgeIsSetUp() && !mediaLostRegistered_ &&
      Dispatch::Instance()->Register(
          &mediaLost_, Dispatch::MemberCallback<Event, NQAudioController>::Create(this, &NQAudioController::OnMediaLost),
          true))
    mediaLostRegistered_ = true;
  callUp_ = true;
  TRACE_LOG(TRACE_DEBUG2, " RTP Success!");
  return true;
}

void NQAudioController::AbandonConnect() {
  // The race's destruction stops every session it still holds (their threads and sockets).
  rtpConnect_.reset();
  UnregisterCallEvents();
  TeardownBridge();
}

void NQAudioController::Disconnect() {
  TRACE_LOG(TRACE_DEBUG2, "Disconnect()");
  callUp_ = false;
  Terminate();
  UnregisterCallEvents();
  TeardownBridge();
}

void NQAudioController::EndCall(const std::string& reason) {
  const bool wasUp = callUp_;
  TRACE_LOG(TRACE_INFO, "Ending the call: " << reason);
  Disconnect();
  Callback* callback = callback_.load();
  if (wasUp && callback != nullptr) callback->OnDisconnected(reason.c_str());
}

void NQAudioController::UnregisterCallEvents() {
  UnregisterRtspError();
  if (mediaLostRegistered_) {
    mediaLostRegistered_ = false;
    Dispatch::Instance()->Unregister(&mediaLost_);
  }
  mediaLost_.Set(false);
}

void NQAudioController::OnConnectionLost(rtp_Session* session) {
  // Only the call's own session counts, not the loser of the connection race; a session not stored yet may be
  // the winner, so its report waits for AdoptSession. The call ends on the event-loop thread, which owns the
  // bridge session.
  SingleLock lock(&lostMutex_);
  if (session == session_.load())
    mediaLost_.Set(true);
  else
    lostBeforeAdopted_.push_back(session);
}

void NQAudioController::AdoptSession(rtp_Session* session, uint32_t localSsrc) {
  {
    SingleLock lock(&deviceMutex_);
    localSsrc_.store(localSsrc);
    session_.store(session);
  }
  // After the store, under the lock OnConnectionLost takes: a report comes either before (kept here) or after
  // (it sees the session stored).
  SingleLock lock(&lostMutex_);
  if (session != nullptr &&
      std::find(lostBeforeAdopted_.begin(), lostBeforeAdopted_.end(), session) != lostBeforeAdopted_.end())
    mediaLost_.Set(true);
  lostBeforeAdopted_.clear();
}

void NQAudioController::OnMediaLost(Dispatch& /*dispatch*/, Event& /*event*/) { EndCall("Media connection lost"); }

void NQAudioController::SetSession(rtp_Session* /*session*/) {
  // The session announces itself before the race is decided; Connect stores the winner once the loser is
  // gone, so the audio path never sends into a session that the race is about to free.
  TRACE_LOG(TRACE_DEBUG1, " NQAudioController now has rtp session pointer");
}
