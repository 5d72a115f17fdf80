// NQAudioController: the send path (capture, echo canceller, encoding, RTP out), the receive path (RTP in,
// tones, notification, decoding, local playback, playout) and the RTP session's reports.
#include <cstring>

#include "audio/aec/EchoCancellerManager.h"
#include "audio/codec/RxCodec.h"
#include "audio/codec/TxCodec.h"
#include "audio/file/AudioConfigPlayer.h"
#include "audio/queue/AudioQueue.h"
#include "audio/util/AudioUtilities.h"
#include "engine/NQAudioController.h"
#include "rtp/RTP_Packet.h"
#include "runtime/BufferPool.h"
#include "runtime/Trace.h"

using nq::audio::AudioFormat;

namespace {

constexpr uint32_t kPacketCapacity = 2800;  // [bytes] of the Buffer an RTP packet is copied into
constexpr uint32_t kJoinToneHz = 1500;
constexpr uint32_t kLeaveToneHz = 800;
constexpr uint32_t kCompositeStream = 0;

// A device thread's hold on the audio path for one block, taken without waiting: the device lock shared, and
// while an echo canceller runs also aecMutex_, so that capture and playout take turns at the canceller.
class SharedDeviceLock {
 public:
  SharedDeviceLock(DeviceMutex& device, Mutex& aec, WebRtcEchoCanceller* const& echoCanceller) : device_(device) {
    if (!device_.TryLockShared()) return;
    // The canceller pointer changes only under the exclusive lock, so it is stable once shared.
    if (echoCanceller != nullptr) {
      if (!aec.TryLock()) {
        device_.UnlockShared();
        return;
      }
      aec_ = &aec;
    }
    locked_ = true;
  }
  ~SharedDeviceLock() {
    if (!locked_) return;
    if (aec_ != nullptr) aec_->Unlock();
    device_.UnlockShared();
  }
  SharedDeviceLock(const SharedDeviceLock&) = delete;
  SharedDeviceLock& operator=(const SharedDeviceLock&) = delete;
  bool IsLocked() const { return locked_; }

 private:
  DeviceMutex& device_;
  Mutex* aec_ = nullptr;
  bool locked_ = false;
};

}  // namespace

// --- Send path ---

void NQAudioController::RecordedDataIsAvailable(const void* samples, uint32_t nSamples, uint8_t nBytesPerSample,
                                                unsigned /*nChannels*/, uint32_t /*samplesPerSec*/,
                                                uint32_t totalDelayMs, int32_t clockDrift,
                                                uint32_t /*currentMicLevel*/) {
  SharedDeviceLock lock(deviceMutex_, aecMutex_, echoCanceller_);
  if (!lock.IsLocked()) {
    if (TraceLevelWanted(TRACE_DEBUG2))
      TRACE_LOG(TRACE_DEBUG2, "Unable to lock mutex in RecordedDataIsAvailable, nSamples = " << nSamples);
    return;
  }
  if (!txQueue_) return;
  const uint32_t bytes = nSamples * nBytesPerSample;
  if (echoCanceller_ != nullptr && captureQueue_) {
    captureQueue_->Push(bytes, samples);
    echoCanceller_->ProcessCapture(*captureQueue_, *txQueue_, static_cast<int>(totalDelayMs), clockDrift);
  } else {
    txQueue_->Push(bytes, samples);
  }
  ProcessTxBlock();
}

