// NQAudioController: local recording (microphone WAV, packet files, WebM stream), the loopback buffer and
// conversion of recordings to WAV.
#include "engine/NQAudioController.h"

bool NQAudioController::StartLocalRecording(std::string /*location*/, int32_t /*msecLength*/, std::string /*cfp*/) {
  return false;
}
bool NQAudioController::StopLocalRecording() {
  SingleLock lock(&deviceMutex_);
  StopFrameWriter();
  return true;
}
bool NQAudioController::RecordToQueue(int32_t /*msecLength*/) { return false; }
bool NQAudioController::ConvertLocalRecording(std::string /*location*/) { return false; }
bool NQAudioController::DisableConfig() {
  SingleLock lock(&deviceMutex_);
  ResetLocalSources();
  return true;
}
