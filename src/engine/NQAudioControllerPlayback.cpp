// NQAudioController: local playback of WAV, packet and media files and of the loopback buffer.
#include "engine/NQAudioController.h"

bool NQAudioController::StartLocalPlayback(std::string /*location*/, int32_t /*msecOffset*/, bool /*loop*/) {
  return false;
}
bool NQAudioController::StopLocalPlayback() { return true; }
bool NQAudioController::SeekLocalPlayback(int32_t /*msecOffset*/) { return false; }
bool NQAudioController::SetLocalPlaybackVolume(int32_t /*volume*/) { return false; }
bool NQAudioController::EnableLocalPlayback(bool enable) {
  SingleLock lock(&deviceMutex_);
  localPlaybackEnabled_.store(enable);
  return true;
}
bool NQAudioController::IsLocalPlaybackEnabled() { return localPlaybackEnabled_.load(); }
bool NQAudioController::PlayFromQueue(bool /*loop*/) { return false; }
