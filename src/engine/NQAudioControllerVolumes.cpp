// NQAudioController: device volumes, the levels, echo cancellation, the tones and the shared-memory ids.
#include "engine/NQAudioController.h"
#include "runtime/Trace.h"

namespace {

constexpr char kNoDeviceManager[] = "Uninitialized audio device manager";
// Milliseconds written to toneInterval_ when tones are on; EnableTones writes -1 to turn them off.
constexpr int32_t kToneIntervalMs = 3000;

const char* BoolText(bool value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

// Succeeds only with a device manager that accepts the value; each failure goes through Refuse
// with its own reason.
bool NQAudioController::SetInputVolume(int32_t volume) {
  TRACE_LOG(TRACE_DEBUG2, "SetInputVolume(volume = " << volume << ")");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return Refuse(kNoSoundSystem);
  }
  // The manager clamps: below 1 gives the device minimum, 100 and more its maximum.
  if (!deviceManager_->SetMicrophoneVolume(volume)) {
    TRACE_LOG(TRACE_WARNING, "Unable to set audio input device volume");
    return Refuse("the device refused it");
  }
  return true;
}

// Returns 0 without a device manager, the same as a device whose volume is 0, so the result alone
// does not tell the two apart.
int32_t NQAudioController::InputVolume() {
  TRACE_LOG(TRACE_DEBUG2, "InputVolume()");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return 0;
  }
  const int32_t volume = deviceManager_->MicrophoneVolume();
  TRACE_LOG(TRACE_DEBUG2, "InputVolume() returning " << volume);
  return volume;
}

// Unlike the volume getters, this needs no device manager: the level comes from the controller's
// own meter, read under deviceMutex_.
int32_t NQAudioController::InputLevel() {
  SingleLock lock(&deviceMutex_);
  const int32_t level = inputMeter_.Level();
  TRACE_LOG(TRACE_DEBUG2, "InputLevel() returning " << level);
  return level;
}

// Mirrors SetInputVolume for the speaker; the volume is passed to the manager as given.
bool NQAudioController::SetOutputVolume(int32_t volume) {
  TRACE_LOG(TRACE_DEBUG2, "SetOutputVolume(volume = " << volume << ")");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return Refuse(kNoSoundSystem);
  }
  if (!deviceManager_->SetSpeakerVolume(volume)) {
    TRACE_LOG(TRACE_WARNING, "Unable to set audio output device volume");
    return Refuse("the device refused it");
  }
  return true;
}

int32_t NQAudioController::OutputVolume() {
  TRACE_LOG(TRACE_DEBUG2, "OutputVolume()");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return 0;
  }
  const int32_t volume = deviceManager_->SpeakerVolume();
  TRACE_LOG(TRACE_DEBUG2, "OutputVolume() returning " << volume);
  return volume;
}

int32_t NQAudioController::OutputLevel() {
  SingleLock lock(&deviceMutex_);
  const int32_t level = outputMeter_.Level();
  TRACE_LOG(TRACE_DEBUG2, "OutputLevel() returning " << level);
  return level;
}

// Even when the switch does not change, the canceller is still cleared and the receive codec
// dropped, so every call rebuilds the path.
bool NQAudioController::EnableAec(bool enable) {
  TRACE_LOG(TRACE_DEBUG2, "EnableAec(enable = " << BoolText(enable) << ")");
  {
    SingleLock lock(&deviceMutex_);
    if (!deviceManager_) {
      TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
      return Refuse(kNoSoundSystem);
    }
    aecEnabled_ = enable;
    // The next tick rebuilds the path and asks for the echo canceller with the new switch.
    ClearEchoCanceller();
  }
  // Runs after deviceMutex_ is released, so DropRxCodec is never called with that lock held.
  DropRxCodec();
  return true;
}

bool NQAudioController::IsAecEnabled() {
  SingleLock lock(&deviceMutex_);
  TRACE_LOG(TRACE_DEBUG2, "IsAecEnabled() returning " << BoolText(aecEnabled_));
  return aecEnabled_;
}

bool NQAudioController::EnableTones(bool enable) {
  TRACE_LOG(TRACE_DEBUG2, "EnableTones(enable = " << BoolText(enable) << ")");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return Refuse(kNoSoundSystem);
  }
  // Enabling only sets the interval. Disabling sets -1 and starts leaveToneTimer_ unless it is
  // already running, so repeated disables do not restart it.
  if (enable) {
    toneInterval_ = kToneIntervalMs;
  } else {
    toneInterval_ = -1;
    if (!leaveToneTimer_.IsRunning()) leaveToneTimer_.Start();
  }
  return true;
}

// Only the exact, case-sensitive texts "in" and "out" are accepted. Any other direction, or a
// missing device manager, returns false without going through Refuse.
bool NQAudioController::SetShmid(std::string direction, int64_t shmid) {
  TRACE_LOG(TRACE_DEBUG2, "SetShmid(direction = " << direction << ", shmid = " << shmid << ")");
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, kNoDeviceManager);
    return false;
  }
  if (direction == "in") {
    deviceManager_->SetInputSharedMemoryId(shmid);
    return true;
  }
  if (direction == "out") {
    deviceManager_->SetOutputSharedMemoryId(shmid);
    return true;
  }
  return false;
}
