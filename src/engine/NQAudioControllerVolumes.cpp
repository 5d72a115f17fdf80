// NQAudioController: device volumes, the levels, echo cancellation, the tones and the shared-memory ids.
#include "engine/NQAudioController.h"
#include "runtime/Trace.h"

bool NQAudioController::SetInputVolume(int32_t /*volume*/) { return false; }

int32_t NQAudioController::InputVolume() { return 0; }

int32_t NQAudioController::InputLevel() {
  SingleLock lock(&deviceMutex_);
  return inputMeter_.Level();
}

bool NQAudioController::SetOutputVolume(int32_t /*volume*/) { return false; }

int32_t NQAudioController::OutputVolume() { return 0; }

int32_t NQAudioController::OutputLevel() {
  SingleLock lock(&deviceMutex_);
  return outputMeter_.Level();
}

bool NQAudioController::EnableAec(bool enable) {
  {
    SingleLock lock(&deviceMutex_);
    if (!deviceManager_) {
      TRACE_LOG(TRACE_WARNING, "Uninitialized audio device manager");
      return false;
    }
    aecEnabled_ = enable;
    ClearEchoCanceller();
  }
  DropRxCodec();
  return true;
}

bool NQAudioController::IsAecEnabled() {
  SingleLock lock(&deviceMutex_);
  return aecEnabled_;
}

bool NQAudioController::EnableTones(bool enable) {
  SingleLock lock(&deviceMutex_);
  if (!deviceManager_) {
    TRACE_LOG(TRACE_WARNING, "Uninitialized audio device manager");
    return false;
  }
  if (enable) {
    toneInterval_ = 3000;
  } else {
    toneInterval_ = -1;
    if (!leaveToneTimer_.IsRunning()) leaveToneTimer_.Start();
  }
  return true;
}

bool NQAudioController::SetShmid(std::string /*direction*/, int64_t /*shmid*/) { return false; }