void NQAudioController::ProcessTxBlock() {
  UpdateInputLevel();
  const bool txEnabled = txEnabled_.load();
  StageFrames(webmTxStage_, *txQueue_, !txEnabled);
  if (txCodec_ && txCodec_->Encode(*txQueue_)) {
    RTP_Packet& packet = txPacket_;
    rtp_Session* session = session_.load();
    while (txCodec_->GetPacket(packet)) {
      // Encoded also while sending is off, so the encoder's state keeps up with the microphone.
      if (!txEnabled) continue;
      if (txMarkerPending_.exchange(false)) packet.GetBuffer()[1] |= 0x80;
      const uint32_t length = packet.GetLength();
      Buffer* buffer = NewBuffer(kPacketCapacity);
      if (length > buffer->capacity_) {
        TRACE_LOG(TRACE_WARNING, "Unable to queue rtp packet, packet size " << length);
        Buffer::Free(buffer);
        continue;
      }
      std::memcpy(buffer->buffer_, packet.GetBuffer(), length);
      buffer->length_ = length;
      if (session == nullptr || session->SendDataPacket(localSsrc_.load(), buffer) != static_cast<int>(length)) {
        TRACE_LOG(TRACE_WARNING, "Unable to queue rtp packet, packet size " << length);
        Buffer::Free(buffer);
      }
    }
    return;
  }
  // A microphone recording and the loopback test receive audio only while no send codec takes it, that is
  // while not connected (or while the encoder takes nothing).
  if (recorder_) {
    recorder_->Record(*txQueue_);
  } else if (loopbackBuffer_ && !loopbackBuffer_->IsPlaying()) {
    loopbackBuffer_->Record(*txQueue_);
  } else if (!txQueue_->IsEmpty()) {
    if (TraceLevelWanted(7)) TRACE_LOG(7, "popped " << txQueue_->FrameCount() << " audio input blocks");
    txQueue_->Clear();
  }
}

bool NQAudioController::OpenTxCodec(AudioFormat format) {
  if (format.IsInvalid()) return false;
  TRACE_LOG(TRACE_DEBUG1, "iformat = " << format.Name());
  captureQueue_.reset(NQ_ALLOCATOR.New<AudioQueue>(format));
  txQueue_.reset(NQ_ALLOCATOR.New<AudioQueue>(format));
  webmTxStage_.reset(NQ_ALLOCATOR.New<AudioQueue>(format));
  if (session_.load() == nullptr) return true;
  std::string encodingName;
  {
    SingleLock lock(&textMutex_);
    encodingName = txEncodingName_;
  }
  txCodec_.reset(NQ_ALLOCATOR.New<TxCodec>(format, AudioFormat::FromName(encodingName)));
  if (txCodec_->IsInvalid()) {
    TRACE_LOG(TRACE_DEBUG1,
              "Unable to open tx codec(iformat = " << format.Name() << ", encoding = " << encodingName << ")");
    txCodec_.reset();
  } else {
    TRACE_LOG(TRACE_DEBUG1, "Opened tx codec(iformat = " << format.Name() << ", encoding = " << encodingName << ")");
  }
  return true;
}

void NQAudioController::ClearEchoCanceller() {
  TRACE_LOG(TRACE_DEBUG2, "Clear echo canceller");
  ReleaseEchoCancellerInstance();
  echoCanceller_ = nullptr;
  captureQueue_.reset();
  // The send codec's resampler keeps frames in the queue it encodes: the codec goes before its queue.
  txCodec_.reset();
  txQueue_.reset();
  renderQueue_.reset();
  toneQueue_.reset();
  pulled_.reset();
  webmTxStage_.reset();
  webmRxStage_.reset();
  // The receive codec goes with the render queue, in the same hold of deviceMutex_: dropped later, it could
  // take with it the codec that the next tick has already opened for the new queues, leaving no receive codec.
  {
    SingleLock lock(&rxMutex_);
    rxCodec_.reset();
  }
  ResetLocalSources();
}

void NQAudioController::ResetLocalSources() {
  player_.reset();
  notificationStarted_ = false;
  recorder_.reset();
  loopbackBuffer_.reset();
  if (captureQueue_) captureQueue_->Clear();
  if (txQueue_) txQueue_->Clear();
  if (renderQueue_) renderQueue_->Clear();
}

// --- Receive path ---

void NQAudioController::NeedMorePlayData(uint32_t nSamples, uint8_t nBytesPerSample, unsigned /*nChannels*/,
                                         uint32_t /*samplesPerSec*/, void* buffer) {
  const uint32_t bytes = nSamples * nBytesPerSample;
  SharedDeviceLock lock(deviceMutex_, aecMutex_, echoCanceller_);
  if (!lock.IsLocked()) {
    if (TraceLevelWanted(TRACE_DEBUG2))
      TRACE_LOG(TRACE_DEBUG2, "Unable to lock mutex in NeedMorePlayData, nSamples = " << nSamples);
    std::memset(buffer, 0, bytes);
    return;
  }
  if (!renderQueue_) {
    std::memset(buffer, 0, bytes);
    return;
  }
  ProcessRxBlock(nSamples);
  if (echoCanceller_ != nullptr) echoCanceller_->ProcessRender(*renderQueue_);
  const uint32_t popped = renderQueue_->Pop(bytes, buffer);
  // The device expects the whole block: what the queue lacks is silence.
  if (popped < bytes) std::memset(static_cast<uint8_t*>(buffer) + popped, 0, bytes - popped);
}

