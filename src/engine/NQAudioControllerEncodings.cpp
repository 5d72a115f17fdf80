// NQAudioController: the send and receive encodings and the send and receive switches.
#include "audio/codec/RxCodec.h"
#include "engine/NQAudioController.h"
#include "runtime/Trace.h"

using nq::audio::AudioFormat;

namespace {

const char* Bool(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

bool NQAudioController::SetTxEncoding(std::string encoding) {
  TRACE_LOG(TRACE_DEBUG2, "SetTxEncoding(encoding = " << encoding << ")");
  {
    SingleLock lock(&deviceMutex_);
    // An unknown encoding is refused before anything changes; a known one is stored and applied
    // even when the session cannot take it.
    if (AudioFormat::FromName(encoding).IsInvalid()) {
      TRACE_LOG(TRACE_WARNING, "Unable to initialize format");
      return Refuse("no such encoding");
    }
    {
      // The name is also written under textMutex_, inside deviceMutex_, so that TxEncoding can
      // read it without taking deviceMutex_.
      SingleLock textLock(&textMutex_);
      txEncodingName_ = encoding;
    }
    rtp_Session* session = session_.load();
    const uint32_t ssrc = localSsrc_.load();
    // A missing session or a refused name is only traced: the name stays stored and the call still
    // answers true.
    if (session == nullptr || !session->SetSenderEncoding(ssrc, encoding))
      TRACE_LOG(TRACE_DEBUG2, "Unable to set codec name for sender " << ssrc);
    ClearEchoCanceller();
  }
  // As in device selection, the receive codec is dropped after deviceMutex_ is released, so that
  // the next tick reopens the render side in the new format.
  DropRxCodec();
  return true;
}

std::string NQAudioController::TxEncoding() {
  std::string name;
  {
    // textMutex_, not deviceMutex_: the conditions report asks on the session thread.
    SingleLock lock(&textMutex_);
    name = txEncodingName_;
  }
  TRACE_LOG(TRACE_DEBUG2, "TxEncoding() returning <encoding = " << name << ">");
  return name;
}

bool NQAudioController::EnableTx(bool enable) {
  TRACE_LOG(TRACE_DEBUG2, "EnableTx(enable = " << Bool(enable) << ")");
  SingleLock lock(&deviceMutex_);
  txEnabled_.store(enable);
  // Set on every call, even when the value does not change.
  txMarkerPending_.store(true);
  return true;
}

bool NQAudioController::IsTxEnabled() {
  const bool enabled = txEnabled_.load();
  TRACE_LOG(TRACE_DEBUG2, "IsTxEnabled() returning " << Bool(enabled));
  return enabled;
}

bool NQAudioController::SetRxEncoding(std::string encoding) {
  TRACE_LOG(TRACE_DEBUG2, "SetRxEncoding(encoding = " << encoding << ")");
  // No controller lock while the bridge is waited for: capture and playout keep running, and a bridge error
  // handled meanwhile cannot wait for this thread.
  if (!BridgeIsCompositing()) {
    TRACE_LOG(TRACE_DEBUG2, "Audio compositing is not enabled");
    return Refuse(kNotMixing);
  }
  // Waits synchronously for the bridge's answer; false also when there is no bridge.
  if (BridgeSetEncoding(encoding)) return true;
  const std::string reason = BridgeLastReason();
  // BridgeLastReason answers "OK" when the bridge gave no reason text, so the reason is appended
  // only when there is one.
  return Refuse(reason.empty() || reason == "OK" ? std::string("the bridge refused it")
                                                 : "the bridge refused it: " + reason);
}

std::string NQAudioController::RxEncoding() {
  std::string name;
  {
    SingleLock lock(&rxMutex_);
    // Empty after a drop, until the render side stores a new codec.
    if (rxCodec_)
      name = rxCodec_->EncodingName();
    else
      TRACE_LOG(TRACE_DEBUG2, "Uninitialized rx codec");
  }
  TRACE_LOG(TRACE_DEBUG2, "RxEncoding() returning <encoding = " << name << ">");
  return name;
}

bool NQAudioController::EnableRx(bool enable) {
  TRACE_LOG(TRACE_DEBUG2, "EnableRx(enable = " << Bool(enable) << ")");
  {
    SingleLock lock(&deviceMutex_);
    rxEnabled_.store(enable);
  }
  // BridgePlay does nothing when the bridge is not set up, yet the flag is stored and the call
  // answers true.
  BridgePlay(enable);
  return true;
}

bool NQAudioController::IsRxEnabled() {
  const bool enabled = rxEnabled_.load();
  TRACE_LOG(TRACE_DEBUG2, "IsRxEnabled() returning " << Bool(enabled));
  return enabled;
}
