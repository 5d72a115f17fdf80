// NQAudioController: everything it asks of the bridge client — SETUP and the stream requests, the locators,
// the error reason, the receive encoding, PLAY and PAUSE, and TEARDOWN.
//
// Seam: this build has no bridge client yet, so every operation answers as for a bridge whose session is not
// set up, and a URL with "://" cannot connect. Direct UDP locators and local audio do not need the bridge.
#include "engine/NQAudioController.h"
#include "runtime/Dispatch.h"
#include "runtime/Trace.h"

namespace {

constexpr char kNoBridgeClient[] = "Bridge client unavailable";

}  // namespace

// Never called: without a bridge client no bridge_ is made.
void BridgeDelete::operator()(nq::AudioBridgeSource* /*bridge*/) const {}

bool NQAudioController::BridgeIsSetUp() { return false; }

bool NQAudioController::BridgeIsCompositing() { return false; }

bool NQAudioController::BridgeModifyStream(uint32_t /*id*/, int32_t /*gain*/) { return false; }

void NQAudioController::BridgePublishProxy(const std::string& /*proxy*/) {}

bool NQAudioController::BridgeSetup(const ConnectionInfo& /*info*/) {
  TRACE_LOG(TRACE_DEBUG2, "RTSP setup failed, error = " << kNoBridgeClient);
  SetLastError(kNoBridgeClient);
  return false;
}

std::string NQAudioController::BridgeUdpLocator() { return std::string(); }

std::string NQAudioController::BridgeTcpLocator() { return std::string(); }

std::string NQAudioController::BridgeSessionId() { return std::string(); }

bool NQAudioController::BridgeSinglePortGranted() { return false; }

std::string NQAudioController::BridgeLastReason() { return "OK"; }

bool NQAudioController::BridgeSetEncoding(const std::string& /*encoding*/) { return false; }

void NQAudioController::BridgePlay(bool /*play*/) {}

void NQAudioController::TeardownBridge() {}

void NQAudioController::UnregisterRtspError() {}

void NQAudioController::OnRtspError(Dispatch& /*dispatch*/, Event& /*event*/) {}

bool NQAudioController::IsMeetingFull() { return false; }