void NQAudioController::ProcessRxBlock(uint32_t frames) {
  {
    SingleLock lock(&sourcesMutex_);
    int32_t sites = static_cast<int32_t>(remoteSources_.size()) - (remoteSources_.count(kCompositeStream) ? 1 : 0);
    if (sites != siteCount_) {
      const bool joined = sites > siteCount_;
      TRACE_LOG(TRACE_DEBUG2, "Site count has " << (joined ? "increased" : "decreased") << " by "
                                                << (joined ? sites - siteCount_ : siteCount_ - sites)
                                                << " since last tone update");
      Timer& timer = joined ? joinToneTimer_ : leaveToneTimer_;
      // Tones off means no tone at all, also before the first one of a kind.
      bool play = false;
      if (toneInterval_ >= 0) {
        if (!timer.IsRunning()) {
          timer.Start();
          play = true;
        } else {
          play = static_cast<int64_t>(timer.Elapsed()) >= toneInterval_;
        }
      }
      if (play && toneQueue_) {
        timer.Restart();
        GenerateTone(joined ? kJoinToneHz : kLeaveToneHz, *toneQueue_);
        notificationStarted_ = false;
        TRACE_LOG(TRACE_DEBUG1, "Playing " << (joined ? "JOIN" : "LEAVE")
                                           << " tone, blocks = " << toneQueue_->FrameCount());
      }
      siteCount_ = sites;
    }
  }
  {
    SingleLock lock(&rxMutex_);
    if (rxCodec_) {
      if (player_ && toneQueue_) {
        // Streamed block by block into the tone queue: converting a whole file here would stall the playout.
        if (!notificationStarted_) {
          notificationStarted_ = true;
          TRACE_LOG(TRACE_DEBUG1, "Playing notification from file");
        }
        const uint32_t wanted = toneQueue_->FrameCount() < frames ? frames - toneQueue_->FrameCount() : 0;
        if (wanted != 0 && player_->PlayUpTo(wanted, *toneQueue_) == 0) {
          player_.reset();
          notificationStarted_ = false;
        }
      }
      const bool mix = rxEnabled_.load() && localPlaybackEnabled_.load();
      if (toneQueue_ && !toneQueue_->IsEmpty()) {
        // Tone and notification samples replace the start of the decoded block rather than mix into it.
        if (!pulled_ || pulled_->Format() != renderQueue_->Format())
          pulled_.reset(NQ_ALLOCATOR.New<AudioQueue>(renderQueue_->Format()));
        pulled_->Clear();
        rxCodec_->Pull(*pulled_, static_cast<int>(frames), mix);
        const uint32_t moved = toneQueue_->PopTo(frames, *renderQueue_);
        pulled_->ConsumeFrames(moved);
        renderQueue_->MoveAllFrom(*pulled_);
      } else {
        rxCodec_->Pull(*renderQueue_, static_cast<int>(frames), mix);
      }
      UpdateOutputLevel();
    } else if (player_) {
      player_->Play(frames, *renderQueue_);
      UpdateOutputLevel();
    } else if (loopbackBuffer_ && loopbackBuffer_->IsPlaying()) {
      loopbackBuffer_->Play(frames, *renderQueue_);
      UpdateOutputLevel();
    } else if (renderQueue_->FrameCount() < frames) {
      const uint32_t missing = frames - renderQueue_->FrameCount();
      renderQueue_->PushSilence(missing);
      if (TraceLevelWanted(7)) TRACE_LOG(7, "pushed " << missing << " audio output blocks");
    }
  }
  StageFrames(webmRxStage_, *renderQueue_, false);
}

bool NQAudioController::OpenRxCodec(AudioFormat format) {
  if (format.IsInvalid()) return false;
  TRACE_LOG(TRACE_DEBUG1, "oformat = " << format.Name());
  renderQueue_.reset(NQ_ALLOCATOR.New<AudioQueue>(format));
  toneQueue_.reset(NQ_ALLOCATOR.New<AudioQueue>(format));
  pulled_.reset(NQ_ALLOCATOR.New<AudioQueue>(format));
  webmRxStage_.reset(NQ_ALLOCATOR.New<AudioQueue>(format));
  if (session_.load() == nullptr) return true;
  SingleLock lock(&rxMutex_);
  rxCodec_.reset(NQ_ALLOCATOR.New<RxCodec>(format));
  if (rxCodec_->IsInvalid()) {
    TRACE_LOG(TRACE_DEBUG1, "Unable to open rx codec(oformat = " << format.Name() << ")");
    rxCodec_.reset();
  } else {
    TRACE_LOG(TRACE_DEBUG1, "Opened rx codec(oformat = " << format.Name() << ")");
  }
  return true;
}

// --- RTP session reports ---

void NQAudioController::OnRtpPacket(Buffer* packet) {
  {
    SingleLock lock(&rxMutex_);
    if (rxEnabled_.load() && rxCodec_ &&
        !rxCodec_->Push(static_cast<int>(packet->length_), packet->buffer_))
      TRACE_LOG(TRACE_WARNING, "Unable to consume rtp packet");
  }
  Buffer::Free(packet);
}

void NQAudioController::OnSourceCreated(uint32_t ssrc, bool isLocal) {
  if (isLocal) {
    TRACE_LOG(TRACE_DEBUG2, "Created local source " << ssrc);
    return;
  }
  {
    SingleLock lock(&sourcesMutex_);
    remoteSources_.insert(ssrc);
  }
  TRACE_LOG(TRACE_DEBUG2, "Created remote source " << ssrc);
  Callback* callback = callback_.load();
  if (ssrc != kCompositeStream && callback != nullptr) callback->OnStreamAdded(ssrc);
}

void NQAudioController::OnSourceDestroyed(uint32_t ssrc, bool isLocal) {
  if (isLocal) {
    TRACE_LOG(TRACE_DEBUG2, "Destroyed local source " << ssrc);
    return;
  }
  {
    SingleLock lock(&sourcesMutex_);
    remoteSources_.erase(ssrc);
  }
  TRACE_LOG(TRACE_DEBUG2, "Destroyed remote source " << ssrc);
  if (ssrc == kCompositeStream) return;
  rtp_Session* session = session_.load();
  if (session != nullptr) session->DestroySource(ssrc);
  Callback* callback = callback_.load();
  if (callback != nullptr) callback->OnStreamRemoved(ssrc);
}

bool NQAudioController::OnSourceChanged(uint32_t ssrc, const char* name, const char* cname, bool isLocal) {
  if (isLocal) {
    TRACE_LOG(TRACE_DEBUG2, "Changed local source " << ssrc);
    return true;
  }
  if (ssrc == kCompositeStream) {
    TRACE_LOG(TRACE_DEBUG2, "Changed composite source " << ssrc);
    return true;
  }
  TRACE_LOG(TRACE_DEBUG2, "Changed remote source " << ssrc);
  Callback* callback = callback_.load();
  // Without the host's callback the session offers the change again later.
  if (callback == nullptr) return false;
  callback->OnSiteChanged(ssrc, name, cname);
  return true;
}

void NQAudioController::OnLossReport(uint32_t ssrc, int siteLoss, int averageLoss) {
  Callback* callback = callback_.load();
  if (callback == nullptr) return;
  callback->OnRxLoss(ssrc, averageLoss);
  callback->OnTxLoss(ssrc, siteLoss);
}

void NQAudioController::OnAmplitude(uint32_t ssrc, int amplitude) {
  Callback* callback = callback_.load();
  if (callback != nullptr) callback->OnStreamAmplitude(ssrc, LevelToPercent(amplitude));
}

void NQAudioController::OnNetworkConditions(rtp_Session::NetworkConditions conditions) {
  Callback* callback = callback_.load();
  if (callback != nullptr) callback->OnConditions(conditions);
}
